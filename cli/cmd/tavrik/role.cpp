// The role group: the organization's access roles and who holds them.
#include <array>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// The role lists that role edit changes, by flag word and the phrase its
// --add-/--remove- flags use.
struct RoleListWord {
  // Forms the flag names: "copy-from" gives --add-copy-from and --remove-copy-from.
  const char* word;
  // Placed between "add " or "remove " and " (repeatable)": "a controller" gives the help text
  // "add a controller (repeatable)".
  const char* phrase;
};
// Each of the four entries yields two flags on role edit, so edit gets eight list flags in this
// order.
constexpr std::array<RoleListWord, 4> kRoleListWords = {{
    {"controller", "a controller"},
    {"permission", "a permission"},
    {"inherit", "an inherited role"},
    {"copy-from", "a role to copy permissions from"},
}};

// list takes no positional arguments and passes an empty long help.
std::unique_ptr<Command> newRoleListCommand() {
  return newVerbWithFormat("list", "List roles, their controllers and permissions", "",
                           cmdline::NoArgs());
}

// ExactArgs(1) takes the role name. The long help refers to --format json carrying full detail
// whether or not --full is set.
std::unique_ptr<Command> newRoleShowCommand() {
  auto cmd = newVerbWithFormat(
      "show <role>", "Show one role",
      "Show one role.\n\n"
      "--full lists every permission the role grants, with its scope and the role it\n"
      "comes from, and everyone the role is assigned to. --format json always carries\n"
      "the full detail.",
      cmdline::ExactArgs(1));
  cmd->flags().addBool("full", "", false, "list every effective permission and every assignee");
  return cmd;
}

// The long help states that leaving out --controller means all controllers. Every list flag
// defaults to empty and may be repeated.
std::unique_ptr<Command> newRoleCreateCommand() {
  auto cmd = newVerbWithFormat(
      "create <role>", "Create a role",
      "Create a role.\n\n"
      "Without --controller the role applies to all controllers. Examples:\n\n"
      "  tavrik role create \"Night shift\" --controller line-2a --controller line-2b "
      "--copy-from Operator\n"
      "  tavrik role create Auditors --inherit Observer --permission audit.read",
      cmdline::ExactArgs(1));
  cmd->flags().addString("description", "", "", "what the role is for");
  cmd->flags().addStringArray(
      "controller", "", {},
      "a controller the role applies to (repeatable; default: all controllers)");
  cmd->flags().addStringArray("permission", "", {},
                              "a permission the role holds, such as controller.read (repeatable)");
  // inherit differs from copy-from in where the permissions apply: on the other role's controllers
  // for inherit, and on this role's controllers for copy-from.
  cmd->flags().addStringArray(
      "inherit", "", {}, "a role whose permissions apply on that role's controllers (repeatable)");
  cmd->flags().addStringArray(
      "copy-from", "", {},
      "a role whose permissions apply on this role's controllers (repeatable)");
  return cmd;
}

// rename, description and all-controllers are fixed flags. The add/remove pairs come from
// kRoleListWords in the loop below.
std::unique_ptr<Command> newRoleEditCommand() {
  auto cmd = newVerbWithFormat(
      "edit <role>", "Change a role",
      "Change a role. Every change in one command is applied together.\n\n"
      "Examples:\n\n"
      "  tavrik role edit \"Night shift\" --add-controller line-2c --remove-controller "
      "line-2a\n"
      "  tavrik role edit Developer --remove-permission secrets.manage\n"
      "  tavrik role edit Auditors --rename Reviewers",
      cmdline::ExactArgs(1));
  cmd->flags().addString("rename", "", "", "new name for the role");
  cmd->flags().addString("description", "", "", "new description");
  cmd->flags().addBool("all-controllers", "", false, "apply the role to all controllers");
  // Trace for "permission": --add-permission with help "add a permission (repeatable)", and
  // --remove-permission with help "remove a permission (repeatable)".
  for (const RoleListWord& list : kRoleListWords) {
    cmd->flags().addStringArray(std::string("add-") + list.word, "", {},
                                std::string("add ") + list.phrase + " (repeatable)");
    cmd->flags().addStringArray(std::string("remove-") + list.word, "", {},
                                std::string("remove ") + list.phrase + " (repeatable)");
  }
  return cmd;
}

// Also reachable as "rm". --force is a boolean defaulting to false, so the help's confirmation
// prompt stays on unless it is passed.
std::unique_ptr<Command> newRoleDeleteCommand() {
  auto cmd = newVerbWithFormat("delete <role>", "Delete a role nobody holds and no role uses", "",
                               cmdline::ExactArgs(1));
  cmd->aliases = {"rm"};
  cmd->flags().addBool("force", "", false, "skip the confirmation prompt");
  return cmd;
}

// ExactArgs(2) takes the role first and the user reference second. Without --controller the
// controller list stays empty.
std::unique_ptr<Command> newRoleAssignCommand() {
  auto cmd = newVerbWithFormat(
      "assign <role> <user>", "Give a user a role",
      "Give a user a role. <user> is a person's email or an API user's name.\n\n"
      "Without --controller the user holds the role as it stands, on the role's own "
      "controllers.\n"
      "With --controller, repeated as needed, the user gets the role's permissions on those\n"
      "controllers only.",
      cmdline::ExactArgs(2));
  // Repeatable; each value names one controller the assignment is limited to.
  cmd->flags().addStringArray("controller", "", {},
                              "apply the role's permissions on this controller only (repeatable)");
  return cmd;
}

// Same argument shape as assign. Here --controller narrows what is removed rather than what is
// granted.
std::unique_ptr<Command> newRoleUnassignCommand() {
  auto cmd = newVerbWithFormat(
      "unassign <role> <user>", "Take a role from a user",
      "Take a role from a user. <user> is a person's email or an API user's name.\n\n"
      "Without --controller this removes the role as it stands. With --controller it "
      "removes\n"
      "those controllers from the user's assignment on chosen controllers.",
      cmdline::ExactArgs(2));
  cmd->flags().addStringArray("controller", "", {},
                              "remove this controller from the assignment (repeatable)");
  return cmd;
}

}  // namespace

// The group has the alias "roles" and holds seven verbs, added in the order list, show, create,
// edit, delete, assign, unassign.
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
  // Lets "tavrik roles ..." reach the same group.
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
