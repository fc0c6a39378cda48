// One HTTP client for the store's requests: HTTPS only, HTTP/1.1, checked
// against the process's trust roots, no redirects followed, a 4-hour limit
// per request (downloads excepted), cancelled with its context. A client
// keeps its connections between requests, so one per thread reuses them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace filestore {

struct Answer {
  long status = 0;
  std::string statusLine;      // "404 Not Found"
  int64_t contentLength = -1;  // -1 when the answer announces none
  std::string body;            // at most the cap asked for
};

class Http {
 public:
  static errs::Result<std::unique_ptr<Http>> make();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // method "HEAD", "POST" or "PUT" with body (nullptr for none). A failure
  // to send reads `Post "<url>": <why>`, the URL without its query when
  // hideQuery (a signed address's query is a credential).
  errs::Result<Answer> send(const callctx::Context& ctx, const std::string& method,
                            const std::string& url, const std::vector<std::string>& headers,
                            const std::string* body, size_t cap, bool hideQuery = false);
  // How a download went: the answer's status (0 when no answer came) and
  // the transfer's failure, if any.
  struct Streamed {
    long status = 0;
    errs::Error err;
  };
  // Sink of a download: the answer's status and the next piece of its body;
  // false stops reading, which is no failure.
  using Sink = std::function<bool(long status, std::string_view piece)>;
  // GET of a signed address with no header of the client's own (no
  // credential, no user agent) and no time limit but ctx's; the body goes
  // to sink piece by piece, never held whole. A failure reads `Get "<url>":
  // <why>` without the address's query.
  Streamed download(const callctx::Context& ctx, const std::string& url, const Sink& sink);
  // PUT of length bytes of fd from offset, read by position.
  errs::Result<Answer> put(const callctx::Context& ctx, const std::string& url, int fd,
                           int64_t offset, int64_t length, size_t cap);

 private:
  struct Impl;
  explicit Http(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace filestore
