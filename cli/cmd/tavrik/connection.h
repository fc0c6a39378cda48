// The cloud connection: credential, TLS channel and the call metadata that
// carries the bearer token and the organisation override.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/access_service.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

struct APIConn {
  std::shared_ptr<grpc::Channel> channel;
  std::string token;
};

// Resolves the credential and opens a TLS channel to its server.
errs::Result<APIConn> requireAPIConn();
// TLS channel to a cloud address ("host:port").
errs::Result<std::shared_ptr<grpc::Channel>> dialCloud(const std::string& address);
// ctx with "authorization" and, for an administrator of another organisation,
// "x-tavrik-org-override" appended.
callctx::Context authCtx(const callctx::Context& ctx, const std::string& token);
// The organisation id of the override in force, or "".
std::string activeOrgOverrideID();
// Sets X-Tavrik-Org-Override on an HTTP request's headers when an override is in force.
void setOrgOverrideHeader(std::map<std::string, std::string>& headers);

// The administration client with its call context and, when the command
// names one, the Station it acts on.
struct adminAPI {
  std::unique_ptr<tavrik::v1::AdminService::Stub> Client;
  callctx::Context Ctx;
  std::string ApplianceID;
  std::shared_ptr<grpc::Channel> conn;

  void Close() {
    Client.reset();
    conn.reset();
  }
};
// With a command, also resolves its Station; an unusable selection leaves
// ApplianceID empty, but a --station that names no Station fails.
errs::Result<std::unique_ptr<adminAPI>> requireAdminAPI(const cmdline::Command* cmd);

struct accessAPI {
  std::unique_ptr<tavrik::v1::AccessService::Stub> Client;
  callctx::Context Ctx;
  std::shared_ptr<grpc::Channel> conn;

  void Close() {
    Client.reset();
    conn.reset();
  }
};
errs::Result<std::unique_ptr<accessAPI>> requireAccessAPI();

// None when the active account's role is "system_admin".
errs::Error requireSystemAdmin();
// The caller's role assignments as text; nullopt when they could not be fetched.
std::optional<std::string> myRoles();
std::string assignmentsText(const google::protobuf::RepeatedPtrField<tavrik::v1::Assignment>& list);

}  // namespace tavrik
