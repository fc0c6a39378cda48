// The secrets group: the organization's write-only secrets for runbooks.
// A value lives in memory only from its reading to its SetSecret request;
// it is never printed, and its buffers are wiped once sent.
#include <openssl/crypto.h>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/hidden_input.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;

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

// Makes one ListSecrets call. A failed call returns its error before anything is written.
errs::Error runSecretsList(const ListOptions& o, Env& env) {
  v1::ListSecretsResponse resp;
  if (auto err =
          env.cloud().call("ListSecrets", &Stub::ListSecrets, v1::ListSecretsRequest(), &resp)) {
    return err;
  }
  // Any other value gives the table: the flag is not checked here.
  if (o.format == "json") return writeProtoJSON(env.out, resp, /*emitDefaults=*/false);
  // An empty list prints a single line instead of an empty table.
  if (resp.secrets().empty()) {
    env.out << "No secrets.\n";
    return {};
  }
  std::vector<Row> rows;
  for (const auto& s : resp.secrets()) {
    std::string updated;
    // UPDATED stays blank when the cloud sent no time, and holds only the date otherwise.
    if (s.has_updated_at())
      updated = textfmt::formatTime(s.updated_at().seconds(), "%Y-%m-%d", true);
    std::vector<std::string> users(s.used_by_runbook_names().begin(),
                                   s.used_by_runbook_names().end());
    // Keys and runbook names come from the cloud, so they are escaped before they reach the
    // terminal. Names are joined with ", " into one cell.
    rows.push_back({textfmt::terminalSafe(s.key()), updated,
                    textfmt::terminalSafe(textfmt::join(users, ", "))});
  }
  renderTable({"KEY", "UPDATED", "USED BY"}, rows, env.out);
  return {};
}

// The most a value may hold: a runbook gets it as an environment variable,
// so it is a token, a password or a key, never a whole file.
constexpr size_t kMaxSecretBytes = 64 * 1024;

struct SetOptions {
  std::vector<std::string> args;
  std::string fromFile;
};

// Overwrites the bytes before the buffer is freed.
void wipe(std::string& s) {
  // Overwrites the bytes in place before clearing the string. An empty string has nothing to
  // overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The value from standard input (fromFile empty or "-") or the file, line
// breaks at its end removed.
errs::Result<std::string> readSecretValue(const std::string& fromFile, Env& env) {
  // On a too-long read it adds "the value is " after the place, so the wrapped error reads on from
  // it. Other errors get only the place.
  auto failed = [](std::string where, const errs::Error& err) {
    if (boundedread::isTooLong(err)) where += "the value is ";
    return errs::Wrap(std::move(where), err);
  };
  std::string value;
  if (fromFile.empty() || fromFile == "-") {
    auto read = readHiddenToEnd(env, "Enter the value, then press Ctrl-D (it is not shown):\n",
                                kMaxSecretBytes);
    if (!read) return failed("read value from stdin: ", read.error());
    value = std::move(*read);
  } else {
    auto read = boundedread::readFile(fromFile, kMaxSecretBytes, /*sensitive=*/true);
    if (!read) return failed("read value file " + textfmt::quote(fromFile) + ": ", read.error());
    value = std::move(*read);
  }
  // Removes every trailing \r and \n: "abc\r\n\n" becomes "abc". A value of only line breaks
  // becomes empty and is refused. Breaks inside the value stay.
  const size_t end = value.find_last_not_of("\r\n");
  value.resize(end == std::string::npos ? 0 : end + 1);
  if (value.empty()) return errs::User("empty secret value; provide it via stdin or --from-file");
  // The cloud keeps a value as UTF-8 text.
  if (!textfmt::validUTF8(value)) {
    // The rejected bytes are overwritten before the error is returned.
    wipe(value);
    return errs::User(
        "the secret value is not UTF-8 text; encode binary data first, for example with base64");
  }
  return value;
}

errs::Error runSecretsSet(const SetOptions& o, Env& env) {
  // ExactArgs(1) ensures args[0] exists.
  const std::string& key = o.args[0];
  auto value = readSecretValue(o.fromFile, env);
  if (!value) return value.error();
  v1::SetSecretRequest req;
  req.set_key(key);
  req.set_value(std::move(*value));
  // Clears whatever the moved-from string still holds, so the only copy left is in the request.
  wipe(*value);
  v1::SetSecretResponse resp;
  errs::Error err = env.cloud().call("SetSecret", &Stub::SetSecret, req, &resp);
  // The request's copy is wiped whether the call succeeded or not, before the error is returned.
  wipe(*req.mutable_value());
  if (err) return err;
  // Only the key is echoed, never the value.
  env.out << "Set secret " << textfmt::quote(key) << ".\n";
  return {};
}

struct RmOptions {
  std::vector<std::string> args;
  bool force = false;
};

errs::Error runSecretsRm(const RmOptions& o, Env& env) {
  const std::string& key = o.args[0];
  // Without --force the user must confirm. A prompt error is returned, and a "no" returns success
  // with no call made.
  if (!o.force) {
    auto yes = confirmPrompt(env, "Remove secret " + textfmt::quote(key) + "?");
    if (!yes) return yes.error();
    if (!*yes) return {};
  }
  v1::DeleteSecretRequest req;
  req.set_key(key);
  v1::DeleteSecretResponse resp;
  if (auto err = env.cloud().call("DeleteSecret", &Stub::DeleteSecret, req, &resp)) return err;
  env.out << "Removed secret " << textfmt::quote(key) << ".\n";
  return {};
}

// "list" takes only --format, and any value other than json gives the table.
std::unique_ptr<Command> newSecretsListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List secret keys and the runbooks using each",
      .flags = [](FlagBinder& f, ListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runSecretsList,
  });
}

// The example is set after makeVerb, since it is not part of its options.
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
      .run = runSecretsSet,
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
      .run = runSecretsRm,
  });
}

}  // namespace

// Builds the same three verbs, in the same order, as the group in cli/cmd/tavrik/secrets.cpp.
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
