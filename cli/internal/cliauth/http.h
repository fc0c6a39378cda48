// The sign-in requests over the program's HTTP client: TLS against the
// client's trust roots, a time-out on every request, and the call context's
// deadline and cancellation.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace cliauth {

// How requests are sent.
struct HttpClient {
  std::chrono::milliseconds timeout{30000};  // for the whole request
  bool insecureSkipVerify = false;           // do not check the server's certificate
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Whether url may be fetched: https://, or http:// to a loopback host
// (127.0.0.0/8, ::1 or localhost) for development. Anything else would carry
// tokens or sign-in answers in clear text, and is refused.
errs::Error checkURLTransport(const std::string& url);

// Sends one request. GET follows redirects. Every URL, redirects included,
// must pass checkURLTransport: a refused one is neither connected to nor sent.
// A failure to send reads `Get "https://...": reason`: the method with only its
// first letter upper case, then the quoted URL. libcurl is loaded by the first
// request; when it cannot be, the reason is a user error.
errs::Result<HttpResponse> httpDo(const callctx::Context& ctx, const HttpClient& client,
                                  const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers = {},
                                  const std::string& body = {});

// application/x-www-form-urlencoded text of the pairs, in the order given.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace cliauth
