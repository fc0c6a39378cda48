/*
 * Picks the Station a command acts on: nothing when TAVRIK_ENDPOINT is set, else the one named by
 * --station, else the active Station stored for the active account. A --station reference is
 * looked up by listing the organisation's Stations over the admin API, page by page. The listing
 * only gathers every Station and leaves the choice of one to matchStationRef.
 */
#include "cli/cmd/tavrik/station_select.h"

#include <cstdlib>
#include <set>

#include "cli/cmd/tavrik/connection.h"
#include "cli/internal/cliauth/store.h"

namespace tavrik {

errs::Result<tavrik::v1::Controller> resolveStationRef(const callctx::Context& ctx,
                                                       tavrik::v1::AdminService::StubInterface& client,
                                                       const std::string& ref) {
  // A cloud that answers a page at a time is read to the end, so a Station
  // past the first page is still found.
  google::protobuf::RepeatedPtrField<tavrik::v1::Controller> stations;
  // One request is reused across pages; only its page token changes between calls.
  tavrik::v1::ListAppliancesRequest req;
  std::set<std::string> tokens;
  for (;;) {
    tavrik::v1::ListAppliancesResponse resp;
    auto err = callctx::call(
        ctx, [&](grpc::ClientContext* cc) { return client.ListAppliances(cc, req, &resp); });
    // A failing page fails the whole lookup, so no partial list is ever matched.
    if (err) return errs::Wrap("ListAppliances: ", err);
    for (auto& c : *resp.mutable_controllers()) *stations.Add() = std::move(c);
    const std::string& next = resp.page().next_page_token();
    // A token seen before would only lead round the same pages again.
    if (next.empty() || !tokens.insert(next).second) break;
    req.mutable_page()->set_page_token(next);
  }
  return matchStationRef(stations, ref);
}

errs::Result<stationTarget> resolveStationTarget(const cmdline::Command& cmd) {
  const char* endpoint = std::getenv("TAVRIK_ENDPOINT");
  // An empty TAVRIK_ENDPOINT counts as unset, so the lookup falls through to --station.
  if (endpoint != nullptr && *endpoint != '\0') return stationTarget{};

  const std::string ref = cmd.getString("station");
  if (!ref.empty()) {
    auto conn = requireAPIConn();
    if (!conn) return conn.error();
    auto client = tavrik::v1::AdminService::NewStub(conn->channel);
    // The listing is made with the stored token of the API connection.
    auto station = resolveStationRef(authCtx(callctx::Context(), conn->token), *client, ref);
    if (!station) return station.error();
    return stationTarget{station->controller_id(), station->name()};
  }

  auto key = cliauth::ActiveAccountName();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  // An empty account name with no error means nobody is logged in.
  if (key->empty()) {
    return errs::New("no active account: run 'tavrik auth login <server>' first");
  }
  auto sel = cliauth::ActiveStation(*key);
  if (!sel) return errs::Wrap("read active station: ", sel.error());
  if (!sel->has_value()) {
    return errs::New("no active station: use --station or run 'tavrik station use'");
  }
  return stationTarget{(*sel)->ID, (*sel)->Name};
}

}  // namespace tavrik
