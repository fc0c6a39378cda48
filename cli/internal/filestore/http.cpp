#include "cli/internal/filestore/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "cli/internal/curlapi/curlapi.h"
#include "cli/internal/trustroots/trustroots.h"
#include "common/pkg/textfmt/textfmt.h"

namespace filestore {

namespace {

constexpr std::chrono::hours kRequestLimit{4};

CURLcode useTrustRoots(CURL*, void* sslCtx, void*) {
  trustroots::checkChainsWith(static_cast<SSL_CTX*>(sslCtx), *trustroots::processRoots());
  return CURLE_OK;
}

// "PUT" as Go's net/http names it in errors: "Put".
std::string methodWord(const std::string& method) {
  std::string w = textfmt::asciiLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

struct Transfer {
  const callctx::Context* ctx = nullptr;
  Answer answer;
  size_t cap = 0;
  bool capped = false;
  // The PUT body: a range of a file.
  int fd = -1;
  int64_t offset = 0;
  int64_t left = 0;
  errs::Error readErr;
  const std::string* postBody = nullptr;
  // A download: the body goes here instead of into answer.body.
  const Http::Sink* sink = nullptr;
  bool sinkStopped = false;
};

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a 100 Continue, say): start over.
    size_t sp = line.find(' ');
    t->answer.statusLine = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    t->answer.contentLength = -1;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      textfmt::asciiLower(line.substr(0, colon)) == "content-length") {
    std::string v(textfmt::trimSpace(line.substr(colon + 1)));
    char* end = nullptr;
    long long n64 = std::strtoll(v.c_str(), &end, 10);
    if (!v.empty() && end == v.c_str() + v.size() && n64 >= 0) t->answer.contentLength = n64;
  }
  return len;
}

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink != nullptr) {
    const long status = std::strtol(t->answer.statusLine.c_str(), nullptr, 10);
    if (!(*t->sink)(status, std::string_view(p, len))) {
      t->sinkStopped = true;
      return 0;
    }
    return len;
  }
  const size_t room = t->cap - std::min(t->cap, t->answer.body.size());
  if (len > room) {
    t->answer.body.append(p, room);
    t->capped = true;
    return 0;  // enough read: the transfer stops here
  }
  t->answer.body.append(p, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = static_cast<size_t>(std::min<int64_t>(t->left, static_cast<int64_t>(size * n)));
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::pread(t->fd, buf, want, t->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      t->readErr = errs::New(std::string("read: ") + std::strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      t->readErr = errs::New("the file changed while it was sent");
      return CURL_READFUNC_ABORT;
    }
    t->offset += got;
    t->left -= got;
    return static_cast<size_t>(got);
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

struct Http::Impl {
  const curlapi::Api* lib = nullptr;
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The handle's open connections, shut down when the context is
  // cancelled: libcurl would notice only at its next progress call.
  std::mutex socketsMu;
  std::set<curl_socket_t> sockets;

  static curl_socket_t onOpen(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* im = static_cast<Impl*>(self);
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s != CURL_SOCKET_BAD) {
      std::lock_guard<std::mutex> l(im->socketsMu);
      im->sockets.insert(s);
    }
    return s;
  }
  static int onClose(void* self, curl_socket_t s) {
    auto* im = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> l(im->socketsMu);
    im->sockets.erase(s);
    return ::close(s);
  }
  void shutdownAll() {
    std::lock_guard<std::mutex> l(socketsMu);
    for (curl_socket_t s : sockets) ::shutdown(s, SHUT_RDWR);
  }

  ~Impl() {
    if (curl != nullptr) lib->easy_cleanup(curl);
  }

  errs::Result<Answer> perform(const callctx::Context& ctx, const std::string& method,
                               const std::string& url, const std::vector<std::string>& headers,
                               Transfer& t, bool hideQuery) {
    const std::string shown = hideQuery ? url.substr(0, url.find('?')) : url;
    const std::string prefix = methodWord(method) + " " + textfmt::quote(shown) + ": ";
    if (auto err = ctx.err()) return errs::Wrap(prefix, err);
    if (textfmt::asciiLower(url.substr(0, 8)) != "https://") {
      return errs::Wrap(prefix, errs::New("not an https:// address"));
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, lib->slist_free_all);
    for (const std::string& h : headers) {
      curl_slist* next = lib->slist_append(list.get(), h.c_str());
      if (next == nullptr) return errs::Wrap(prefix, errs::New("out of memory"));
      (void)list.release();
      list.reset(next);
    }
    // 0: no limit, for a download, whose length is the file's.
    auto limit = t.sink != nullptr
                     ? std::chrono::milliseconds(0)
                     : std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    if (auto deadline = ctx.deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - callctx::Clock::now());
      if (left <= std::chrono::milliseconds(0)) return errs::Wrap(prefix, errs::DeadlineExceeded());
      limit = limit.count() == 0 ? left : std::min(limit, left);
    }
    t.ctx = &ctx;
    errbuf[0] = 0;
    CURL* c = curl;
    lib->easy_setopt(c, CURLOPT_HTTPGET, 1L);  // clears the previous request's method and body
    lib->easy_setopt(c, CURLOPT_URL, url.c_str());
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    lib->easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib->easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     t.sink != nullptr && limit.count() == 0
                         ? 0L
                         : static_cast<long>(std::max<int64_t>(1, limit.count())));
    lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    lib->easy_setopt(c, CURLOPT_HEADERDATA, &t);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
    lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    lib->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // A signed address needs nothing of the client: a download sends no agent.
    lib->easy_setopt(c, CURLOPT_USERAGENT, t.sink != nullptr ? nullptr : "tavrik-cli");
    lib->easy_setopt(c, CURLOPT_CAINFO, nullptr);
    lib->easy_setopt(c, CURLOPT_CAPATH, nullptr);
    lib->easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useTrustRoots);
    lib->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
    lib->easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    lib->easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    lib->easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    // A proxy from the environment serves the cloud, never loopback.
    std::string noProxy = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        noProxy = std::string(v) + "," + noProxy;
        break;
      }
    }
    lib->easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (method == "HEAD") {
      lib->easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      lib->easy_setopt(c, CURLOPT_UPLOAD, 1L);
      lib->easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      lib->easy_setopt(c, CURLOPT_READDATA, &t);
      lib->easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.left));
    } else if (method == "POST") {
      static const std::string kEmpty;
      const std::string& body = t.postBody != nullptr ? *t.postBody : kEmpty;
      lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      lib->easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else if (method != "GET") {
      lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc;
    {
      callctx::Registration stop = ctx.onCancel([this] { shutdownAll(); });
      rc = lib->easy_perform(c);
    }
    lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    lib->easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    lib->easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.capped || t.sinkStopped))) {
      if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled()) {
        return errs::Wrap(prefix, ctx.err() ? ctx.err() : errs::Canceled());
      }
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.err()) return errs::Wrap(prefix, ctx.err());
      if (t.readErr) return errs::Wrap(prefix, t.readErr);
      std::string why = errbuf[0] != 0 ? errbuf : lib->easy_strerror(rc);
      return errs::Wrap(prefix, errs::New(why));
    }
    return std::move(t.answer);
  }
};

Http::Http(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http::~Http() = default;

errs::Result<std::unique_ptr<Http>> Http::make() {
  auto loaded = curlapi::load();
  if (!loaded) return loaded.error();
  auto impl = std::make_unique<Impl>();
  impl->lib = *loaded;
  impl->curl = impl->lib->easy_init();
  if (impl->curl == nullptr) return errs::New("cannot start an HTTP transfer");
  return std::unique_ptr<Http>(new Http(std::move(impl)));
}

errs::Result<Answer> Http::send(const callctx::Context& ctx, const std::string& method,
                                const std::string& url, const std::vector<std::string>& headers,
                                const std::string* body, size_t cap, bool hideQuery) {
  Transfer t;
  t.cap = cap;
  t.postBody = body;
  return impl_->perform(ctx, method, url, headers, t, hideQuery);
}

Http::Streamed Http::download(const callctx::Context& ctx, const std::string& url,
                              const Sink& sink) {
  Transfer t;
  t.sink = &sink;
  auto answer = impl_->perform(ctx, "GET", url, {}, t, true);
  if (answer.ok()) return {answer->status, {}};
  return {t.answer.status, answer.error()};
}

errs::Result<Answer> Http::put(const callctx::Context& ctx, const std::string& url, int fd,
                               int64_t offset, int64_t length, size_t cap) {
  Transfer t;
  t.cap = cap;
  t.fd = fd;
  t.offset = offset;
  t.left = length;
  // No "Expect: 100-continue": the part goes at once.
  return impl_->perform(ctx, "PUT", url, {"Expect:", "Content-Type:"}, t, true);
}

}  // namespace filestore
