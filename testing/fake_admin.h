// The cloud's organisation administration on a fake cloud, keeping its
// records between calls as the cloud does: organisations, users and API
// users with their role assignments, API keys, and the access service's
// roles with the permissions they grant.
//
//   testkit::FakeAdmin admin(cloud);
//   admin.addController("line-2a");
//   admin.addRole(testkit::roleSpec("Operator", {"controller.read"}));
//   auto ana = admin.addPerson("Ana Lima", "ana@example.com", {{"Operator"}});
//   auto ci = admin.addApiUser("ci-bot");
//   admin.addKey(ci.user_id());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/v1/access_service.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

// The instant the fake stamps new records with: 2026-01-01T00:00:00Z.
inline constexpr int64_t kFakeAdminNow = 1767225600;

// A role assignment: the role on its own Stations, or on those listed.
struct RoleOn {
  std::string role;
  std::vector<std::string> controllers = {};
};

class FakeAdmin {
 public:
  // Scripts the organisation, user and API-key calls of AdminService and
  // the role calls of AccessService on cloud.
  explicit FakeAdmin(ScriptedGrpcServer& cloud);
  ~FakeAdmin();
  FakeAdmin(const FakeAdmin&) = delete;
  FakeAdmin& operator=(const FakeAdmin&) = delete;

  // ListOrgs and ListUsers answer this many records a page (0: all at once).
  void setPageSize(int n);
  // ResetUserPassword mails the password (no password in the answer) or
  // answers it (the default).
  void setResetSendsEmail(bool mailed);

  // ---- Organisations: ids "org-<n>", state STATE_ACTIVE.
  tavrik::v1::Organization addOrg(const std::string& name, const std::string& domain = "");
  // Stores the organisation as given.
  void putOrg(const tavrik::v1::Organization& org);
  std::vector<tavrik::v1::Organization> orgs() const;

  // ---- Users: ids "u-<n>", state USER_STATE_ACTIVE; a person's type is
  // "human", an API user's "api".
  tavrik::v1::User addPerson(const std::string& fullName, const std::string& email,
                             const std::vector<RoleOn>& roles = {});
  tavrik::v1::User addApiUser(const std::string& name, const std::vector<RoleOn>& roles = {});
  // Stores the user as given (replacing the one with its id).
  void putUser(const tavrik::v1::User& user);
  std::vector<tavrik::v1::User> users() const;
  // The user with the id; an empty record when there is none.
  tavrik::v1::User user(const std::string& id) const;

  // ---- API keys: ids "key-<n>", created now.
  tavrik::v1::ApiKey addKey(const std::string& userID, std::optional<int64_t> expiresAt = {});
  std::vector<tavrik::v1::ApiKey> keys(const std::string& userID) const;

  // ---- Stations and roles. Role and Station names are matched exactly;
  // users by e-mail ignoring ASCII case, or by an API user's name.
  void addController(const std::string& name);
  void addRole(const tavrik::v1::RoleSpec& spec, bool admin = false);
  // The role as GetRole answers it; nullopt when there is none.
  std::optional<tavrik::v1::Role> role(const std::string& name) const;
  std::vector<std::string> roleNames() const;

  // What the fake refuses, as the cloud does: NOT_FOUND "no role named %q",
  // "no controller named %q", "no user matching %q"; a role in use cannot be
  // deleted (FAILED_PRECONDITION); names and e-mail addresses are unique
  // (ALREADY_EXISTS); permissions are the schema's (INVALID_ARGUMENT); only
  // API users hold keys and only people passwords (FAILED_PRECONDITION).
  // Effective permissions come inherited first, then copied, then the
  // role's own, so the client's ordering shows.

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A role spec: all Stations unless some are named.
tavrik::v1::RoleSpec roleSpec(const std::string& name, const std::vector<std::string>& permissions,
                              const std::vector<std::string>& controllers = {},
                              const std::vector<std::string>& inherits = {},
                              const std::vector<std::string>& copiedFrom = {},
                              const std::string& description = "");

}  // namespace testkit
