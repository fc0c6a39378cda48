// The secrets group: the organization's write-only secrets for runbooks.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr char kSecretsLong[] =
    "Manage your organization's secrets: encrypted key/value pairs. A runbook opts\n"
    "into a secret by its key; at run time the value is decrypted and set as an\n"
    "environment variable of the same name in the runbook's container. Values are\n"
    "write-only: they can be set but never read back.";

constexpr char kSecretsSetLong[] =
    "Create or overwrite a secret's value. The value is read from standard input, or\n"
    "from the file --from-file names, never from a flag, so it does not land in the\n"
    "shell history or the process list.";

constexpr char kSecretsSetExample[] =
    "  printf '%s' \"$API_TOKEN\" | tavrik secrets set API_TOKEN\n"
    "  tavrik secrets set SIGNING_KEY --from-file signing-key.pem";

struct ListOptions {
  std::string format;
};

struct SetOptions {
  std::vector<std::string> args;
  std::string fromFile;
};

struct RmOptions {
  std::vector<std::string> args;
  bool force = false;
};

std::unique_ptr<Command> newSecretsListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List secret keys and the runbooks using each",
      .flags = [](FlagBinder& f, ListOptions& o) { addFormatFlag(f, &o.format); },
  });
}

std::unique_ptr<Command> newSecretsSetCommand() {
  auto cmd = makeVerb<SetOptions>({
      .use = "set <key>",
      .shortHelp = "Create or overwrite a secret's value",
      .longHelp = kSecretsSetLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, SetOptions& o) {
            f.args(&o.args);
            f.string(&o.fromFile, "from-file", "", "",
                     "read the value from a file instead of stdin ('-' means stdin)");
          },
  });
  cmd->example = kSecretsSetExample;
  return cmd;
}

std::unique_ptr<Command> newSecretsRmCommand() {
  return makeVerb<RmOptions>({
      .use = "rm <key>",
      .aliases = {"delete"},
      .shortHelp = "Remove a secret",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, RmOptions& o) {
            f.args(&o.args);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
  });
}

}  // namespace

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
