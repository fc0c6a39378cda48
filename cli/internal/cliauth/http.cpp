#include "cli/internal/cliauth/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "cli/internal/curlapi/curlapi.h"
#include "cli/internal/trustroots/trustroots.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

namespace {

constexpr size_t kMaxBody = 8 << 20;

CURLcode useTrustRoots(CURL*, void* sslCtx, void*) {
  trustroots::checkChainsWith(static_cast<SSL_CTX*>(sslCtx), *trustroots::processRoots());
  return CURLE_OK;
}

struct Transfer {
  const callctx::Context* ctx = nullptr;
  std::string body;
  bool tooLarge = false;
  const curlapi::Api* lib = nullptr;
  CURL* curl = nullptr;
  errs::Error refused;  // a redirect that checkURLTransport refused
};

using CurlString = std::unique_ptr<char, decltype(&curl_free)>;

// The scheme and host of a URL as libcurl reads it, so that the check sees
// the host curl would connect to.
errs::Result<std::pair<std::string, std::string>> urlSchemeAndHost(const std::string& url) {
  auto loaded = curlapi::load();
  if (!loaded.ok()) return loaded.error();
  const curlapi::Api& lib = **loaded;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(lib.url(), lib.url_cleanup);
  if (!u) return errs::New("out of memory");
  if (lib.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return errs::New("not an absolute https:// URL");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  CurlString schemeOwner(scheme, lib.free);
  lib.url_get(u.get(), CURLUPART_HOST, &host, 0);
  CurlString hostOwner(host, lib.free);
  if (scheme == nullptr || host == nullptr) return errs::New("not an absolute https:// URL");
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

// Whether the URL curl is about to fetch (a redirect's too) may be; when not,
// the refusal is kept for the error.
bool allowedNow(Transfer* t) {
  char* url = nullptr;
  t->lib->easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return true;
  if (auto err = checkURLTransport(url)) {
    t->refused = errs::Wrap("redirect to " + textfmt::quote(url) + ": ", err);
    return false;
  }
  return true;
}

// Before each connection is made, redirects included.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  if (!allowedNow(static_cast<Transfer*>(user))) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Before each request is sent, also on a connection kept from an earlier one.
int onRequest(void* user, char*, char*, int, int) {
  return allowedNow(static_cast<Transfer*>(user)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(p, len);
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

}  // namespace

errs::Error checkURLTransport(const std::string& url) {
  auto parts = urlSchemeAndHost(url);
  if (!parts.ok()) return parts.error();
  const auto& [scheme, host] = *parts;
  if (scheme == "https") return {};
  if (scheme != "http") return errs::New("not an https:// URL");
  if (isLoopbackHost(host)) return {};
  return errs::New("refusing plain http:// to " + host +
                   ", which is not a loopback address: use https://");
}

std::string urlEscape(const std::string& s) {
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

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += urlEscape(k) + "=" + urlEscape(v);
  }
  return out;
}

errs::Result<HttpResponse> httpDo(const callctx::Context& ctx, const HttpClient& client,
                                  const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers,
                                  const std::string& body) {
  std::string prefix = methodWord(method) + " " + textfmt::quote(url) + ": ";
  auto loaded = curlapi::load();
  if (!loaded.ok()) return errs::Wrap(prefix, loaded.error());
  const curlapi::Api& lib = **loaded;
  if (auto err = checkURLTransport(url)) return errs::Wrap(prefix, err);
  if (auto err = ctx.err()) return errs::Wrap(prefix, err);

  auto timeout = client.timeout;
  bool ctxBinds = false;
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - callctx::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return errs::Wrap(prefix, errs::DeadlineExceeded());
    if (left < timeout) {
      timeout = left;
      ctxBinds = true;
    }
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return errs::Wrap(prefix, errs::New("cannot start an HTTP transfer"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, lib.slist_free_all);
  for (const std::string& h : headers) {
    curl_slist* next = lib.slist_append(list.get(), h.c_str());
    if (next == nullptr) return errs::Wrap(prefix, errs::New("out of memory"));
    list.release();
    list.reset(next);
  }

  Transfer t;
  t.ctx = &ctx;
  t.lib = &lib;
  CURL* c = curl.get();
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  lib.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, onRequest);
  lib.easy_setopt(c, CURLOPT_PREREQDATA, &t);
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
  if (list) lib.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (method == "GET") {
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else if (method == "POST") {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (client.insecureSkipVerify) {
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // The process's trust roots check every https connection, redirects
    // included; libcurl loads no bundle of its own and checks the host name.
    lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
    lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    lib.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useTrustRoots);
  }

  CURLcode rc = lib.easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.refused) return errs::Wrap(prefix, t.refused);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      return errs::Wrap(prefix, ctx.err() ? ctx.err() : errs::Canceled());
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctxBinds) return errs::Wrap(prefix, errs::DeadlineExceeded());
      return errs::Wrap(prefix,
                        errs::New("no answer within " + textfmt::formatDuration(client.timeout)));
    }
    if (t.tooLarge) return errs::Wrap(prefix, errs::New("response body too large"));
    std::string why = errbuf[0] != 0 ? errbuf : lib.easy_strerror(rc);
    return errs::Wrap(prefix, errs::New(why));
  }
  HttpResponse resp;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace cliauth
