/*
 * Runs the command-line sign-in. It gets the issuer and client ID from the API server, starts a
 * loopback HTTP server for the browser redirect, builds a PKCE authorization URL, and exchanges
 * the returned code for tokens. StartBrowserFlow must run before WaitForCallback, because the flow
 * state carries the state string, verifier, relying party and callback server that both use. The
 * callback handler runs on the server's side and hands its result to the waiting thread through a
 * one-slot queue under a mutex. Other functions read identity from an ID token or from userinfo,
 * and ResolveAccessToken returns a cached access token, refreshing it under a per-account file
 * lock.
 */
#include "cli/internal/cliauth/login.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cli/internal/cliauth/http.h"
#include "cli/internal/cliauth/internal.h"
#include "cli/internal/cliauth/jose.h"
#include "cli/internal/cliauth/oidc.h"
#include "cli/internal/loopback/loopback.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/textfmt/textfmt.h"

// posix_spawnp below passes this process's environment to the browser.
extern char** environ;

namespace cliauth {

using Clock = std::chrono::system_clock;

// Scopes requested at browser sign-in. The last two names line up with the roles and organization
// claims that ParseIDTokenClaims and FetchUserInfo read.
const std::vector<std::string> kSignInScopes = {"openid",
                                                "profile",
                                                "email",
                                                "offline_access",
                                                "urn:zitadel:iam:org:project:roles",
                                                "urn:zitadel:iam:user:resourceowner"};

namespace {

// Used both as the HTTP client's timeout and as the context deadline for the discovery request.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(5);
// Longest wait for another process's refresh lock before ResolveAccessToken gives up.
constexpr auto kRefreshLockWait = std::chrono::seconds(60);

const char kRolesClaim[] = "urn:zitadel:iam:org:project:roles";
const char kOrgIDClaim[] = "urn:zitadel:iam:user:resourceowner:id";
const char kOrgNameClaim[] = "urn:zitadel:iam:user:resourceowner:name";

// A light palette, with overrides for dark mode, shared by the success and error pages.
std::string callbackStyleBlock() {
  return R"(<style>
:root {
  --background: #fafaf9;
  --foreground: #1c1917;
  --card: #ffffff;
  --card-foreground: #1c1917;
  --border: #e7e5e4;
  --radius: 0.75rem;
  --primary: #16a34a;
  --primary-foreground: #f0fdf4;
  --destructive: #dc2626;
  --destructive-foreground: #fef2f2;
  --muted: #f5f5f4;
  --muted-foreground: #78716c;
  --font-sans: ui-sans-serif, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  --font-mono: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
}
@media (prefers-color-scheme: dark) {
  :root {
    --background: #0c0a09;
    --foreground: #fafaf9;
    --card: #1c1917;
    --card-foreground: #fafaf9;
    --border: #292524;
    --muted: #292524;
    --muted-foreground: #a8a29e;
  }
}
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: var(--background); color: var(--foreground); font-family: var(--font-sans); }
.card { background: var(--card); color: var(--card-foreground); border: 1px solid var(--border);
  border-radius: var(--radius); padding: 2.5rem; max-width: 28rem; text-align: center; }
.brand { font-weight: 700; letter-spacing: 0.2em; color: var(--muted-foreground); }
.icon { width: 3rem; height: 3rem; margin: 1.5rem auto 1rem; }
.ok { color: var(--primary); }
.bad { color: var(--destructive); }
p { color: var(--muted-foreground); line-height: 1.5; }
code { font-family: var(--font-mono); background: var(--muted); padding: 0.1rem 0.35rem;
  border-radius: 0.25rem; }
</style>)";
}

// title and body are inserted as-is, so callers must escape any untrusted text.
// renderCallbackErrorPage does this through htmlEscape.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n" + callbackStyleBlock() + "\n</head>\n<body>\n<div class=\"card\">\n" +
         "<div class=\"brand\">TAVRIK</div>\n" + body + "</div>\n</body>\n</html>\n";
}

// Discovers the provider without a redirect URI or scopes. This is enough for userinfo and
// refresh, which never send the user to a browser.
errs::Result<RelyingParty> providerFor(const callctx::Context& ctx, const std::string& issuer,
                                       const std::string& clientID) {
  return RelyingParty::discover(ctx, issuer, clientID);
}

// ExpiresAt is always now plus lifetime. A lifetime of 0 therefore stamps the tokens as expiring
// at the moment of the call.
CachedTokens tokenResponseToCache(const TokenResponse& t, int64_t lifetime) {
  CachedTokens c;
  c.AccessToken = t.accessToken;
  c.RefreshToken = t.refreshToken;
  c.IDToken = t.idToken;
  c.TokenType = t.tokenType;
  c.ExpiresAt = Clock::now() + std::chrono::seconds(lifetime);
  return c;
}

// The roles claim is an object keyed by role name, and only the keys are kept. A non-object gives
// an empty list.
std::vector<std::string> roleNames(const nlohmann::json& roles) {
  std::vector<std::string> names;
  if (!roles.is_object()) return names;
  for (const auto& [name, _] : roles.items()) names.push_back(name);
  return names;
}

}  // namespace

// ---- discovery ----

std::string buildDiscoveryURL(const std::string& server) {
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("https://", 0) != 0 && s.rfind("http://", 0) != 0) s = "https://" + s;
  return s + "/api/v1/auth/cli-config";
}

errs::Result<AuthDiscoveryResponse> DiscoverAuthConfig(const callctx::Context& ctx,
                                                       const std::string& server) {
  std::string url = buildDiscoveryURL(server);
  HttpClient client;
  client.timeout = kDiscoveryTimeout;
  auto resp = httpDo(ctx.withTimeout(kDiscoveryTimeout), client, "GET", url);
  if (!resp.ok()) {
    return errs::Wrap("cliauth: could not reach API server at " + server + ": ", resp.error());
  }
  if (resp->status != 200) {
    return errs::New("cliauth: API server auth/cli-config returned HTTP " +
                     std::to_string(resp->status) + " (expected 200)");
  }
  nlohmann::json body = nlohmann::json::parse(resp->body, nullptr, false);
  // A literal JSON null becomes an empty object, so it fails with the clearer "missing issuer"
  // message. Unparseable text stays discarded and fails the object check instead.
  if (body.is_null()) body = nlohmann::json::object();  // a null reply has no issuer
  if (!body.is_object()) {
    return errs::Wrap("cliauth: parse API server auth/cli-config response: ",
                      errs::New("not a JSON object"));
  }
  // Only issuer is required; client_id may come back empty.
  AuthDiscoveryResponse d{jsonStr(body, "issuer"), jsonStr(body, "client_id")};
  if (d.Issuer.empty()) {
    return errs::New("cliauth: API server auth/cli-config response missing issuer field");
  }
  return d;
}

// ---- callback server ----

std::string htmlEscape(const std::string& s) {
  // Escapes the five characters that could end a text node or an attribute value.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string renderCallbackSuccessPage() {
  return page("TAVRIK — Login successful",
              "<svg class=\"icon ok\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
              "stroke-width=\"2\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" r=\"10\"/>"
              "<path d=\"M8 12.5l2.5 2.5L16 9.5\"/></svg>\n"
              "<h1>Login successful</h1>\n"
              "<p>You&#39;re now authenticated with TAVRIK.</p>\n"
              "<p>You can close this tab and return to your terminal.</p>\n");
}

std::string renderCallbackErrorPage(const std::string& code, const std::string& description) {
  return page("TAVRIK — Login failed",
              "<svg class=\"icon bad\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
              "stroke-width=\"2\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" r=\"10\"/>"
              "<path d=\"M9 9l6 6M15 9l-6 6\"/></svg>\n"
              "<h1>Login failed</h1>\n"
              "<p>Authorization error: <code>" +
                  htmlEscape(code) +
                  "</code></p>\n"
                  "<p>" +
                  htmlEscape(description) +
                  "</p>\n"
                  "<p>Close this tab and run <code>tavrik auth login</code> to try again.</p>\n");
}

// Shared between the server's handler and the thread in waitResult. mu guards queued, and cv wakes
// the waiter when a result is posted.
struct CallbackServer::Impl {
  int port = 0;
  std::string expectedState;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackResult> queued;  // room for one

  // Last, so that it stops before the members its handler uses go.
  std::unique_ptr<loopback::Server> server;

  // Queues r unless a result is already waiting.
  void post(CallbackResult r) {
    std::lock_guard<std::mutex> lock(mu);
    // The first result wins. A reload or a favicon request that arrives later cannot replace it.
    if (!queued) queued = std::move(r);
    cv.notify_all();
  }

  loopback::Response handle(const loopback::Request& req) {
    CallbackResult r;
    r.Code = req.param("code");
    r.State = req.param("state");
    r.OAuthError = req.param("error");
    r.ErrorDescription = req.param("error_description");
    // Posts a copy, because r is still needed below to choose the page.
    CallbackResult copy = r;
    post(std::move(copy));
    std::string body;
    if (!r.OAuthError.empty()) {
      body = renderCallbackErrorPage(r.OAuthError, r.ErrorDescription);
    } else if (r.State != expectedState) {
      body = renderCallbackErrorPage(
          "state_mismatch", "This answer does not belong to the sign-in your terminal started.");
    } else if (r.Code.empty()) {
      body = renderCallbackErrorPage("missing_code",
                                     "The identity provider sent no authorization code.");
    } else {
      body = renderCallbackSuccessPage();
    }
    // Serving stops half a second after the first page: a favicon request
    // or a reload still gets an answer.
    server->stopAfter(std::chrono::milliseconds(500));
    // The status is derived from the chosen page: only the success page contains that heading, so
    // every other page gets 400.
    int status = body.find("Login successful") != std::string::npos ? 200 : 400;
    return loopback::Response{status, "text/html; charset=utf-8", std::move(body)};
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shutdown runs on destruction, so an abandoned flow does not leave the port listening.
CallbackServer::~CallbackServer() { Shutdown(); }

int CallbackServer::Port() const { return impl_->port; }

std::string CallbackServer::RedirectURI() const {
  // Built from the port the server actually bound, which is why StartBrowserFlow must start the
  // server before discovering the provider.
  return "http://localhost:" + std::to_string(impl_->port) + "/callback";
}

void CallbackServer::Shutdown() { impl_->server->stop(); }

// Polls every 20 ms instead of waiting indefinitely, so a cancelled or expired ctx is noticed even
// though nothing signals cv for it. A returned result is removed from the slot.
std::optional<CallbackResult> CallbackServer::waitResult(const callctx::Context& ctx) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (;;) {
    if (impl_->queued) {
      CallbackResult r = std::move(*impl_->queued);
      impl_->queued.reset();
      return r;
    }
    if (ctx.done()) return std::nullopt;
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

errs::Result<std::unique_ptr<CallbackServer>> StartCallbackServer(const callctx::Context&,
                                                                  std::string expectedState,
                                                                  CallbackClock now) {
  auto impl = std::make_unique<CallbackServer::Impl>();
  impl->expectedState = std::move(expectedState);
  // The handlers capture raw instead of owning Impl. Impl is heap-allocated and owns the server,
  // which is declared last and so stops first, before the members the handlers use are gone.
  CallbackServer::Impl* raw = impl.get();
  loopback::Options options;
  options.now = std::move(now);
  // An accept failure is delivered as a result carrying ServerError, which wakes the waiter
  // instead of leaving it to time out.
  options.onFailure = [raw](const errs::Error&) {
    CallbackResult r;
    r.ServerError = errs::New("accept on 127.0.0.1:" + std::to_string(raw->port) + " failed");
    raw->post(std::move(r));
  };
  auto server = loopback::Server::listen(std::move(options));
  if (!server.ok()) {
    return errs::Wrap("cliauth: start callback server: ",
                      errs::Wrap("cliauth: bind callback server: ", server.error()));
  }
  impl->server = std::move(*server);
  impl->port = impl->server->port();
  impl->server->serve(
      {{"/callback", [raw](const loopback::Request& req) { return raw->handle(req); }}});
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

// ---- the flow ----

BrowserFlowState::BrowserFlowState() = default;
BrowserFlowState::~BrowserFlowState() = default;

// 16 random bytes encode to 22 base64url characters.
errs::Result<std::string> generateState() {
  auto bytes = randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  return base64URLEncode(*bytes);
}

// The order is fixed: the state comes first because the server checks it, the server comes before
// discovery because the redirect URI needs its port, and the verifier comes before the URL because
// the URL carries its challenge. If any step fails, the partly built flow is destroyed, and its
// callback server shuts down with it.
errs::Result<std::unique_ptr<BrowserFlowState>> StartBrowserFlow(const callctx::Context& ctx,
                                                                 const std::string& issuer,
                                                                 const std::string& clientID) {
  auto flow = std::make_unique<BrowserFlowState>();
  auto state = generateState();
  if (!state.ok()) return errs::Wrap("cliauth: generate state: ", state.error());
  flow->state_ = *state;
  auto srv = StartCallbackServer(ctx, flow->state_);
  if (!srv.ok()) return srv.error();
  flow->CallbackSrv = std::move(*srv);
  auto rp = RelyingParty::discover(ctx, issuer, clientID, flow->CallbackSrv->RedirectURI(),
                                   kSignInScopes);
  if (!rp.ok()) return errs::Wrap("cliauth: create OIDC provider for " + issuer + ": ", rp.error());
  flow->rp_ = std::make_unique<RelyingParty>(std::move(*rp));
  auto verifier = generateVerifier();
  if (!verifier.ok()) return errs::Wrap("cliauth: generate PKCE verifier: ", verifier.error());
  flow->verifier_ = *verifier;
  flow->AuthURL = flow->rp_->authCodeURL(
      flow->state_,
      {{"code_challenge", s256Challenge(flow->verifier_)}, {"code_challenge_method", "S256"}});
  return flow;
}

errs::Result<CachedTokens> WaitForCallback(const callctx::Context& ctx, BrowserFlowState& flow) {
  if (!flow.CallbackSrv || !flow.rp_) return errs::New("cliauth: the sign-in was not started");
  // Shuts the server down on every return path, including timeouts and error results.
  struct StopServer {
    CallbackServer* srv;
    ~StopServer() { srv->Shutdown(); }
  } stop{flow.CallbackSrv.get()};

  std::optional<CallbackResult> r = flow.CallbackSrv->waitResult(ctx);
  if (!r) {
    // A ctx that finished without an error is reported as a deadline.
    errs::Error why = ctx.err() ? ctx.err() : errs::DeadlineExceeded();
    return errs::Wrap("cliauth: login timed out: ", why);
  }
  if (r->ServerError) return errs::Wrap("cliauth: local callback server failed: ", r->ServerError);
  if (!r->OAuthError.empty()) {
    std::string what = r->OAuthError;
    if (!r->ErrorDescription.empty()) what += ": " + r->ErrorDescription;
    return errs::New("cliauth: authorization error: " + what);
  }
  if (r->State != flow.state_) {
    return errs::New("cliauth: state mismatch — possible CSRF attack");
  }
  if (r->Code.empty()) {
    return errs::New("cliauth: callback did not contain an authorization code");
  }
  // Stops the server before the network exchange, so no further requests are served while the code
  // is redeemed.
  flow.CallbackSrv->Shutdown();
  auto tokens = flow.rp_->exchangeCode(ctx, r->Code, flow.verifier_);
  if (!tokens.ok()) return errs::Wrap("cliauth: code exchange: ", tokens.error());
  CachedTokens c;
  c.AccessToken = tokens->accessToken;
  c.RefreshToken = tokens->refreshToken;
  c.TokenType = tokens->tokenType;
  c.IDToken = tokens->idToken;
  // If expires_in is absent or not positive, ExpiresAt keeps its default value. Refresh, by
  // contrast, stamps it with the current time.
  if (tokens->expiresIn && *tokens->expiresIn > 0) {
    c.ExpiresAt = Clock::now() + std::chrono::seconds(*tokens->expiresIn);
  }
  return c;
}

// ---- browser ----

errs::Error OpenBrowser(const std::string& url) {
  // $BROWSER is split into words for a command with arguments, falling back to xdg-open. The URL
  // is always appended as the last argument.
  std::vector<std::string> words =
      textfmt::fields(std::getenv("BROWSER") ? std::getenv("BROWSER") : "");
  if (words.empty()) words = {"xdg-open"};
  words.push_back(url);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's stdin is /dev/null, so it cannot read from the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0].
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return errs::New("start browser " + textfmt::quote(words[0]) + ": " + errs::SystemText(rc));
  }
  // A browser that stays in the foreground counts as opened; it is reaped
  // in the background once it exits.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Exit status 0 counts as opened; a non-zero exit or a signal is an error. A browser still
  // running after 3 seconds counts as opened and is handed to a detached reaper thread. A waitpid
  // failure other than EINTR is also treated as success.
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return errs::New("browser " + textfmt::quote(words[0]) + " exited with status " +
                         std::to_string(WEXITSTATUS(status)));
      }
      return errs::New("browser " + textfmt::quote(words[0]) + " was killed by a signal");
    }
    if (got < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= until) {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- identity ----

std::string projectRole(const std::vector<std::string>& roles) {
  // Roles are checked in a fixed order: system_admin first, then org_user, then org_admin, which
  // is reported as org_user. For example, roles {org_admin, system_admin} give "system_admin", and
  // {org_admin} alone gives "org_user". No match gives "".
  for (const char* want : {"system_admin", "org_user", "org_admin"}) {
    for (const std::string& r : roles) {
      if (r == want) return std::string(want) == "org_admin" ? "org_user" : want;
    }
  }
  return "";
}

errs::Result<UserInfo> ParseIDTokenClaims(const std::string& idToken) {
  // Only the payload segment is decoded into claims; the signature segment is not examined here.
  std::vector<std::string> parts = textfmt::split(idToken, ".");
  if (parts.size() != 3) {
    return errs::New("cliauth: malformed ID token: expected 3 JWT parts, got " +
                     std::to_string(parts.size()));
  }
  auto payload = base64URLDecode(parts[1]);
  if (!payload.ok()) return errs::Wrap("cliauth: decode ID token payload: ", payload.error());
  nlohmann::json claims;
  try {
    // Uses the throwing parse and turns a parse exception into a wrapped error.
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    return errs::Wrap("cliauth: parse ID token payload: ", errs::New(e.what()));
  }
  if (!claims.is_object()) {
    return errs::Wrap("cliauth: parse ID token payload: ", errs::New("not a JSON object"));
  }
  UserInfo u;
  const std::pair<const char*, std::string*> fields[] = {{"sub", &u.Subject},
                                                         {"email", &u.Email},
                                                         {"name", &u.Name},
                                                         {kOrgIDClaim, &u.OrgID},
                                                         {kOrgNameClaim, &u.OrgName}};
  for (const auto& [key, out] : fields) {
    auto it = claims.find(key);
    // An absent or null claim leaves its field empty, while any other non-string value fails the
    // whole parse.
    if (it == claims.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return errs::Wrap("cliauth: parse ID token payload: ",
                        errs::New(std::string("claim ") + key + " is not a string"));
    }
    *out = it->get<std::string>();
  }
  // A roles claim that is present and not null must be an object. Otherwise it is an error rather
  // than being read as no role.
  if (auto it = claims.find(kRolesClaim); it != claims.end() && !it->is_null()) {
    if (!it->is_object()) {
      return errs::Wrap("cliauth: parse ID token payload: ",
                        errs::New(std::string("claim ") + kRolesClaim + " is not an object"));
    }
    u.Role = projectRole(roleNames(*it));
  }
  return u;
}

// Unlike ParseIDTokenClaims, this is lenient: jsonStr turns non-string claims into "", and
// roleNames turns a non-object roles claim into no role. An empty token type defaults to Bearer.
errs::Result<UserInfo> FetchUserInfo(const callctx::Context& ctx, const std::string& issuer,
                                     const std::string& clientID, const std::string& accessToken,
                                     const std::string& tokenType,
                                     const std::string& expectedSubject) {
  if (accessToken.empty()) return errs::New("cliauth: userinfo: empty access token");
  auto rp = providerFor(ctx, issuer, clientID);
  if (!rp.ok()) {
    return errs::Wrap("cliauth: userinfo: create OIDC provider for " + issuer + ": ", rp.error());
  }
  auto claims =
      rp->userinfo(ctx, accessToken, tokenType.empty() ? "Bearer" : tokenType, expectedSubject);
  if (!claims.ok()) return errs::Wrap("cliauth: userinfo: ", claims.error());
  UserInfo u;
  u.Subject = jsonStr(*claims, "sub");
  u.Email = jsonStr(*claims, "email");
  u.Name = jsonStr(*claims, "name");
  u.OrgID = jsonStr(*claims, kOrgIDClaim);
  u.OrgName = jsonStr(*claims, kOrgNameClaim);
  if (claims->contains(kRolesClaim)) u.Role = projectRole(roleNames((*claims)[kRolesClaim]));
  return u;
}

// ---- refresh ----

errs::Result<CachedTokens> RefreshAccessToken(const callctx::Context& ctx,
                                              const std::string& issuer,
                                              const std::string& clientID,
                                              const CachedTokens& current) {
  auto rp = providerFor(ctx, issuer, clientID);
  if (!rp.ok()) return errs::Wrap("cliauth: create OIDC provider for refresh: ", rp.error());
  auto t = rp->refresh(ctx, current.RefreshToken);
  if (!t.ok()) return errs::Wrap("cliauth: refresh token: ", t.error());
  // A negative expires_in is clamped to 0, and an absent one is also 0. Either way ExpiresAt
  // becomes the current time.
  int64_t lifetime = t->expiresIn ? std::max<int64_t>(0, *t->expiresIn) : 0;
  CachedTokens c = tokenResponseToCache(*t, lifetime);
  // A response without a new refresh token or ID token keeps the current one, so the cache never
  // loses them.
  if (c.RefreshToken.empty()) c.RefreshToken = current.RefreshToken;
  if (c.IDToken.empty()) c.IDToken = current.IDToken;
  return c;
}

// A single instance is built on first use and returned on every call.
const errs::Error& ErrNotAuthenticated() {
  static const errs::Error e = errs::New("not authenticated: run 'tavrik auth login'");
  return e;
}

const errs::Error& ErrTokenExpiredNoRefresh() {
  static const errs::Error e =
      errs::New("access token expired and no refresh token available: run 'tavrik auth login'");
  return e;
}

errs::Result<std::string> ResolveAccessToken(const callctx::Context& ctx) {
  auto account = ActiveAccount();
  if (!account.ok()) {
    // An ErrAccountKeyShared failure is passed through unchanged. Any other failure to find an
    // account is reported as not authenticated.
    if (errs::Is(account.error(), ErrAccountKeyShared())) return account.error();
    return ErrNotAuthenticated();
  }
  return ResolveAccessToken(ctx, *account);
}

errs::Result<std::string> ResolveAccessToken(const callctx::Context& ctx, const Account& account) {
  // Tokens, and the refresh lock, are keyed by the account's name.
  const std::string& key = account.Name;
  auto tokens = LoadAccountTokens(key);
  if (!tokens.ok()) return errs::Wrap("cliauth: load cached tokens: ", tokens.error());
  if (!*tokens) return ErrNotAuthenticated();
  // The fast path returns a still-valid token without taking the lock.
  if (!(*tokens)->IsAccessTokenExpired()) return (*tokens)->AccessToken;
  if ((*tokens)->RefreshToken.empty()) return ErrTokenExpiredNoRefresh();
  if (account.Issuer.empty() || account.ClientID.empty()) {
    return errs::New("cliauth: issuer/client_id not configured; run 'tavrik auth login'");
  }

  // Refresh tokens may rotate: a second process refreshing with the old one
  // would fail or store a token the provider has already replaced. So one
  // process refreshes at a time, and the next one reads what it stored.
  auto lockPath = accountLockPath(key);
  if (!lockPath.ok()) return lockPath.error();
  auto lock = lockFile(ctx, *lockPath, kRefreshLockWait);
  if (!lock.ok()) return errs::Wrap("cliauth: wait for another token refresh: ", lock.error());
  // Re-read under the lock: another process may have refreshed while this one waited. Its fresh
  // token is then returned below without refreshing again.
  tokens = LoadAccountTokens(key);
  if (!tokens.ok()) return errs::Wrap("cliauth: load cached tokens: ", tokens.error());
  if (!*tokens) return ErrNotAuthenticated();
  if (!(*tokens)->IsAccessTokenExpired()) return (*tokens)->AccessToken;
  if ((*tokens)->RefreshToken.empty()) return ErrTokenExpiredNoRefresh();

  // The refresh uses the tokens just re-read, so it sends the latest stored refresh token.
  auto fresh = RefreshAccessToken(ctx, account.Issuer, account.ClientID, **tokens);
  if (!fresh.ok()) {
    return errs::Wrap("cliauth: token refresh failed (", fresh.error(),
                      "): run 'tavrik auth login'");
  }
  // The result is saved before returning, so the next process to take the lock sees the rotated
  // tokens.
  if (auto err = SaveAccountTokens(key, *fresh)) {
    return errs::Wrap("cliauth: persist refreshed tokens: ", err);
  }
  return fresh->AccessToken;
}

}  // namespace cliauth
