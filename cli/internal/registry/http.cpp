#include "cli/internal/registry/http.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "cli/internal/curlapi/curlapi.h"
#include "cli/internal/trustroots/trustroots.h"
#include "common/pkg/textfmt/textfmt.h"

namespace registry {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

std::mutex& rulesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& rules() {
  static auto* r = new std::map<std::string, std::string>();
  return *r;
}

CURLcode useTrustRoots(CURL*, void* sslCtx, void*) {
  trustroots::checkChainsWith(static_cast<SSL_CTX*>(sslCtx), *trustroots::processRoots());
  return CURLE_OK;
}

struct Transfer {
  const callctx::Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  // The body being sent.
  FILE* in = nullptr;
  size_t sent = 0;
  // The body being received into a file.
  FILE* out = nullptr;
  bool tooLarge = false;
  bool writeFailed = false;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  if (t->in != nullptr) {
    size_t got = std::fread(buf, 1, room, t->in);
    if (got == 0 && std::ferror(t->in)) return CURL_READFUNC_ABORT;
    return got;
  }
  const std::string& body = t->req->body;
  const size_t len = std::min(room, body.size() - t->sent);
  std::copy_n(body.data() + t->sent, len, buf);
  t->sent += len;
  return len;
}

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->out != nullptr) {
    if (std::fwrite(p, 1, len, t->out) != len) {
      t->writeFailed = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > t->req->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(p, len);
  // Each answer of a redirect chain starts afresh.
  if (line.substr(0, 5) == "HTTP/") {
    t->resp->headers.clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = textfmt::asciiLower(textfmt::trimSpace(line.substr(0, colon)));
  std::string value(textfmt::trimSpace(line.substr(colon + 1)));
  t->resp->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->cancelled() ? 1 : 0;
}

// "GET" as Go's net/http names it in errors: "Get".
std::string methodWord(const std::string& method) {
  std::string w = textfmt::asciiLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    return h.size() > name.size() && h[name.size()] == ':' &&
           textfmt::asciiLower(h.substr(0, name.size())) == textfmt::asciiLower(name);
  });
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const std::string want = textfmt::asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

void connectHostTo(const std::string& hostPort, const std::string& address) {
  std::lock_guard<std::mutex> lock(rulesMu());
  if (address.empty()) {
    rules().erase(hostPort);
  } else {
    rules()[hostPort] = address;
  }
}

std::string queryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

errs::Result<HttpResponse> send(const callctx::Context& ctx, const HttpRequest& req) {
  const std::string prefix = methodWord(req.method) + " " + textfmt::quote(req.url) + ": ";
  auto fail = [&](errs::Error cause) { return errs::Wrap(prefix, std::move(cause)); };

  const bool tls = hasPrefix(req.url, "https://");
  const bool plain = hasPrefix(req.url, "http://");
  if (!tls && !(plain && (!req.unixSocket.empty() || req.allowPlainHTTP))) {
    return fail(errs::New("not an https:// URL"));
  }
  // A line break in a header would start a header of its own, or a request.
  for (const std::string& h : req.headers) {
    if (h.find_first_of("\r\n") != std::string::npos) {
      return fail(errs::New("header " + h.substr(0, h.find(':')) + " holds a line break"));
    }
  }
  auto loaded = curlapi::load();
  if (!loaded.ok()) return fail(loaded.error());
  const curlapi::Api& lib = **loaded;
  if (auto err = ctx.err()) return fail(err);

  auto timeout = req.timeout;
  bool ctxBinds = false;
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - callctx::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail(errs::DeadlineExceeded());
    if (timeout.count() == 0 || left < timeout) {
      timeout = left;
      ctxBinds = true;
    }
  }

  HttpResponse resp;
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;

  File in(nullptr, std::fclose);
  curl_off_t inSize = static_cast<curl_off_t>(req.body.size());
  if (!req.bodyFile.empty()) {
    in.reset(std::fopen(req.bodyFile.c_str(), "rbe"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0) {
      return fail(errs::New("open " + req.bodyFile + ": " + std::strerror(errno)));
    }
    inSize = static_cast<curl_off_t>(st.st_size);
    t.in = in.get();
  }
  File out(nullptr, std::fclose);
  if (!req.saveTo.empty()) {
    out.reset(std::fopen(req.saveTo.c_str(), "wbe"));
    if (!out) return fail(errs::New("create " + req.saveTo + ": " + std::strerror(errno)));
    t.out = out.get();
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail(errs::New("cannot start an HTTP transfer"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib.slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(nullptr,
                                                                        lib.slist_free_all);
  auto append = [&](std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>& list,
                    const std::string& item) {
    curl_slist* next = lib.slist_append(list.get(), item.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  std::vector<std::string> lines = req.headers;
  const bool sends = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sends) {
    // No "100 Continue" round trip before each body.
    lines.push_back("Expect:");
    if (!hasHeader(lines, "Content-Type")) lines.push_back("Content-Type:");
  }
  for (const std::string& h : lines) {
    if (!append(headers, h)) return fail(errs::New("out of memory"));
  }
  if (!req.unixSocket.empty()) {
    // The socket is the connection; no rule applies.
  } else {
    std::lock_guard<std::mutex> lock(rulesMu());
    for (const auto& [from, to] : rules()) {
      if (!append(connectTo, from + ":" + to)) return fail(errs::New("out of memory"));
    }
  }

  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) {
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS,
                    static_cast<long>(std::max<int64_t>(1, timeout.count())));
  }
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(c, CURLOPT_USERAGENT, "tavrik-cli");
  // Like Go's clients: a proxy from the environment never serves loopback.
  std::string noProxy = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      noProxy = std::string(v) + "," + noProxy;
      break;
    }
  }
  lib.easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connectTo) lib.easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  if (!req.unixSocket.empty()) lib.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());

  if (req.method == "GET") {
    if (req.followRedirects) {
      lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
      lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
  } else if (req.method == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, inSize);
    lib.easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    lib.easy_setopt(c, CURLOPT_READDATA, &t);
  } else if (req.method == "PUT" || req.method == "PATCH") {
    lib.easy_setopt(c, CURLOPT_UPLOAD, 1L);
    lib.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, inSize);
    lib.easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    lib.easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.method == "PATCH") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
  } else {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (tls) {
    if (!req.caFile.empty()) {
      lib.easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
      lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else {
      // The process's trust roots check every connection, redirects
      // included; libcurl loads no bundle of its own and checks the host name.
      lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
      lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
      lib.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useTrustRoots);
    }
    if (!req.clientCert.empty()) lib.easy_setopt(c, CURLOPT_SSLCERT, req.clientCert.c_str());
    if (!req.clientKey.empty()) lib.easy_setopt(c, CURLOPT_SSLKEY, req.clientKey.c_str());
  }

  const CURLcode rc = lib.easy_perform(c);
  if (out && std::fflush(out.get()) != 0) t.writeFailed = true;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ctx.err() ? ctx.err() : errs::Canceled());
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctxBinds) return fail(errs::DeadlineExceeded());
      return fail(errs::New("no answer within " + textfmt::formatDuration(req.timeout)));
    }
    if (t.tooLarge) return fail(errs::New("response body too large"));
    if (t.writeFailed) return fail(errs::New("write " + req.saveTo + ": " + std::strerror(errno)));
    std::string why = errbuf[0] != 0 ? errbuf : lib.easy_strerror(rc);
    return fail(errs::New(why));
  }
  if (t.writeFailed) return fail(errs::New("write " + req.saveTo + ": " + std::strerror(errno)));
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace registry
