/*
 * Tests the sign-in API against a fake cloud and a fake OpenID provider, each inside a fresh
 * configuration directory from ConfigDirTest. The browser tests follow the calling order the
 * header gives: discovery, then StartBrowserFlow, a simulated browser visit on another thread,
 * WaitForCallback, and then claims and userinfo. Small helpers read the authorisation URL's query
 * and probe whether the loopback port still accepts connections, which is how the tests show that
 * the callback server shut down. The refresh tests share the account store and its per-account
 * lock file, so each table case first wipes or reconfigures the state that the previous case left.
 */
#include "cli/internal/cliauth/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "cli/internal/cliauth/cliauth_test_fixture.h"
#include "cli/internal/cliauth/credential.h"
#include "cli/internal/cliauth/internal.h"
#include "cli/internal/cliauth/jose.h"
#include "testing/eventually.h"
#include "testing/fakecloud.h"
#include "testing/fakeoidc.h"

namespace cliauth {
namespace {

using cliauth_test::ConfigDirTest;
using cliauth_test::readFile;
using cliauth_test::writeFile;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Turns each %XX into the byte with that hex value and each '+' into a space, so "a%20b+c" becomes
// "a b c". A '%' without two characters after it is copied as it stands.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits on '&' after the first '?', and splits each pair at its first '='. A pair without '='
// maps to an empty value, and a repeated key keeps its last value. For example, "x?a=1&b" gives
// {a: "1", b: ""}.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> q;
  size_t mark = url.find('?');
  if (mark == std::string::npos) return q;
  std::string rest = url.substr(mark + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    q[percentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return q;
}

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  // Opens a new socket for every probe and always closes it. A refused connect means that nothing
  // listens on the port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class LoginTest : public ConfigDirTest {
 public:
  // Each call builds a new 30 s deadline, so a hung step fails the test instead of blocking it.
  callctx::Context ctx() const { return callctx::Context().withTimeout(30s); }

  // An account of the fake provider with the given tokens, made active.
  void signIn(const CachedTokens& tokens, const std::string& key = "k") {
    // Because these ASSERTs sit in a void helper, a failure returns only from the helper. The test
    // then goes on with the account left half made.
    ASSERT_FALSE(UpsertAccount(
        cliauth_test::makeAccount(key, "api.example.com", idp.issuer(), idp.clientID())));
    ASSERT_FALSE(SaveAccountTokens(key, tokens));
  }
  // A negative left gives tokens that are already expired. "old-access" lets a test tell whether a
  // refresh replaced the access token.
  CachedTokens expiringIn(std::chrono::seconds left, std::string refresh) {
    return CachedTokens{"old-access", std::move(refresh), "old-id", "Bearer", Clock::now() + left};
  }

  // There is one fake provider per test. Table cases reconfigure it instead of making a new one.
  testkit::FakeOIDC idp;
};

// ---- discovery ----

TEST_F(LoginTest, DiscoveryAnswers) {
  testkit::FakeCloud cloud;
  // Errors are compared by prefix, because parse failures end with the JSON library's own text.
  // The cases show that extra fields are ignored and that a JSON null body counts as a missing
  // issuer.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string wantIssuer, wantClient, wantErr;
  };
  const Case cases[] = {
      {"issuer and client", R"({"issuer":"https://idp","client_id":"c-1","other":1})", 200,
       "https://idp", "c-1", ""},
      {"no client id", R"({"issuer":"https://idp"})", 200, "https://idp", "", ""},
      {"not found", R"({"issuer":"https://idp"})", 404, "", "",
       "cliauth: API server auth/cli-config returned HTTP 404 (expected 200)"},
      {"no issuer", R"({"client_id":"c-1"})", 200, "", "",
       "cliauth: API server auth/cli-config response missing issuer field"},
      {"null reply", "null", 200, "", "",
       "cliauth: API server auth/cli-config response missing issuer field"},
      {"not JSON", "<html>", 200, "", "", "cliauth: parse API server auth/cli-config response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.setCliConfig(c.body, c.status);
    // The address carries a trailing slash, and the check at the end shows that it does not
    // produce a doubled slash in the request path.
    auto got = DiscoverAuthConfig(ctx(), "https://" + cloud.address() + "/");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Issuer, c.wantIssuer);
    EXPECT_EQ(got->ClientID, c.wantClient);
  }
  EXPECT_EQ(cloud.httpRequests().back().path, "/api/v1/auth/cli-config");
}

TEST_F(LoginTest, DiscoverySchemeFollowsTheAddress) {
  httplib::Server plain;
  plain.Get("/api/v1/auth/cli-config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"issuer":"https://idp","client_id":"c"})", "application/json");
  });
  // Binding before listening gives the port that the system chose, so the URL is known before the
  // server thread starts.
  int port = plain.bind_to_any_port("127.0.0.1");
  // The loop waits for is_running so that the first request cannot race the server's start.
  std::thread serve([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(1ms);

  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  auto viaHTTP = DiscoverAuthConfig(ctx(), "http://" + hostPort);
  EXPECT_TRUE(viaHTTP.ok()) << viaHTTP.error().text();
  // A bare address means HTTPS, which a plain server cannot answer.
  auto bare = DiscoverAuthConfig(ctx(), hostPort);
  ASSERT_FALSE(bare.ok());
  EXPECT_TRUE(bare.error().text().starts_with("cliauth: could not reach API server at " + hostPort +
                                              ": Get \"https://" + hostPort))
      << bare.error().text();
  // The server is stopped before joining, because the join would otherwise wait on a listen that
  // never returns.
  plain.stop();
  serve.join();
}

// The kernel completes handshakes into the backlog, so connect succeeds but no reply ever comes.
// With a context that has no deadline, only discovery's own 5 s limit can end the call. The 4 s to
// 8 s bounds leave room for scheduling.
TEST_F(LoginTest, DiscoveryGivesUpOnASilentServer) {
  // Accepts connections (the backlog does) but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  // Port 0 was bound, so getsockname reads back the port that was actually assigned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto start = std::chrono::steady_clock::now();
  auto got = DiscoverAuthConfig(callctx::Context(), server);  // no deadline of the caller's
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("cliauth: could not reach API server at " + server))
      << got.error().text();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
}

// ---- the browser flow ----

TEST_F(LoginTest, BrowserSignInEndToEnd) {
  testkit::FakeCloud cloud;
  cloud.setCliConfig(idp.cliConfigJSON());
  // The sign-in runs once per ID-token signing algorithm, so the code exchange verifies both an
  // RSA and an EC signature.
  for (const char* alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    idp.configure([&](testkit::OIDCOptions& o) { o.idTokenAlg = alg; });
    // The address has no scheme here, so discovery talks HTTPS to the fake cloud.
    auto d = DiscoverAuthConfig(ctx(), cloud.address());
    ASSERT_TRUE(d.ok()) << d.error().text();
    ASSERT_EQ(d->Issuer, idp.issuer());

    auto flow = StartBrowserFlow(ctx(), d->Issuer, d->ClientID);
    ASSERT_TRUE(flow.ok()) << flow.error().text();
    int port = (*flow)->CallbackSrv->Port();
    auto q = queryOf((*flow)->AuthURL);
    EXPECT_TRUE((*flow)->AuthURL.starts_with(idp.issuer() + "/oauth/v2/authorize?"));
    EXPECT_EQ(q["client_id"], idp.clientID());
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["redirect_uri"], "http://localhost:" + std::to_string(port) + "/callback");
    EXPECT_EQ(q["scope"],
              "openid profile email offline_access urn:zitadel:iam:org:project:roles "
              "urn:zitadel:iam:user:resourceowner");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest. 22 characters is
    // the unpadded base64url length of 16 bytes.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["state"].size(), 22u);

    // WaitForCallback blocks until the redirect arrives, so the simulated browser must follow the
    // URL on its own thread.
    auto visit = std::async(std::launch::async, [&] { return idp.browse((*flow)->AuthURL); });
    auto tokens = WaitForCallback(ctx(), **flow);
    testkit::BrowserVisit page = visit.get();
    ASSERT_TRUE(tokens.ok()) << tokens.error().text();
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_TRUE(contains(page.body, "Login successful"));
    // The apostrophe on the success page is HTML-escaped as &#39;.
    EXPECT_TRUE(contains(page.body, "You&#39;re now authenticated with TAVRIK."));
    // The port is already closed when WaitForCallback returns, so a successful flow has shut its
    // server down.
    EXPECT_FALSE(listening(port));

    EXPECT_EQ(tokens->TokenType, "Bearer");
    EXPECT_FALSE(tokens->RefreshToken.empty());
    EXPECT_FALSE(tokens->IsAccessTokenExpired());
    EXPECT_LT(tokens->ExpiresAt, Clock::now() + 3601s);
    auto exchange = idp.grants("authorization_code");
    ASSERT_FALSE(exchange.empty());
    // Hashing the verifier sent in the code exchange gives the challenge from the URL. This shows
    // that the flow kept its own verifier between the two steps.
    EXPECT_EQ(s256Challenge(exchange.back().param("code_verifier")), q["code_challenge"]);

    auto claims = ParseIDTokenClaims(tokens->IDToken);
    ASSERT_TRUE(claims.ok()) << claims.error().text();
    EXPECT_EQ(claims->OrgName, "Acme Corp");
    auto who = FetchUserInfo(ctx(), d->Issuer, d->ClientID, tokens->AccessToken, tokens->TokenType,
                             claims->Subject);
    ASSERT_TRUE(who.ok()) << who.error().text();
    EXPECT_EQ(who->Email, "ada@example.com");
    EXPECT_EQ(who->Name, "Ada Lovelace");
    EXPECT_EQ(who->OrgID, "org-1");
    EXPECT_EQ(who->Role, "org_user");

    SignIn s{
        Account{GenerateAccountName(claims->OrgName, cloud.address()), cloud.address(), d->Issuer,
                d->ClientID, who->Name, who->Email, who->OrgName, who->OrgID, who->Role},
        *tokens};
    ASSERT_FALSE(SaveSignIn(s));
    auto active = ActiveAccount();
    ASSERT_TRUE(active.ok());
    EXPECT_EQ(active->Name, "acme-corp@127.0.0.1");
    EXPECT_EQ((*LoadAccountTokens(active->Name))->AccessToken, tokens->AccessToken);
  }
}

TEST_F(LoginTest, CallbackAndExchangeFailures) {
  struct Case {
    const char* name;
    std::function<void(testkit::OIDCOptions&)> change;
    int wantStatus;
    std::vector<std::string> wantPage;
    std::string wantErr;  // prefix
  };
  // In the first three cases the callback itself fails, so the page says "Login failed" with
  // status 400. In the last four the callback is fine and the page says success, and the failure
  // only surfaces later, in the code exchange or the ID-token checks.
  const Case cases[] = {
      {"provider reports an error",
       [](auto& o) {
         o.authorizeError = "access_denied";
         // The description holds < > " & and ' so the case can check that the page escapes them as
         // &lt; &gt; &#34; &amp; &#39;. The error text keeps them raw.
         o.authorizeErrorDescription = "<User> said \"no\" & 'left'";
       },
       400,
       {"Login failed", "<code>access_denied</code>",
        "&lt;User&gt; said &#34;no&#34; &amp; &#39;left&#39;"},
       "cliauth: authorization error: access_denied: <User> said \"no\" & 'left'"},
      {"state does not match",
       [](auto& o) { o.authorizeState = "forged"; },
       400,
       {"Login failed", "state_mismatch"},
       "cliauth: state mismatch — possible CSRF attack"},
      {"no code",
       [](auto& o) { o.authorizeOmitsCode = true; },
       400,
       {"Login failed", "missing_code"},
       "cliauth: callback did not contain an authorization code"},
      {"ID token signature broken",
       [](auto& o) { o.idTokenBadSignature = true; },
       200,
       {"Login successful"},
       "cliauth: code exchange: id token: signature does not verify"},
      {"ID token from another issuer",
       [](auto& o) { o.idTokenIssuer = "https://evil.example"; },
       200,
       {"Login successful"},
       "cliauth: code exchange: id token: issued by \"https://evil.example\""},
      {"ID token for another client",
       [](auto& o) { o.idTokenAudience = "other-client"; },
       200,
       {"Login successful"},
       "cliauth: code exchange: id token: audience does not include"},
      {"ID token expired",
       [](auto& o) { o.idTokenExpired = true; },
       200,
       {"Login successful"},
       "cliauth: code exchange: id token: token is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are reset to their defaults before each change, so one case's setting cannot leak
    // into the next.
    idp.configure([&](testkit::OIDCOptions& o) {
      o = testkit::OIDCOptions();
      c.change(o);
    });
    auto flow = StartBrowserFlow(ctx(), idp.issuer(), idp.clientID());
    ASSERT_TRUE(flow.ok()) << flow.error().text();
    auto visit = std::async(std::launch::async, [&] { return idp.browse((*flow)->AuthURL); });
    auto tokens = WaitForCallback(ctx(), **flow);
    testkit::BrowserVisit page = visit.get();
    ASSERT_FALSE(tokens.ok());
    EXPECT_TRUE(tokens.error().text().starts_with(c.wantErr)) << tokens.error().text();
    EXPECT_EQ(page.status, c.wantStatus) << page.error << " " << page.callbackURL;
    for (const auto& part : c.wantPage)
      EXPECT_TRUE(contains(page.body, part)) << part << " " << page.callbackURL;
    // The server's port is closed after every kind of failure, not only after a success.
    EXPECT_FALSE(listening((*flow)->CallbackSrv->Port()));
  }
}

TEST_F(LoginTest, NoCallbackBeforeTheDeadline) {
  auto flow = StartBrowserFlow(ctx(), idp.issuer(), idp.clientID());
  ASSERT_TRUE(flow.ok()) << flow.error().text();
  int port = (*flow)->CallbackSrv->Port();
  EXPECT_TRUE(listening(port));
  // No visit is made, so only the 200 ms deadline can end the wait. The error wraps
  // DeadlineExceeded, which errs::Is finds through the "login timed out" prefix.
  auto tokens = WaitForCallback(callctx::Context().withTimeout(200ms), **flow);
  ASSERT_FALSE(tokens.ok());
  EXPECT_TRUE(errs::Is(tokens.error(), errs::DeadlineExceeded()));
  EXPECT_EQ(tokens.error().text(), "cliauth: login timed out: context deadline exceeded");
  EXPECT_FALSE(listening(port));
}

TEST_F(LoginTest, CallbackServerKeepsTheFirstResult) {
  // The server's time moves only when the test moves it.
  std::atomic<int> elapsedMs{0};
  const auto start = std::chrono::steady_clock::now();
  // elapsedMs is atomic because the server reads the injected clock on its own threads while the
  // test writes it.
  auto srv = StartCallbackServer(ctx(), "s-1", [&elapsedMs, start] {
    return start + std::chrono::milliseconds(elapsedMs.load());
  });
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  int port = (*srv)->Port();
  EXPECT_EQ((*srv)->RedirectURI(), "http://localhost:" + std::to_string(port) + "/callback");
  httplib::Client browser("127.0.0.1", port);
  // Both callbacks have the right state and a code, so both pages report success. Only the first
  // result is queued, and the second waitResult below finds nothing within 50 ms.
  auto first = browser.Get("/callback?state=s-1&code=first");
  auto second = browser.Get("/callback?state=s-1&code=second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto other = browser.Get("/elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  auto r = (*srv)->waitResult(ctx());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Code, "first");
  EXPECT_FALSE((*srv)->waitResult(callctx::Context().withTimeout(50ms)).has_value());
  // It stops by itself half a second after serving a page.
  elapsedMs = 499;
  auto late = browser.Get("/favicon.ico");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404);
  elapsedMs = 500;
  EXPECT_TRUE(testkit::eventually([&] { return !listening(port); }));
  (*srv)->Shutdown();
  (*srv)->Shutdown();
}

TEST_F(LoginTest, OpenBrowserRunsTheProgramWithoutAShell) {
  // The script writes each argument it receives on its own line, and it exits with BROWSER_EXIT,
  // or 0 when that is unset.
  std::string script = tmp.path() + "/browser.sh";
  std::string out = tmp.path() + "/args.txt";
  writeFile(script,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out +
                "\"\nexit \"${BROWSER_EXIT:-0}\"\n",
            0755);
  // The URL holds $( ), ';' and quotes. It must arrive as one unchanged argument, which shows that
  // no shell interprets it.
  const std::string url = "https://idp.example/authorize?a=1&b=$(id);c='x y'";

  // The padding spaces are dropped when BROWSER is split into words. "$HOME" arrives literally,
  // since nothing expands it.
  env.set("BROWSER", "  " + script + "  --new-window   $HOME ");
  ASSERT_FALSE(OpenBrowser(url));
  EXPECT_EQ(readFile(out), "--new-window\n$HOME\n" + url + "\n");

  env.set("BROWSER_EXIT", "3");
  errs::Error failed = OpenBrowser(url);
  EXPECT_EQ(failed.text(), "browser \"" + script + "\" exited with status 3");
  env.unset("BROWSER_EXIT");

  env.set("BROWSER", tmp.path() + "/no-such-browser");
  // A program that cannot be started fails with a "start browser" error instead of an exit status.
  EXPECT_TRUE(OpenBrowser(url).text().starts_with("start browser \"" + tmp.path()));
}

// ---- claims ----

std::string jwtWithPayload(const std::string& payload) {
  // The header and signature parts are fixed. ParseIDTokenClaims does not check the signature, so
  // any third part will do.
  return "eyJhbGciOiJSUzI1NiJ9." + base64URLEncode(payload) + ".c2ln";
}

TEST(ParseIDTokenClaims, RolesAndMalformedTokens) {
  struct Case {
    const char* name;
    std::string token;
    std::string wantRole, wantErr;
  };
  // This is the claim key that the role cases put in the payload. The cases show that org_admin
  // reads as org_user, that system_admin wins over org_user, and that unknown roles or no roles
  // give an empty Role.
  const char kRoles[] = "urn:zitadel:iam:org:project:roles";
  auto roles = [&](const std::string& obj) {
    return jwtWithPayload(std::string("{\"sub\":\"u\",\"") + kRoles + "\":" + obj + "}");
  };
  const Case cases[] = {
      {"org_admin reads as org_user", roles(R"({"org_admin":{"o":"O"}})"), "org_user", ""},
      {"system_admin wins", roles(R"({"org_user":{},"system_admin":{}})"), "system_admin", ""},
      {"unknown roles", roles(R"({"viewer":{}})"), "", ""},
      {"no roles", jwtWithPayload(R"({"sub":"u"})"), "", ""},
      {"two parts", "a.b", "", "cliauth: malformed ID token: expected 3 JWT parts, got 2"},
      {"payload not base64url", "a.b+c=.d", "", "cliauth: decode ID token payload: "},
      {"payload not JSON", jwtWithPayload("nope"), "", "cliauth: parse ID token payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseIDTokenClaims(c.token);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Role, c.wantRole);
    EXPECT_EQ(got->Subject, "u");
  }
}

TEST_F(LoginTest, UserInfoChecksTheSubject) {
  std::string token = idp.issueAccessToken();
  // An empty access token is rejected with its own message.
  EXPECT_EQ(FetchUserInfo(ctx(), idp.issuer(), idp.clientID(), "", "", "").error().text(),
            "cliauth: userinfo: empty access token");
  // With an empty token type the request still goes out, and the failure comes from the subject
  // check. The error names the subject that the provider actually returned.
  auto other = FetchUserInfo(ctx(), idp.issuer(), idp.clientID(), token, "", "someone-else");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().text().starts_with("cliauth: userinfo: userinfo subject \"user-1\""))
      << other.error().text();
  auto unknown = FetchUserInfo(ctx(), idp.issuer(), idp.clientID(), "made-up", "Bearer", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(contains(unknown.error().text(), "returned HTTP 401")) << unknown.error().text();
  // The given token type and access token form the Authorization header as they stand.
  EXPECT_EQ(idp.requests().back().header("Authorization"), "Bearer made-up");
}

// ---- refresh ----

TEST_F(LoginTest, RefreshKeepsWhatTheReplyLeavesOut) {
  struct Case {
    const char* name;
    std::function<void(testkit::OIDCOptions&)> change;
    bool wantNewRefresh, wantNewID;
  };
  // Every case starts from tokens that expired 10 s ago. A refresh token is "new" only when the
  // provider rotates it. refreshTokenValid then shows that the refresh token kept or returned is
  // one the provider still accepts.
  const Case cases[] = {
      {"same refresh token back", [](auto&) {}, false, true},
      {"no refresh token in the reply", [](auto& o) { o.refreshReturnsRefreshToken = false; },
       false, true},
      {"rotated refresh token", [](auto& o) { o.rotateRefreshTokens = true; }, true, true},
      {"no ID token in the reply", [](auto& o) { o.refreshReturnsIDToken = false; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp.configure([&](testkit::OIDCOptions& o) {
      o = testkit::OIDCOptions();
      c.change(o);
    });
    CachedTokens current = expiringIn(-10s, idp.issueRefreshToken());
    auto got = RefreshAccessToken(ctx(), idp.issuer(), idp.clientID(), current);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_NE(got->AccessToken, current.AccessToken);
    EXPECT_FALSE(got->IsAccessTokenExpired());
    EXPECT_EQ(got->RefreshToken != current.RefreshToken, c.wantNewRefresh);
    EXPECT_TRUE(idp.refreshTokenValid(got->RefreshToken));
    EXPECT_EQ(got->IDToken != current.IDToken, c.wantNewID);
  }
  // A reply without expires_in gives a token already treated as expired.
  idp.configure([](testkit::OIDCOptions& o) {
    o = testkit::OIDCOptions();
    o.accessTokenLifetime = 0s;
  });
  auto got = RefreshAccessToken(ctx(), idp.issuer(), idp.clientID(),
                                expiringIn(-10s, idp.issueRefreshToken()));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->IsAccessTokenExpired());
}

TEST_F(LoginTest, ResolveAccessTokenRefreshesWhenDue) {
  struct Case {
    const char* name;
    std::function<void(LoginTest&)> setup;
    bool wantRefresh;
    std::string wantErr;  // prefix
  };
  // 20 s left refreshes because refreshing starts 30 s before expiry, while an hour left uses the
  // stored token untouched.
  const Case cases[] = {
      {"an hour left",
       [](LoginTest& t) { t.signIn(t.expiringIn(3600s, t.idp.issueRefreshToken())); }, false, ""},
      {"20 s left", [](LoginTest& t) { t.signIn(t.expiringIn(20s, t.idp.issueRefreshToken())); },
       true, ""},
      {"expired without refresh token", [](LoginTest& t) { t.signIn(t.expiringIn(-5s, "")); },
       false, "access token expired and no refresh token available: run 'tavrik auth login'"},
      {"refresh token expired at the provider",
       [](LoginTest& t) {
         t.signIn(t.expiringIn(-5s, t.idp.issueRefreshToken()));
         t.idp.expireRefreshTokens();
       },
       false,
       "cliauth: token refresh failed (cliauth: refresh token: the identity provider refused: "
       "\"invalid_grant\" "
       "\"refresh token is invalid or expired\"): run 'tavrik auth login'"},
      {"account without client id",
       [](LoginTest& t) {
         ASSERT_FALSE(
             UpsertAccount(cliauth_test::makeAccount("k", "api.example.com", t.idp.issuer(), "")));
         ASSERT_FALSE(SaveAccountTokens("k", t.expiringIn(-5s, "rt")));
       },
       false, "cliauth: issuer/client_id not configured; run 'tavrik auth login'"},
      {"signed out",
       [](LoginTest&) {
         ASSERT_FALSE(UpsertAccount(cliauth_test::makeAccount("k", "api.example.com")));
       },
       false, "not authenticated: run 'tavrik auth login'"},
      {"no account at all", [](LoginTest&) {}, false, "not authenticated: run 'tavrik auth login'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the configuration directory keeps accounts and tokens from carrying over between
    // cases.
    std::filesystem::remove_all(cfg());
    c.setup(*this);
    // The file is read before the resolve, so a failing case can show that it left the stored
    // tokens unchanged.
    std::string before = readFile(accountPath("k", "auth.json"));
    size_t grantsBefore = idp.grants("refresh_token").size();
    auto got = ResolveAccessToken(ctx());
    size_t refreshes = idp.grants("refresh_token").size() - grantsBefore;
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantErr);
      EXPECT_EQ(readFile(accountPath("k", "auth.json")), before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(refreshes, c.wantRefresh ? 1u : 0u);
    auto stored = LoadAccountTokens("k");
    EXPECT_EQ((*stored)->AccessToken, *got);
    // The returned token is still "old-access" exactly when no refresh happened.
    EXPECT_EQ(*got == "old-access", !c.wantRefresh);
    if (c.wantRefresh) {
      EXPECT_FALSE((*stored)->IsAccessTokenExpired());
    }
  }
}

TEST_F(LoginTest, ConcurrentRefreshesKeepTheRotatedToken) {
  // Rotation plus a 300 ms token delay makes the two resolves overlap while the refresh is still
  // running. A resolve that reused the spent refresh token would then fail or cause a second
  // grant.
  idp.configure([](testkit::OIDCOptions& o) {
    o.rotateRefreshTokens = true;
    o.tokenDelay = 300ms;
  });
  signIn(expiringIn(-5s, idp.issueRefreshToken()));
  auto a = std::async(std::launch::async, [&] { return ResolveAccessToken(ctx()); });
  auto b = std::async(std::launch::async, [&] { return ResolveAccessToken(ctx()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  // Both callers return the same token after one grant, so the second caller must have reread the
  // rotated tokens after waiting on the lock.
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(idp.grants("refresh_token").size(), 1u);
  auto stored = LoadAccountTokens("k");
  EXPECT_TRUE(idp.refreshTokenValid((*stored)->RefreshToken));
}

TEST_F(LoginTest, RefreshWaitsForTheLockAndRereadsTheTokens) {
  signIn(expiringIn(-5s, idp.issueRefreshToken()));
  // Holding the account's lock file here plays the part of another process that is refreshing.
  auto held = lockFile(ctx(), *accountLockPath("k"), 1s);  // another process refreshing
  ASSERT_TRUE(held.ok()) << held.error().text();
  auto resolved = std::async(std::launch::async, [&] { return ResolveAccessToken(ctx()); });
  // The resolve is still blocked after 300 ms, because it waits for the lock instead of
  // refreshing.
  EXPECT_EQ(resolved.wait_for(300ms), std::future_status::timeout);
  // While the lock is still held, new tokens are written, as the other process would write them.
  ASSERT_FALSE(SaveAccountTokens(
      "k", CachedTokens{"from-the-other", "rt-new", "", "Bearer", Clock::now() + 3600s}));
  // Releasing the lock lets the resolve go on. It rereads the file and returns the new token
  // without asking the provider for a grant.
  held->reset();
  auto got = resolved.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "from-the-other");
  EXPECT_TRUE(idp.grants("refresh_token").empty());

  // A caller that cannot wait that long gives up with the context.
  held = lockFile(ctx(), *accountLockPath("k"), 1s);
  // The stored tokens are made expired again, so this resolve also needs the lock, and its 100 ms
  // context ends while it waits.
  ASSERT_FALSE(SaveAccountTokens("k", expiringIn(-5s, "rt")));
  auto impatient = ResolveAccessToken(callctx::Context().withTimeout(100ms));
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(errs::Is(impatient.error(), errs::DeadlineExceeded())) << impatient.error().text();
}

}  // namespace
}  // namespace cliauth
