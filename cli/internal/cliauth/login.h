// Browser sign-in with OpenID Connect (authorisation code with PKCE S256 and a
// loopback callback on 127.0.0.1), reading who signed in, and keeping the
// cached access token fresh.
//
// Calling order: DiscoverAuthConfig, StartBrowserFlow, show AuthURL (and
// OpenBrowser), WaitForCallback, then ParseIDTokenClaims and FetchUserInfo.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/errs/errs.h"

namespace cliauth {

class RelyingParty;

// What the cloud's discovery endpoint reports.
struct AuthDiscoveryResponse {
  std::string Issuer;
  std::string ClientID;  // may be empty
};

// GET <server>/api/v1/auth/cli-config (HTTPS unless the address says http://), 5 s at most.
errs::Result<AuthDiscoveryResponse> DiscoverAuthConfig(const callctx::Context& ctx,
                                                       const std::string& server);

// What one request to /callback delivered.
struct CallbackResult {
  std::string Code;
  std::string State;
  std::string OAuthError;
  std::string ErrorDescription;
  errs::Error ServerError;  // set only when the server stopped serving on a failure
};

// The time a callback server's limits are measured on.
using CallbackClock = std::function<std::chrono::steady_clock::time_point()>;

// The loopback server of one sign-in; shut down when destroyed.
class CallbackServer {
 public:
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // The port the system chose on 127.0.0.1.
  int Port() const;
  // http://localhost:<port>/callback
  std::string RedirectURI() const;
  // Stops serving (at most about 2 s for a response in progress); repeatable.
  void Shutdown();

  // Takes the queued result, waiting until one arrives or the context ends.
  std::optional<CallbackResult> waitResult(const callctx::Context& ctx);

  struct Impl;

 private:
  friend errs::Result<std::unique_ptr<CallbackServer>> StartCallbackServer(const callctx::Context&,
                                                                           std::string,
                                                                           CallbackClock);
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 (any free port). The page reports success only for a
// callback with the expected state and a code. Serving stops half a second
// after the first page, on now's time (the steady clock when unset).
errs::Result<std::unique_ptr<CallbackServer>> StartCallbackServer(const callctx::Context& ctx,
                                                                  std::string expectedState,
                                                                  CallbackClock now = {});

// A sign-in in progress.
class BrowserFlowState {
 public:
  BrowserFlowState();
  ~BrowserFlowState();

  std::string AuthURL;                          // the page the user opens
  std::unique_ptr<CallbackServer> CallbackSrv;  // waits for the browser

 private:
  friend errs::Result<std::unique_ptr<BrowserFlowState>> StartBrowserFlow(const callctx::Context&,
                                                                          const std::string&,
                                                                          const std::string&);
  friend errs::Result<CachedTokens> WaitForCallback(const callctx::Context&, BrowserFlowState&);
  std::string verifier_;
  std::string state_;
  std::unique_ptr<RelyingParty> rp_;
};

// Starts the callback server and builds the authorisation URL (PKCE S256, random state).
errs::Result<std::unique_ptr<BrowserFlowState>> StartBrowserFlow(const callctx::Context& ctx,
                                                                 const std::string& issuer,
                                                                 const std::string& clientID);
// Waits for the callback, checks it, exchanges the code and verifies the ID token.
errs::Result<CachedTokens> WaitForCallback(const callctx::Context& ctx, BrowserFlowState& flow);

// Opens url in the user's browser: BROWSER's words as a program and its
// arguments (no shell), else xdg-open. A non-zero exit is a failure.
errs::Error OpenBrowser(const std::string& url);

// Who signed in, from ID-token claims or the userinfo reply.
struct UserInfo {
  std::string Subject;
  std::string Email;
  std::string Name;
  std::string OrgID;
  std::string OrgName;
  std::string Role;  // "system_admin", "org_user" or ""
};

// The claims of an ID token as they stand (its signature was checked at the code exchange).
errs::Result<UserInfo> ParseIDTokenClaims(const std::string& idToken);
// The provider's userinfo for the access token; its subject must match when one is given.
errs::Result<UserInfo> FetchUserInfo(const callctx::Context& ctx, const std::string& issuer,
                                     const std::string& clientID, const std::string& accessToken,
                                     const std::string& tokenType,
                                     const std::string& expectedSubject);

// New tokens from the refresh-token grant; a missing refresh or ID token keeps the current one.
errs::Result<CachedTokens> RefreshAccessToken(const callctx::Context& ctx,
                                              const std::string& issuer,
                                              const std::string& clientID,
                                              const CachedTokens& current);
// The active account's access token, refreshed (and stored) from 30 s before
// expiry. Processes refreshing one account take turns on a lock file.
errs::Result<std::string> ResolveAccessToken(const callctx::Context& ctx);
// The same for the given account: its tokens, refreshed at its own issuer.
errs::Result<std::string> ResolveAccessToken(const callctx::Context& ctx, const Account& account);

// "not authenticated: run 'tavrik auth login'"
const errs::Error& ErrNotAuthenticated();
// "access token expired and no refresh token available: run 'tavrik auth login'"
const errs::Error& ErrTokenExpiredNoRefresh();

}  // namespace cliauth
