/*
 * Sends HTTP requests through one libcurl easy handle, loaded through curlapi and reused across
 * requests so its connections stay open. Client::make loads the library and creates the handle.
 * perform checks the URL against the request's Scheme, rejects headers holding line breaks and
 * caps the time by ctx's deadline; it then resets and sets every option, runs easy_perform and
 * maps the result to an error wrapped by requestError. The callbacks share one Transfer per
 * request: onHeader and onData fill the Response, onRead feeds the body, onOpen and onRequest
 * recheck redirects, and onProgress and shutdownAll end the transfer on cancellation.
 * connectHostTo keeps a process-wide, mutex-guarded map of host rules that each later request
 * without a Unix socket passes as CURLOPT_CONNECT_TO.
 */
#include "cli/internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "cli/internal/curlapi/curlapi.h"
#include "cli/internal/lazyssl/lazyssl.h"
#include "cli/internal/trustroots/trustroots.h"
#include "common/pkg/textfmt/textfmt.h"

namespace httpclient {

namespace {

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlString = std::unique_ptr<char, decltype(&curl_free)>;

// Guards rules(); both are function-local statics, created on first use from any thread.
std::mutex& rulesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& rules() {
  // Allocated and never deleted, so no destructor runs for the map at exit.
  static auto* r = new std::map<std::string, std::string>();
  return *r;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && textfmt::asciiLower(s.substr(0, prefix.size())) == prefix;
}

// The method as failures name it: first letter upper case, the rest lower ("Get").
std::string methodWord(const std::string& method) {
  std::string w = textfmt::asciiLower(method);
  // "PUT" becomes "put" and then "Put".
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool sendsBody(const std::string& method) {
  // Decides whether perform suppresses libcurl's own Expect and Content-Type headers.
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    // Requires a colon right after the name, compared case-insensitively, so "Content-Type-X: a"
    // does not count as "Content-Type".
    return h.size() > name.size() && h[name.size()] == ':' &&
           textfmt::asciiLower(h.substr(0, name.size())) == textfmt::asciiLower(name);
  });
}

// The scheme and host of a URL as libcurl reads it, so that a check sees
// the host curl would connect to.
errs::Result<std::pair<std::string, std::string>> urlSchemeAndHost(const curlapi::Api& lib,
                                                                   const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(lib.url(), lib.url_cleanup);
  if (!u) return errs::New("out of memory");
  // libcurl's own parser rejects a relative URL, so the later check sees the host that libcurl
  // would connect to, not a string prefix.
  if (lib.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return errs::New("not an absolute https:// URL");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  CurlString schemeOwner(scheme, lib.free);
  lib.url_get(u.get(), CURLUPART_HOST, &host, 0);
  CurlString hostOwner(host, lib.free);
  // Checked only after both strings have owners, so each is freed on every path.
  if (scheme == nullptr || host == nullptr) return errs::New("not an absolute https:// URL");
  // The scheme is lowered for comparison; the host is kept as written, so isLoopbackHost lowers
  // "localhost" itself.
  return std::pair{textfmt::asciiLower(scheme), std::string(host)};
}

bool isLoopbackHost(std::string host) {
  if (textfmt::asciiLower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

errs::Error checkURLWith(const curlapi::Api& lib, Scheme scheme, const std::string& url) {
  // kHttps and kAny look only at the prefix, case-insensitively; only the loopback-allowing scheme
  // parses the URL.
  if (scheme == Scheme::kHttps) {
    return hasPrefixFold(url, "https://") ? errs::Error() : errs::New("not an https:// URL");
  }
  if (scheme == Scheme::kAny) {
    return hasPrefixFold(url, "https://") || hasPrefixFold(url, "http://")
               ? errs::Error()
               : errs::New("not an https:// URL");
  }
  auto parts = urlSchemeAndHost(lib, url);
  if (!parts.ok()) return parts.error();
  const auto& [s, host] = *parts;
  if (s == "https") return {};
  if (s != "http") return errs::New("not an https:// URL");
  if (isLoopbackHost(host)) return {};
  return errs::New("refusing plain http:// to " + host +
                   ", which is not a loopback address: use https://");
}

// The trust-root check is set on libcurl's TLS contexts with the program's
// OpenSSL functions, so libcurl must use that very OpenSSL: another build of
// it, or another TLS library, would be handed structures it cannot read.
errs::Error checkSharedOpenSSL(const curlapi::Api& lib) {
  if (auto err = lazyssl::load()) return err;
  // Compares function addresses: the one libcurl uses must be the very function lazyssl resolves
  // under the OPENSSL_3.0.0 symbol version.
  void* ours = lazyssl::functionOrExit("SSL_CTX_set_cert_verify_callback", "OPENSSL_3.0.0");
  if (lib.ssl_ctx_set_cert_verify_callback != nullptr &&
      lib.ssl_ctx_set_cert_verify_callback == ours) {
    return {};
  }
  return errs::User(
      "cannot use libcurl (it does not use the program's OpenSSL); install the libcurl4 package");
}

CURLcode useTrustRoots(CURL*, void* sslCtx, void*) {
  // libcurl calls this for each new TLS context; it installs the process's roots as the chain
  // check and never fails the transfer itself.
  trustroots::checkChainsWith(static_cast<SSL_CTX*>(sslCtx), *trustroots::processRoots());
  return CURLE_OK;
}

// The proxy rule: the environment's proxy (libcurl reads it as curl does), but
// never for localhost, 127.0.0.1 or ::1, added to NO_PROXY's (else no_proxy's) list.
std::string noProxyList() {
  // The loopback names always bypass the proxy; an environment list is put in front of them.
  std::string noProxy = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      return std::string(v) + "," + noProxy;
    }
  }
  return noProxy;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  // onHeader stores names lower-cased, so the wanted name is lowered too. The first match wins,
  // and a missing header gives "".
  const std::string want = textfmt::asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

int64_t Response::contentLength() const {
  const std::string v = header("content-length");
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // Anything other than a whole non-negative number gives -1: "", "12a" and "-5" all do.
  if (v.empty() || end != v.c_str() + v.size() || n < 0) return -1;
  return n;
}

struct Client::Impl {
  const curlapi::Api* lib = nullptr;
  CURL* curl = nullptr;
  // The handle's open connections, shut down when the context is cancelled:
  // libcurl would notice only at its next progress call.
  std::mutex socketsMu;
  // onOpen adds to the set, onClose removes from it and shutdownAll reads it, possibly from a
  // cancel callback on another thread, hence the mutex.
  std::set<curl_socket_t> sockets;

  ~Impl() {
    if (curl != nullptr) lib->easy_cleanup(curl);
  }

  // One request's state, for the callbacks.
  struct Transfer {
    Impl* impl = nullptr;
    const callctx::Context* ctx = nullptr;
    const Request* req = nullptr;
    Response resp;
    // Taken from each status line and passed to the sink; resp.status is filled from
    // CURLINFO_RESPONSE_CODE only after the transfer.
    long status = 0;  // of the answer being read
    // The count of req.body bytes that onRead has already copied out.
    size_t sent = 0;  // of req->body
    errs::Error bodyErr;
    errs::Error refused;  // a redirect that the request's scheme refuses
    bool tooLarge = false;
    // Lets perform treat the CURLE_WRITE_ERROR that this stop causes as success.
    bool stopped = false;  // the sink or the cap ended the reading
  };

  // Whether the URL curl is about to fetch (a redirect's too) may be; when
  // not, the refusal is kept for the error.
  static bool allowedNow(Transfer* t) {
    // Other schemes are held by CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, so only
    // this one needs the host rechecked.
    if (t->req->scheme != Scheme::kHttpsOrLoopback) return true;
    char* url = nullptr;
    t->impl->lib->easy_getinfo(t->impl->curl, CURLINFO_EFFECTIVE_URL, &url);
    if (url == nullptr) return true;
    if (auto err = checkURLWith(*t->impl->lib, t->req->scheme, url)) {
      t->refused = errs::Wrap("redirect to " + textfmt::quote(url) + ": ", err);
      return false;
    }
    return true;
  }

  // Before each connection is made, redirects included.
  static curl_socket_t onOpen(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    // CURL_SOCKET_BAD fails the connection, and perform then reports t->refused rather than
    // libcurl's code.
    if (!allowedNow(t)) return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec.
    curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (s != CURL_SOCKET_BAD) {
      std::lock_guard<std::mutex> l(t->impl->socketsMu);
      t->impl->sockets.insert(s);
    }
    return s;
  }

  // A connection remembers this from when it was made, also past the request.
  static int onClose(void* self, curl_socket_t s) {
    // The close data is the Impl, not the Transfer, because a kept connection can be closed during
    // a later request or at cleanup, after this Transfer is gone.
    auto* im = static_cast<Impl*>(self);
    {
      std::lock_guard<std::mutex> l(im->socketsMu);
      im->sockets.erase(s);
    }
    return ::close(s);
  }

  void shutdownAll() {
    std::lock_guard<std::mutex> l(socketsMu);
    // shutdown rather than close: libcurl still owns each descriptor, sees its connection end, and
    // closes it through onClose.
    for (curl_socket_t s : sockets) ::shutdown(s, SHUT_RDWR);
  }

  // Before each request is sent, also on a connection kept from an earlier one.
  static int onRequest(void* user, char*, char*, int, int) {
    // Catches a redirect that reuses a kept connection, for which onOpen is never called.
    return allowedNow(static_cast<Transfer*>(user)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t room = size * n;
    // A readBody failure is kept in bodyErr, and the abort makes perform report it.
    if (t->req->readBody) {
      auto got = t->req->readBody(buf, room);
      if (!got) {
        t->bodyErr = got.error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    const std::string_view body = t->req->body;
    // Returning 0 after the last byte ends the upload: a 10-byte body with room 4 goes out as 4,
    // 4, 2, then 0.
    const size_t len = std::min(room, body.size() - t->sent);
    std::copy_n(body.data() + t->sent, len, buf);
    t->sent += len;
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // Each answer (after a redirect or a 100 Continue) starts afresh.
      const size_t sp = line.find(' ');
      t->resp.statusLine = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      // From "HTTP/1.1 404 Not Found" this gives statusLine "404 Not Found" and status 404, and
      // drops the headers of any earlier answer.
      t->status = std::strtol(t->resp.statusLine.c_str(), nullptr, 10);
      t->resp.headers.clear();
      return len;
    }
    const size_t colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are skipped.
    if (colon == std::string_view::npos) return len;
    t->resp.headers.emplace_back(textfmt::asciiLower(textfmt::trimSpace(line.substr(0, colon))),
                                 std::string(textfmt::trimSpace(line.substr(colon + 1))));
    return len;
  }

  static size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->req->sink) {
      // The sink gets the current answer's status with each piece, so it can act on the status
      // before using the data.
      if (!t->req->sink(t->status, std::string_view(p, len))) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    // Room never goes below zero. With maxBody 10, 8 bytes held and a 5-byte piece, room is 2:
    // truncateBody keeps those 2 and stops, otherwise tooLarge is set.
    const size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp.body.size());
    if (len > room) {
      if (!t->req->truncateBody) {
        t->tooLarge = true;
        return 0;
      }
      t->resp.body.append(p, room);
      t->stopped = true;
      return 0;  // enough read: the transfer stops here
    }
    t->resp.body.append(p, len);
    return len;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, but only when libcurl next calls
    // this, which is why shutdownAll also exists.
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
  }

  errs::Result<Response> perform(const callctx::Context& ctx, const Request& req, long* status);
};

errs::Result<Response> Client::Impl::perform(const callctx::Context& ctx, const Request& req,
                                             long* status) {
  // Reset first, so a failure before any answer reports status 0.
  if (status != nullptr) *status = 0;
  auto fail = [&](errs::Error cause) { return requestError(req, std::move(cause)); };
  if (auto err = checkURLWith(*lib, req.scheme, req.url)) return fail(err);
  // A line break in a header would start a header of its own, or a request.
  for (const std::string& h : req.headers) {
    if (h.find_first_of("\r\n") != std::string::npos) {
      // The error names only the header's name, never its value.
      return fail(errs::New("header " + h.substr(0, h.find(':')) + " holds a line break"));
    }
  }
  // A context that has already ended fails before any option is set.
  if (auto err = ctx.err()) return fail(err);

  auto timeout = req.timeout;
  bool ctxBinds = false;
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - callctx::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(errs::DeadlineExceeded());
    // ctx's remaining time wins when req.timeout is 0 (no limit) or longer: with 30 s asked and 5
    // s left, the limit is 5000 ms and ctxBinds is set.
    if (timeout.count() == 0 || left < timeout) {
      timeout = left;
      ctxBinds = true;
    }
  }

  // TLS is used by an https:// URL, or may be by a redirect.
  const bool tls = hasPrefixFold(req.url, "https://") || req.followRedirects;
  // The process's roots apply only when neither skipping verification nor a CA file is asked for.
  const bool trustRoots = tls && !req.insecureSkipVerify && req.caFile.empty();
  if (trustRoots) {
    if (auto err = checkSharedOpenSSL(*lib)) return fail(err);
  }

  Slist headers(nullptr, lib->slist_free_all);
  Slist connectTo(nullptr, lib->slist_free_all);
  auto append = [&](Slist& list, const std::string& item) {
    // slist_append returns the new head, or null on failure, in which case the old list stays
    // owned by list and is freed.
    curl_slist* next = lib->slist_append(list.get(), item.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  std::vector<std::string> lines = req.headers;
  if (sendsBody(req.method)) {
    // No "Expect: 100-continue" round trip, and no content type unless the caller
    // gives one: libcurl would add both of its own.
    lines.push_back("Expect:");
    // An empty "Name:" line tells libcurl to send no header of that name.
    if (!hasHeader(lines, "Content-Type")) lines.push_back("Content-Type:");
  }
  for (const std::string& h : lines) {
    if (!append(headers, h)) return fail(errs::New("out of memory"));
  }
  // Connect-to rules do not apply to a request sent over a Unix socket.
  if (req.unixSocket.empty()) {
    std::lock_guard<std::mutex> lock(rulesMu());
    for (const auto& [from, to] : rules()) {
      if (!append(connectTo, from + ":" + to)) return fail(errs::New("out of memory"));
    }
  }

  Transfer t;
  t.impl = this;
  t.ctx = &ctx;
  t.req = &req;
  // With readBody the caller's bodySize is announced; otherwise it is the body string's length.
  const curl_off_t bodySize =
      static_cast<curl_off_t>(req.readBody ? req.bodySize : static_cast<int64_t>(req.body.size()));

  CURL* c = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Every option afresh; the handle's connections stay.
  lib->easy_reset(c);
  lib->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  if (req.scheme == Scheme::kHttpsOrLoopback) {
    // The loopback-allowing scheme permits both protocols and relies on allowedNow; every other
    // scheme permits only the URL's own scheme.
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  } else {
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR,
                     hasPrefixFold(req.url, "https://") ? "https" : "http");
  }
  // The path is sent as given, without libcurl squashing "/../" or "/./".
  lib->easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // No signals are used for timeouts, as libcurl requires when several threads use it.
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) {
    // At least 1 ms, since 0 means no limit to libcurl.
    lib->easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, timeout.count())));
  }
  if (req.http1Only) {
    lib->easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpen);
  lib->easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  lib->easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  lib->easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
  lib->easy_setopt(c, CURLOPT_PREREQFUNCTION, onRequest);
  lib->easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (!req.userAgent.empty()) lib->easy_setopt(c, CURLOPT_USERAGENT, req.userAgent.c_str());
  // "*" bypasses every proxy for every host.
  const std::string noProxy = req.useEnvProxy ? noProxyList() : "*";
  lib->easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (headers) lib->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connectTo) lib->easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  if (!req.unixSocket.empty())
    lib->easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (req.followRedirects) {
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 10 redirects; they may use plain http only when the scheme allows loopback http.
    lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.scheme == Scheme::kHttpsOrLoopback ? "http,https" : "https");
  }

  if (req.method == "HEAD") {
    lib->easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // The explicit size lets a body hold NUL bytes and tells libcurl how much readBody will
    // supply.
    lib->easy_setopt(c, CURLOPT_POST, 1L);
    lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    if (req.readBody) {
      lib->easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      lib->easy_setopt(c, CURLOPT_READDATA, &t);
    } else {
      // Never null: libcurl would read the body from standard input.
      lib->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    }
  } else if (req.method == "PUT" || req.method == "PATCH") {
    lib->easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // PUT and PATCH always go through onRead, fed either by readBody or by req.body.
    lib->easy_setopt(c, CURLOPT_INFILESIZE_LARGE, bodySize);
    lib->easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    lib->easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.method == "PATCH") lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
  } else if (req.method != "GET") {
    // Any other method, such as "DELETE", is sent as a custom verb.
    lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (tls) {
    if (req.insecureSkipVerify) {
      lib->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      lib->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!req.caFile.empty()) {
      lib->easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
      // The given CA file replaces any bundle, and no CA directory is used alongside it.
      lib->easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else {
      // The process's trust roots check every connection, redirects
      // included; libcurl loads no bundle of its own and checks the host name.
      lib->easy_setopt(c, CURLOPT_CAINFO, nullptr);
      lib->easy_setopt(c, CURLOPT_CAPATH, nullptr);
      lib->easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useTrustRoots);
    }
    if (!req.clientCert.empty()) lib->easy_setopt(c, CURLOPT_SSLCERT, req.clientCert.c_str());
    if (!req.clientKey.empty()) lib->easy_setopt(c, CURLOPT_SSLKEY, req.clientKey.c_str());
  }

  CURLcode rc;
  {
    // The registration lives only for this block, so a cancel after easy_perform returns leaves
    // the handle's sockets alone.
    callctx::Registration stop = ctx.onCancel([this] { shutdownAll(); });
    rc = lib->easy_perform(c);
  }
  // Nothing of this request may outlive it in the handle.
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  lib->easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  lib->easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  // Read even on failure, so a caller also gets the status when the body was too large or the
  // reading was stopped.
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (status != nullptr) *status = t.resp.status;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    // A refused redirect or a body read failure explains the abort better than libcurl's code, so
    // they are checked first.
    if (t.refused) return fail(t.refused);
    if (t.bodyErr) return fail(t.bodyErr);
    // ctx.cancelled also covers sockets broken by shutdownAll, which libcurl reports as a
    // connection error.
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.cancelled()) {
      return fail(ctx.err() ? ctx.err() : errs::Canceled());
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Tells which limit ran out: ctx's deadline gives DeadlineExceeded, while the request's own
      // timeout is named in the message.
      if (ctxBinds || ctx.err()) return fail(errs::DeadlineExceeded());
      return fail(errs::New("no answer within " + textfmt::formatDuration(req.timeout)));
    }
    // onData's 0 return surfaces as a write error; tooLarge says why.
    if (t.tooLarge) return fail(errs::New("response body too large"));
    // libcurl's error buffer is more specific than the generic text for rc, so it is preferred
    // when filled.
    return fail(errs::New(errbuf[0] != 0 ? errbuf : lib->easy_strerror(rc)));
  }
  return std::move(t.resp);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Each Client owns one easy handle; a failure to load libcurl is passed on unchanged.
errs::Result<Client> Client::make() {
  auto loaded = curlapi::load();
  if (!loaded.ok()) return loaded.error();
  auto impl = std::make_unique<Impl>();
  impl->lib = *loaded;
  impl->curl = impl->lib->easy_init();
  if (impl->curl == nullptr) return errs::New("cannot start an HTTP transfer");
  return Client(std::move(impl));
}

errs::Result<Response> Client::send(const callctx::Context& ctx, const Request& req, long* status) {
  return impl_->perform(ctx, req, status);
}

// Makes a new Client for each call, so no connection is kept between calls.
errs::Result<Response> send(const callctx::Context& ctx, const Request& req) {
  auto client = Client::make();
  if (!client.ok()) return requestError(req, client.error());
  return client->send(ctx, req);
}

errs::Error requestError(const Request& req, errs::Error cause) {
  const std::string shown = req.hideQuery ? req.url.substr(0, req.url.find('?')) : req.url;
  return errs::Wrap(methodWord(req.method) + " " + textfmt::quote(shown) + ": ", std::move(cause));
}

errs::Error checkURL(Scheme scheme, const std::string& url) {
  auto loaded = curlapi::load();
  if (!loaded.ok()) return loaded.error();
  // libcurl is loaded here only for its URL parser, which the loopback check needs.
  return checkURLWith(**loaded, scheme, url);
}

namespace {

// Percent-encodes s: ASCII letters, digits, "-", "_", "~" and, with keepDot,
// "." stay; a blank becomes "+" with blankPlus; every other byte becomes %XX
// with upper-case hex. Byte by byte, whatever the locale.
std::string percentEscape(std::string_view s, bool keepDot, bool blankPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "a b.c" with keepDot and blankPlus gives "a+b.c"; through segmentEscape it gives
    // "a%20b%2Ec".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~' || (keepDot && c == '.')) {
      out += static_cast<char>(c);
    } else if (blankPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Dots stay; a blank becomes "+" only with Blank::kPlus, otherwise "%20".
std::string queryEscape(std::string_view s, Blank blank) {
  return percentEscape(s, true, blank == Blank::kPlus);
}

std::string segmentEscape(std::string_view s) { return percentEscape(s, false, false); }

void connectHostTo(const std::string& hostPort, const std::string& address) {
  std::lock_guard<std::mutex> lock(rulesMu());
  // An empty address removes the rule, anything else replaces it; the change applies to requests
  // that copy the rules afterwards under the same mutex.
  if (address.empty()) {
    rules().erase(hostPort);
  } else {
    rules()[hostPort] = address;
  }
}

}  // namespace httpclient
