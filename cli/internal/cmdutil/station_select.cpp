/*
 * Finds the Station a command acts on. resolveStationRef gathers every page of ListAppliances into
 * one list before matching a reference. resolveStationTarget chooses between the endpoint
 * override, a --station value and the active Station. requireSelectedStation calls it with no flag
 * and wraps any reason for failing in one user error.
 */
#include "cli/internal/cmdutil/station_select.h"

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

errs::Result<tavrik::v1::Controller> resolveStationRef(CloudSession& cloud,
                                                       const std::string& ref) {
  google::protobuf::RepeatedPtrField<tavrik::v1::Controller> stations;
  // Each page's controllers are moved into one list and its next-page token is returned; an empty
  // token sends the request without a page field.
  errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    tavrik::v1::ListAppliancesRequest req;
    if (!token.empty()) req.mutable_page()->set_page_token(token);
    tavrik::v1::ListAppliancesResponse resp;
    if (auto err = cloud.call("ListAppliances", &tavrik::v1::AdminService::Stub::ListAppliances,
                              req, &resp)) {
      return err;
    }
    for (auto& c : *resp.mutable_controllers()) *stations.Add() = std::move(c);
    return resp.page().next_page_token();
  });
  if (err) return err;
  return matchStationRef(stations, ref);
}

errs::Result<stationTarget> resolveStationTarget(Env& env, const std::string& stationFlag) {
  // With TAVRIK_ENDPOINT set, the target is empty even if --station was given.
  if (!Env::var("TAVRIK_ENDPOINT").empty()) return stationTarget{};
  if (!stationFlag.empty()) {
    auto station = resolveStationRef(env.cloud(), stationFlag);
    if (!station) return station.error();
    return stationTarget{station->controller_id(), station->name()};
  }
  auto sel = env.accounts.activeStation();
  if (!sel) return sel.error();
  if (!sel->has_value()) {
    return errs::New("no active station: use --station or run 'tavrik station use'");
  }
  return stationTarget{(*sel)->ID, (*sel)->Name};
}

errs::Result<stationTarget> requireSelectedStation(Env& env) {
  errs::Error why;
  if (!Env::var("TAVRIK_ENDPOINT").empty()) {
    why = errs::New("TAVRIK_ENDPOINT is set: no station is resolved inside a runbook");
  } else {
    auto target = resolveStationTarget(env, "");
    if (target && !target->ID.empty()) return target;
    // A selection can resolve with an empty ID; that case gets its own cause instead of being
    // accepted.
    why = target ? errs::New("the active station has no ID") : target.error();
  }
  return errs::User("no station selected: use --station or run 'tavrik station use'", why);
}

}  // namespace tavrik
