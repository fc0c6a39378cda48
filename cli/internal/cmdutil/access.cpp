/*
 * Checks the active account's platform role and turns the caller's cloud role assignments into one
 * line of text. The two role checks read the account through AccountStore, which caches it for the
 * run. myRoles asks the cloud with GetUserAccess, allowing five seconds, and formats the reply
 * with assignmentsText.
 */
#include "cli/internal/cmdutil/access.h"

#include <chrono>

#include "cli/internal/cmdutil/accounts.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "tavrik/v1/access_service.grpc.pb.h"

namespace tavrik {

errs::Error requireSystemAdmin(AccountStore& accounts) {
  const auto& account = accounts.activeAccount();
  if (!account) return errs::New("not configured: run 'tavrik auth login <server>' first");
  // An empty error means the check passed.
  if (account->Role == "system_admin") return {};
  return errs::New("this command requires the system_admin role (current role: " + account->Role +
                   ")");
}

bool activeAccountIsSystemAdmin(AccountStore& accounts) {
  const auto& account = accounts.activeAccount();
  return account && account->Role == "system_admin";
}

std::string assignmentsText(
    const google::protobuf::RepeatedPtrField<tavrik::v1::Assignment>& list) {
  if (list.empty()) return "None — ask an Admin of your organization for a role";
  std::string out;
  // Roles are separated by "; " and controllers by ", ". For "admin" with c1 and c2, then "viewer"
  // with none, the result is "admin: c1, c2; viewer".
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

std::optional<std::string> myRoles(Env& env) {
  tavrik::v1::GetUserAccessResponse resp;
  // A non-empty error means the call failed. The cause is dropped and the caller sees only that no
  // roles could be fetched.
  if (env.cloud().call("GetUserAccess", &tavrik::v1::AccessService::Stub::GetUserAccess,
                       tavrik::v1::GetUserAccessRequest(), &resp, std::chrono::seconds(5))) {
    return std::nullopt;
  }
  return assignmentsText(resp.assignments());
}

}  // namespace tavrik
