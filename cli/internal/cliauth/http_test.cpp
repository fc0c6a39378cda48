/*
 * Tests the sign-in HTTP layer end to end: which URLs the transport rule lets through, that
 * refused requests never leave the process, how a missing libcurl is reported, and which TLS
 * servers are trusted. Requests that would leave through the network are caught by SilentProxy,
 * which the proxy environment variables point at, while allowed ones go to a FakeCloud on
 * loopback. Each table of cases compares the full error text, so a change in any wrapping layer of
 * the message shows up here.
 */
#include "cli/internal/cliauth/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "cli/internal/cliauth/login.h"
#include "cli/internal/cliauth/cliauth_test_fixture.h"
#include "cli/internal/curlapi/curlapi.h"
#include "testing/eventually.h"
#include "testing/fakecloud.h"

namespace cliauth {
namespace {

using HttpTest = cliauth_test::ConfigDirTest;
using namespace std::chrono_literals;

TEST(HttpTransport, HTTPSOrLoopbackOnly) {
  struct Case {
    std::string url;
    // The expected error text, compared whole; the empty string means the URL is allowed.
    std::string wantErr;  // "" : allowed
  };
  // The refusal names the host as the URL spells it, without changing its case.
  auto plain = [](const std::string& host) {
    return "refusing plain http:// to " + host + ", which is not a loopback address: use https://";
  };
  // The evil.com cases cover hosts that only look like loopback: a loopback prefix on another
  // domain, userinfo before '@', a loopback address after '#', and an IPv4-mapped IPv6 address,
  // whose host is reported in brackets.
  const Case cases[] = {
      {"https://auth.example.com/.well-known/openid-configuration", ""},
      {"HTTPS://auth.example.com/", ""},
      {"https://10.0.0.1:8443/oauth/v2/token", ""},
      {"http://127.0.0.1:5556/dex", ""},
      {"http://127.200.3.4/", ""},
      {"http://localhost:8080/", ""},
      {"http://LocalHost/", ""},
      {"http://[::1]:8080/keys", ""},
      {"HTTP://127.0.0.1/", ""},
      {"http://example.com/.well-known/openid-configuration", plain("example.com")},
      {"HTTP://Example.com/", plain("Example.com")},
      {"http://10.0.0.1/", plain("10.0.0.1")},
      {"http://127.0.0.1.evil.com/", plain("127.0.0.1.evil.com")},
      {"http://localhost.evil.com/", plain("localhost.evil.com")},
      {"http://127.0.0.1@evil.com/", plain("evil.com")},
      {"http://evil.com#@127.0.0.1/", plain("evil.com")},
      {"http://[::ffff:8.8.8.8]/", plain("[::ffff:8.8.8.8]")},
      {"ftp://127.0.0.1/", "not an https:// URL"},
      {"auth.example.com/oauth/v2/token", "not an absolute https:// URL"},  // curl would guess http
      {"", "not an absolute https:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    errs::Error err = checkURLTransport(c.url);
    EXPECT_EQ(err.text(), c.wantErr);
  }
}

// A proxy that answers nothing: a request sent through it leaves a connection
// waiting to be accepted.
class SilentProxy {
 public:
  // The socket is non-blocking, so accept in connections() returns -1 when nothing waits instead
  // of blocking; sin_port stays 0, so the kernel picks a free port.
  SilentProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    // Reads back the port the kernel chose, which url() reports.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentProxy() { close(fd_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits to be accepted.
  bool waiting() const {
    // A zero timeout makes poll only look for a pending connection, without waiting.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Connections made since the last call.
  int connections() {
    int n = 0;
    // Accepts and closes every pending connection, stopping when accept fails on an empty backlog,
    // so the next call counts only newer ones.
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HttpTest, RefusesPlainRequestsBeforeConnecting) {
  // Every request that is not for loopback goes to the proxy, so one that
  // were sent would show there.
  SilentProxy proxy;
  // All three spellings point at the proxy, so any request not refused before connecting shows up
  // there.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env.set(name, proxy.url());
  // With no_proxy and the ALL_PROXY variables unset, no host is exempted from the proxy and no
  // other proxy applies.
  for (const char* name : {"no_proxy", "NO_PROXY", "ALL_PROXY", "all_proxy"}) env.unset(name);

  // The route is live: an allowed request does reach the proxy, and waits
  // there until it is called off.
  {
    auto [ctx, cancel] = callctx::Context().withCancel();
    // The context is copied into the thread, so cancel() on this thread can call off the request
    // running there.
    auto allowed = std::async(std::launch::async, [ctx = ctx] {
      return httpDo(ctx, HttpClient(), "GET", "https://idp.example.com/");
    });
    // Also stops waiting once the request has ended, so an early failure does not leave the wait
    // running until it gives up.
    EXPECT_TRUE(testkit::eventually(
        [&] { return proxy.waiting() || allowed.wait_for(0s) == std::future_status::ready; }));
    cancel();
    // A cancelled request returns an error rather than a response.
    EXPECT_FALSE(allowed.get().ok());
  }
  // The cancelled request made exactly one connection; counting it also empties the backlog, so
  // each case below starts from zero.
  EXPECT_EQ(proxy.connections(), 1);

  // A cloud on loopback whose answer redirects to a plain address.
  testkit::FakeCloud cloud;
  cloud.onHttp("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://idp.example.com/.well-known/openid-configuration");
  });
  // A provider on loopback whose metadata names a plain sign-in page.
  const std::string issuer = "https://" + cloud.address();
  cloud.onHttp("GET", "/.well-known/openid-configuration",
               [&](const httplib::Request&, httplib::Response& res) {
                 res.set_content(
                     nlohmann::json{{"issuer", issuer},
                                    {"authorization_endpoint", "http://idp.example.com/authorize"},
                                    {"token_endpoint", issuer + "/token"},
                                    {"jwks_uri", issuer + "/keys"}}
                         .dump(),
                     "application/json");
               });
  const std::string refused =
      "refusing plain http:// to idp.example.com, which is not a loopback address: use https://";
  struct Case {
    const char* name;
    std::function<errs::Error()> request;
    std::string wantErr;
  };
  CachedTokens tokens{"at-secret", "rt-secret", "", "Bearer", {}};
  // Each case reaches the transport rule through a different caller, and each expected text shows
  // the prefix that caller adds before the refusal.
  const Case cases[] = {
      {"refresh at a plain issuer",
       [&] {
         return RefreshAccessToken(callctx::Context(), "http://idp.example.com", "cli", tokens)
             .error();
       },
       "cliauth: create OIDC provider for refresh: Get "
       "\"http://idp.example.com/.well-known/openid-configuration\": " +
           refused},
      {"userinfo at a plain issuer",
       [&] {
         return FetchUserInfo(callctx::Context(), "HTTP://idp.example.com", "cli", "at-secret",
                              "Bearer", "")
             .error();
       },
       "cliauth: userinfo: create OIDC provider for HTTP://idp.example.com: Get "
       "\"HTTP://idp.example.com/.well-known/openid-configuration\": " +
           refused},
      {"token grant posted to a plain endpoint",
       [&] {
         return httpDo(
                    callctx::Context(), HttpClient(), "POST",
                    "http://idp.example.com/oauth/v2/token",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    formEncode({{"grant_type", "refresh_token"}, {"refresh_token", "rt-secret"}}))
             .error();
       },
       "Post \"http://idp.example.com/oauth/v2/token\": " + refused},
      {"redirected to a plain address",
       [&] {
         return httpDo(callctx::Context(), HttpClient(), "GET",
                       "https://" + cloud.address() + "/moved")
             .error();
       },
       "Get \"https://" + cloud.address() +
           "/moved\": redirect to \"http://idp.example.com/.well-known/openid-configuration\": " +
           refused},
      {"metadata naming a plain sign-in page",
       [&] { return StartBrowserFlow(callctx::Context(), issuer, "cli").error(); },
       "cliauth: create OIDC provider for " + issuer + ": provider metadata at " + issuer +
           "/.well-known/openid-configuration: authorization_endpoint "
           "\"http://idp.example.com/authorize\": " +
           refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errs::Error err = c.request();
    EXPECT_EQ(err.text(), c.wantErr);
    // No case may open a connection to the proxy; connections() drains after each case, so a
    // failure points at the case that made it.
    EXPECT_EQ(proxy.connections(), 0);
  }
  // Only /moved and the metadata reached the cloud; the plain redirect target and authorization
  // page were never fetched.
  EXPECT_EQ(cloud.httpRequests().size(), 2u);  // the redirect and the metadata
}

// The library is named by setLibraryFile; a name that cannot be opened must fail every request,
// whichever caller sends it, before any connection.
TEST_F(HttpTest, LibcurlLoadedOnFirstRequest) {
  testkit::FakeCloud cloud;
  cloud.onHttp("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  const std::string url = "https://" + cloud.address() + "/hello";

  // Without the library every request fails with one line for the user.
  struct RestoreLibrary {
    // Resets to the empty name even when an ASSERT leaves the test early, so later tests load the
    // real library.
    ~RestoreLibrary() { curlapi::setLibraryFile(""); }
  } restore;
  curlapi::setLibraryFile("libcurl-missing.so.4");
  // The dlopen error is quoted inside the message, followed by what the user should install.
  const std::string line =
      "cannot load libcurl (libcurl-missing.so.4: cannot open shared object file: No such file "
      "or directory); install the libcurl4 package";
  struct Case {
    const char* name;
    std::function<errs::Error()> request;
    std::string wantErr;
  };
  const Case cases[] = {
      {"get", [&] { return httpDo(callctx::Context(), HttpClient(), "GET", url).error(); },
       "Get \"" + url + "\": " + line},
      {"post",
       [&] { return httpDo(callctx::Context(), HttpClient(), "POST", url, {}, "a=b").error(); },
       "Post \"" + url + "\": " + line},
      {"provider discovery",
       [&] {
         return StartBrowserFlow(callctx::Context(), "https://" + cloud.address(), "cli").error();
       },
       "cliauth: create OIDC provider for https://" + cloud.address() + ": Get \"https://" +
           cloud.address() + "/.well-known/openid-configuration\": " + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errs::Error err = c.request();
    EXPECT_EQ(err.text(), c.wantErr);
    // The user-facing part of the error chain is exactly the load message, without the method, URL
    // or provider prefixes.
    auto user = errs::FirstUser(err);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->text(), line);
  }
  // A failed load stops every request before it reaches the server.
  EXPECT_TRUE(cloud.httpRequests().empty());

  // With it, over TLS against the test CA.
  curlapi::setLibraryFile("");
  auto resp = httpDo(callctx::Context(), HttpClient(), "GET", url);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi");
  // The successful GET is the only request the cloud ever received.
  EXPECT_EQ(cloud.httpRequests().size(), 1u);
}

TEST_F(HttpTest, HttpsTrustsOnlyServersTheRootsVouchFor) {
  const testkit::TestCA& ca = testkit::TestCA::shared();
  // intermediate is issued by the shared test CA; other is unrelated to it.
  testkit::TestCA intermediate(&ca);
  testkit::TestCA other;
  struct Case {
    std::string name;
    const testkit::TestCA& ca;
    testkit::ServerTls tls;
    std::string wantErr;  // "": answered
  };
  const Case cases[] = {
      {"the test CA", ca, {}, ""},
      {"an intermediate sent with the certificate", intermediate, {}, ""},
      {"another CA", other, {}, "SSL certificate problem: unable to get local issuer certificate"},
      {"the intermediate not sent",
       intermediate,
       {.sendChain = false},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a certificate for another host",
       ca,
       {.cert = ca.issue({"other.test"}, {"127.0.0.2"})},
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an expired certificate",
       ca,
       {.cert = ca.issue({"localhost"}, {"127.0.0.1"}, {-48h, -24h})},
       "SSL certificate problem: certificate has expired"},
  };
  for (const auto& c : cases) {
    // Every case runs with the server capped at TLS 1.2 and again at TLS 1.3.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(c.name + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      // c is const, so the version cap goes on a copy of its settings.
      testkit::ServerTls tls = c.tls;
      tls.maxVersion = version;
      // A new server per case and version, with that case's CA and settings.
      testkit::FakeCloud cloud(c.ca, tls);
      cloud.onHttp("GET", "/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
      });
      auto resp =
          httpDo(callctx::Context(), HttpClient{}, "GET", "https://" + cloud.address() + "/ping");
      if (c.wantErr.empty()) {
        ASSERT_TRUE(resp.ok()) << resp.error().text();
        EXPECT_EQ(resp->body, "pong");
      } else {
        ASSERT_FALSE(resp.ok());
        // A substring match, since the library's message arrives wrapped in the method and URL.
        EXPECT_THAT(resp.error().text(), ::testing::HasSubstr(c.wantErr));
        // A failed handshake means no HTTP request reached the handler.
        EXPECT_TRUE(cloud.httpRequests().empty());
      }
    }
  }
}

}  // namespace
}  // namespace cliauth
