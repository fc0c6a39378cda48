#include "cli/cmd/tavrik/runbook/runbookref.h"

#include <filesystem>
#include <system_error>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/repoctx/repoctx.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace v1 = tavrik::v1;

cloudtypes::ListRunbooksCall runbookLister(Env& env) {
  return [&env](const v1::ListRunbooksRequest& req) -> errs::Result<v1::ListRunbooksResponse> {
    auto stub = env.cloud().stub<v1::AdminService::Stub>();
    if (!stub) return stub.error();
    auto ctx = env.cloud().context();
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
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return {"", errs::Wrap("cannot read the working directory: ", errs::New(ec.message()))};
  }
  auto info = repoctx::Detect(ctx, cwd.string(), repoctx::processEnv);
  if (!info) return {"", info.error()};
  if (!info->InGit) return {};
  return {info->Source, info->SourceErr};
}

errs::Result<std::string> resolveRunbookID(Env& env, std::string_view text) {
  // A UUID needs neither the list nor the repository.
  if (runbookslug::IsUUID(text)) return std::string(text);
  return runbookslug::resolveRunbookID(runbookLister(env), currentRepoSource(env.callBase()), text);
}

}  // namespace tavrik
