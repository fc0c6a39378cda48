/*
 * Sends the store's HTTP requests through one httpclient::Client. It handles JSON requests with
 * capped answers, GETs streamed into a sink, and PUTs whose body is read from a byte range of an
 * open file. Every request is HTTP/1.1 only with a four-hour limit, which download clears, and
 * signed addresses are sent with hideQuery set.
 */
#include "cli/internal/filestore/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "cli/internal/httpclient/httpclient.h"
#include "common/pkg/errs/errnotext.h"

namespace filestore {

namespace {

// The limit applies to any single request, a large part PUT included.
constexpr std::chrono::hours kRequestLimit{4};

httpclient::Request storeRequest(const std::string& method, const std::string& url) {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.http1Only = true;
  r.timeout = kRequestLimit;
  return r;
}

// An error passes through unchanged; otherwise status, status line, Content-Length and body are
// kept.
errs::Result<Answer> answerOf(errs::Result<httpclient::Response> resp) {
  if (!resp) return resp.error();
  return Answer{resp->status, std::move(resp->statusLine), resp->contentLength(),
                std::move(resp->body)};
}

}  // namespace

struct Http::Impl {
  httpclient::Client client;
};

Http::Http(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http::~Http() = default;

errs::Result<std::unique_ptr<Http>> Http::make() {
  auto client = httpclient::Client::make();
  if (!client) return client.error();
  return std::unique_ptr<Http>(new Http(std::make_unique<Impl>(Impl{std::move(*client)})));
}

errs::Result<Answer> Http::send(const callctx::Context& ctx, const std::string& method,
                                const std::string& url, const std::vector<std::string>& headers,
                                const std::string* body, size_t cap, bool hideQuery) {
  httpclient::Request r = storeRequest(method, url);
  r.headers = headers;
  if (body != nullptr) r.body = *body;
  r.maxBody = cap;
  r.truncateBody = true;
  r.hideQuery = hideQuery;
  return answerOf(impl_->client.send(ctx, r));
}

Http::Streamed Http::download(const callctx::Context& ctx, const std::string& url,
                              const Sink& sink) {
  httpclient::Request r = storeRequest("GET", url);
  // A signed address needs nothing of the client: no agent, and no time
  // limit but the context's, the length being the file's.
  r.userAgent.clear();
  r.timeout = {};
  r.sink = sink;
  r.hideQuery = true;
  // status is returned with the error, 0 if send never set it, so a caller can tell an HTTP status
  // from a failure to get an answer.
  long status = 0;
  auto resp = impl_->client.send(ctx, r, &status);
  return {status, resp.error()};
}

errs::Result<Answer> Http::put(const callctx::Context& ctx, const std::string& url, int fd,
                               int64_t offset, int64_t length, size_t cap) {
  httpclient::Request r = storeRequest("PUT", url);
  r.bodySize = length;
  int64_t left = length;
  // pread reads at an explicit offset, so concurrent senders sharing fd never move a shared file
  // position. Each read advances offset and left by what it got, and returns 0 once length bytes
  // have been given.
  r.readBody = [&](char* buf, size_t room) -> errs::Result<size_t> {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
    if (want == 0) return size_t{0};
    for (;;) {
      const ssize_t got = ::pread(fd, buf, want, offset);
      // A read interrupted by a signal is retried, not reported.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errs::New("read: " + errs::SystemText(errno));
      // End of file before length bytes means the file is now shorter than the size the parts were
      // laid out for.
      if (got == 0) return errs::New("the file changed while it was sent");
      offset += got;
      left -= got;
      return static_cast<size_t>(got);
    }
  };
  r.maxBody = cap;
  r.truncateBody = true;
  r.hideQuery = true;
  return answerOf(impl_->client.send(ctx, r));
}

}  // namespace filestore
