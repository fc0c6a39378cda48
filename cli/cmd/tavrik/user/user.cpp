// The user group: the people and API users of the organization, and the API
// users' keys.
#include <chrono>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/user/users.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Admin = v1::AdminService::Stub;
using cloudtypes::assignmentSummary;
using textfmt::terminalSafe;

// Carries only --format, because list takes no positional arguments.
struct UserListOptions {
  std::string format;
};

// Checks --format before listing anything, so a bad value fails without a server call. JSON output
// writes the whole list message as it is, even when it is empty; only text output prints the "No
// users found." line.
errs::Error runUserList(const UserListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto list = listAllUsers(env);
  if (!list) return list.error();
  if (*json) return writeProtoJSON(env.out, *list);
  if (list->users().empty()) {
    env.out << "No users found.\n";
    return {};
  }
  std::vector<Row> rows;
  for (const auto& u : list->users()) {
    // The cells must stay in the same order as the headers passed to renderTable below. Every cell
    // from the server goes through terminalSafe except the TYPE text, which comes from
    // userTypeText.
    rows.push_back({terminalSafe(u.display_name()), cloudtypes::userTypeText(u),
                    terminalSafe(u.email()), terminalSafe(assignmentSummary(u.assignments())),
                    terminalSafe(cloudtypes::trimStatePrefix(u.state())),
                    terminalSafe(u.user_id())});
  }
  renderTable({"NAME", "TYPE", "EMAIL", "ROLES", "STATE", "USER ID"}, rows, env.out);
  return {};
}

std::unique_ptr<Command> newUserListCommand() {
  return makeVerb<UserListOptions>({
      .use = "list",
      .shortHelp = "List the users in your organization",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, UserListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runUserList,
  });
}

// args is filled by the binder; ExactArgs(1) guarantees that args[0] exists when run is called.
struct UserAddOptions {
  std::vector<std::string> args;
  std::string format;
  bool apiUser = false;
  std::string email;
  std::vector<std::string> roles;
};

// Every check before the server call is local. For example, --api-user with the name "ci@build" is
// rejected, --api-user with --email is rejected, and a person with no --email is rejected, all
// before anything is sent.
errs::Error runUserAdd(const UserAddOptions& o, Env& env) {
  const std::string& name = o.args[0];
  if (o.apiUser && name.find('@') != std::string::npos) {
    return errs::New(
        "an API user's name cannot contain @, so it can never be mistaken for an email");
  }
  if (o.apiUser && !o.email.empty()) {
    return errs::New("an API user has no mailbox, so --email does not apply");
  }
  if (!o.apiUser && o.email.empty()) {
    return errs::New(
        "--email is required; use --api-user for an account that signs in with a key "
        "instead");
  }
  // --format is validated after the flag conflicts but before either create call, so a bad value
  // never leaves behind a newly created account.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  // The roles are converted once and attached to whichever request is sent; an empty --role list
  // sends no assignments.
  const auto assignments = assignmentsFromRoles(o.roles);

  // An API user's name is sent whole, while a person's name is split into given and family parts
  // below.
  if (o.apiUser) {
    v1::CreateApiUserRequest req;
    req.set_name(name);
    for (const auto& a : assignments) *req.add_assignments() = a;
    v1::CreateApiUserResponse resp;
    if (auto err = env.cloud().call("CreateApiUser", &Admin::CreateApiUser, req, &resp)) {
      return err;
    }
    if (*json) return writeProtoJSON(env.out, resp);
    const v1::User& u = resp.user();
    const std::string shown = terminalSafe(u.display_name());
    printKVTable({{"API user", shown},
                  {"Roles", terminalSafe(assignmentSummary(u.assignments()))},
                  {"User ID", terminalSafe(u.user_id())}},
                 env.out);
    // The hint reuses the terminal-safe display name from the server's reply, so the printed
    // command names the account as the server stored it.
    env.out << "\nIt holds no key yet. Create one with:\n  tavrik user key create " << shown
            << "\n";
    return {};
  }

  // splitFullName decides how the single <name> argument divides into given and family names for
  // the request.
  const auto full = cloudtypes::splitFullName(name);
  v1::CreateUserRequest req;
  req.set_given_name(full.given);
  req.set_family_name(full.family);
  req.set_email(o.email);
  for (const auto& a : assignments) *req.add_assignments() = a;
  v1::CreateUserResponse resp;
  if (auto err = env.cloud().call("CreateUser", &Admin::CreateUser, req, &resp)) return err;
  if (*json) return writeProtoJSON(env.out, resp);
  const v1::User& u = resp.user();
  printKVTable({{"User", terminalSafe(u.display_name())},
                {"Email", terminalSafe(u.email())},
                {"Roles", terminalSafe(assignmentSummary(u.assignments()))},
                {"User ID", terminalSafe(u.user_id())}},
               env.out);
  return {};
}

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
            // Binds the positional arguments into o.args; every verb that reads args[0] relies on
            // this line.
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.apiUser, "api-user", "", false,
                      "create an account that holds no password and authenticates with an API "
                      "key");
            f.string(&o.email, "email", "", "", "email address (required unless --api-user)");
            f.stringSlice(&o.roles, "role", "", {},
                          "a role to assign, by name; repeat for several. Omit for no access.");
          },
      .run = runUserAdd,
  });
}

// An empty name or email means the flag was not given.
struct UserEditOptions {
  std::vector<std::string> args;
  std::string format;
  std::string name;
  std::string email;
};

// The user is resolved before the nothing-to-change check, so an unknown reference is reported
// even when no flags are passed.
errs::Error runUserEdit(const UserEditOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const std::string& ref = o.args[0];
  auto user = resolveUser(env, ref);
  if (!user) return user.error();
  if (o.name.empty() && o.email.empty()) {
    return errs::New("nothing to change: pass --name or --email");
  }
  // Whether the account is an API user is only known from the resolved record, so this check has
  // to come after resolveUser.
  if (cloudtypes::isApiUser(*user)) {
    return errs::New(textfmt::quote(ref) +
                     " is an API user: it has no name or email to change, and is identified by "
                     "its keys");
  }
  v1::UpdateUserRequest req;
  req.set_user_id(user->user_id());
  // The email is always copied into the request, even when it is empty, while the given and family
  // names are set only when --name is passed.
  req.set_email(o.email);
  if (!o.name.empty()) {
    const auto full = cloudtypes::splitFullName(o.name);
    req.set_given_name(full.given);
    req.set_family_name(full.family);
  }
  v1::UpdateUserResponse resp;
  if (auto err = env.cloud().call("UpdateUser", &Admin::UpdateUser, req, &resp)) return err;
  if (*json) return writeProtoJSON(env.out, resp);
  // Falls back to the resolved record's name when the reply carries no display name. Both branches
  // are lvalue strings, so the reference stays valid.
  const std::string& shown =
      resp.user().display_name().empty() ? user->display_name() : resp.user().display_name();
  env.out << "Updated " << terminalSafe(shown) << ".\n";
  return {};
}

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
      .run = runUserEdit,
  });
}

// The verbs that take their positional arguments and --format alone.
struct UserRefOptions {
  // Holds one argument for most verbs and two for key revoke, which reads args[1] as the key id.
  std::vector<std::string> args;
  std::string format;
};

// A shared flag binder for enable, disable, reset-password, key list and key revoke, none of which
// has flags beyond --format.
void bindUserRef(FlagBinder& f, UserRefOptions& o) {
  f.args(&o.args);
  addFormatFlag(f, &o.format);
}

// One path serves both directions: on selects ReactivateUser, otherwise DeactivateUser. The
// display name is computed once from the resolved record, before the branch.
errs::Error setUserEnabled(const UserRefOptions& o, Env& env, bool on) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto user = resolveUser(env, o.args[0]);
  if (!user) return user.error();
  const std::string shown = terminalSafe(user->display_name());
  if (on) {
    v1::ReactivateUserRequest req;
    req.set_user_id(user->user_id());
    v1::ReactivateUserResponse resp;
    if (auto err = env.cloud().call("ReactivateUser", &Admin::ReactivateUser, req, &resp)) {
      return err;
    }
    if (*json) return writeProtoJSON(env.out, resp);
    env.out << "Enabled " << shown << ".\n";
    return {};
  }
  v1::DeactivateUserRequest req;
  req.set_user_id(user->user_id());
  v1::DeactivateUserResponse resp;
  if (auto err = env.cloud().call("DeactivateUser", &Admin::DeactivateUser, req, &resp)) {
    return err;
  }
  if (*json) return writeProtoJSON(env.out, resp);
  env.out << "Disabled " << shown << ". Its identity, grants and history are kept.\n";
  return {};
}

// A thin wrapper that fits the run signature makeVerb expects.
errs::Error runUserEnable(const UserRefOptions& o, Env& env) {
  return setUserEnabled(o, env, true);
}

// A thin wrapper for the other direction.
errs::Error runUserDisable(const UserRefOptions& o, Env& env) {
  return setUserEnabled(o, env, false);
}

errs::Error runUserResetPassword(const UserRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const std::string& ref = o.args[0];
  auto user = resolveUser(env, ref);
  if (!user) return user.error();
  // API users are refused before any reset request is sent.
  if (cloudtypes::isApiUser(*user)) {
    return errs::New(textfmt::quote(ref) +
                     " holds no password; replace its key with 'tavrik user key create' instead");
  }
  v1::ResetUserPasswordRequest req;
  req.set_user_id(user->user_id());
  v1::ResetUserPasswordResponse resp;
  if (auto err = env.cloud().call("ResetUserPassword", &Admin::ResetUserPassword, req, &resp)) {
    return err;
  }
  if (*json) return writeProtoJSON(env.out, resp);
  // The password is shown this once and kept nowhere.
  std::vector<Row> rows = {{"User", terminalSafe(user->display_name())}};
  // Rows are added only for what the reply reports, so the table may show an email notice, a
  // temporary password, both, or neither.
  if (resp.email_sent()) rows.push_back({"Email", "sent"});
  if (!resp.temporary_password().empty()) {
    rows.push_back({"Temporary password", terminalSafe(resp.temporary_password())});
  }
  printKVTable(rows, env.out);
  return {};
}

std::unique_ptr<Command> newUserEnableCommand() {
  return makeVerb<UserRefOptions>({
      .use = "enable <user>",
      .shortHelp = "Let a disabled user sign in again",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
      .run = runUserEnable,
  });
}

std::unique_ptr<Command> newUserDisableCommand() {
  return makeVerb<UserRefOptions>({
      .use = "disable <user>",
      .shortHelp = "Stop a user signing in, keeping their identity and history",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
      .run = runUserDisable,
  });
}

std::unique_ptr<Command> newUserResetPasswordCommand() {
  return makeVerb<UserRefOptions>({
      .use = "reset-password <user>",
      .shortHelp = "Issue a user a new temporary password",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
      .run = runUserResetPassword,
  });
}

// A zero expiresIn, the flag's default, stands for "unset".
struct KeyCreateOptions {
  std::vector<std::string> args;
  std::string format;
  std::chrono::nanoseconds expiresIn{};
};

// now + d to the nanosecond, added in seconds and nanoseconds apart so a
// long lifetime cannot overflow.
google::protobuf::Timestamp timestampAfter(std::chrono::system_clock::time_point now,
                                           std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Protobuf Timestamp keeps nanos in the range 0 to 999,999,999, so the two parts are normalised.
  // For example, now at 100.7s plus d of 0.5s gives secs 100 and nanos 1,200,000,000, which
  // becomes 101s and 200,000,000ns.
  const auto since = duration_cast<nanoseconds>(now.time_since_epoch());
  int64_t secs = duration_cast<seconds>(since).count() + duration_cast<seconds>(d).count();
  int64_t nanos = (since % seconds(1)).count() + (d % seconds(1)).count();
  if (nanos >= 1'000'000'000) {
    ++secs;
    nanos -= 1'000'000'000;
  } else if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  google::protobuf::Timestamp t;
  t.set_seconds(secs);
  t.set_nanos(static_cast<int32_t>(nanos));
  return t;
}

errs::Error runUserKeyCreate(const KeyCreateOptions& o, Env& env) {
  // Every verb reads --format before it sends anything: here a mistake found
  // after the call would leave a minted key whose secret nobody saw.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  // Sent as no lifetime, a negative one would quietly become the server's
  // default, which may outlive anything the caller meant.
  if (o.expiresIn.count() < 0) {
    return errs::New("--expires-in " + textfmt::formatDuration(o.expiresIn) +
                     " is in the past: give how long the key lasts, or leave the flag out for "
                     "the server's default");
  }
  // The target is looked up only after both local checks, so a bad --format or a negative lifetime
  // fails without a lookup.
  auto user = requireAPIUserTarget(env, o.args[0]);
  if (!user) return user.error();
  v1::CreateApiKeyRequest req;
  req.set_user_id(user->user_id());
  // Only a positive lifetime sets expires_at. Zero leaves the field absent for the server's
  // default, and negative values were rejected above.
  if (o.expiresIn.count() > 0)
    *req.mutable_expires_at() = timestampAfter(env.clock.now(), o.expiresIn);
  v1::CreateApiKeyResponse resp;
  if (auto err = env.cloud().call("CreateApiKey", &Admin::CreateApiKey, req, &resp)) return err;
  if (*json) return writeProtoJSON(env.out, resp);

  const v1::ApiKey& key = resp.api_key();
  printKVTable({{"API user", terminalSafe(user->display_name())},
                {"Key ID", terminalSafe(key.key_id())},
                {"Expires", formatTimestamp(key.has_expires_at() ? &key.expires_at() : nullptr)}},
               env.out);
  // The secret is printed alone on stdout and flushed before the notes go to stderr, so the two
  // streams keep their order on a shared terminal while stdout carries only the table and the key.
  env.out << terminalSafe(resp.secret()) << "\n";
  env.out.flush();
  env.err << "\nThis is the only time the key is shown. Store it now.\n"
             "Set TAVRIK_API_KEY in the environment that runs tavrik.\n"
             "To capture it in a script, use --format json.\n";
  return {};
}

errs::Error runUserKeyList(const UserRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto user = requireAPIUserTarget(env, o.args[0]);
  if (!user) return user.error();
  v1::ListApiKeysRequest req;
  req.set_user_id(user->user_id());
  v1::ListApiKeysResponse resp;
  if (auto err = env.cloud().call("ListApiKeys", &Admin::ListApiKeys, req, &resp)) return err;
  if (*json) return writeProtoJSON(env.out, resp);
  // The JSON branch has already returned, so an empty key list in JSON is the empty reply, not
  // this sentence.
  if (resp.api_keys().empty()) {
    env.out << terminalSafe(user->display_name()) << " holds no keys.\n";
    return {};
  }
  std::vector<Row> rows;
  for (const auto& k : resp.api_keys()) {
    // The cell order matches the KEY ID, CREATED, EXPIRES headers; missing timestamps are passed
    // to formatTimestamp as nullptr.
    rows.push_back({terminalSafe(k.key_id()),
                    formatTimestamp(k.has_created_at() ? &k.created_at() : nullptr),
                    formatTimestamp(k.has_expires_at() ? &k.expires_at() : nullptr)});
  }
  renderTable({"KEY ID", "CREATED", "EXPIRES"}, rows, env.out);
  return {};
}

errs::Error runUserKeyRevoke(const UserRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto user = requireAPIUserTarget(env, o.args[0]);
  if (!user) return user.error();
  // args[1] exists because the revoke verb is registered with ExactArgs(2); the key id is sent as
  // typed, with no lookup.
  const std::string& keyID = o.args[1];
  v1::RevokeApiKeyRequest req;
  req.set_user_id(user->user_id());
  req.set_key_id(keyID);
  v1::RevokeApiKeyResponse resp;
  if (auto err = env.cloud().call("RevokeApiKey", &Admin::RevokeApiKey, req, &resp)) return err;
  if (*json) return writeProtoJSON(env.out, resp);
  env.out << "Revoked key " << keyID
          << ". A caller already holding it keeps working for up to a minute.\n";
  return {};
}

// create has its own options type because of --expires-in, while list and revoke share
// UserRefOptions and bindUserRef.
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
            // The zero default is the "unset" value that runUserKeyCreate tests before it sets
            // expires_at.
            f.duration(&o.expiresIn, "expires-in", "", std::chrono::nanoseconds(0),
                       "how long the key lasts, for example 720h; the server's default applies "
                       "when unset");
          },
      .run = runUserKeyCreate,
  }));
  key->add(makeVerb<UserRefOptions>({
      .use = "list <user>",
      .shortHelp = "List an API user's keys",
      .args = cmdline::ExactArgs(1),
      .flags = bindUserRef,
      .run = runUserKeyList,
  }));
  key->add(makeVerb<UserRefOptions>({
      .use = "revoke <user> <key-id>",
      .shortHelp = "Revoke one API key",
      .args = cmdline::ExactArgs(2),
      .flags = bindUserRef,
      .run = runUserKeyRevoke,
  }));
  return key;
}

}  // namespace

// Assembles the group; each factory above is called once, and the order of the add calls is the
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
