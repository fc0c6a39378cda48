// The role group: the organization's access roles and who holds them.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// The role lists that role edit changes, by flag word and the phrase its
// --add-/--remove- flags use.
struct RoleListWord {
  const char* word;
  const char* phrase;
};
constexpr std::array<RoleListWord, 4> kRoleListWords = {{
    {"controller", "a controller"},
    {"permission", "a permission"},
    {"inherit", "an inherited role"},
    {"copy-from", "a role to copy permissions from"},
}};

struct RoleListOptions {
  std::string format;
};

std::unique_ptr<Command> newRoleListCommand() {
  return makeVerb<RoleListOptions>({
      .use = "list",
      .shortHelp = "List roles, their controllers and permissions",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, RoleListOptions& o) { addFormatFlag(f, &o.format); },
  });
}

struct RoleShowOptions {
  std::vector<std::string> args;
  std::string format;
  bool full = false;
};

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
  });
}

struct RoleCreateOptions {
  std::vector<std::string> args;
  std::string format;
  std::string description;
  std::vector<std::string> controllers;
  std::vector<std::string> permissions;
  std::vector<std::string> inherit;
  std::vector<std::string> copyFrom;
};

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
  });
}

struct RoleEditOptions {
  std::vector<std::string> args;
  std::string format;
  std::string rename;
  std::string description;
  bool allControllers = false;
  // --add-<word> and --remove-<word>, in the order of kRoleListWords.
  std::array<std::vector<std::string>, kRoleListWords.size()> add;
  std::array<std::vector<std::string>, kRoleListWords.size()> remove;
};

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
            f.boolean(&o.allControllers, "all-controllers", "", false,
                      "apply the role to all controllers");
            for (size_t i = 0; i < kRoleListWords.size(); ++i) {
              const RoleListWord& list = kRoleListWords[i];
              f.stringArray(&o.add[i], std::string("add-") + list.word, "", {},
                            std::string("add ") + list.phrase + " (repeatable)");
              f.stringArray(&o.remove[i], std::string("remove-") + list.word, "", {},
                            std::string("remove ") + list.phrase + " (repeatable)");
            }
          },
  });
}

struct RoleDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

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
  });
}

// assign and unassign: a role, a user and the controllers of the assignment.
struct RoleAssignmentOptions {
  std::vector<std::string> args;
  std::string format;
  std::vector<std::string> controllers;
};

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
  });
}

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
  });
}

}  // namespace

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
