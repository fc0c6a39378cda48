// The secrets group: the organization's write-only secrets for runbooks.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// The group's long help, printed for "secrets" itself.
constexpr char kSecretsLong[] =
    "Manage your organization's secrets: encrypted key/value pairs. A runbook opts\n"
    "into a secret by its key; at run time the value is decrypted and set as an\n"
    "environment variable of the same name in the runbook's container. Values are\n"
    "write-only: they can be set but never read back.";

// The long help of "set": the value comes only from stdin or a file.
constexpr char kSecretsSetLong[] =
    "Create or overwrite a secret's value. The value is read from standard input, or\n"
    "from the file --from-file names, never from a flag, so it does not land in the\n"
    "shell history or the process list.";

// printf '%s' writes the token with no line break added.
constexpr char kSecretsSetExample[] =
    "  printf '%s' \"$API_TOKEN\" | tavrik secrets set API_TOKEN\n"
    "  tavrik secrets set SIGNING_KEY --from-file signing-key.pem";

// newVerbWithFormat gives the verb its --format flag.
std::unique_ptr<Command> newSecretsListCommand() {
  return newVerbWithFormat("list", "List secret keys and the runbooks using each");
}

// Exactly one argument, the key. --from-file defaults to empty, and "-" also means stdin.
std::unique_ptr<Command> newSecretsSetCommand() {
  auto cmd = newVerb("set <key>", "Create or overwrite a secret's value", kSecretsSetLong,
                     cmdline::ExactArgs(1));
  cmd->example = kSecretsSetExample;
  cmd->flags().addString("from-file", "", "",
                         "read the value from a file instead of stdin ('-' means stdin)");
  return cmd;
}

// "delete" works as a second name. --force skips the confirmation prompt.
std::unique_ptr<Command> newSecretsRmCommand() {
  auto cmd = newVerb("rm <key>", "Remove a secret", "", cmdline::ExactArgs(1));
  cmd->aliases = {"delete"};
  cmd->flags().addBool("force", "", false, "skip the confirmation prompt");
  return cmd;
}

}  // namespace

// The three verbs are added as list, set and rm, in that order.
std::unique_ptr<Command> newSecretsCommand() {
  auto group = std::make_unique<Command>(
      "secrets", "Manage org secrets injected into runbooks as environment variables",
      kSecretsLong);
  group->add(newSecretsListCommand());
  group->add(newSecretsSetCommand());
  group->add(newSecretsRmCommand());
  return group;
}

}  // namespace tavrik
