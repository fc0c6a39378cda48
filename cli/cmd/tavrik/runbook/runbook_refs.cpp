/*
 * Resolves runbook references typed on the command line into runbooks or runbook ids.
 * listRunbooksCall binds a ListRunbooks request to the command's cloud session, and
 * currentRepoSource reads the working directory's git source so that a shared short slug can be
 * settled. The three resolve functions hand both to runbookslug. resolveRunbookID returns a UUID
 * unchanged, with no call.
 */
#include "cli/cmd/tavrik/runbook/runbook_refs.h"

#include <filesystem>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/repoctx/repoctx.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

cloudtypes::ListRunbooksCall listRunbooksCall(CloudSession& cloud) {
  // The lambda holds the session by reference, so the session must outlive the returned callable.
  // The stub and the context are fetched on each call, so a failure to get either becomes that
  // call's result.
  return [&cloud](const v1::ListRunbooksRequest& req) -> errs::Result<v1::ListRunbooksResponse> {
    auto stub = cloud.stub<v1::AdminService::Stub>();
    if (!stub) return stub.error();
    auto ctx = cloud.context();
    if (!ctx) return ctx.error();
    v1::ListRunbooksResponse resp;
    // A non-empty error from callctx::call is returned as it stands, with no added name.
    if (auto err = callctx::call(
            *ctx, [&](grpc::ClientContext* cc) { return (*stub)->ListRunbooks(cc, req, &resp); })) {
      return err;
    }
    return resp;
  };
}

runbookslug::RepoSource currentRepoSource(const callctx::Context& ctx) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  // An unreadable working directory gives an empty source that carries the error, not a failed
  // result.
  if (ec) return {"", errs::New("cannot read the working directory: " + ec.message())};
  auto info = repoctx::Detect(ctx, cwd, repoctx::processEnv);
  if (!info) return {"", info.error()};
  // Outside a repository the source is empty and carries no error, so resolution goes on without a
  // preference.
  if (!info->InGit) return {};
  return {info->Source, info->SourceErr};
}

// True for any source other than kLegacySource.
bool isPushedRunbook(const v1::Runbook& rb) { return rb.source() != cloudtypes::kLegacySource; }

errs::Result<std::pair<v1::Runbook, runbookslug::Ref>> resolveRunbook(Env& env,
                                                                      std::string_view text) {
  return runbookslug::resolveRunbook(listRunbooksCall(env.cloud()),
                                     currentRepoSource(env.callBase()), text);
}

errs::Result<v1::Runbook> resolveRunbookNoVersion(Env& env, std::string_view text) {
  return runbookslug::resolveRunbookNoVersion(listRunbooksCall(env.cloud()),
                                              currentRepoSource(env.callBase()), text);
}

errs::Result<std::string> resolveRunbookID(Env& env, std::string_view text) {
  // A UUID is returned without checking that such a runbook exists.
  if (runbookslug::IsUUID(text)) return std::string(text);
  return runbookslug::resolveRunbookID(listRunbooksCall(env.cloud()),
                                       currentRepoSource(env.callBase()), text);
}

}  // namespace tavrik
