/*
 * Builds the authenticated cloud clients that the commands use. requireAPIConn resolves the stored
 * credential and dials its server over TLS. requireAdminAPI and requireAccessAPI wrap that channel
 * in a service stub, with a call context from authCtx. The organisation override is read from the
 * active account on every call and sent either as gRPC metadata or as an HTTP header. The role
 * checks read the active account locally, while myRoles asks AccessService.
 */
#include "cli/cmd/tavrik/connection.h"

#include <cstdlib>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/station_select.h"
#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/credential.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/trustroots/trustroots.h"

namespace tavrik {

errs::Result<std::shared_ptr<grpc::Channel>> dialCloud(const std::string& address) {
  auto roots = trustroots::trustRoots();
  if (!roots) return errs::Wrap("dial " + address + ": ", roots.error());
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = *roots;
  auto channel = grpc::CreateChannel("dns:///" + address, grpc::SslCredentials(opts));
  if (!channel) return errs::New("dial " + address + ": cannot create the channel");
  return channel;
}

errs::Result<APIConn> requireAPIConn() {
  auto cred = cliauth::ResolveCredential(callctx::Context());
  if (!cred) return cred.error();
  const std::string address = cliauth::DialAddress(cred->Server);
  auto channel = dialCloud(address);
  if (!channel) return channel.error();
  return APIConn{*channel, cred->Token};
}

std::string activeOrgOverrideID() {
  // Only the presence of TAVRIK_API_KEY counts: set even to an empty value, it turns the override
  // off.
  if (std::getenv("TAVRIK_API_KEY") != nullptr) return "";
  auto account = cliauth::ActiveAccount();
  if (!account) return "";
  auto sel = cliauth::ActiveOrgOverride(account->Name);
  // sel fails when the override cannot be read and holds no value when none is chosen; both cases
  // give no override.
  if (!sel || !sel->has_value()) return "";
  return (*sel)->ID;
}

void setOrgOverrideHeader(std::map<std::string, std::string>& headers) {
  std::string id = activeOrgOverrideID();
  if (!id.empty()) headers["X-Tavrik-Org-Override"] = id;
}

callctx::Context authCtx(const callctx::Context& ctx, const std::string& token) {
  callctx::Context out = ctx.withMetadata("authorization", "Bearer " + token);
  std::string org = activeOrgOverrideID();
  // gRPC metadata keys are lowercase, unlike the HTTP header name used above.
  if (!org.empty()) out = out.withMetadata("x-tavrik-org-override", org);
  return out;
}

errs::Result<std::unique_ptr<adminAPI>> requireAdminAPI(const cmdline::Command* cmd) {
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  auto api = std::make_unique<adminAPI>();
  if (cmd != nullptr) {
    auto target = resolveStationTarget(*cmd);
    // A failed resolution is ignored unless --station was given. Commands that need no Station
    // therefore still get a client, with an empty ApplianceID.
    if (target) {
      api->ApplianceID = target->ID;
    } else if (!cmd->getString("station").empty()) {
      return target.error();
    }
  }
  api->conn = conn->channel;
  api->Client = tavrik::v1::AdminService::NewStub(conn->channel);
  // The context starts fresh, not from the command, and carries only the bearer token and the
  // override.
  api->Ctx = authCtx(callctx::Context(), conn->token);
  return api;
}

errs::Result<std::unique_ptr<accessAPI>> requireAccessAPI() {
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  auto api = std::make_unique<accessAPI>();
  api->conn = conn->channel;
  api->Client = tavrik::v1::AccessService::NewStub(conn->channel);
  api->Ctx = authCtx(callctx::Context(), conn->token);
  return api;
}

errs::Error requireSystemAdmin() {
  auto account = cliauth::ActiveAccount();
  if (!account) return errs::New("not configured: run 'tavrik auth login <server>' first");
  if (account->Role == "system_admin") return {};
  return errs::New("this command requires the system_admin role (current role: " + account->Role +
                   ")");
}

bool activeAccountIsSystemAdmin() {
  auto account = cliauth::ActiveAccount();
  return account && account->Role == "system_admin";
}

std::string assignmentsText(const google::protobuf::RepeatedPtrField<tavrik::v1::Assignment>& list) {
  // Roles are joined with "; " and each role's controllers follow after ": ", for example "admin:
  // c1, c2; viewer".
  if (list.empty()) return "None — ask an Admin of your organization for a role";
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += "; ";
    out += a.role();
    if (a.controllers_size() > 0) {
      out += ": ";
      for (int i = 0; i < a.controllers_size(); ++i) {
        if (i > 0) out += ", ";
        out += a.controllers(i);
      }
    }
  }
  return out;
}

std::optional<std::string> myRoles() {
  auto api = requireAccessAPI();
  if (!api) return std::nullopt;
  tavrik::v1::GetUserAccessResponse resp;
  auto err = callctx::call((*api)->Ctx.withTimeout(std::chrono::seconds(5)),
                           [&](grpc::ClientContext* cc) {
                             return (*api)->Client->GetUserAccess(
                                 cc, tavrik::v1::GetUserAccessRequest(), &resp);
                           });
  // Any failure, including the 5-second timeout, yields nullopt rather than an error.
  if (err) return std::nullopt;
  return assignmentsText(resp.assignments());
}

}  // namespace tavrik
