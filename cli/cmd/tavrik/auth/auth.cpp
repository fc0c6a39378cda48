// The auth group: sign in and out, show and switch accounts, and choose the
// organization a system administrator administers.
#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/credential.h"
#include "cli/internal/cliauth/login.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/access.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;

// Column width that the account label is padded to in every account row, both in the switch list
// and in the rows embedded in switch errors.
constexpr size_t kAccountLabelWidth = 34;

// The server argument's shorthand: a base domain gains "api.".
std::string normalizeServerAddr(const std::string& addr) {
  if (addr.find(':') != std::string::npos || addr.rfind("api.", 0) == 0 || addr == "localhost") {
    return addr;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return addr;
  // Any other dotted name is a base domain, so "acme-corp.com" becomes "api.acme-corp.com" and
  // "b.test" becomes "api.b.test". A name without a dot is left alone.
  if (addr.find('.') != std::string::npos) return "api." + addr;
  return addr;
}

// The credential when TAVRIK_API_KEY is present (its error when empty), else none.
std::optional<errs::Result<cliauth::Credential>> apiKeyCredential() {
  if (!cliauth::APIKeyFromEnv().second) return std::nullopt;
  // Only the key's presence is checked here. Turning it into a credential, and reporting a blank
  // key, is left to ResolveCredential under a fresh context.
  return cliauth::ResolveCredential(callctx::Context());
}

// Prefers the email, then the display name, then the account key. A bot with only a name shows "CI
// bot", and an account with neither shows its key. Each choice goes through terminalSafe because
// these fields come from the provider or from stored files.
std::string accountLabel(const cliauth::Account& a) {
  if (!a.Email.empty()) return textfmt::terminalSafe(a.Email);
  if (!a.DisplayName.empty()) return textfmt::terminalSafe(a.DisplayName);
  return textfmt::terminalSafe(a.Name);
}

std::string accountRow(const cliauth::Account& a) {
  // The label is padded to 34 columns and followed by two spaces and the server as stored.
  return textfmt::padRight(accountLabel(a), kAccountLabelWidth) + "  " + a.Server;
}

std::string accountRows(const std::vector<cliauth::Account>& accounts) {
  std::string out;
  // Each row begins with a newline and a two-space indent, so the result can follow a colon
  // directly in an error message. An empty list gives an empty string.
  for (const auto& a : accounts) out += "\n  " + accountRow(a);
  return out;
}

std::string orgLabel(const cliauth::Account& a) {
  // Falls back to the org ID when the name is unknown. If both are empty, the label is empty.
  return textfmt::terminalSafe(a.OrgName.empty() ? a.OrgID : a.OrgName);
}

bool hasIdentity(const cliauth::Account& a) {
  // Any one of these profile fields is enough. Status then uses the stored account instead of
  // parsing the ID token.
  return !a.DisplayName.empty() || !a.Email.empty() || !a.OrgName.empty() || !a.Role.empty();
}

// Maps the stored profile onto the shape that userInfoRows reads. DisplayName becomes Name, and
// Subject stays empty.
cliauth::UserInfo userInfoFromAccount(const cliauth::Account& a) {
  cliauth::UserInfo u;
  u.Email = a.Email;
  u.Name = a.DisplayName;
  u.OrgID = a.OrgID;
  u.OrgName = a.OrgName;
  u.Role = a.Role;
  return u;
}

// The active account's organisation override; none when unset or unreadable.
cliauth::OrgSelection activeOrgOverride(Env& env) {
  // orgOverride holds a result that wraps an optional. A read error and an absent override both
  // give the empty selection, and userInfoRows reads its empty ID as no override. runAuthOrg reads
  // orgOverride itself when it must report the error.
  const auto& sel = env.accounts.orgOverride();
  if (!sel || !sel->has_value()) return {};
  return **sel;
}

std::vector<Row> userInfoRows(const cliauth::UserInfo& claims,
                              const cliauth::OrgSelection& chosen) {
  // Claims and names come from the identity provider and the cloud.
  cliauth::UserInfo u = claims;
  // The sanitizing is done on a copy, so the caller's claims stay untouched. The override's ID and
  // name are sanitized too, because both can be printed.
  u.Name = textfmt::terminalSafe(u.Name);
  u.Email = textfmt::terminalSafe(u.Email);
  u.OrgName = textfmt::terminalSafe(u.OrgName);
  cliauth::OrgSelection override{textfmt::terminalSafe(chosen.ID),
                                 textfmt::terminalSafe(chosen.Name)};
  std::vector<Row> rows;
  // With both name and email the row reads "Name (email)". With only one, that one stands alone.
  // With neither, no "Logged in as" row is added.
  if (!u.Name.empty() && !u.Email.empty()) {
    rows.push_back({"Logged in as", u.Name + " (" + u.Email + ")"});
  } else if (!u.Name.empty() || !u.Email.empty()) {
    rows.push_back({"Logged in as", u.Name.empty() ? u.Email : u.Name});
  }
  // An override forces the row even when the org name is unknown, giving for example "(unknown)
  // (impersonating org-9)" for an override that has only its ID.
  if (!u.OrgName.empty() || !override.ID.empty()) {
    std::string org = u.OrgName.empty() ? "(unknown)" : u.OrgName;
    if (!override.ID.empty()) {
      // The override's name is preferred. An override saved with an empty name shows its ID
      // instead.
      org += " (impersonating " + (override.Name.empty() ? override.ID : override.Name) + ")";
    }
    rows.push_back({"Organization", org});
  }
  // Only the exact string system_admin produces this row. Other roles reach the output through the
  // Roles row that status adds itself.
  if (u.Role == "system_admin") rows.push_back({"Platform role", "system_admin"});
  return rows;
}

// ---- login

struct LoginOptions {
  // Positional words; the verb's argument rule limits them to zero or one.
  std::vector<std::string> args;
  std::string issuer;
  std::string clientID;
  // Path to a key file. A non-empty value sends the login down the service-account branch before
  // discovery.
  std::string serviceAccount;
  // Read only by the service-account branch.
  bool insecure = false;
};

// The cached account state is reloaded first, so the override shown belongs to the account that
// SaveSignIn just made active, not to the one cached before the login.
errs::Error printSignedIn(Env& env, const cliauth::Account& account) {
  env.out << "Logged in successfully.\n\n";
  env.accounts.reload();
  printKVTable(userInfoRows(userInfoFromAccount(account), activeOrgOverride(env)), env.out);
  return {};
}

errs::Error serviceAccountLogin(const LoginOptions& o, Env& env, const callctx::Context& ctx,
                                const std::string& server) {
  // Exchanges the key file directly for tokens, with no discovery request and no browser. Errors
  // from this branch gain the "auth login: " prefix.
  auto signIn = cliauth::ServiceAccountLogin(ctx, server, o.serviceAccount, o.insecure);
  if (!signIn) return errs::Wrap("auth login: ", signIn.error());
  if (auto err = cliauth::SaveSignIn(*signIn)) return errs::Wrap("auth login: ", err);
  // The reload lets later reads in this process see the saved account. Unlike the browser branch,
  // this prints no identity table, only the quoted account key.
  env.accounts.reload();
  env.out << "Logged in to " << server << " as a service account (account "
          << textfmt::quote(signIn->account.Name) << ").\n";
  return {};
}

errs::Error runAuthLogin(const LoginOptions& o, Env& env) {
  const std::string& issuerFlag = o.issuer;
  const std::string& clientIDFlag = o.clientID;
  const std::vector<std::string>& args = o.args;
  // One context with the sign-in timeout covers discovery, the browser wait and the userinfo call
  // together. The limit therefore bounds the whole login, not each step.
  const callctx::Context ctx = callctx::Context().withTimeout(env.signInTimeout);

  // Accounts without a server are pruned before anything else. A failure here only warns and the
  // login continues. When accounts are removed, the cached registry is reloaded so later reads do
  // not see them.
  auto pruned = cliauth::PruneMalformedAccounts();
  if (!pruned) {
    env.err << "warning: could not clean up malformed accounts: " << pruned.error().text() << "\n";
  } else if (!pruned->empty()) {
    env.accounts.reload();
    env.out << "Removed " << pruned->size() << " unusable account(s) that had no server address.\n";
  }

  // An empty first argument counts as no argument and selects the default server.
  std::string server = !args.empty() && !args[0].empty() ? args[0] : cliauth::kDefaultServer;
  // A word with neither a dot nor a colon is refused before any request. "status" or "localhost"
  // therefore reads as a mistyped subcommand, and the error suggests "tavrik auth <word>".
  if (server.find('.') == std::string::npos && server.find(':') == std::string::npos) {
    return errs::New("auth login: " + textfmt::quote(server) +
                     " does not look like an API server address (expected host:port or hostname "
                     "with a dot)\nDid you mean: tavrik auth " +
                     server);
  }
  // The address is validated as typed, before the api. prefix is added.
  if (errs::Error err = cliauth::CheckServerAddress(server)) {
    return errs::Wrap("auth login: invalid server " + textfmt::quote(server) + ": ", err);
  }
  // Normalizing comes after both checks. "acme-corp.com" is checked as typed, then signed in to as
  // "api.acme-corp.com", and this normalized value is the server the account stores.
  server = normalizeServerAddr(server);

  // The service-account branch reuses this normalized server and this context but skips all of the
  // OIDC steps below.
  if (!o.serviceAccount.empty()) return serviceAccountLogin(o, env, ctx, server);

  // Flushed so the line appears before the discovery request can block.
  env.out << "Fetching auth configuration from API server " << server << "...\n" << std::flush;
  auto discovered = cliauth::DiscoverAuthConfig(ctx, server);
  if (!discovered) return errs::Wrap("auth login: ", discovered.error());
  // A non-empty flag wins over the discovered value, and whichever is chosen then goes through
  // ResolveIssuer. The client ID below follows the same rule.
  const std::string issuer =
      cliauth::ResolveIssuer(issuerFlag.empty() ? discovered->Issuer : issuerFlag);
  const std::string clientID =
      cliauth::ResolveClientID(clientIDFlag.empty() ? discovered->ClientID : clientIDFlag);
  // These two errors carry no "auth login: " prefix, unlike the other errors in this function.
  if (issuer.empty()) {
    return errs::New("could not determine OIDC issuer; pass an API server address or --issuer");
  }
  if (clientID.empty()) {
    return errs::New(
        "could not determine OIDC client ID; pass an API server address or --client-id");
  }

  auto flow = cliauth::StartBrowserFlow(ctx, issuer, clientID);
  if (!flow) return errs::Wrap("auth login: ", flow.error());
  // The URL is printed and flushed before any attempt to open a browser, so the user has it
  // whether or not a browser starts.
  env.out << "To sign in, open this URL in your browser:\n\n  " << (*flow)->AuthURL << "\n\n"
          << std::flush;
  // OpenBrowser yields an error when no browser could be started, as with a browser program that
  // exits with status 3 in the tests. A non-empty error selects the copy-the-URL message, and in
  // either case the login goes on to wait.
  if (cliauth::OpenBrowser((*flow)->AuthURL)) {
    env.out << "(Couldn't open a browser automatically — copy the URL above.)\n";
  } else {
    env.out << "Opened your default browser. If nothing happened, copy the URL above.\n";
  }
  env.out << "Waiting for authentication to complete...\n" << std::flush;

  // Blocks until the callback arrives or the context's timeout ends. Callback failures, such as a
  // state mismatch or a missing code, come back wrapped.
  auto tokens = cliauth::WaitForCallback(ctx, **flow);
  if (!tokens) return errs::Wrap("auth login: ", tokens.error());
  // A missing refresh token does not fail the login. It is warned about on standard error, and the
  // tokens are still saved.
  if (tokens->RefreshToken.empty()) {
    env.err << "warning: the identity provider returned no refresh token — you will be "
               "prompted to log in again when this session expires. Verify the CLI "
               "application has the refresh-token grant enabled.\n";
  }

  cliauth::UserInfo claims;
  // Claims from the ID token are best effort. A missing or unparsable token leaves them empty
  // without any message, and they matter only for the account name and the fallback below.
  if (!tokens->IDToken.empty()) {
    if (auto parsed = cliauth::ParseIDTokenClaims(tokens->IDToken)) claims = *parsed;
  }

  cliauth::SignIn signIn;
  cliauth::Account& account = signIn.account;
  // The account key is derived from the claims' organization name and the normalized server.
  account.Name = cliauth::GenerateAccountName(claims.OrgName, server);
  account.Server = server;
  account.Issuer = issuer;
  account.ClientID = clientID;
  // The userinfo call uses the new access token. When it fails, only the org name and ID fall back
  // to the ID token claims, so the stored account then has no display name, email or role.
  auto info = cliauth::FetchUserInfo(ctx, issuer, clientID, tokens->AccessToken, tokens->TokenType,
                                     claims.Subject);
  if (info) {
    account.DisplayName = info->Name;
    account.Email = info->Email;
    account.OrgName = info->OrgName;
    account.OrgID = info->OrgID;
    account.Role = info->Role;
  } else {
    env.err << "warning: could not fetch user info: " << info.error().text() << "\n";
    account.OrgName = claims.OrgName;
    account.OrgID = claims.OrgID;
  }

  // SaveSignIn stores the account and its tokens together, and the tests show it also makes the
  // account active. If it fails, the function returns before anything is printed as signed in.
  signIn.tokens = *tokens;
  if (auto err = cliauth::SaveSignIn(signIn)) return errs::Wrap("auth login: ", err);
  return printSignedIn(env, account);
}

// ---- logout, status, switch

struct NoOptions {};

// With no active account, logout prints a note and succeeds without touching any file.
errs::Error runAuthLogout(const NoOptions&, Env& env) {
  const auto& account = env.accounts.activeAccount();
  if (!account) {
    env.out << "No active account.\n";
    return {};
  }
  // Clears the stored tokens. The next statement clears the active station and discards its
  // result, so a failure there does not fail the logout. The account, its org override and its
  // active status are kept.
  if (auto err = cliauth::ClearAccountTokens(account->Name)) {
    return errs::Wrap("auth logout: ", err);
  }
  (void)env.accounts.clearActiveStation(account->Name);
  env.out << "Logged out of " << account->Name << ". Credentials cleared.\n";
  return {};
}

// "valid for 59m58s", or why the token is no longer usable.
std::string accessTokenState(const cliauth::CachedTokens& tokens,
                             std::chrono::system_clock::time_point now) {
  // Expiry is judged by IsAccessTokenExpired, while the time left is measured against the
  // passed-in now. Rounding to whole seconds turns 3599.6 s into "valid for 1h0m0s".
  if (!tokens.IsAccessTokenExpired()) {
    auto left = tokens.ExpiresAt - now;
    auto rounded = std::chrono::round<std::chrono::seconds>(left);
    return "valid for " + textfmt::formatDuration(rounded);
  }
  // An expired token that has a refresh token is reported as refreshable. Without one, the user is
  // sent back to login.
  if (!tokens.RefreshToken.empty()) return "expired (will be refreshed automatically on next use)";
  return "expired (run 'tavrik auth login' to re-authenticate)";
}

errs::Error printAPIKeyStatus(Env& env, const cliauth::Credential& cred) {
  env.out << "\nAuthentication status:\n";
  // Only the credential source and its server are shown, and no account file is read on this path.
  printKVTable({{"Credential", "API key from TAVRIK_API_KEY"}, {"Server", cred.Server}}, env.out);
  env.out << "\nRunning without a sign-in. 'tavrik auth login', 'logout' and 'switch' do not "
             "apply.\n";
  return {};
}

errs::Error runAuthStatus(const NoOptions&, Env& env) {
  // An API key in the environment takes precedence over any stored account. A key that fails to
  // resolve ends the command with its error unwrapped.
  if (auto cred = apiKeyCredential()) {
    if (!*cred) return cred->error();
    return printAPIKeyStatus(env, **cred);
  }

  const auto& account = env.accounts.activeAccount();
  if (!account) {
    // Files that cannot be read are reported; a missing or unknown key is just no account.
    if (!errs::Is(account.error(), cliauth::ErrNoActiveAccount())) {
      // Outside that case, the active key and then the registry are read again, and the first read
      // failure is returned with the "auth status: " prefix. If both read cleanly, the plain
      // no-account message below is still printed.
      if (const auto& key = env.accounts.activeKey(); !key)
        return errs::Wrap("auth status: ", key.error());
      if (const auto& reg = env.accounts.registry(); !reg) {
        return errs::Wrap("auth status: ", reg.error());
      }
    }
    env.out << "No active account. Run 'tavrik auth login <server>' to authenticate.\n";
    return {};
  }
  // A tokens file that fails to parse is an error. A missing file gives an empty optional, which
  // the rows below report as not present.
  auto tokens = cliauth::LoadAccountTokens(account->Name);
  if (!tokens) return errs::Wrap("auth status: ", tokens.error());
  env.out << "\nAuthentication status:\n";

  const cliauth::OrgSelection override = activeOrgOverride(env);
  std::vector<Row> rows;
  // Stored profile fields win. Only an account with none of them falls back to claims parsed from
  // the ID token, and a parse failure there leaves no identity rows.
  if (hasIdentity(*account)) {
    rows = userInfoRows(userInfoFromAccount(*account), override);
  } else if (*tokens && !(*tokens)->IDToken.empty()) {
    if (auto claims = cliauth::ParseIDTokenClaims((*tokens)->IDToken)) {
      rows = userInfoRows(*claims, override);
    }
  }
  // Roles are fetched only when the role is not system_admin and tokens exist. When myRoles yields
  // nothing, as when the roles call fails in the tests, the row is left out without an error.
  if (account->Role != "system_admin" && *tokens) {
    if (auto roles = myRoles(env)) rows.push_back({"Roles", *roles});
  }
  rows.push_back({"Server", account->Server});
  if (*tokens) {
    // env.clock supplies the current time used for the time left, which lets tests move it.
    rows.push_back({"Access token", accessTokenState(**tokens, env.clock.now())});
    rows.push_back({"Refresh token", (*tokens)->RefreshToken.empty() ? "not present" : "present"});
  } else {
    rows.push_back({"Tokens", "not present (run 'tavrik auth login' to authenticate)"});
  }
  printKVTable(rows, env.out);

  // The switch hint appears only when the registry reads cleanly and holds at least two accounts.
  if (const auto& reg = env.accounts.registry(); reg && reg->Accounts.size() > 1) {
    env.out << "\n"
            << reg->Accounts.size()
            << " accounts configured. Use 'tavrik auth switch' to change.\n";
  }
  return {};
}

errs::Result<cliauth::Account> resolveSwitchTarget(const std::vector<cliauth::Account>& accounts,
                                                   const std::string& arg,
                                                   const std::string& serverFlag) {
  // --server is normalized like the login argument, so "b.test" matches accounts stored with the
  // server "api.b.test".
  const std::string server = serverFlag.empty() ? "" : normalizeServerAddr(serverFlag);
  std::vector<cliauth::Account> matches;
  for (const auto& a : accounts) {
    // An account is named by its exact key or by its email ignoring case. Display names are never
    // matched, so "CI bot" is not found even though it is shown as a label.
    bool named = a.Name == arg || (!a.Email.empty() && textfmt::equalFold(a.Email, arg));
    if (named && (server.empty() || textfmt::equalFold(a.Server, server))) matches.push_back(a);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) {
    return errs::New("account " + textfmt::quote(arg) + " matches " +
                     std::to_string(matches.size()) +
                     " accounts; pick one with --server:" + accountRows(matches));
  }
  // With no match, the error lists every account and names the normalized server when one was
  // given, as in "on api.c.test".
  return errs::New("account " + textfmt::quote(arg) + (server.empty() ? "" : " on " + server) +
                   " not found. Available accounts:" + accountRows(accounts));
}

void printAccountList(Env& env, const std::vector<cliauth::Account>& accounts) {
  std::string active;
  // A key that fails to read, or that names no registered account, puts the star on no row.
  if (const auto& key = env.accounts.activeKey()) active = *key;
  env.out << "Configured accounts:\n\n";
  bool sharedLabel = false;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    env.out << (a.Name == active ? "  * " : "    ") << accountRow(a) << "\n";
    for (size_t j = 0; j < i; ++j) {
      sharedLabel = sharedLabel || textfmt::equalFold(accountLabel(accounts[j]), accountLabel(a));
    }
  }
  env.out << "\nUse 'tavrik auth switch <account>' to switch.\n";
  if (sharedLabel) env.out << "Accounts that share a label also need '--server <server>'.\n";
}

struct SwitchOptions {
  std::vector<std::string> args;
  std::string server;
  // Set whenever --server appears, so "--server=" with an empty value still counts as given and
  // still needs an account.
  bool serverGiven = false;
};

errs::Error runAuthSwitch(const SwitchOptions& o, Env& env) {
  const auto reg = env.accounts.registry();
  if (!reg) return errs::Wrap("auth switch: ", reg.error());
  // An empty registry is reported before the arguments are looked at.
  if (reg->Accounts.empty()) {
    env.out << "No accounts configured. Run 'tavrik auth login <server>' to add one.\n";
    return {};
  }
  if (o.args.empty()) {
    // --server without an account is refused here, not by the parser.
    if (o.serverGiven) return errs::New("auth switch: --server needs an account argument");
    printAccountList(env, reg->Accounts);
    return {};
  }
  auto target = resolveSwitchTarget(reg->Accounts, o.args[0], o.server);
  // The resolution error is returned without the "auth switch: " prefix, so it starts with
  // "account".
  if (!target) return target.error();
  // Only the active key changes; the registry and the token files stay as they were.
  if (auto err = env.accounts.setActiveAccount(target->Name)) {
    return errs::Wrap("auth switch: ", err);
  }
  env.out << "Switched to " << accountLabel(*target) << " (" << target->Server << ")\n";
  return {};
}

// ---- org

errs::Error clearOrgOverride(Env& env, const cliauth::Account& account,
                             const std::string& message) {
  // The override is cleared first and the active station second. Either failure stops before the
  // message, which ends with the account's own org label.
  if (auto err = env.accounts.clearOrgOverride(account.Name)) return err;
  if (auto err = env.accounts.clearActiveStation(account.Name)) return err;
  env.out << message << " (" << orgLabel(account) << ").\n";
  return {};
}

// ListOrgs is fetched in full and scanned once.
errs::Result<v1::Organization> lookupOrg(CloudSession& cloud, const std::string& nameOrID) {
  v1::ListOrgsResponse resp;
  if (auto err =
          cloud.call("ListOrgs", &v1::AdminService::Stub::ListOrgs, v1::ListOrgsRequest(), &resp)) {
    return err;
  }
  std::vector<v1::Organization> named;
  for (const auto& org : resp.orgs()) {
    // An exact ID match returns at once, even ahead of name matches seen earlier. Given org-3
    // named "Gamma", org-4 named "gamma" and an org whose ID is "Gamma", the argument "Gamma"
    // picks the last one.
    if (org.org_id() == nameOrID) return org;
    // Names are compared ignoring case. The argument "gamma" matches no ID exactly but matches
    // org-3 and org-4 by name, which becomes the ambiguity error that lists both IDs.
    if (textfmt::equalFold(org.name(), nameOrID)) named.push_back(org);
  }
  if (named.size() == 1) return named[0];
  if (named.empty()) {
    return errs::New("no organization named " + textfmt::quote(nameOrID) +
                     " — run 'tavrik org list' to see them");
  }
  std::vector<std::string> ids;
  for (const auto& org : named) ids.push_back(org.org_id());
  return errs::New(textfmt::quote(nameOrID) + " matches " + std::to_string(named.size()) +
                   " organizations; use an org ID instead (" + textfmt::join(ids, ", ") + ")");
}

struct OrgOptions {
  std::vector<std::string> args;
  bool clear = false;
};

errs::Error runAuthOrg(const OrgOptions& o, Env& env) {
  const std::vector<std::string>& args = o.args;
  // The role is checked before the account is read and before any call goes out.
  if (auto err = requireSystemAdmin(env.accounts)) return err;
  const auto account = env.accounts.activeAccount();
  if (!account) return account.error();

  if (o.clear) {
    // --clear together with a name is refused before anything is written.
    if (!args.empty()) return errs::New("--clear takes no organization name");
    return clearOrgOverride(env, *account, "Administering your own organization");
  }

  if (!args.empty()) {
    // The lookup is a cloud call, so it carries whatever override is in force at that moment.
    auto org = lookupOrg(env.cloud(), args[0]);
    if (!org) return org.error();
    // Choosing the account's own organization clears any override instead of storing one that
    // points at itself.
    if (org->org_id() == account->OrgID) {
      return clearOrgOverride(env, *account,
                              "That is your own organization, so nothing is overridden");
    }
    // The new override is written first, and then the active station, which was chosen under the
    // old scope, is cleared.
    if (auto err = env.accounts.setOrgOverride(account->Name, org->org_id(), org->name())) {
      return err;
    }
    if (auto err = env.accounts.clearActiveStation(account->Name)) return err;
    // The printed name is made terminal-safe and falls back to the ID when the org has no name.
    env.out << "Now administering "
            << textfmt::terminalSafe(org->name().empty() ? org->org_id() : org->name())
            << ".\nEvery command acts on that organization until you run 'tavrik auth org "
               "--clear'.\n";
    return {};
  }

  // The override is read directly instead of through activeOrgOverride, so an unreadable override
  // file is reported here as an error.
  const auto& override = env.accounts.orgOverride();
  if (!override) return override.error();
  if (override->has_value()) {
    const auto& sel = **override;
    env.out << "Administering " << textfmt::terminalSafe(sel.Name.empty() ? sel.ID : sel.Name)
            << ".\n"
            << "Your organization is " << orgLabel(*account)
            << ". Run 'tavrik auth org --clear' to go back.\n";
  } else {
    env.out << "Administering your own organization (" << orgLabel(*account) << ").\n";
  }
  return {};
}

std::unique_ptr<Command> newAuthLoginCommand() {
  // makeVerb ties LoginOptions to the command: the flags callback below binds each flag to a
  // field, and runAuthLogin receives the filled struct.
  return makeVerb<LoginOptions>({
      .use = "login [server-addr]",
      .shortHelp = "Sign in via browser login",
      .longHelp = "Sign in to TAVRIK. Opens a browser window for authentication.\n\n"
                  "The argument is the address of the TAVRIK Cloud API server to sign in to; the\n"
                  "CLI fetches the OpenID Connect configuration from it.\n\n"
                  "  - A bare host name uses HTTPS on port 443.\n"
                  "  - A base domain without the \"api.\" prefix is shorthand and gains it:\n"
                  "      tavrik.localhost   signs in to api.tavrik.localhost\n"
                  "      acme-corp.com      signs in to api.acme-corp.com\n"
                  "  - A full URL with scheme and port overrides both, such as\n"
                  "    https://api.acme-corp.com:8443.\n\n"
                  "Without an argument, signs in to the production cloud, whichever account is\n"
                  "active now.",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, LoginOptions& o) {
            // The positional words land in o.args.
            f.args(&o.args);
            f.string(&o.issuer, "issuer", "", "",
                     "override OIDC issuer URL (advanced; normally discovered automatically)");
            f.string(&o.clientID, "client-id", "", "",
                     "override OIDC client ID (advanced; normally discovered automatically)");
            // Hidden like the other service-account flag, but still parsed into the options.
            f.string(&o.serviceAccount, "service-account", "", "",
                     "non-interactive login using a ZITADEL service-account key file (JWT "
                     "profile) instead of the browser")
                .hidden = true;
            f.boolean(&o.insecure, "insecure", "", false,
                      "skip TLS verification (for self-signed dev endpoints; only with "
                      "--service-account)")
                .hidden = true;
          },
      .run = runAuthLogin,
  });
}

std::unique_ptr<Command> newAuthLogoutCommand() {
  return makeVerb<NoOptions>({
      .use = "logout",
      .shortHelp = "Sign out and clear cached credentials",
      .run = runAuthLogout,
  });
}

std::unique_ptr<Command> newAuthStatusCommand() {
  return makeVerb<NoOptions>({
      .use = "status",
      .shortHelp = "Show the current authentication state",
      .run = runAuthStatus,
  });
}

std::unique_ptr<Command> newAuthSwitchCommand() {
  return makeVerb<SwitchOptions>({
      .use = "switch [account]",
      .shortHelp = "Switch to a different account",
      .longHelp = "Switch the active TAVRIK Cloud account.\n\n"
                  "Without arguments, lists all configured accounts for selection. With an\n"
                  "argument, switches directly to that account: an email address (ignoring case)\n"
                  "or the internal account key.\n\n"
                  "When the same email is signed in to more than one cloud, name the cloud with\n"
                  "--server, which takes the same forms as 'tavrik auth login':\n\n"
                  "  tavrik auth switch ada@acme-corp.com --server acme-corp.com\n"
                  "  tavrik auth switch ada@acme-corp.com --server api.staging.acme-corp.com\n\n"
                  "Without --server, an email that matches several accounts is an error that\n"
                  "lists them.",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, SwitchOptions& o) {
            f.args(&o.args);
            f.string(&o.server, "server", "", "",
                     "cloud to pick when the account matches on several servers (same forms as "
                     "'auth login')");
            // Records whether --server was on the command line, separately from its value, which
            // may be empty.
            f.given(&o.serverGiven, "server");
          },
      .run = runAuthSwitch,
  });
}

std::unique_ptr<Command> newAuthOrgCommand() {
  return makeVerb<OrgOptions>({
      .use = "org [org-name]",
      .shortHelp = "Administer a different organization (system_admin only)",
      .longHelp = "Choose the organization this account administers.\n\n"
                  "Without arguments, shows the current selection. Given an organization name or\n"
                  "ID, every later command (Stations, runbooks, secrets, users) acts on that\n"
                  "organization instead of your own, as the web console's organization picker\n"
                  "does. Only the scope moves: the credential, role and audit attribution stay\n"
                  "your own, and the server refuses the request for anyone who is not a system\n"
                  "administrator.\n\n"
                  "--clear goes back to administering your own organization.",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, OrgOptions& o) {
            f.args(&o.args);
            f.boolean(&o.clear, "clear", "", false,
                      "go back to administering your own organization");
          },
      .run = runAuthOrg,
  });
}

}  // namespace

// The same five verbs, attached under one auth group command.
std::unique_ptr<Command> newAuthCommand() {
  auto auth = std::make_unique<Command>("auth", "Manage authentication (login, logout, status)");
  auth->add(newAuthLoginCommand());
  auth->add(newAuthLogoutCommand());
  auth->add(newAuthStatusCommand());
  auth->add(newAuthSwitchCommand());
  auth->add(newAuthOrgCommand());
  return auth;
}

}  // namespace tavrik
