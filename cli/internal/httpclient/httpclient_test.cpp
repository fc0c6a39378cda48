/*
 * Tests the HTTP client end to end against local servers: an HTTPS server (cloud_), a proxy that
 * records each request's first line and refuses it, a port that never answers, and a libcurl built
 * on another TLS library. HttpClientTest points the process's trust roots at the test CA once for
 * the whole suite and clears the proxy variables before each test, so the environment cannot
 * reroute a request. Most tests run a table of cases through send or Client::send, then check both
 * what the server recorded and what the caller got back. Failures are compared as whole text in
 * the `Method "url": why` form. The escape test checks queryEscape and segmentEscape byte by byte.
 */
#include "cli/internal/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "cli/internal/curlapi/curlapi.h"
#include "testing/fake_collector.h"
#include "testing/fakecloud.h"
#include "testing/loopback_tcp.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// SetUp unsets each of these, so a proxy set in the shell running the tests cannot divert a
// request; TheProxyRule sets its own for each case.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                       "all_proxy",  "NO_PROXY",    "no_proxy"};

class HttpClientTest : public ::testing::Test {
 protected:
  // This runs before any test sends a request. Because the roots are read once, setting these
  // variables any later would have no effect. noDir is static so the directory outlives every
  // test, and pointing SSL_CERT_DIR at it keeps the system's certificate directory out of the
  // roots.
  static void SetUpTestSuite() {
    // The process's trust roots are read once: the test CA alone.
    static testing_support::TempDir noDir;
    setenv("SSL_CERT_FILE", testkit::TestCA::shared().caFile().c_str(), 1);
    setenv("SSL_CERT_DIR", noDir.path().c_str(), 1);
  }
  void SetUp() override {
    for (const char* name : kProxyVariables) env_.unset(name);
  }

  // Every other field keeps its default, so the scheme is kHttps and redirects are not followed
  // unless a case changes them.
  Request get(const std::string& path) const {
    Request r;
    r.url = "https://" + cloud_.address() + path;
    return r;
  }

  testkit::ScopedEnv env_;
  testkit::FakeCloud cloud_;
};

// A proxy that records the head of each request and refuses it.
class RefusingProxy {
 public:
  // Runs once per connection. It reads until the blank line that ends the head; a peer that closes
  // before then is not recorded. It then records the request line and answers 502.
  RefusingProxy()
      : server_([this](int fd) {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
          }
          {
            // The handler runs on the server's thread while the test calls lines(), so both take
            // mu_.
            std::lock_guard<std::mutex> l(mu_);
            lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          // With a zero length the client has no body to wait for. The proxied cases check only
          // the recorded line, never this answer.
          testkit::writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The first line of every request so far.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  testkit::TcpServer server_;
};

// The environment's proxy serves other hosts; loopback, the hosts that
// NO_PROXY names and requests that want none go straight.
TEST_F(HttpClientTest, TheProxyRule) {
  const testkit::TestCA& ca = testkit::TestCA::shared();
  // The certificate names store.example.test, localhost and 127.0.0.1. This lets the direct cases
  // by name, by loopback name and by loopback address all pass the TLS check.
  testkit::FakeCloud store(ca,
                           {.cert = ca.issue({"store.example.test", "localhost"}, {"127.0.0.1"})});
  store.onHttp("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  // The direct cases reach the store by name without any name lookup, and the certificate is still
  // checked for store.example.test. Unmap drops the rule when the test ends, even when an ASSERT
  // returns early.
  connectHostTo("store.example.test:443", store.address());
  struct Unmap {
    ~Unmap() { connectHostTo("store.example.test:443", ""); }
  } unmap;
  RefusingProxy proxy;
  const std::string port = std::to_string(store.port());

  struct Case {
    std::string name;
    Env env;
    std::string url;
    bool useEnvProxy;
    std::string proxied;  // the request line the proxy gets; "": none, the store answers
  };
  const Case cases[] = {
      {"another host goes through the proxy",
       {{"https_proxy", proxy.url()}},
       "https://proxied.example.test/x",
       true,
       "CONNECT proxied.example.test:443 HTTP/1.1"},
      {"plain http:// through the http proxy",
       {{"http_proxy", proxy.url()}},
       "http://proxied.example.test/x",
       true,
       "GET http://proxied.example.test/x HTTP/1.1"},
      {"a host NO_PROXY names",
       {{"https_proxy", proxy.url()}, {"NO_PROXY", "other.example,store.example.test"}},
       "https://store.example.test/x",
       true,
       ""},
      {"a domain no_proxy names",
       {{"https_proxy", proxy.url()}, {"no_proxy", ".example.test"}},
       "https://store.example.test/x",
       true,
       ""},
      {"loopback by address",
       {{"https_proxy", proxy.url()}, {"NO_PROXY", "other.example"}},
       "https://127.0.0.1:" + port + "/x",
       true,
       ""},
      {"loopback by name",
       {{"https_proxy", proxy.url()}},
       "https://localhost:" + port + "/x",
       true,
       ""},
      {"a request that takes no proxy",
       {{"https_proxy", proxy.url()}, {"http_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()}},
       "https://store.example.test/x",
       false,
       ""},
  };
  // The proxy is shared by all cases, so the count taken before each send shows whether this case
  // alone added a line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const size_t before = proxy.lines().size();
    Request req;
    req.url = c.url;
    req.scheme = Scheme::kAny;
    req.useEnvProxy = c.useEnvProxy;
    req.timeout = 30s;
    // The free send uses a handle of its own for each case, so no connection from an earlier case,
    // made under other proxy settings, is reused.
    auto resp = send(callctx::Context(), req);
    const auto lines = proxy.lines();
    if (c.proxied.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->body, "direct");
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.proxied);
    }
  }
}

// One client sends request after request on one connection, each with its
// own options only: nothing of one request is left for the next.
TEST_F(HttpClientTest, WhatARequestSends) {
  // The remote port of each request; equal ports for the first two requests (the GET and the POST)
  // mean the connection was reused.
  std::vector<int> ports;
  std::mutex mu;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    cloud_.onHttp(method, "/echo", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu);
        ports.push_back(req.remote_port);
      }
      res.set_header("X-Method", req.method);
      res.set_content("ok " + req.method, "text/plain");
    });
  }
  const std::string big(3 << 20, 'b');  // above libcurl's threshold for "Expect: 100-continue"
  // Byte i is 'a' + i % 26 (byte 27 is 'b'), so a piece lost, repeated or out of order changes the
  // body the server gets.
  std::string fromReader(100000, '\0');
  for (size_t i = 0; i < fromReader.size(); ++i) fromReader[i] = static_cast<char>('a' + i % 26);

  struct Case {
    std::string name;
    std::function<void(Request&)> set;
    std::string method;               // as the server got it
    Env headers;                      // as the server got them; "" for absent
    std::optional<std::string> body;  // as the server got it
    std::string answer;               // the body the client kept
  };
  // The cases run in order on one client. "a GET after a POST" expects no Content-Length, and "a
  // GET after a HEAD" expects a body again. Together they show that no method, body or header of
  // one request carries into the next.
  const Case cases[] = {
      {"a GET",
       [](Request&) {},
       "GET",
       {{"User-Agent", "tavrik-cli"}, {"Content-Type", ""}, {"Authorization", ""}},
       "",
       "ok GET"},
      {"a POST of text without a type",
       [](Request& r) {
         r.method = "POST";
         r.body = "a=b&c=d";
         r.userAgent = "tavrik";
       },
       "POST",
       {{"User-Agent", "tavrik"}, {"Content-Type", ""}, {"Content-Length", "7"}, {"Expect", ""}},
       "a=b&c=d",
       "ok POST"},
      {"a GET after a POST",
       [](Request& r) { r.headers = {"Authorization: Bearer tok"}; },
       "GET",
       {{"User-Agent", "tavrik-cli"}, {"Content-Length", ""}, {"Authorization", "Bearer tok"}},
       "",
       "ok GET"},
      {"a large POST with its type",
       [&](Request& r) {
         r.method = "POST";
         r.body = big;
         r.headers = {"Content-Type: application/json"};
       },
       "POST",
       {{"Content-Type", "application/json"}, {"Expect", ""}},
       big,
       "ok POST"},
      {"a HEAD", [](Request& r) { r.method = "HEAD"; }, "HEAD", {{"Content-Length", ""}}, "", ""},
      {"a GET after a HEAD", [](Request&) {}, "GET", {}, "", "ok GET"},
      {"a PUT read piece by piece",
       [&](Request& r) {
         r.method = "PUT";
         r.bodySize = static_cast<int64_t>(fromReader.size());
         // Hands over at most 1000 bytes a call, so the 100000 bytes take at least 100 calls. The
         // read position is state inside the lambda: set builds a fresh reader each time, starting
         // at 0.
         r.readBody = [&, at = size_t{0}](char* buf, size_t len) mutable -> errs::Result<size_t> {
           const size_t n = std::min<size_t>({len, 1000, fromReader.size() - at});
           std::copy_n(fromReader.data() + at, n, buf);
           at += n;
           return n;
         };
       },
       "PUT",
       {{"Content-Length", "100000"}, {"Content-Type", ""}, {"Expect", ""}},
       fromReader,
       "ok PUT"},
      {"a PATCH of text",
       [](Request& r) {
         r.method = "PATCH";
         r.body = "{}";
         r.headers = {"Content-Type: application/merge-patch+json"};
       },
       "PATCH",
       {{"Content-Type", "application/merge-patch+json"}},
       "{}",
       "ok PATCH"},
      {"a DELETE without an agent",
       [](Request& r) {
         r.method = "DELETE";
         r.userAgent.clear();
       },
       "DELETE",
       {{"User-Agent", ""}, {"Content-Length", ""}},
       "",
       "ok DELETE"},
  };
  // One Client for every case is what lets the ports check below test connection reuse.
  auto client = Client::make();
  ASSERT_TRUE(client.ok()) << client.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get("/echo");
    c.set(req);
    auto resp = client->send(callctx::Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header("x-method"), c.method);
    EXPECT_EQ(resp->body, c.answer);
    // Each case sends exactly one request, so the last one recorded is this case's.
    const testkit::RecordedHttp got = cloud_.httpRequests().back();
    EXPECT_EQ(got.method, c.method);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
    if (c.body) {
      EXPECT_EQ(got.body.size(), c.body->size());
      // Sizes are compared first and the bodies then with EXPECT_TRUE, so a mismatch of the 3 MiB
      // body does not print it all.
      EXPECT_TRUE(got.body == *c.body);
    }
  }
  ASSERT_GE(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the second request took a new connection";
}

TEST_F(HttpClientTest, Redirects) {
  // This host name differs from the one in get(), so the followed redirect lands on another host
  // and the Authorization header's first-host-only rule applies.
  const std::string landed = "https://localhost:" + std::to_string(cloud_.port()) + "/landed";
  cloud_.onHttp("GET", "/moved",
                [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(landed); });
  cloud_.onHttp("GET", "/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(cloud_.port()) + "/landed");
  });
  cloud_.onHttp("GET", "/landed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  auto requestsTo = [&](const std::string& path) {
    std::vector<testkit::RecordedHttp> out;
    for (const auto& r : cloud_.httpRequests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  };
  auto landings = [&] { return requestsTo("/landed"); };

  // Not followed: the answer is the redirect.
  Request req = get("/moved");
  auto resp = send(callctx::Context(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), landed);
  EXPECT_TRUE(landings().empty());

  // Followed to another host, which does not get the credential.
  req.followRedirects = true;
  req.headers = {"Authorization: Bearer tok"};
  resp = send(callctx::Context(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "landed");
  EXPECT_EQ(resp->header("Location"), "") << "the headers are the last answer's";
  // The first request to /moved was the unfollowed send and the second the followed one, so index
  // 1 is the one that carried the token.
  ASSERT_EQ(requestsTo("/moved").size(), 2u);
  EXPECT_EQ(requestsTo("/moved")[1].header("Authorization"), "Bearer tok");
  ASSERT_EQ(landings().size(), 1u);
  EXPECT_EQ(landings()[0].header("Authorization"), "");

  // An https:// request is not followed to plain http://.
  req = get("/to-plain");
  req.followRedirects = true;
  resp = send(callctx::Context(), req);
  ASSERT_FALSE(resp.ok());
  // The failure names the URL that was asked for, not the redirect's target, and the landing count
  // staying at 1 shows nothing was sent there.
  EXPECT_THAT(resp.error().text(), HasSubstr("Get \"" + req.url + "\": "));
  EXPECT_EQ(landings().size(), 1u);
}

TEST_F(HttpClientTest, AnswerBodies) {
  cloud_.onHttp("GET", "/body", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("0123456789", "text/plain");
  });
  struct Case {
    std::string name;
    std::function<void(Request&, std::string&)> set;  // the string collects what a sink takes
    std::string wantErr;
    std::string body;   // kept by the client
    std::string taken;  // by the sink
  };
  // The body has 10 bytes: a limit of 10 keeps it all, 9 fails, and 4 with truncation keeps
  // "0123". In the sink case maxBody is 1, yet the sink takes the whole body. Because every piece
  // adds its own status prefix, "404:0123456789" expects one piece.
  const Case cases[] = {
      {"within the limit", [](Request& r, std::string&) { r.maxBody = 10; }, "", "0123456789", ""},
      {"over the limit", [](Request& r, std::string&) { r.maxBody = 9; }, "response body too large",
       "", ""},
      {"cut at the limit",
       [](Request& r, std::string&) {
         r.maxBody = 4;
         r.truncateBody = true;
       },
       "", "0123", ""},
      {"to a sink, with the answer's status",
       [](Request& r, std::string& taken) {
         r.maxBody = 1;
         r.sink = [&taken](long status, std::string_view piece) {
           taken += std::to_string(status) + ":" + std::string(piece);
           return true;
         };
       },
       "", "", "404:0123456789"},
      {"a sink that stops",
       [](Request& r, std::string& taken) {
         // This sink returns false on its first call, so it is called only once, and the request
         // still succeeds.
         r.sink = [&taken](long status, std::string_view) {
           taken += std::to_string(status);
           return false;
         };
       },
       "", "", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get("/body");
    std::string taken;
    c.set(req, taken);
    auto resp = send(callctx::Context(), req);
    // taken is checked before the error branch, so it is also checked for requests that fail.
    EXPECT_EQ(taken, c.taken);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().text(), "Get \"" + req.url + "\": " + c.wantErr);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->statusLine, "404 Not Found");
    // This is the announced length, so it stays 10 even when the kept body is cut or went to a
    // sink.
    EXPECT_EQ(resp->contentLength(), 10);
    EXPECT_EQ(resp->body, c.body);
  }
}

// Refused before anything is sent.
TEST_F(HttpClientTest, RequestsThatCannotGoOut) {
  // The context is cancelled before any request is made, so that case fails before connecting.
  auto [cancelled, cancel] = callctx::Context().withCancel();
  cancel();
  const std::string plain = "http://" + cloud_.address() + "/x";
  struct Case {
    std::string name;
    std::function<void(Request&)> set;
    callctx::Context ctx;
    std::string wantErr;
  };
  const Case cases[] = {
      {"plain http:// where https:// is asked for",
       [&](Request& r) { r.url = plain; },
       {},
       "Get \"" + plain + "\": not an https:// URL"},
      {"another scheme",
       [&](Request& r) {
         r.url = "ftp://" + cloud_.address() + "/x";
         r.scheme = Scheme::kAny;
       },
       {},
       "Get \"ftp://" + cloud_.address() + "/x\": not an https:// URL"},
      {"a header with a line break",
       [](Request& r) {
         r.method = "POST";
         // Only the second header holds a line break; the error names it by its name. The method
         // POST shows as "Post" in the failure.
         r.headers = {"Accept: */*", "X-Note: a\r\nX-Injected: 1"};
       },
       {},
       "Post \"https://" + cloud_.address() + "/x\": header X-Note holds a line break"},
      {"a cancelled context", [](Request&) {}, cancelled,
       "Get \"https://" + cloud_.address() + "/x\": context canceled"},
      {"a signed address's query",
       [&](Request& r) {
         // The expected text has no query, so the signature never shows up in the failure.
         r.url = plain + "?sig=s3cr3t";
         r.hideQuery = true;
       },
       {},
       "Get \"" + plain + "\": not an https:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get("/x");
    c.set(req);
    auto resp = send(c.ctx, req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), c.wantErr);
  }
  // Not one case reached cloud_: every refusal happened before a connection was used.
  EXPECT_TRUE(cloud_.httpRequests().empty());
}

TEST_F(HttpClientTest, ABodyThatCannotBeReadFailsTheRequest) {
  Request req = get("/upload");
  req.method = "PUT";
  req.bodySize = 10;
  // The reader fails on its first call, and its own text becomes the reason after the method and
  // URL.
  req.readBody = [](char*, size_t) -> errs::Result<size_t> { return errs::New("read: gone"); };
  auto resp = send(callctx::Context(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "Put \"" + req.url + "\": read: gone");
}

// A server that never answers: the request's own limit and the context's
// deadline each end the wait, and say which it was.
TEST_F(HttpClientTest, TimeLimits) {
  testkit::SilentPort silent;
  const std::string url = silent.endpoint() + "/v1/logs";
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds deadline;  // 0: none
    std::string wantErr;
  };
  // In the second case the 50ms deadline ends the wait before the 10s limit. In the third, a zero
  // timeout gives no limit of its own, so only the deadline ends it. The two wordings tell the
  // cases apart.
  const Case cases[] = {
      {"the request's limit", 50ms, 0ms, "no answer within 50ms"},
      {"the context's deadline first", 10s, 50ms, "context deadline exceeded"},
      {"the context's deadline alone", 0ms, 50ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.url = url;
    req.scheme = Scheme::kAny;
    req.timeout = c.timeout;
    callctx::Context ctx;
    // The context gets a deadline only when the case has one, so the first case is ended by the
    // request's limit alone.
    if (c.deadline.count() > 0) ctx = ctx.withTimeout(c.deadline);
    auto resp = send(ctx, req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), "Post \"" + url + "\": " + c.wantErr);
  }
}

// The trust roots are set on libcurl's TLS contexts with the program's
// OpenSSL: a libcurl that uses another TLS library takes no https://
// request, and still sends plain ones.
TEST_F(HttpClientTest, LibcurlMustShareTheProgramsOpenSSL) {
  // Setting "" restores the library that send loads by default, even when an ASSERT returns early.
  struct RestoreLibrary {
    ~RestoreLibrary() { curlapi::setLibraryFile(""); }
  } restore;
  curlapi::setLibraryFile(OTHER_TLS_LIBCURL);
  const std::string line =
      "cannot use libcurl (it does not use the program's OpenSSL); install the libcurl4 package";

  Request tls = get("/x");
  auto resp = send(callctx::Context(), tls);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "Get \"" + tls.url + "\": " + line);
  // The user error is kept inside the request's failure, so FirstUser recovers the line alone,
  // without the method and URL.
  auto user = errs::FirstUser(resp.error());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->text(), line);

  Request plain;
  plain.url = "http://127.0.0.1:1/x";
  plain.scheme = Scheme::kAny;
  resp = send(callctx::Context(), plain);
  ASSERT_FALSE(resp.ok());
  // The plain request is not refused with the TLS line: it gets past that check and fails with
  // this libcurl's own reason.
  EXPECT_EQ(resp.error().text(), "Get \"" + plain.url + "\": no transfer in this libcurl");

  // The system's libcurl shares it.
  curlapi::setLibraryFile("");
  cloud_.onHttp("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  // The same request, now with the system's libcurl, succeeds, so the earlier refusal came from
  // the library and not from the request.
  resp = send(callctx::Context(), tls);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "x");
}

// Each rule byte by byte: what stays as it is, how a blank reads, and that a
// segment escapes dots too, so "." and ".." cannot step out of the path.
TEST(EscapeTest, QueryValuesAndPathSegments) {
  // Worked examples: "%2F" becomes "%252F" because "%" is escaped too, so the value is never
  // decoded twice. The UTF-8 "ä" (bytes C3 A4) is escaped byte by byte. The four-byte constructor
  // keeps the leading NUL in its input.
  struct Case {
    std::string in;
    std::string query;    // Blank::kPercent
    std::string form;     // Blank::kPlus
    std::string segment;  // segmentEscape
  } cases[] = {
      {"", "", "", ""},
      {"AZaz09-_~", "AZaz09-_~", "AZaz09-_~", "AZaz09-_~"},
      {"v1.2", "v1.2", "v1.2", "v1%2E2"},
      {"..", "..", "..", "%2E%2E"},
      {"a b", "a%20b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a%2Bb", "a%2Bb"},
      {"up/../x", "up%2F..%2Fx", "up%2F..%2Fx", "up%2F%2E%2E%2Fx"},
      {"%2F", "%252F", "%252F", "%252F"},
      {"?#&=", "%3F%23%26%3D", "%3F%23%26%3D", "%3F%23%26%3D"},
      {":@!$'()*,;", "%3A%40%21%24%27%28%29%2A%2C%3B", "%3A%40%21%24%27%28%29%2A%2C%3B",
       "%3A%40%21%24%27%28%29%2A%2C%3B"},
      {"[]\\^`{|}\"<>", "%5B%5D%5C%5E%60%7B%7C%7D%22%3C%3E", "%5B%5D%5C%5E%60%7B%7C%7D%22%3C%3E",
       "%5B%5D%5C%5E%60%7B%7C%7D%22%3C%3E"},
      {std::string("\0\t\n\x7f", 4), "%00%09%0A%7F", "%00%09%0A%7F", "%00%09%0A%7F"},
      {"st 1/\xC3\xA4", "st%201%2F%C3%A4", "st+1%2F%C3%A4", "st%201%2F%C3%A4"},
      {"\x80\xFF", "%80%FF", "%80%FF", "%80%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(queryEscape(c.in, Blank::kPlus), c.form);
    EXPECT_EQ(segmentEscape(c.in), c.segment);
  }
}

}  // namespace
}  // namespace httpclient
