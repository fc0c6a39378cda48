/*
 * Adapts httpclient for the sign-in code: httpDo turns an HttpClient and one request into an
 * httpclient::Request under the https-or-loopback rule that checkURLTransport also applies, and
 * formEncode builds the form bodies it posts.
 */
#include "cli/internal/cliauth/http.h"

#include "cli/internal/httpclient/httpclient.h"

namespace cliauth {

namespace {

// 8 << 20 = 8388608 bytes (8 MiB), set as maxBody on every request.
constexpr size_t kMaxBody = 8 << 20;

}  // namespace

errs::Error checkURLTransport(const std::string& url) {
  return httpclient::checkURL(httpclient::Scheme::kHttpsOrLoopback, url);
}

// Keys and values go through queryEscape and pairs join with '&': {{"a","b"},{"c","d"}} gives
// "a=b&c=d"; no pairs give "".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += httpclient::queryEscape(k) + "=" + httpclient::queryEscape(v);
  }
  return out;
}

errs::Result<HttpResponse> httpDo(const callctx::Context& ctx, const HttpClient& client,
                                  const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers,
                                  const std::string& body) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.scheme = httpclient::Scheme::kHttpsOrLoopback;
  req.timeout = client.timeout;
  // Only GET follows redirects; POST gets the first answer.
  req.followRedirects = method == "GET";
  req.insecureSkipVerify = client.insecureSkipVerify;
  req.maxBody = kMaxBody;
  auto resp = httpclient::send(ctx, req);
  // The send error is returned as it is, already worded with method and URL.
  if (!resp.ok()) return resp.error();
  return HttpResponse{resp->status, std::move(resp->body)};
}

}  // namespace cliauth
