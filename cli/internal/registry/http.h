// The HTTP requests of the registry client and the container engine client,
// over the program's HTTP client: bodies streamed from and to files, and the
// answer's headers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/httpclient/httpclient.h"
#include "common/pkg/errs/errs.h"

namespace registry {

struct HttpRequest {
  std::string method = "GET";
  // https:// only, except plain http:// through unixSocket or with allowPlainHTTP.
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; each checked for line breaks
  std::string body;                  // sent unless bodyFile is set
  std::string bodyFile;              // a file sent as the body
  // For the whole request; zero: none beyond the context's deadline.
  std::chrono::milliseconds timeout{0};
  // GET only, https only; libcurl keeps Authorization to the first host.
  bool followRedirects = false;
  std::string saveTo;        // the answer's body goes to this file instead
  size_t maxBody = 8 << 20;  // of a body kept in memory; more fails the request
  std::string unixSocket;    // connect through this socket (the container engine)
  bool allowPlainHTTP = false;
  // TLS of the container engine: its own CA and client certificate.
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
};

using HttpResponse = httpclient::Response;

// Sends one request. A request that gets no answer fails as `Get
// "https://...": reason`, the method with only its first letter upper case.
// The answer's status is the caller's to judge. libcurl is loaded by the
// first request.
errs::Result<HttpResponse> send(const callctx::Context& ctx, const HttpRequest& req);

using httpclient::connectHostTo;
using httpclient::queryEscape;

}  // namespace registry
