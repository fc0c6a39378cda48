/*
 * Builds a map from image reference to the runbooks and stations that use it, then answers usage
 * and storage-quota questions from it. collectImageUsage pages through every runbook and appliance
 * on the admin service. It then asks each connected station for its peripherals and treats a
 * software peripheral's hardware_location as an image reference. buildUsageIndex folds both lists
 * into the map, usageOf looks up one repository and tag in it, and describeUsage renders the
 * result as text. checkImageQuota asks the service whether a push of a given size fits, and blocks
 * only on an explicit refusal.
 */
#include "cli/cmd/tavrik/runbook/image_usage.h"

#include <algorithm>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/task_metadata.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/registry/reference.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
namespace av1 = tavrik::appliance::v1;
using AdminStub = v1::AdminService::Stub;

// A linear scan keeps first-seen order and drops duplicates, so each name appears once per list.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// One unary call under ctx; its failure as gRPC gives it.
template <class Stub, class Req, class Resp>
errs::Error callWith(Env& env, const callctx::Context& ctx,
                     grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& req, Resp* resp) {
  // If the stub cannot be built, that error is returned and no call is made.
  auto stub = env.cloud().stub<Stub>();
  if (!stub) return stub.error();
  return callctx::call(ctx, [&](grpc::ClientContext* cc) { return ((*stub)->*fn)(cc, req, resp); });
}

}  // namespace

usageIndex buildUsageIndex(const std::vector<imageRef>& runbooks,
                           const std::vector<imageRef>& stations) {
  usageIndex index;
  for (const auto& use : runbooks) {
    // Empty references are skipped. index[...] creates the entry on first use, so a reference
    // named in both lists ends up in one entry holding both sides.
    if (!use.ref.empty()) addOnce(index[use.ref].Runbooks, use.by);
  }
  for (const auto& use : stations) {
    if (!use.ref.empty()) addOnce(index[use.ref].Stations, use.by);
  }
  return index;
}

errs::Result<usageIndex> collectImageUsage(Env& env) {
  auto ctx = env.cloud().context();
  if (!ctx) return ctx.error();

  // Every page: an image used only on a later page must not read as unused.
  std::vector<imageRef> runbookUses;
  errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    v1::ListRunbooksRequest req;
    // The first call gets an empty token and sends no page field. Each returned next_page_token
    // feeds the following call.
    if (!token.empty()) req.mutable_page()->set_page_token(token);
    v1::ListRunbooksResponse resp;
    if (auto err = callWith(env, *ctx, &AdminStub::ListRunbooks, req, &resp)) return err;
    for (const auto& rb : resp.runbooks()) runbookUses.push_back({rb.image(), rb.name()});
    return resp.page().next_page_token();
  });
  if (err) return errs::Wrap("list runbooks: ", err);

  // Whole controllers are kept so that connection state and the display name can be read after
  // paging ends.
  std::vector<v1::Controller> stations;
  err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    v1::ListAppliancesRequest req;
    if (!token.empty()) req.mutable_page()->set_page_token(token);
    v1::ListAppliancesResponse resp;
    if (auto err = callWith(env, *ctx, &AdminStub::ListAppliances, req, &resp)) return err;
    for (const auto& c : resp.controllers()) stations.push_back(c);
    return resp.page().next_page_token();
  });
  if (err) return errs::Wrap("list stations: ", err);

  std::vector<imageRef> stationUses;
  std::optional<callctx::Context> stationBase;
  for (const auto& station : stations) {
    // Disconnected stations are skipped without a warning, so images only they use will read as
    // unused.
    if (!station.connected()) continue;
    const std::string name = cloudtypes::stationDisplayName(station);
    // Authorization runs once, and only when there is at least one connected station. Unlike a
    // failure on a single station, a failure here aborts the whole collection.
    if (!stationBase) {
      auto base = env.cloud().authorize(withTaskMetadata(env.callBase(), env.err));
      if (!base) return base.error();
      stationBase = *base;
    }
    errs::Error failed;
    av1::ListPeripheralsResponse resp;
    // Each station is addressed by its id in metadata. A failure to attach the id or to make the
    // call becomes a warning, and that station is skipped.
    if (auto call = stationBase->withCheckedMetadata("x-appliance-id", station.controller_id());
        !call) {
      failed = errs::Wrap("the Station id ", call.error());
    } else {
      failed = callWith(env, *call, &av1::PeripheralService::Stub::ListPeripherals,
                        av1::ListPeripheralsRequest(), &resp);
    }
    if (failed) {
      env.err << "warning: could not read peripherals from station " << textfmt::quote(name)
              << "; its images may show as unused: " << textfmt::terminalSafe(failed.text())
              << "\n";
      continue;
    }
    for (const auto& p : resp.peripherals()) {
      // Only software-protocol peripherals with a non-empty location count as image uses.
      if (p.interface().type() == av1::PROTOCOL_TYPE_SOFTWARE && !p.hardware_location().empty()) {
        stationUses.push_back({p.hardware_location(), name});
      }
    }
  }
  return buildUsageIndex(runbookUses, stationUses);
}

imageUsage usageOf(const usageIndex& index, const std::string& repository, const std::string& tag) {
  imageUsage out;
  auto merge = [&](const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (const auto& r : it->second.Runbooks) addOnce(out.Runbooks, r);
    for (const auto& s : it->second.Stations) addOnce(out.Stations, s);
  };
  // A digest tag matches only the "repo@digest" key. For example, repository "x" with tag "latest"
  // merges "x:latest" and then the bare "x". A runbook listed under both keys appears once in the
  // result.
  if (registry::validDigest(tag)) {
    merge(repository + "@" + tag);
    return out;
  }
  merge(repository + ":" + tag);
  if (tag == "latest") merge(repository);
  return out;
}

// A null usage or empty lists yield "another resource". For example, runbooks {a,b} and station s
// give "runbook(s) a, b and station(es) s".
std::string describeUsage(const imageUsage* usage) {
  std::vector<std::string> pieces;
  if (usage != nullptr && !usage->Runbooks.empty()) {
    pieces.push_back("runbook(s) " + textfmt::join(usage->Runbooks, ", "));
  }
  if (usage != nullptr && !usage->Stations.empty()) {
    pieces.push_back("station(es) " + textfmt::join(usage->Stations, ", "));
  }
  if (pieces.empty()) return "another resource";
  return textfmt::join(pieces, " and ");
}

errs::Error checkImageQuota(Env& env, const std::string& org, int64_t size) {
  v1::CheckImageQuotaRequest req;
  req.set_org_id(org);
  req.set_size_bytes(size);
  v1::CheckImageQuotaResponse resp;
  errs::Error err;
  if (auto ctx = env.cloud().context(); !ctx) {
    err = ctx.error();
  } else {
    err = callWith(env, *ctx, &AdminStub::CheckImageQuota, req, &resp);
  }
  // A failure to get a context or to make the call only prints a warning and returns success, so
  // the push goes ahead unchecked.
  if (err) {
    env.err << "warning: could not verify the storage quota (proceeding): "
            << textfmt::terminalSafe(err.text()) << "\n";
    return {};
  }
  if (resp.allowed()) return {};
  return errs::User(
      "push would exceed your org's storage quota: " + imageref::humanizeBytes(resp.usage_bytes()) +
      " used + " + imageref::humanizeBytes(size) + " image > " +
      imageref::humanizeBytes(resp.quota_bytes()) +
      " quota\nRemove unused images with 'tavrik runbook image rm', drop a "
      "runbook's default\nfile, or ask an admin to raise the quota.");
}

}  // namespace tavrik
