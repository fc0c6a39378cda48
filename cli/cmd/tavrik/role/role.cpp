// The role group: the organization's access roles and who holds them.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/role/role_edit.h"
#include "cli/cmd/tavrik/role/role_view.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/access_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Access = v1::AccessService::Stub;
using textfmt::terminalSafe;

// The role of a reply, or nullptr when it carries none.
template <class Reply>
const v1::Role* roleOf(const Reply& reply) {
  // The pointer refers into reply, so it is valid only while reply lives. toRoleJSON receives it
  // directly, including when it is nullptr.
  return reply.has_role() ? &reply.role() : nullptr;
}

// " on a, b" for the Stations of an assignment; nothing without any.
std::string onControllers(const std::vector<std::string>& controllers) {
  // Example: {"line-2a", "line-2b"} gives " on line-2a, line-2b". An empty list gives "", so the
  // assignment message ends at the user.
  if (controllers.empty()) return "";
  return " on " + textfmt::join(controllers, ", ");
}

// The role lists that role edit changes, by flag word and the phrase its
// --add-/--remove- flags use.
struct RoleListWord {
  // Forms the flag names add-<word> and remove-<word>.
  const char* word;
  // Inserted into help as "add <phrase> (repeatable)" or "remove <phrase> (repeatable)".
  const char* phrase;
};
// Its size sets the length of the add and remove arrays in RoleEditOptions and is checked against
// kRoleLists below.
constexpr std::array<RoleListWord, 4> kRoleListWords = {{
    {"controller", "a controller"},
    {"permission", "a permission"},
    {"inherit", "an inherited role"},
    {"copy-from", "a role to copy permissions from"},
}};

// list binds only --format.
struct RoleListOptions {
  std::string format;
};

// --format is checked before the ListRoles call, so a bad value fails without contacting the
// cloud.
errs::Error runRoleList(const RoleListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  v1::ListRolesResponse resp;
  // The request is default-constructed, with no fields set.
  if (auto err = env.cloud().call("ListRoles", &Access::ListRoles, v1::ListRolesRequest(), &resp)) {
    return err;
  }
  // An empty role list prints [] in JSON mode, but "No roles." in text mode.
  if (*json) {
    // ordered_json keeps keys in insertion order, so each role object prints its fields in the
    // order toRoleJSON adds them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : resp.roles()) list.push_back(toRoleJSON(&r));
    return writeJSONValue(env.out, list);
  }
  if (resp.roles().empty()) {
    env.out << "No roles.\n";
    return {};
  }
  std::vector<Row> rows;
  // Each cell goes through terminalSafe. The ASSIGNED column is the count of assigned_to entries.
  // The permissions summary passes through truncateText with a limit of 60.
  for (const auto& r : resp.roles()) {
    rows.push_back({terminalSafe(r.name()), terminalSafe(controllersSummary(r, 2)),
                    terminalSafe(truncateText(permissionsSummary(r), 60)),
                    std::to_string(r.assigned_to_size())});
  }
  // The header order must match the order of cells built in each row above.
  renderTable({"NAME", "CONTROLLERS", "PERMISSIONS", "ASSIGNED"}, rows, env.out);
  return {};
}

// The role as the access service has it; not found with the role-list hint.
errs::Result<v1::Role> getRole(Env& env, const std::string& name) {
  // Shared by show, edit and delete, so every one of them reports a missing role through roleError
  // the same way.
  v1::GetRoleRequest req;
  req.set_name(name);
  v1::GetRoleResponse resp;
  if (auto err = env.cloud().call("GetRole", &Access::GetRole, req, &resp)) {
    return roleError(std::move(err));
  }
  // Returns the role from the response by value.
  return resp.role();
}

std::unique_ptr<Command> newRoleListCommand() {
  return makeVerb<RoleListOptions>({
      .use = "list",
      .shortHelp = "List roles, their controllers and permissions",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, RoleListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runRoleList,
  });
}

// args is filled by f.args, and ExactArgs(1) guarantees args[0] exists when run is called.
struct RoleShowOptions {
  std::vector<std::string> args;
  std::string format;
  bool full = false;
};

// JSON output ignores --full and always writes toRoleJSON of the fetched role. Only text output
// passes full to writeRole.
errs::Error runRoleShow(const RoleShowOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto role = getRole(env, o.args[0]);
  if (!role) return role.error();
  if (*json) return writeJSONValue(env.out, toRoleJSON(&*role));
  writeRole(env.out, *role, o.full);
  return {};
}

std::unique_ptr<Command> newRoleShowCommand() {
  return makeVerb<RoleShowOptions>({
      .use = "show <role>",
      .shortHelp = "Show one role",
      .longHelp = "Show one role.\n\n"
                  "--full lists every permission the role grants, with its scope and the role it\n"
                  "comes from, and everyone the role is assigned to. --format json always carries\n"
                  "the full detail.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RoleShowOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.full, "full", "", false,
                      "list every effective permission and every assignee");
          },
      .run = runRoleShow,
  });
}

// Every list starts empty. An empty controllers list turns into all_controllers on the request.
struct RoleCreateOptions {
  std::vector<std::string> args;
  std::string format;
  std::string description;
  std::vector<std::string> controllers;
  std::vector<std::string> permissions;
  std::vector<std::string> inherit;
  std::vector<std::string> copyFrom;
};

// --format is checked before building the request, so a bad value makes no call.
errs::Error runRoleCreate(const RoleCreateOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  v1::CreateRoleRequest req;
  v1::RoleSpec& spec = *req.mutable_role();
  spec.set_name(o.args[0]);
  spec.set_description(o.description);
  // all_controllers is true exactly when no --controller was passed. "--controller line-2a" gives
  // false plus one controller; no flag gives true and an empty list.
  spec.set_all_controllers(o.controllers.empty());
  for (const auto& c : o.controllers) spec.add_controllers(c);
  for (const auto& p : o.permissions) spec.add_permissions(p);
  for (const auto& i : o.inherit) spec.add_inherits(i);
  // --copy-from values go into permissions_copied_from, and --inherit values go into inherits.
  for (const auto& c : o.copyFrom) spec.add_permissions_copied_from(c);

  v1::CreateRoleResponse resp;
  if (auto err = env.cloud().call("CreateRole", &Access::CreateRole, req, &resp)) {
    return roleError(std::move(err));
  }
  // The JSON output comes from the role in the response; roleOf yields nullptr when the response
  // carries none.
  if (*json) return writeJSONValue(env.out, toRoleJSON(roleOf(resp)));
  env.out << "Created role " << o.args[0] << ".\n";
  return {};
}

std::unique_ptr<Command> newRoleCreateCommand() {
  return makeVerb<RoleCreateOptions>({
      .use = "create <role>",
      .shortHelp = "Create a role",
      .longHelp = "Create a role.\n\n"
                  "Without --controller the role applies to all controllers. Examples:\n\n"
                  "  tavrik role create \"Night shift\" --controller line-2a --controller "
                  "line-2b --copy-from Operator\n"
                  "  tavrik role create Auditors --inherit Observer --permission audit.read",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RoleCreateOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.description, "description", "", "", "what the role is for");
            f.stringArray(&o.controllers, "controller", "", {},
                          "a controller the role applies to (repeatable; default: all "
                          "controllers)");
            f.stringArray(&o.permissions, "permission", "", {},
                          "a permission the role holds, such as controller.read (repeatable)");
            f.stringArray(&o.inherit, "inherit", "", {},
                          "a role whose permissions apply on that role's controllers (repeatable)");
            f.stringArray(&o.copyFrom, "copy-from", "", {},
                          "a role whose permissions apply on this role's controllers (repeatable)");
          },
      .run = runRoleCreate,
  });
}

// renameGiven and descriptionGiven record whether each flag was passed at all. This separates
// --rename "" from no --rename.
struct RoleEditOptions {
  std::vector<std::string> args;
  std::string format;
  std::string rename;
  std::string description;
  bool renameGiven = false;
  bool descriptionGiven = false;
  bool allControllers = false;
  // --add-<word> and --remove-<word>, in the order of kRoleListWords.
  std::array<std::vector<std::string>, kRoleListWords.size()> add;
  // remove[i] pairs with add[i] for the same kRoleListWords entry.
  std::array<std::vector<std::string>, kRoleListWords.size()> remove;
};
// Ties the array length here to kRoleLists, so adding a list word without changing kRoleLists
// stops compilation.
static_assert(kRoleListWords.size() == kRoleLists);

// The steps run in this order: check --format, build the RoleEdit, refuse an empty edit, refuse an
// empty new name, fetch the role, compute the new spec, then send UpdateRole. Every refusal before
// the fetch happens without a network call.
errs::Error runRoleEdit(const RoleEditOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  RoleEdit edit;
  // rename is set only when the flag was given, so --rename "" is caught by the check below, and
  // an unset rename stays empty.
  if (o.renameGiven) edit.rename = o.rename;
  if (o.descriptionGiven) edit.description = o.description;
  // --all-controllers is copied as a plain bool, with no given-tracking; false and absent look the
  // same here.
  edit.allControllers = o.allControllers;
  edit.add = o.add;
  edit.remove = o.remove;
  // Checked before any call, so "tavrik role edit X" with no change flags fails locally.
  if (edit.empty()) {
    return errs::User(
        "nothing to change — pass a flag such as --add-permission (see 'tavrik role edit --help')");
  }
  // Roles are named in every other command: one without a name would be lost.
  if (edit.rename && edit.rename->empty()) {
    return errs::User("--rename needs a name: a role without one could not be named again");
  }

  // The current role is fetched so applyRoleEdit can turn it and the requested changes into the
  // full spec that UpdateRole sends. Either step can fail, and each error is returned as is.
  auto fetched = getRole(env, o.args[0]);
  if (!fetched) return fetched.error();
  auto spec = applyRoleEdit(*fetched, edit);
  if (!spec) return spec.error();

  v1::UpdateRoleRequest req;
  // The request names the role by its current name from the argument, while the spec carries the
  // new name when --rename is given.
  req.set_name(o.args[0]);
  *req.mutable_role() = *spec;
  v1::UpdateRoleResponse resp;
  if (auto err = env.cloud().call("UpdateRole", &Access::UpdateRole, req, &resp)) {
    return roleError(std::move(err));
  }
  if (*json) return writeJSONValue(env.out, toRoleJSON(roleOf(resp)));
  // Prints the spec's name, which is the new one after a rename: "edit Auditors --rename
  // Reviewers" prints "Updated role Reviewers.".
  env.out << "Updated role " << terminalSafe(spec->name()) << ".\n";
  return {};
}

std::unique_ptr<Command> newRoleEditCommand() {
  return makeVerb<RoleEditOptions>({
      .use = "edit <role>",
      .shortHelp = "Change a role",
      .longHelp = "Change a role. Every change in one command is applied together.\n\n"
                  "Examples:\n\n"
                  "  tavrik role edit \"Night shift\" --add-controller line-2c "
                  "--remove-controller line-2a\n"
                  "  tavrik role edit Developer --remove-permission secrets.manage\n"
                  "  tavrik role edit Auditors --rename Reviewers",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RoleEditOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.rename, "rename", "", "", "new name for the role");
            f.string(&o.description, "description", "", "", "new description");
            // Ties each given-flag to its string flag by name, so the strings must match the names
            // bound just above.
            f.given(&o.renameGiven, "rename");
            f.given(&o.descriptionGiven, "description");
            f.boolean(&o.allControllers, "all-controllers", "", false,
                      "apply the role to all controllers");
            // Index i binds o.add[i] and o.remove[i] to the same entry: i = 3 is "copy-from",
            // filling add[3] from --add-copy-from and remove[3] from --remove-copy-from.
            for (size_t i = 0; i < kRoleListWords.size(); ++i) {
              const RoleListWord& list = kRoleListWords[i];
              f.stringArray(&o.add[i], std::string("add-") + list.word, "", {},
                            std::string("add ") + list.phrase + " (repeatable)");
              f.stringArray(&o.remove[i], std::string("remove-") + list.word, "", {},
                            std::string("remove ") + list.phrase + " (repeatable)");
            }
          },
      .run = runRoleEdit,
  });
}

// force defaults to false, so the prompt is asked unless --force is passed.
struct RoleDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

// The order is: --format check, fetch, optional prompt, DeleteRole, output.
errs::Error runRoleDelete(const RoleDeleteOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const std::string& name = o.args[0];
  // Fetched first: a missing role fails before the question, and JSON shows
  // what was deleted.
  auto role = getRole(env, name);
  if (!role) return role.error();
  // A failing prompt returns its error. A "no" answer returns success with nothing printed and no
  // DeleteRole call.
  if (!o.force) {
    auto yes = confirmPrompt(env, "Delete role " + textfmt::quote(name) + "?");
    if (!yes) return yes.error();
    if (!*yes) return {};
  }
  v1::DeleteRoleRequest req;
  req.set_name(name);
  v1::DeleteRoleResponse resp;
  if (auto err = env.cloud().call("DeleteRole", &Access::DeleteRole, req, &resp)) {
    return roleError(std::move(err));
  }
  // The JSON carries the role as fetched before deletion, under "role", next to "deleted": true.
  if (*json) {
    return writeJSONValue(env.out,
                          nlohmann::ordered_json{{"deleted", true}, {"role", toRoleJSON(&*role)}});
  }
  // Prints the name as typed in the argument.
  env.out << "Deleted role " << name << ".\n";
  return {};
}

std::unique_ptr<Command> newRoleDeleteCommand() {
  return makeVerb<RoleDeleteOptions>({
      .use = "delete <role>",
      .aliases = {"rm"},
      .shortHelp = "Delete a role nobody holds and no role uses",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RoleDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
      .run = runRoleDelete,
  });
}

// assign and unassign: a role, a user and the controllers of the assignment.
struct RoleAssignmentOptions {
  std::vector<std::string> args;
  std::string format;
  // Empty means the assignment names no controllers, which the help describes as the role as it
  // stands.
  std::vector<std::string> controllers;
};

// AssignRole or UnassignRole of the role (first argument) and the user
// reference (second), on the --controller Stations.
template <class Req, class Resp>
errs::Error changeAssignment(const RoleAssignmentOptions& o, Env& env, bool assign,
                             grpc::Status (Access::*call)(grpc::ClientContext*, const Req&,
                                                          Resp*)) {
  // assign and unassign share these steps; only the bool, the RPC label and the stub member
  // differ.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const std::string& role = o.args[0];
  const std::string& user = o.args[1];
  Req req;
  req.set_user(user);
  req.mutable_assignment()->set_role(role);
  // Each --controller value is appended in the order given. With none, the assignment carries only
  // the role.
  for (const auto& c : o.controllers) req.mutable_assignment()->add_controllers(c);
  Resp resp;
  // The label passed to call follows assign, and call is the stub member. runRoleAssign and
  // runRoleUnassign keep the two in step.
  if (auto err = env.cloud().call(assign ? "AssignRole" : "UnassignRole", call, req, &resp)) {
    return roleError(std::move(err));
  }
  // The JSON echoes the request values, not the response. For example, unassign without
  // controllers gives {"assigned": false, "role": ..., "user": ..., "controllers": []}.
  if (*json) {
    nlohmann::ordered_json controllers = nlohmann::ordered_json::array();
    for (const auto& c : o.controllers) controllers.push_back(c);
    return writeJSONValue(
        env.out,
        nlohmann::ordered_json{
            {"assigned", assign}, {"role", role}, {"user", user}, {"controllers", controllers}});
  }
  // Example: assign Operator ops-bot --controller line-2a prints "Assigned Operator to ops-bot on
  // line-2a". unassign without controllers prints "Removed Operator from ops-bot".
  env.out << (assign ? "Assigned " : "Removed ") << role << (assign ? " to " : " from ") << user
          << onControllers(o.controllers) << "\n";
  return {};
}

// Pairs true with AssignRole so the label and the RPC match.
errs::Error runRoleAssign(const RoleAssignmentOptions& o, Env& env) {
  return changeAssignment(o, env, true, &Access::AssignRole);
}

// Pairs false with UnassignRole so the label and the RPC match.
errs::Error runRoleUnassign(const RoleAssignmentOptions& o, Env& env) {
  return changeAssignment(o, env, false, &Access::UnassignRole);
}

// ExactArgs(2) guarantees args[0] and args[1] exist for changeAssignment.
std::unique_ptr<Command> newRoleAssignCommand() {
  return makeVerb<RoleAssignmentOptions>({
      .use = "assign <role> <user>",
      .shortHelp = "Give a user a role",
      .longHelp = "Give a user a role. <user> is a person's email or an API user's name.\n\n"
                  "Without --controller the user holds the role as it stands, on the role's own "
                  "controllers.\n"
                  "With --controller, repeated as needed, the user gets the role's permissions on "
                  "those\n"
                  "controllers only.",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, RoleAssignmentOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.stringArray(&o.controllers, "controller", "", {},
                          "apply the role's permissions on this controller only (repeatable)");
          },
      .run = runRoleAssign,
  });
}

// Same options type and binders as assign. Only the help text of --controller and the run differ.
std::unique_ptr<Command> newRoleUnassignCommand() {
  return makeVerb<RoleAssignmentOptions>({
      .use = "unassign <role> <user>",
      .shortHelp = "Take a role from a user",
      .longHelp = "Take a role from a user. <user> is a person's email or an API user's name.\n\n"
                  "Without --controller this removes the role as it stands. With --controller it "
                  "removes\n"
                  "those controllers from the user's assignment on chosen controllers.",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, RoleAssignmentOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.stringArray(&o.controllers, "controller", "", {},
                          "remove this controller from the assignment (repeatable)");
          },
      .run = runRoleUnassign,
  });
}

}  // namespace

// The group has the alias "roles" and holds the seven verbs in the same order as the flag-only
// version of this group.
std::unique_ptr<Command> newRoleCommand() {
  auto role = std::make_unique<Command>(
      "role", "List, edit and assign your organization's roles",
      "List, edit and assign your organization's roles.\n\n"
      "A role is a set of permissions applied to all controllers or to a list of them. A\n"
      "role can inherit another role (its permissions, on that role's controllers) or copy\n"
      "another role's permissions onto its own controllers. A user holds a role as it\n"
      "stands, or the role's permissions on controllers chosen for that user.\n\n"
      "Roles, controllers and people are always named: roles and controllers by name, "
      "people by\n"
      "user reference: a person's email, or an API user's name.");
  role->aliases = {"roles"};
  role->add(newRoleListCommand());
  role->add(newRoleShowCommand());
  role->add(newRoleCreateCommand());
  role->add(newRoleEditCommand());
  role->add(newRoleDeleteCommand());
  role->add(newRoleAssignCommand());
  role->add(newRoleUnassignCommand());
  return role;
}

}  // namespace tavrik
