// The user group: the people and API users of the organization, and the API
// users' keys.
#include <chrono>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct UserListOptions {
  std::string format;
};

std::unique_ptr<Command> newUserListCommand() {
  return makeVerb<UserListOptions>({
      .use = "list",
      .shortHelp = "List the users in your organization",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, UserListOptions& o) { addFormatFlag(f, &o.format); },
  });
}

struct UserAddOptions {
  std::vector<std::string> args;
  std::string format;
  bool apiUser = false;
  std::string email;
  std::vector<std::string> roles;
};

std::unique_ptr<Command> newUserAddCommand() {
  return makeVerb<UserAddOptions>({
      .use = "add <name>",
      .shortHelp = "Add a user, or an API user with --api-user",
      .longHelp = "Add a user to your organization.\n\n"
                  "With --api-user, the account holds no password and cannot sign in to\n"
                  "the web app. It authenticates only with an API key, which is what a\n"
                  "CI job presents. Create one with 'tavrik user key create'.\n\n"
                  "Without --api-user, <name> is the person's full name, and --email is\n"
                  "required.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, UserAddOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.apiUser, "api-user", "", false,
                      "create an account that holds no password and authenticates with an API "
                      "key");
            f.string(&o.email, "email", "", "", "email address (required unless --api-user)");
            f.stringSlice(&o.roles, "role", "", {},
                          "a role to assign, by name; repeat for several. Omit for no access.");
          },
  });
}

struct UserEditOptions {
  std::vector<std::string> args;
  std::string format;
  std::string name;
  std::string email;
};

std::unique_ptr<Command> newUserEditCommand() {
  return makeVerb<UserEditOptions>({
      .use = "edit <user>",
      .shortHelp = "Change a user's name or email",
      .longHelp = "Change a user's name or email.\n\n"
                  "Roles are assigned with 'tavrik role', not here.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, UserEditOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.name, "name", "", "", "new full name");
            f.string(&o.email, "email", "", "", "new email address");
          },
  });
}

// The verbs that take their positional arguments and --format alone.
struct UserRefOptions {
  std::vector<std::string> args;
  std::string format;
};

void bindUserRef(FlagBinder& f, UserRefOptions& o) {
  f.args(&o.args);
  addFormatFlag(f, &o.format);
}

std::unique_ptr<Command> newUserEnableCommand() {
  return makeVerb<UserRefOptions>({
      .use = "enable <user>",
      .shortHelp = "Let a disabled user sign in again",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
  });
}

std::unique_ptr<Command> newUserDisableCommand() {
  return makeVerb<UserRefOptions>({
      .use = "disable <user>",
      .shortHelp = "Stop a user signing in, keeping their identity and history",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
  });
}

std::unique_ptr<Command> newUserResetPasswordCommand() {
  return makeVerb<UserRefOptions>({
      .use = "reset-password <user>",
      .shortHelp = "Issue a user a new temporary password",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
  });
}

struct KeyCreateOptions {
  std::vector<std::string> args;
  std::string format;
  std::chrono::nanoseconds expiresIn{};
};

std::unique_ptr<Command> newUserKeyCommand() {
  auto key = std::make_unique<Command>("key", "Manage an API user's API keys");
  key->add(makeVerb<KeyCreateOptions>({
      .use = "create <user>",
      .shortHelp = "Mint an API key, shown once",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, KeyCreateOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.duration(&o.expiresIn, "expires-in", "", std::chrono::nanoseconds(0),
                       "how long the key lasts, for example 720h; the server's default applies "
                       "when unset");
          },
  }));
  key->add(makeVerb<UserRefOptions>({
      .use = "list <user>",
      .shortHelp = "List an API user's keys",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
  }));
  key->add(makeVerb<UserRefOptions>({
      .use = "revoke <user> <key-id>",
      .shortHelp = "Revoke one API key",
      .args = cmdline::ExactArgs(2),
      .flags = bindUserRef,
  }));
  return key;
}

}  // namespace

std::unique_ptr<Command> newUserCommand() {
  auto user =
      std::make_unique<Command>("user", "Manage the people and API users in your organization",
                                "Manage the people and API users in your organization.\n\n"
                                "Every command here requires an organization administrator.");
  user->add(newUserListCommand());
  user->add(newUserAddCommand());
  user->add(newUserEditCommand());
  user->add(newUserEnableCommand());
  user->add(newUserDisableCommand());
  user->add(newUserResetPasswordCommand());
  user->add(newUserKeyCommand());
  return user;
}

}  // namespace tavrik
