// The auth group: sign in and out, show and switch accounts, and choose the
// organization a system administrator administers.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// Builds the login verb with at most one server address. --issuer and --client-id appear in help,
// while the two service-account flags are registered but marked hidden.
std::unique_ptr<Command> newAuthLoginCommand() {
  auto cmd = std::make_unique<Command>(
      "login [server-addr]", "Sign in via browser login",
      "Sign in to TAVRIK. Opens a browser window for authentication.\n\n"
      "The argument is the address of the TAVRIK Cloud API server to sign in to; the\n"
      "CLI fetches the OpenID Connect configuration from it.\n\n"
      "  - A bare host name uses HTTPS on port 443.\n"
      "  - A base domain without the \"api.\" prefix is shorthand and gains it:\n"
      "      tavrik.localhost   signs in to api.tavrik.localhost\n"
      "      acme-corp.com      signs in to api.acme-corp.com\n"
      "  - A full URL with scheme and port overrides both, such as\n"
      "    https://api.acme-corp.com:8443.\n\n"
      "Without an argument, signs in to the production cloud, whichever account is\n"
      "active now.");
  // Extra positional arguments are refused by this argument rule before run is called.
  cmd->args = cmdline::MaximumNArgs(1);
  cmd->run = notBuiltYet;
  cmd->flags().addString("issuer", "", "",
                         "override OIDC issuer URL (advanced; normally discovered automatically)");
  cmd->flags().addString("client-id", "", "",
                         "override OIDC client ID (advanced; normally discovered automatically)");
  // hidden is set on the flag object that addString returns, so --service-account still parses but
  // stays out of the help listing.
  cmd->flags()
      .addString("service-account", "", "",
                 "non-interactive login using a ZITADEL service-account key file (JWT profile) "
                 "instead of the browser")
      .hidden = true;
  // Registered as a bool that defaults to false, and hidden like the flag above.
  cmd->flags()
      .addBool("insecure", "", false,
               "skip TLS verification (for self-signed dev endpoints; only with --service-account)")
      .hidden = true;
  return cmd;
}

// Logout takes no flags, and its help is the short line alone.
std::unique_ptr<Command> newAuthLogoutCommand() {
  auto cmd = std::make_unique<Command>("logout", "Sign out and clear cached credentials");
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newAuthStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show the current authentication state");
  cmd->run = notBuiltYet;
  return cmd;
}

// Builds the switch verb: an optional account, given as an email or a key, plus --server for
// choosing between accounts that share an email.
std::unique_ptr<Command> newAuthSwitchCommand() {
  auto cmd = std::make_unique<Command>(
      "switch [account]", "Switch to a different account",
      "Switch the active TAVRIK Cloud account.\n\n"
      "Without arguments, lists all configured accounts for selection. With an\n"
      "argument, switches directly to that account: an email address (ignoring case)\n"
      "or the internal account key.\n\n"
      "When the same email is signed in to more than one cloud, name the cloud with\n"
      "--server, which takes the same forms as 'tavrik auth login':\n\n"
      "  tavrik auth switch ada@acme-corp.com --server acme-corp.com\n"
      "  tavrik auth switch ada@acme-corp.com --server api.staging.acme-corp.com\n\n"
      "Without --server, an email that matches several accounts is an error that\n"
      "lists them.");
  cmd->args = cmdline::MaximumNArgs(1);
  cmd->run = notBuiltYet;
  // A plain string flag whose default is empty.
  cmd->flags().addString(
      "server", "", "",
      "cloud to pick when the account matches on several servers (same forms as 'auth login')");
  return cmd;
}

// Builds the org verb, which takes at most one organization name or ID and a --clear switch.
std::unique_ptr<Command> newAuthOrgCommand() {
  auto cmd = std::make_unique<Command>(
      "org [org-name]", "Administer a different organization (system_admin only)",
      "Choose the organization this account administers.\n\n"
      "Without arguments, shows the current selection. Given an organization name or\n"
      "ID, every later command (Stations, runbooks, secrets, users) acts on that\n"
      "organization instead of your own, as the web console's organization picker\n"
      "does. Only the scope moves: the credential, role and audit attribution stay\n"
      "your own, and the server refuses the request for anyone who is not a system\n"
      "administrator.\n\n"
      "--clear goes back to administering your own organization.");
  cmd->args = cmdline::MaximumNArgs(1);
  cmd->run = notBuiltYet;
  cmd->flags().addBool("clear", "", false, "go back to administering your own organization");
  // Whether the verb is listed is decided once, from the account that is active when this command
  // is built.
  cmd->hidden = !activeAccountIsSystemAdmin();
  return cmd;
}

}  // namespace

// Attaches the five verbs as children of the one auth group command that is returned to the
// caller.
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
