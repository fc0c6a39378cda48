/*
 * Resolves runbook references for a command over the session's ListRunbooks call and the working
 * directory's repository source. Each resolve function opens the cloud session before anything
 * else. currentRepoSource has no in-repository check: whatever repoctx::Detect reports is passed
 * on.
 */
#include "cli/cmd/tavrik/runbook/runbookref.h"

#include <filesystem>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/repoctx/repoctx.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace v1 = tavrik::v1;

// Held by reference: the session must outlive the callable, and each call fetches a fresh stub and
// context.
cloudtypes::ListRunbooksCall listRunbooksCall(CloudSession& cloud) {
  return [&cloud](const v1::ListRunbooksRequest& req) -> errs::Result<v1::ListRunbooksResponse> {
    auto stub = cloud.stub<v1::AdminService::Stub>();
    if (!stub) return stub.error();
    auto ctx = cloud.context();
    if (!ctx) return ctx.error();
    v1::ListRunbooksResponse resp;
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
  if (ec) {
    // The failure travels inside the RepoSource with an empty source; it is not returned as a
    // failed result.
    return {"", errs::Wrap("cannot read the working directory: ", errs::New(ec.message()))};
  }
  auto info = repoctx::Detect(ctx, cwd, repoctx::processEnv);
  if (!info) return {"", info.error()};
  // Source and SourceErr are passed on as detected, even when the directory is not inside a
  // repository.
  return {info->Source, info->SourceErr};
}

errs::Result<std::pair<v1::Runbook, runbookslug::Ref>> resolveRunbook(Env& env,
                                                                      std::string_view text) {
  CloudSession& cloud = env.cloud();
  // A session that cannot open fails here, before the repository is inspected or any runbook is
  // listed.
  if (auto err = cloud.open()) return err;
  return runbookslug::resolveRunbook(listRunbooksCall(cloud), currentRepoSource(env.callBase()),
                                     text);
}

errs::Result<v1::Runbook> resolveRunbookNoVersion(Env& env, std::string_view text) {
  CloudSession& cloud = env.cloud();
  if (auto err = cloud.open()) return err;
  return runbookslug::resolveRunbookNoVersion(listRunbooksCall(cloud),
                                              currentRepoSource(env.callBase()), text);
}

}  // namespace tavrik
