// The one HTTP client of the program, over libcurl loaded on first use: the
// cloud's HTTPS endpoints, the identity provider, the container registry and
// engine, and the Station's log collector all go through it. What differs
// between them is a request's options.
//
// Every request: the call context's cancellation and deadline; the
// environment's proxy for hosts other than loopback; TLS checked against the
// process's trust roots (trustroots), the same ones gRPC uses; the path sent
// as given; a failure worded `Get "<url>": <why>`, the method with only its
// first letter upper case and the URL quoted.
//
//   httpclient::Request req;
//   req.url = "https://" + host + "/api/v1/registry/token";
//   req.method = "POST";
//   req.timeout = std::chrono::seconds(30);
//   auto resp = httpclient::send(ctx, req);
//   if (!resp) return resp.error();
//   if (resp->status != 200) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace httpclient {

// Which URLs a request may fetch.
enum class Scheme {
  kHttps,  // https:// only
  // https://, or http:// to a loopback host (127.0.0.0/8, ::1, localhost).
  // Every URL of a redirect chain is checked before it is connected to or
  // sent, so tokens never go out in clear text to another host.
  kHttpsOrLoopback,
  kAny,  // https:// or http://
};

// Fills buf with up to len next bytes of a request's body.
using BodyReader = std::function<errs::Result<size_t>(char* buf, size_t len)>;
// Takes the next piece of an answer's body, with the answer's status; false
// stops reading, which is no failure.
using Sink = std::function<bool(long status, std::string_view piece)>;

struct Request {
  std::string method = "GET";  // "POST", "PUT" and "PATCH" send a body
  std::string url;
  // "Name: value"; a line break in one refuses the request. A request with a
  // body gets no content type unless one is given here, and never waits for
  // "100 Continue".
  std::vector<std::string> headers;
  // The body: this text (kept alive by the caller), or bodySize bytes from
  // readBody when that is set.
  std::string_view body;
  BodyReader readBody;
  int64_t bodySize = 0;

  Scheme scheme = Scheme::kHttps;
  // For the whole request; zero: none beyond the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Up to 10 redirects. A custom Authorization header goes to the first host only.
  bool followRedirects = false;
  bool http1Only = false;
  // false: never through a proxy, whatever the environment says.
  bool useEnvProxy = true;
  std::string userAgent = "tavrik-cli";  // "": none
  std::string unixSocket;                // connect through this socket instead

  // TLS. caFile: check the server against these CAs instead of the trust
  // roots; insecureSkipVerify: do not check it at all.
  bool insecureSkipVerify = false;
  std::string caFile;
  std::string clientCert;
  std::string clientKey;

  // The answer's body goes to sink when set; else up to maxBody bytes of it
  // are kept, more failing the request, or, with truncateBody, ending the
  // reading with what was kept.
  Sink sink;
  size_t maxBody = 8 << 20;
  bool truncateBody = false;

  // Failures name the URL without its query: a signed address's query is a
  // credential.
  bool hideQuery = false;
};

struct Response {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  // Of the last answer (after redirects), names in lower case, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any case), or "".
  std::string header(std::string_view name) const;
  // The announced length of the body; -1 when none or not a number.
  int64_t contentLength() const;
};

// One libcurl handle. It keeps its connections from one request to the
// next, so a caller sending several requests to a host holds one (one per
// thread: a client sends one request at a time).
class Client {
 public:
  // Loads libcurl; when it cannot be, a user error.
  static errs::Result<Client> make();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request. The answer's status is the caller's to judge. status,
  // when given, is set to that status even when the request fails after the
  // answer began (0 when none came).
  errs::Result<Response> send(const callctx::Context& ctx, const Request& req,
                              long* status = nullptr);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one request on a handle of its own. When libcurl cannot be loaded,
// the failure is the request's, around that user error.
errs::Result<Response> send(const callctx::Context& ctx, const Request& req);

// The failure of req with cause as the reason, as send words it.
errs::Error requestError(const Request& req, errs::Error cause);

// None when url may be fetched under scheme: "not an https:// URL", "not an
// absolute https:// URL" (kHttpsOrLoopback reads the URL as libcurl does, so
// the check sees the host libcurl would connect to) or "refusing plain
// http:// to <host>, which is not a loopback address: use https://".
errs::Error checkURL(Scheme scheme, const std::string& url);

// How a blank is written in a query value: "%20", or "+" as HTML forms
// write it.
enum class Blank { kPercent, kPlus };

// Percent-encoding of one query or form value: every byte but ASCII letters,
// digits and "-", "_", ".", "~" becomes %XX with upper-case hex, a blank
// "%20" or "+" as blank asks.
std::string queryEscape(std::string_view s, Blank blank = Blank::kPercent);

// Percent-encoding of one path segment, such as an id from a server: as
// queryEscape, "." escaped too, so that neither "/", "?" nor a "." or ".."
// segment can steer the request elsewhere.
std::string segmentEscape(std::string_view s);

// For tests: connections to hostPort ("registry.example.test:443") go to
// address ("127.0.0.1:40123") instead; TLS still checks the certificate for
// the host. An empty address removes the rule.
void connectHostTo(const std::string& hostPort, const std::string& address);

}  // namespace httpclient
