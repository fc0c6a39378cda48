/*
 * Turns the registry's request description into a generic HTTP client request and can stream
 * bodies through files: the request body is read from bodyFile and the answer written to saveTo.
 * HTTPS is required unless the request goes over a Unix socket or allows plain HTTP, and redirects
 * are followed only for GET. File errors go through requestError so they name the request.
 */
#include "cli/internal/registry/http.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/pkg/errs/errnotext.h"

namespace registry {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

}  // namespace

errs::Result<HttpResponse> send(const callctx::Context& ctx, const HttpRequest& req) {
  httpclient::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.scheme = req.unixSocket.empty() && !req.allowPlainHTTP ? httpclient::Scheme::kHttps
                                                           : httpclient::Scheme::kAny;
  r.timeout = req.timeout;
  r.followRedirects = req.followRedirects && req.method == "GET";
  r.maxBody = req.maxBody;
  r.unixSocket = req.unixSocket;
  r.caFile = req.caFile;
  r.clientCert = req.clientCert;
  r.clientKey = req.clientKey;

  // Both files close when send returns, after the transfer that uses them.
  File in(nullptr, std::fclose);
  if (!req.bodyFile.empty()) {
    in.reset(std::fopen(req.bodyFile.c_str(), "rbe"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0) {
      return httpclient::requestError(r, errs::PathError("open", req.bodyFile, errno));
    }
    r.bodySize = static_cast<int64_t>(st.st_size);
    // The reader captures in by reference and is only used within the httpclient::send call below;
    // a read of zero bytes without a stream error ends the body.
    r.readBody = [&](char* buf, size_t len) -> errs::Result<size_t> {
      const size_t got = std::fread(buf, 1, len, in.get());
      if (got == 0 && std::ferror(in.get())) return errs::PathError("read", req.bodyFile, errno);
      return got;
    };
  }
  File out(nullptr, std::fclose);
  int writeErr = 0;
  if (!req.saveTo.empty()) {
    out.reset(std::fopen(req.saveTo.c_str(), "wbe"));
    if (!out) return httpclient::requestError(r, errs::PathError("create", req.saveTo, errno));
    // A short write stops the transfer and keeps errno for the error reported after it.
    r.sink = [&](long, std::string_view piece) {
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) == piece.size()) return true;
      writeErr = errno;
      return false;
    };
  }

  auto resp = httpclient::send(ctx, r);
  if (!resp) return resp;
  // Buffered bytes are flushed only after a successful transfer, and a failed flush is reported as
  // a write error too.
  if (out && writeErr == 0 && std::fflush(out.get()) != 0) writeErr = errno;
  if (writeErr != 0) {
    return httpclient::requestError(r, errs::PathError("write", req.saveTo, writeErr));
  }
  return resp;
}

}  // namespace registry
