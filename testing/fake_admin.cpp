/*
 * Stands in for the cloud's admin and access services on a scripted gRPC server. The constructor
 * registers one handler per method. Those handlers and the test-side seeding and inspection
 * methods share one State guarded by its mutex. State keeps organisations, users, API keys,
 * controller names and roles in insertion order, hands out ids from a single counter, and
 * validates requests, reporting the first failing rule as a gRPC status. Role views are computed
 * on every read, so effective permissions and assignees reflect users and roles as they stand at
 * that moment.
 */
#include "testing/fake_admin.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace testkit {

namespace v1 = tavrik::v1;

namespace {

// A handler's path is one of these prefixes followed by the method name, as registered below.
constexpr char kAdmin[] = "/tavrik.v1.AdminService/";
constexpr char kAccess[] = "/tavrik.v1.AccessService/";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

grpc::Status adminStatus(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// Case-insensitive comparison for ASCII letters only; strings of different lengths never match. It
// is used for e-mails, so "A@x" equals "a@x".
bool equalASCIIFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "controller.read" for PERMISSION_CONTROLLER_READ, as the cloud names them.
std::set<std::string> permissionNames() {
  std::set<std::string> out;
  const auto* e = v1::Permission_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    // Skips the zero-numbered value, the enum's default.
    if (e->value(i)->number() == 0) continue;
    std::string name = e->value(i)->name().substr(std::string("PERMISSION_").size());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first underscore becomes a dot, so a name shaped X_Y_Z yields "x.y_z".
    if (auto us = name.find('_'); us != std::string::npos) name[us] = '.';
    out.insert(name);
  }
  return out;
}

// A permission is controller-scoped when it starts with "controller." (rfind at position 0 is a
// prefix test). Every other name is organisation-scoped, unknown names included.
v1::PermissionScope scopeOf(const std::string& permission) {
  return permission.rfind("controller.", 0) == 0 ? v1::PERMISSION_SCOPE_CONTROLLER
                                                 : v1::PERMISSION_SCOPE_ORG;
}

// Serves one page of a stored list; the page token is the decimal index of the next record. With 5
// records, size 2 and token "2", records 2 and 3 go out and the next token is "4". A size of 0 or
// less returns everything from the token on, with no next token. total_count is always the full
// list size.
template <class Record>
void page(const std::vector<Record>& all, const v1::PageRequest& req, int size,
          google::protobuf::RepeatedPtrField<Record>* out, v1::PageResponse* resp) {
  size_t from = req.page_token().empty() ? 0 : std::stoul(req.page_token());
  size_t to = size > 0 ? std::min(all.size(), from + size) : all.size();
  for (size_t i = from; i < to; ++i) *out->Add() = all[i];
  if (to < all.size()) resp->set_next_page_token(std::to_string(to));
  resp->set_total_count(static_cast<int>(all.size()));
}

}  // namespace

// An empty controller list makes the role cover all controllers. Otherwise all_controllers is
// false and only the named controllers are listed.
v1::RoleSpec roleSpec(const std::string& name, const std::vector<std::string>& permissions,
                      const std::vector<std::string>& controllers,
                      const std::vector<std::string>& inherits,
                      const std::vector<std::string>& copiedFrom, const std::string& description) {
  v1::RoleSpec s;
  s.set_name(name);
  s.set_description(description);
  s.set_all_controllers(controllers.empty());
  for (const auto& c : controllers) s.add_controllers(c);
  for (const auto& p : permissions) s.add_permissions(p);
  for (const auto& i : inherits) s.add_inherits(i);
  for (const auto& c : copiedFrom) s.add_permissions_copied_from(c);
  return s;
}

// Handlers capture this through a shared_ptr, so it lives until the FakeAdmin and every handler
// copy holding it are gone.
struct FakeAdmin::State {
  struct StoredRole {
    v1::RoleSpec spec;
    // Set only through addRole; roles created through CreateRole are stored with admin false.
    bool admin = false;
  };

  // Guards every field; it is mutable so the const inspection methods can lock it.
  mutable std::mutex mu;
  // Used only by ListOrgs and ListUsers; 0 means those calls return everything.
  int pageSize = 0;
  // When true, a password reset reports that an e-mail was sent instead of returning a temporary
  // password.
  bool resetMails = false;
  std::vector<v1::Organization> orgs;
  std::vector<v1::User> users;
  std::vector<v1::ApiKey> keys;
  std::vector<std::string> controllers;
  std::vector<StoredRole> roles;
  // One counter serves orgs, users, keys and temporary passwords, so ids never repeat within one
  // fake: org-1, u-2, key-3 and so on.
  int next = 1;
  // The known permission names, computed once; checkSpec refuses any other name.
  const std::set<std::string> permissions = permissionNames();

  std::string id(const std::string& prefix) { return prefix + std::to_string(next++); }

  v1::User* userByID(const std::string& id) {
    for (auto& u : users) {
      if (u.user_id() == id) return &u;
    }
    return nullptr;
  }
  // A person by e-mail, an API user by name.
  v1::User* userByRef(const std::string& ref) {
    // API users match their display name exactly; people match their e-mail with case ignored. The
    // first match in insertion order wins.
    for (auto& u : users) {
      if (u.user_type() == "api" ? u.display_name() == ref : equalASCIIFold(u.email(), ref)) {
        return &u;
      }
    }
    return nullptr;
  }
  StoredRole* roleNamed(const std::string& name) {
    for (auto& r : roles) {
      if (r.spec.name() == name) return &r;
    }
    return nullptr;
  }
  // Reuses the non-const search, which only reads.
  const StoredRole* roleNamed(const std::string& name) const {
    return const_cast<State*>(this)->roleNamed(name);
  }

  // How a user is named in a role's assigned_to list and in assignment requests.
  static std::string reference(const v1::User& u) {
    return u.user_type() == "api" ? u.display_name() : u.email();
  }

  // The role's permissions as the cloud works them out.
  void inherited(const std::string& name, std::vector<std::string> through,
                 std::set<std::string>& path, v1::Role& out) const {
    // Walks the inheritance chain depth first. Each permission is tagged with from, the role that
    // holds it, and through, the roles between the viewed role and it. If A inherits B and B
    // inherits C, C's permissions get from C and through [B]. path holds the current branch, so a
    // cycle stops instead of recursing forever. Unknown role names are skipped.
    const StoredRole* r = roleNamed(name);
    if (r == nullptr || !path.insert(name).second) return;
    for (const auto& p : r->spec.permissions()) {
      auto* e = out.add_effective_permissions();
      e->set_name(p);
      e->set_scope(scopeOf(p));
      e->set_from(name);
      for (const auto& t : through) e->add_through(t);
    }
    through.push_back(name);
    for (const auto& i : r->spec.inherits()) inherited(i, through, path, out);
    // Removed on the way back, so only ancestors on the current branch count as a cycle, and a
    // role reached by another branch is listed again.
    path.erase(name);
  }

  // Builds the read-side role from the stored spec plus its assignees and effective permissions.
  // Effective permissions come in a fixed order: inherited ones, then copied ones, then the role's
  // own.
  v1::Role view(const StoredRole& r) const {
    v1::Role out;
    const v1::RoleSpec& s = r.spec;
    out.set_name(s.name());
    out.set_description(s.description());
    out.set_admin(r.admin);
    out.set_all_controllers(s.all_controllers());
    *out.mutable_controllers() = s.controllers();
    *out.mutable_permissions() = s.permissions();
    *out.mutable_inherits() = s.inherits();
    *out.mutable_permissions_copied_from() = s.permissions_copied_from();
    // Each user is listed at most once, even when it holds several assignments of the role.
    for (const auto& u : users) {
      for (const auto& a : u.assignments()) {
        if (a.role() == s.name()) {
          out.add_assigned_to(reference(u));
          break;
        }
      }
    }
    // The viewed role starts on the path, so an inheritance chain that leads back to it stops
    // there.
    std::set<std::string> path = {s.name()};
    for (const auto& i : s.inherits()) inherited(i, {}, path, out);
    // Copying reaches one level only: it takes the source role's own permissions, not what the
    // source inherits or copies, and marks them as copied. A source that no longer exists adds
    // nothing.
    for (const auto& c : s.permissions_copied_from()) {
      if (const StoredRole* from = roleNamed(c)) {
        for (const auto& p : from->spec.permissions()) {
          auto* e = out.add_effective_permissions();
          e->set_name(p);
          e->set_scope(scopeOf(p));
          e->set_from(c);
          e->set_copied(true);
        }
      }
    }
    for (const auto& p : s.permissions()) {
      auto* e = out.add_effective_permissions();
      e->set_name(p);
      e->set_scope(scopeOf(p));
      e->set_from(s.name());
    }
    return out;
  }

  // Every name must have been added through addController; the first unknown one is reported, and
  // an empty list passes.
  grpc::Status checkControllers(const google::protobuf::RepeatedPtrField<std::string>& names) {
    for (const auto& c : names) {
      if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
        return adminStatus(grpc::StatusCode::NOT_FOUND, "no controller named " + quoted(c));
      }
    }
    return grpc::Status::OK;
  }

  // Checks run in a fixed order and the first failure is returned: name, controller coverage,
  // controller names, permission names, then referenced roles. This does not check that the name
  // is free; callers do that beforehand.
  grpc::Status checkSpec(const v1::RoleSpec& s) {
    if (s.name().empty())
      return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "a role needs a name");
    if (!s.all_controllers() && s.controllers().empty()) {
      return adminStatus(grpc::StatusCode::INVALID_ARGUMENT,
                         "role " + quoted(s.name()) + " applies to no controller");
    }
    if (auto st = checkControllers(s.controllers()); !st.ok()) return st;
    for (const auto& p : s.permissions()) {
      if (!permissions.count(p)) {
        return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "unknown permission " + quoted(p));
      }
    }
    // Inherited and copied-from roles must already exist when the check runs.
    for (const auto* list : {&s.inherits(), &s.permissions_copied_from()}) {
      for (const auto& r : *list) {
        if (roleNamed(r) == nullptr) {
          return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(r));
        }
      }
    }
    return grpc::Status::OK;
  }

  // Each assignment must name an existing role and known controllers; an empty controller list
  // passes.
  grpc::Status checkAssignments(const google::protobuf::RepeatedPtrField<v1::Assignment>& list) {
    for (const auto& a : list) {
      if (roleNamed(a.role()) == nullptr) {
        return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(a.role()));
      }
      if (auto st = checkControllers(a.controllers()); !st.ok()) return st;
    }
    return grpc::Status::OK;
  }

  // created_at is always kFakeAdminNow, so outputs are repeatable.
  v1::User newUser(const std::string& type) {
    v1::User u;
    u.set_user_id(id("u-"));
    u.set_user_type(type);
    u.set_state("USER_STATE_ACTIVE");
    u.mutable_created_at()->set_seconds(kFakeAdminNow);
    return u;
  }

  void setNames(v1::User& u, const std::string& given, const std::string& family) {
    u.set_given_name(given);
    u.set_family_name(family);
    // The display name is the given and family names joined by a space, or the given name alone
    // when there is no family name: ("Ada", "") gives "Ada".
    u.set_display_name(family.empty() ? given : given + " " + family);
  }

  // exceptID lets a user keep its own address on update; an empty exceptID checks against every
  // user.
  bool emailTaken(const std::string& email, const std::string& exceptID) const {
    for (const auto& u : users) {
      if (u.user_id() != exceptID && equalASCIIFold(u.email(), email)) return true;
    }
    return false;
  }
};

FakeAdmin::FakeAdmin(ScriptedGrpcServer& cloud) : state_(std::make_shared<State>()) {
  // Each handler captures its own copy of this pointer, so every handler shares the same State.
  auto st = state_;
  const std::string admin = kAdmin;
  const std::string access = kAccess;

  // ---- Organisations
  cloud.onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
      admin + "ListOrgs", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // Only organisations and users are paged; the other list calls return everything.
        page(st->orgs, req.page(), st->pageSize, resp->mutable_orgs(), resp->mutable_page());
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateOrgRequest, v1::CreateOrgResponse>(
      admin + "CreateOrg", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        if (req.name().empty()) {
          return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "an organization needs a name");
        }
        // Organisation names are compared exactly, unlike e-mails.
        for (const auto& o : st->orgs) {
          if (o.name() == req.name()) {
            return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                               "an organization named " + quoted(req.name()) + " exists");
          }
        }
        v1::Organization o;
        o.set_org_id(st->id("org-"));
        o.set_name(req.name());
        o.set_state("STATE_ACTIVE");
        o.mutable_created_at()->set_seconds(kFakeAdminNow);
        st->orgs.push_back(o);
        *resp->mutable_org() = o;
        return grpc::Status::OK;
      });

  // ---- Users
  cloud.onUnary<v1::ListUsersRequest, v1::ListUsersResponse>(
      admin + "ListUsers", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        page(st->users, req.page(), st->pageSize, resp->mutable_users(), resp->mutable_page());
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateUserRequest, v1::CreateUserResponse>(
      admin + "CreateUser", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // Checks run in order: e-mail present, e-mail not already used by anyone (case ignored),
        // then assignments valid. Nothing is stored unless every check passes.
        if (req.email().empty()) {
          return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "email is required");
        }
        if (st->emailTaken(req.email(), "")) {
          return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                             "a user with email " + req.email() + " exists");
        }
        if (auto s = st->checkAssignments(req.assignments()); !s.ok()) return s;
        v1::User u = st->newUser("human");
        st->setNames(u, req.given_name(), req.family_name());
        u.set_email(req.email());
        // The username is the e-mail exactly as given.
        u.set_username(req.email());
        *u.mutable_assignments() = req.assignments();
        st->users.push_back(u);
        *resp->mutable_user() = u;
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateApiUserRequest, v1::CreateApiUserResponse>(
      admin + "CreateApiUser", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        if (req.name().empty()) {
          return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "an API user needs a name");
        }
        // Any user this reference matches blocks the new API user.
        if (st->userByRef(req.name()) != nullptr) {
          return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                             "an API user named " + quoted(req.name()) + " exists");
        }
        if (auto s = st->checkAssignments(req.assignments()); !s.ok()) return s;
        v1::User u = st->newUser("api");
        u.set_display_name(req.name());
        u.set_username(req.name());
        *u.mutable_assignments() = req.assignments();
        st->users.push_back(u);
        *resp->mutable_user() = u;
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::UpdateUserRequest, v1::UpdateUserResponse>(
      admin + "UpdateUser", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::User* u = st->userByID(req.user_id());
        if (u == nullptr) return adminStatus(grpc::StatusCode::NOT_FOUND, "no such user");
        // Only people can change their name or e-mail.
        if (u->user_type() == "api") {
          return adminStatus(grpc::StatusCode::FAILED_PRECONDITION,
                             "API users have no name or email");
        }
        // Empty fields mean no change. The e-mail is replaced only when one is given. The names
        // are replaced only when at least one is given, and then both are set from the request.
        if (!req.email().empty()) {
          if (st->emailTaken(req.email(), u->user_id())) {
            return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                               "a user with email " + req.email() + " exists");
          }
          u->set_email(req.email());
        }
        if (!req.given_name().empty() || !req.family_name().empty()) {
          st->setNames(*u, req.given_name(), req.family_name());
        }
        *resp->mutable_user() = *u;
        return grpc::Status::OK;
      });
  // Shared by reactivate and deactivate. The state is set regardless of its previous value, so
  // repeating either call succeeds.
  auto setState = [st](const std::string& userID, const char* state) {
    std::lock_guard lock(st->mu);
    v1::User* u = st->userByID(userID);
    if (u == nullptr) return adminStatus(grpc::StatusCode::NOT_FOUND, "no such user");
    u->set_state(state);
    return grpc::Status::OK;
  };
  cloud.onUnary<v1::ReactivateUserRequest, v1::ReactivateUserResponse>(
      admin + "ReactivateUser", [setState](const auto& req, auto*, const auto&) {
        return setState(req.user_id(), "USER_STATE_ACTIVE");
      });
  cloud.onUnary<v1::DeactivateUserRequest, v1::DeactivateUserResponse>(
      admin + "DeactivateUser", [setState](const auto& req, auto*, const auto&) {
        return setState(req.user_id(), "USER_STATE_INACTIVE");
      });
  cloud.onUnary<v1::ResetUserPasswordRequest, v1::ResetUserPasswordResponse>(
      admin + "ResetUserPassword", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        v1::User* u = st->userByID(req.user_id());
        if (u == nullptr) return adminStatus(grpc::StatusCode::NOT_FOUND, "no such user");
        if (u->user_type() == "api") {
          return adminStatus(grpc::StatusCode::FAILED_PRECONDITION, "API users hold no password");
        }
        // With resetMails on, the reply says an e-mail went out and carries no password. Otherwise
        // a temporary password is made from the id counter, such as Tmp-pass-7.
        resp->set_email_sent(st->resetMails);
        if (!st->resetMails) resp->set_temporary_password(st->id("Tmp-pass-"));
        return grpc::Status::OK;
      });

  // ---- API keys
  auto apiUser = [st](const std::string& userID) {
    // Takes no lock of its own, so it may only be called while st->mu is held, as both key
    // handlers do.
    v1::User* u = st->userByID(userID);
    if (u == nullptr) return adminStatus(grpc::StatusCode::NOT_FOUND, "no such user");
    if (u->user_type() != "api") {
      return adminStatus(grpc::StatusCode::FAILED_PRECONDITION, "only API users hold keys");
    }
    return grpc::Status::OK;
  };
  cloud.onUnary<v1::CreateApiKeyRequest, v1::CreateApiKeyResponse>(
      admin + "CreateApiKey", [st, apiUser](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        if (auto s = apiUser(req.user_id()); !s.ok()) return s;
        // An expiry at or before kFakeAdminNow is refused; a request without an expiry is
        // accepted.
        if (req.has_expires_at() && req.expires_at().seconds() <= kFakeAdminNow) {
          return adminStatus(grpc::StatusCode::INVALID_ARGUMENT, "expires_at is in the past");
        }
        v1::ApiKey k;
        k.set_key_id(st->id("key-"));
        k.set_user_id(req.user_id());
        k.mutable_created_at()->set_seconds(kFakeAdminNow);
        if (req.has_expires_at()) *k.mutable_expires_at() = req.expires_at();
        st->keys.push_back(k);
        *resp->mutable_api_key() = k;
        // The secret is built from the key id, so tests can predict it. It is returned only in
        // this reply and is not kept in the stored key.
        resp->set_secret("tvk_" + k.key_id() + "_s3cr3t");
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::ListApiKeysRequest, v1::ListApiKeysResponse>(
      admin + "ListApiKeys", [st, apiUser](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        if (auto s = apiUser(req.user_id()); !s.ok()) return s;
        for (const auto& k : st->keys) {
          if (k.user_id() == req.user_id()) *resp->add_api_keys() = k;
        }
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::RevokeApiKeyRequest, v1::RevokeApiKeyResponse>(
      admin + "RevokeApiKey", [st](const auto& req, auto*, const auto&) {
        std::lock_guard lock(st->mu);
        // A key is revoked only when both the user id and the key id match, and it is then removed
        // from the list.
        for (auto it = st->keys.begin(); it != st->keys.end(); ++it) {
          if (it->user_id() == req.user_id() && it->key_id() == req.key_id()) {
            st->keys.erase(it);
            return grpc::Status::OK;
          }
        }
        return adminStatus(grpc::StatusCode::NOT_FOUND,
                           "no key " + quoted(req.key_id()) + " for that user");
      });

  // ---- Roles
  cloud.onUnary<v1::ListRolesRequest, v1::ListRolesResponse>(
      access + "ListRoles", [st](const auto&, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // Roles are not paged and come back in creation order.
        for (const auto& r : st->roles) *resp->add_roles() = st->view(r);
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::GetRoleRequest, v1::GetRoleResponse>(
      access + "GetRole", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        const State::StoredRole* r = st->roleNamed(req.name());
        if (r == nullptr)
          return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(req.name()));
        *resp->mutable_role() = st->view(*r);
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::CreateRoleRequest, v1::CreateRoleResponse>(
      access + "CreateRole", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        // The duplicate check runs before checkSpec, so a taken name is reported even when the
        // spec is also invalid.
        if (st->roleNamed(req.role().name()) != nullptr) {
          return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                             "a role named " + quoted(req.role().name()) + " exists");
        }
        if (auto s = st->checkSpec(req.role()); !s.ok()) return s;
        st->roles.push_back({req.role(), false});
        *resp->mutable_role() = st->view(st->roles.back());
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::UpdateRoleRequest, v1::UpdateRoleResponse>(
      access + "UpdateRole", [st](const auto& req, auto* resp, const auto&) {
        std::lock_guard lock(st->mu);
        State::StoredRole* r = st->roleNamed(req.name());
        if (r == nullptr)
          return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(req.name()));
        // Renaming is allowed only if the new name is free; keeping the same name skips this
        // check.
        const std::string& to = req.role().name();
        if (to != req.name() && st->roleNamed(to) != nullptr) {
          return adminStatus(grpc::StatusCode::ALREADY_EXISTS,
                             "a role named " + quoted(to) + " exists");
        }
        if (auto s = st->checkSpec(req.role()); !s.ok()) return s;
        // The whole spec is replaced; the admin flag stays as it was because it lives outside the
        // spec.
        r->spec = req.role();
        // On a rename, every reference to the old name is updated: other roles' inherits and
        // copied-from lists, and every user's assignments.
        if (to != req.name()) {
          auto rename = [&](google::protobuf::RepeatedPtrField<std::string>* names) {
            for (auto& n : *names) {
              if (n == req.name()) n = to;
            }
          };
          for (auto& other : st->roles) {
            rename(other.spec.mutable_inherits());
            rename(other.spec.mutable_permissions_copied_from());
          }
          for (auto& u : st->users) {
            for (auto& a : *u.mutable_assignments()) {
              if (a.role() == req.name()) a.set_role(to);
            }
          }
        }
        *resp->mutable_role() = st->view(*st->roleNamed(to));
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::DeleteRoleRequest, v1::DeleteRoleResponse>(
      access + "DeleteRole", [st](const auto& req, auto*, const auto&) {
        std::lock_guard lock(st->mu);
        const State::StoredRole* r = st->roleNamed(req.name());
        if (r == nullptr)
          return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(req.name()));
        // Assignees come from the view, which counts each user once, so the message reports a
        // number of users.
        v1::Role shown = st->view(*r);
        if (!shown.assigned_to().empty()) {
          return adminStatus(grpc::StatusCode::FAILED_PRECONDITION,
                             "role " + quoted(req.name()) + " is assigned to " +
                                 std::to_string(shown.assigned_to_size()) + " users");
        }
        // A role that another role still inherits or copies from cannot be deleted; the message
        // names the first such role.
        for (const auto& other : st->roles) {
          for (const auto* list : {&other.spec.inherits(), &other.spec.permissions_copied_from()}) {
            if (std::find(list->begin(), list->end(), req.name()) != list->end()) {
              return adminStatus(
                  grpc::StatusCode::FAILED_PRECONDITION,
                  "role " + quoted(req.name()) + " is used by " + quoted(other.spec.name()));
            }
          }
        }
        // Turns the element pointer back into an index. r is still valid because nothing has been
        // added to roles since roleNamed returned it.
        st->roles.erase(st->roles.begin() + (r - st->roles.data()));
        return grpc::Status::OK;
      });
  // Shared by assign and unassign. The user is found by reference, meaning a person's e-mail or an
  // API user's name, and the role and controllers must exist. Assigning a role the user already
  // holds merges the controllers without duplicates. Unassigning a role the user does not hold is
  // refused.
  auto assignment = [st](const auto& req, bool assign) {
    std::lock_guard lock(st->mu);
    v1::User* u = st->userByRef(req.user());
    if (u == nullptr) {
      return adminStatus(grpc::StatusCode::NOT_FOUND, "no user matching " + quoted(req.user()));
    }
    const v1::Assignment& a = req.assignment();
    if (st->roleNamed(a.role()) == nullptr) {
      return adminStatus(grpc::StatusCode::NOT_FOUND, "no role named " + quoted(a.role()));
    }
    if (auto s = st->checkControllers(a.controllers()); !s.ok()) return s;
    auto* held = u->mutable_assignments();
    auto it = std::find_if(held->begin(), held->end(),
                           [&](const v1::Assignment& h) { return h.role() == a.role(); });
    if (assign) {
      if (it == held->end()) {
        *held->Add() = a;
      } else {
        // Merge example: a role held on [c1] and assigned again on [c1, c2] ends up on [c1, c2].
        for (const auto& c : a.controllers()) {
          if (std::find(it->controllers().begin(), it->controllers().end(), c) ==
              it->controllers().end()) {
            it->add_controllers(c);
          }
        }
      }
      return grpc::Status::OK;
    }
    if (it == held->end()) {
      return adminStatus(grpc::StatusCode::FAILED_PRECONDITION,
                         quoted(req.user()) + " does not hold " + quoted(a.role()));
    }
    // A request with no controllers removes the whole assignment, whatever controllers it held.
    if (a.controllers().empty()) {
      held->erase(it);
      return grpc::Status::OK;
    }
    // Holding [c1, c2, c3] and unassigning [c2] keeps [c1, c3]; named controllers that are not
    // held are ignored. If nothing is left, the whole assignment is removed.
    google::protobuf::RepeatedPtrField<std::string> kept;
    for (const auto& c : it->controllers()) {
      if (std::find(a.controllers().begin(), a.controllers().end(), c) == a.controllers().end()) {
        *kept.Add() = c;
      }
    }
    if (kept.empty()) {
      held->erase(it);
    } else {
      *it->mutable_controllers() = kept;
    }
    return grpc::Status::OK;
  };
  cloud.onUnary<v1::AssignRoleRequest, v1::AssignRoleResponse>(
      access + "AssignRole",
      [assignment](const auto& req, auto*, const auto&) { return assignment(req, true); });
  cloud.onUnary<v1::UnassignRoleRequest, v1::UnassignRoleResponse>(
      access + "UnassignRole",
      [assignment](const auto& req, auto*, const auto&) { return assignment(req, false); });
}

FakeAdmin::~FakeAdmin() = default;

// Affects later ListOrgs and ListUsers calls; 0 or less turns paging off.
void FakeAdmin::setPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->pageSize = n;
}

// Read by later ResetUserPassword calls.
void FakeAdmin::setResetSendsEmail(bool mailed) {
  std::lock_guard lock(state_->mu);
  state_->resetMails = mailed;
}

// Seeds an organisation directly, without the empty-name and duplicate-name checks that CreateOrg
// makes.
v1::Organization FakeAdmin::addOrg(const std::string& name, const std::string& domain) {
  std::lock_guard lock(state_->mu);
  v1::Organization o;
  o.set_org_id(state_->id("org-"));
  o.set_name(name);
  o.set_primary_domain(domain);
  o.set_state("STATE_ACTIVE");
  o.mutable_created_at()->set_seconds(kFakeAdminNow);
  state_->orgs.push_back(o);
  return o;
}

// Stores the record exactly as given, id included, without any check.
void FakeAdmin::putOrg(const v1::Organization& org) {
  std::lock_guard lock(state_->mu);
  state_->orgs.push_back(org);
}

std::vector<v1::Organization> FakeAdmin::orgs() const {
  std::lock_guard lock(state_->mu);
  return state_->orgs;
}

namespace {

// Appends one assignment per RoleOn, without checking that the roles or controllers exist.
void assign(v1::User& u, const std::vector<RoleOn>& roles) {
  for (const auto& r : roles) {
    auto* a = u.add_assignments();
    a->set_role(r.role);
    for (const auto& c : r.controllers) a->add_controllers(c);
  }
}

}  // namespace

// Splits the full name at its last space: "Ada King Lovelace" gives given name "Ada King" and
// family name "Lovelace". A name with no space becomes the given name alone. The e-mail is not
// checked against other users.
v1::User FakeAdmin::addPerson(const std::string& fullName, const std::string& email,
                              const std::vector<RoleOn>& roles) {
  std::lock_guard lock(state_->mu);
  v1::User u = state_->newUser("human");
  const auto space = fullName.rfind(' ');
  state_->setNames(u, space == std::string::npos ? fullName : fullName.substr(0, space),
                   space == std::string::npos ? "" : fullName.substr(space + 1));
  u.set_email(email);
  u.set_username(email);
  assign(u, roles);
  state_->users.push_back(u);
  return u;
}

// Seeds an API user; unlike CreateApiUser, it does not check that the name is free.
v1::User FakeAdmin::addApiUser(const std::string& name, const std::vector<RoleOn>& roles) {
  std::lock_guard lock(state_->mu);
  v1::User u = state_->newUser("api");
  u.set_display_name(name);
  u.set_username(name);
  assign(u, roles);
  state_->users.push_back(u);
  return u;
}

// Replaces the user that has the same id, or appends the user if none matches.
void FakeAdmin::putUser(const v1::User& user) {
  std::lock_guard lock(state_->mu);
  if (v1::User* u = state_->userByID(user.user_id())) {
    *u = user;
  } else {
    state_->users.push_back(user);
  }
}

std::vector<v1::User> FakeAdmin::users() const {
  std::lock_guard lock(state_->mu);
  return state_->users;
}

// An unknown id returns a default-constructed User rather than an error.
v1::User FakeAdmin::user(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  v1::User* u = state_->userByID(id);
  return u == nullptr ? v1::User() : *u;
}

// Seeds a key without checking that the user exists or is an API user, and accepts any expiry,
// including one in the past.
v1::ApiKey FakeAdmin::addKey(const std::string& userID, std::optional<int64_t> expiresAt) {
  std::lock_guard lock(state_->mu);
  v1::ApiKey k;
  k.set_key_id(state_->id("key-"));
  k.set_user_id(userID);
  k.mutable_created_at()->set_seconds(kFakeAdminNow);
  if (expiresAt) k.mutable_expires_at()->set_seconds(*expiresAt);
  state_->keys.push_back(k);
  return k;
}

// Copies of the keys held by userID, in creation order.
std::vector<v1::ApiKey> FakeAdmin::keys(const std::string& userID) const {
  std::lock_guard lock(state_->mu);
  std::vector<v1::ApiKey> out;
  for (const auto& k : state_->keys) {
    if (k.user_id() == userID) out.push_back(k);
  }
  return out;
}

// Controllers exist only as names; roles and assignments are checked against this list.
void FakeAdmin::addController(const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->controllers.push_back(name);
}

// The only way to create an admin role; the spec is stored without going through checkSpec.
void FakeAdmin::addRole(const v1::RoleSpec& spec, bool admin) {
  std::lock_guard lock(state_->mu);
  state_->roles.push_back({spec, admin});
}

// Returns the computed view, or nullopt when no role has this name.
std::optional<v1::Role> FakeAdmin::role(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  const State::StoredRole* r = state_->roleNamed(name);
  if (r == nullptr) return std::nullopt;
  return state_->view(*r);
}

std::vector<std::string> FakeAdmin::roleNames() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->roles) out.push_back(r.spec.name());
  return out;
}

}  // namespace testkit
