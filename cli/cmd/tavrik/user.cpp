// The user group: the people and API users of the organization, and the API
// users' keys.
#include <chrono>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Builds the list verb, which takes no positional arguments; its only option is whatever
// newVerbWithFormat attaches, since no flags are added here.
std::unique_ptr<Command> newUserListCommand() {
  return newVerbWithFormat("list", "List the users in your organization", "", cmdline::NoArgs());
}

// Builds the add verb with one positional argument, the name; it adds the flags that choose
// between a person and an API user.
std::unique_ptr<Command> newUserAddCommand() {
  auto cmd =
      newVerbWithFormat("add <name>", "Add a user, or an API user with --api-user",
                        "Add a user to your organization.\n\n"
                        "With --api-user, the account holds no password and cannot sign in to\n"
                        "the web app. It authenticates only with an API key, which is what a\n"
                        "CI job presents. Create one with 'tavrik user key create'.\n\n"
                        "Without --api-user, <name> is the person's full name, and --email is\n"
                        "required.",
                        cmdline::ExactArgs(1));
  // A plain boolean that defaults to false, so an account is a person unless this flag is passed.
  cmd->flags().addBool("api-user", "", false,
                       "create an account that holds no password and authenticates with an API "
                       "key");
  // Declared as an optional string with an empty default; the help text, not the parser, states
  // when it is required.
  cmd->flags().addString("email", "", "", "email address (required unless --api-user)");
  // A repeatable string flag whose values collect into a list; the empty default means the account
  // starts with no roles.
  cmd->flags().addStringSlice("role", "", {},
                              "a role to assign, by name; repeat for several. Omit for no access.");
  return cmd;
}

// Builds the edit verb, which changes only name and email; both flags default to empty.
std::unique_ptr<Command> newUserEditCommand() {
  auto cmd = newVerbWithFormat("edit <user>", "Change a user's name or email",
                               "Change a user's name or email.\n\n"
                               "Roles are assigned with 'tavrik role', not here.",
                               cmdline::ExactArgs(1));
  cmd->flags().addString("name", "", "", "new full name");
  cmd->flags().addString("email", "", "", "new email address");
  return cmd;
}

// Builds the enable verb, which takes exactly one user reference and adds no flags of its own.
std::unique_ptr<Command> newUserEnableCommand() {
  return newVerbWithFormat("enable <user>", "Let a disabled user sign in again", "",
                           cmdline::ExactArgs(1));
}

// Builds the disable verb, which has the same shape as enable: one user reference and no extra
// flags.
std::unique_ptr<Command> newUserDisableCommand() {
  return newVerbWithFormat("disable <user>",
                           "Stop a user signing in, keeping their identity and history", "",
                           cmdline::ExactArgs(1));
}

// Builds the reset-password verb, which also takes one user reference and no extra flags.
std::unique_ptr<Command> newUserResetPasswordCommand() {
  return newVerbWithFormat("reset-password <user>", "Issue a user a new temporary password", "",
                           cmdline::ExactArgs(1));
}

// Builds the key sub-group as a plain Command that holds three verbs; only create adds a flag.
std::unique_ptr<Command> newUserKeyCommand() {
  auto key = std::make_unique<Command>("key", "Manage an API user's API keys");
  auto create =
      newVerbWithFormat("create <user>", "Mint an API key, shown once", "", cmdline::ExactArgs(1));
  // Defaults to a zero duration, which the help text describes as leaving the lifetime unset.
  create->flags().addDuration(
      "expires-in", "", std::chrono::nanoseconds(0),
      "how long the key lasts, for example 720h; the server's default applies when unset");
  key->add(std::move(create));
  key->add(newVerbWithFormat("list <user>", "List an API user's keys", "", cmdline::ExactArgs(1)));
  // The only verb in this group that takes two positional arguments: the user and the key id.
  key->add(
      newVerbWithFormat("revoke <user> <key-id>", "Revoke one API key", "", cmdline::ExactArgs(2)));
  return key;
}

}  // namespace

// Builds the top-level user group from the verbs above; the order of the add calls here is the
// order they are registered in.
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
