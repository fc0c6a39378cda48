/*
 * Fakes the cloud with two loopback servers: a cpp-httplib server and a TLS front, each on a port
 * the kernel picks. The front accepts each connection on a thread of its own and completes the
 * handshake. It then dials a backend chosen by the negotiated ALPN, the plaintext gRPC port of the
 * base class for "h2" and the HTTP port otherwise, and pumps bytes both ways until either side
 * closes. HTTP requests are recorded before dispatch and matched against routes newest first. The
 * constructor starts HTTP and then the front. The destructor stops the front first, shutting
 * sockets down to unblock its threads before joining them, then gRPC serving, then HTTP.
 */
#include "testing/fakecloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace testkit {
namespace {

// Prints the errno text and the OpenSSL error queue before aborting; used only for set-up
// failures.
[[noreturn]] void cloudDie(const std::string& what) {
  std::fprintf(stderr, "fakecloud: %s (%s)\n", what.c_str(), std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Turns off Nagle's delay so small frames are sent at once; a failure is ignored.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns -1 when the socket or the connect fails; the caller then serves the connection with no
// backend.
int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR is retried, and an error or a
// zero-byte send returns false.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Any result at or below zero counts as failure; pump passes at most 16384 bytes, so the int cast
// cannot overflow.
bool sslWriteAll(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// gRPC clients offer "h2" (and "grpc-exp") only; HTTP clients such as curl
// offer "http/1.1", often next to "h2". So "http/1.1" wins when offered.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  const unsigned char* h2 = nullptr;
  // The list is in wire form, each name preceded by its length byte: "h2" then "http/1.1" arrives
  // as 2,'h','2',8,'h','t',... and "http/1.1" is picked even though "h2" comes first.
  for (unsigned int i = 0; i < inLen;) {
    unsigned int n = in[i];
    const unsigned char* name = in + i + 1;
    // An entry that runs past the end of the list stops the scan; any "h2" seen before it can
    // still be chosen.
    if (i + 1 + n > inLen) break;
    std::string_view proto(reinterpret_cast<const char*>(name), n);
    if (proto == "http/1.1") {
      *out = name;
      *outLen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    if (proto == "h2") h2 = name;
    i += 1 + n;
  }
  // With neither name offered, no protocol is acknowledged, and serveConn then routes the
  // connection to HTTP.
  if (h2 == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = h2;
  *outLen = 2;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Returns an empty string when the header is absent.
std::string RecordedHttp::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct FakeCloud::Impl {
  Impl(const TestCA& ca, ServerTls tls, int grpcPort)
      : ca(ca), tls(std::move(tls)), grpcPort(grpcPort) {}

  // A reference: the CA must outlive the FakeCloud.
  const TestCA& ca;
  const ServerTls tls;
  const int grpcPort;  // the plaintext gRPC server behind the front

  mutable std::mutex recMu;
  std::vector<RecordedHttp> httpReqs;

  // HTTP.
  struct Route {
    std::string method;
    // Shared so that copies of a Route use one compiled pattern.
    std::shared_ptr<RE2> pattern;
    HttpHandler handler;
  };
  std::mutex routesMu;
  std::vector<Route> routes;
  httplib::Server http;
  int httpPort = 0;
  std::thread httpThread;

  // TLS front.
  struct Conn {
    // serveConn sets the fds back to -1 under connMu before closing them, so stopFront only shuts
    // down descriptors that are still open.
    std::thread thread;
    int clientFd = -1;
    int backendFd = -1;
    // Set last by the connection's thread; acceptLoop reaps Conns that have it set.
    bool done = false;
  };
  SSL_CTX* sslCtx = nullptr;
  int listenFd = -1;
  int frontPort = 0;
  std::thread acceptThread;
  std::mutex connMu;
  std::list<std::unique_ptr<Conn>> conns;
  // Guarded by connMu; once it is set, no connection is added and no backend fd is published.
  bool stopping = false;

  void startHttp();
  void startFront();
  void stopFront();
  void dispatchHttp(const httplib::Request& req, httplib::Response& res);
  void acceptLoop();
  void serveConn(Conn* c);
  void pump(SSL* ssl, int cfd, int bfd);
};

void FakeCloud::Impl::dispatchHttp(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> l(recMu);
    // Recorded before routing, so requests answered with 404 are in the record as well.
    httpReqs.push_back(
        RecordedHttp{req.method, req.path, req.params, req.headers, req.body, req.files});
  }
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> l(routesMu);
    // Searching from the back makes the route registered latest win, e.g. a second setWebConfig
    // overrides the first.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      // A GET route also answers HEAD.
      bool methodOk = it->method == req.method || (it->method == "GET" && req.method == "HEAD");
      if (methodOk && RE2::FullMatch(req.path, *it->pattern)) {
        // The handler is copied out so that it runs without routesMu held and may itself register
        // routes.
        handler = it->handler;
        break;
      }
    }
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
}

void FakeCloud::Impl::startHttp() {
  auto all = [this](const httplib::Request& req, httplib::Response& res) {
    dispatchHttp(req, res);
  };
  // Every method goes to one dispatcher; FakeCloud's own routes do the matching.
  http.Get(".*", all);
  http.Post(".*", all);
  http.Put(".*", all);
  http.Patch(".*", all);
  http.Delete(".*", all);
  http.Options(".*", all);
  // Allows bodies up to 1 GiB.
  http.set_payload_max_length(size_t{1} << 30);
  // Port 0 on loopback lets the kernel choose; zero or less means the bind failed.
  httpPort = http.bind_to_any_port("127.0.0.1");
  if (httpPort <= 0) cloudDie("cannot bind the HTTP server");
  httpThread = std::thread([this] { http.listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeCloud::Impl::startFront() {
  sslCtx = SSL_CTX_new(TLS_server_method());
  if (sslCtx == nullptr) cloudDie("SSL_CTX_new");
  // TLS 1.2 is the floor; a cap is set only when maxVersion is non-zero.
  SSL_CTX_set_min_proto_version(sslCtx, TLS1_2_VERSION);
  if (tls.maxVersion != 0) SSL_CTX_set_max_proto_version(sslCtx, tls.maxVersion);
  // A Leaf with no certificate file means the CA's own server certificate.
  const Leaf& cert = tls.cert.certFile.empty() ? ca.server() : tls.cert;
  // The chain file sends the intermediates along with the leaf.
  const std::string& certFile = tls.sendChain ? cert.chainFile : cert.certFile;
  if (SSL_CTX_use_certificate_chain_file(sslCtx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sslCtx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    cloudDie("cannot load the server certificate");
  SSL_CTX_set_alpn_select_cb(sslCtx, selectAlpn, nullptr);
  // A record that is not application data must not block the pump.
  SSL_CTX_clear_mode(sslCtx, SSL_MODE_AUTO_RETRY);

  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) cloudDie("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound with port 0; getsockname then reads back the port the kernel assigned.
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 128) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    cloudDie("cannot listen on 127.0.0.1");
  frontPort = ntohs(addr.sin_port);
  acceptThread = std::thread([this] { acceptLoop(); });
}

void FakeCloud::Impl::acceptLoop() {
  for (;;) {
    // After stopFront shuts the listening socket down, accept fails with another errno and the
    // loop ends.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> l(connMu);
    // A stop that raced this accept: the new socket is closed and no thread starts.
    if (stopping) {
      close(fd);
      return;
    }
    // Finished connections are joined and freed on each new accept, which keeps the list from
    // growing.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_unique<Conn>();
    c->clientFd = fd;
    Conn* raw = c.get();
    // The raw pointer stays valid because the Conn is erased only after its thread is joined.
    c->thread = std::thread([this, raw] { serveConn(raw); });
    conns.push_back(std::move(c));
  }
}

void FakeCloud::Impl::serveConn(Conn* c) {
  int cfd;
  {
    std::lock_guard<std::mutex> l(connMu);
    cfd = c->clientFd;
  }
  setNoDelay(cfd);
  int bfd = -1;
  SSL* ssl = SSL_new(sslCtx);
  // The handshake blocks until the client finishes it; stopFront's shutdown of clientFd makes it
  // fail, so an idle client does not hold up a stop.
  if (ssl != nullptr && SSL_set_fd(ssl, cfd) == 1 && SSL_accept(ssl) == 1) {
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    // "http/1.1" or no ALPN at all goes to the HTTP server.
    bool isGrpc = protoLen == 2 && std::memcmp(proto, "h2", 2) == 0;
    bfd = dialLoopback(isGrpc ? grpcPort : httpPort);
    bool go = false;
    if (bfd >= 0) {
      std::lock_guard<std::mutex> l(connMu);
      // If a stop began during the dial, the backend fd is never published and pump is skipped,
      // since stopFront would not know to shut that fd down.
      if (!stopping) {
        c->backendFd = bfd;
        go = true;
      }
    }
    if (go) pump(ssl, cfd, bfd);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue so a failed handshake leaves nothing behind.
  ERR_clear_error();
  {
    std::lock_guard<std::mutex> l(connMu);
    // Reset before the close below, so stopFront never calls shutdown on a descriptor number that
    // may already be reused.
    c->clientFd = -1;
    c->backendFd = -1;
    c->done = true;
  }
  close(cfd);
  if (bfd >= 0) close(bfd);
}

// Moves bytes both ways until either side closes. Writes block; both peers
// read whenever they can, so that does not deadlock.
void FakeCloud::Impl::pump(SSL* ssl, int cfd, int bfd) {
  char buf[16384];
  for (;;) {
    // OpenSSL may hold decrypted bytes that poll cannot see; poll then does not wait, so those
    // bytes are read at once.
    bool pending = SSL_pending(ssl) > 0;
    pollfd fds[2] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}};
    int n = poll(fds, 2, pending ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        if (!sendAll(bfd, buf, static_cast<size_t>(r))) return;
      } else {
        int e = SSL_get_error(ssl, r);
        // With auto-retry cleared, a record that is not application data gives WANT_READ; that
        // returns to poll instead of ending the pump.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = recv(bfd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      // A backend that closes or fails ends the pump, and serveConn then closes both sides.
      if (r <= 0) return;
      if (!sslWriteAll(ssl, buf, static_cast<size_t>(r))) return;
    }
  }
}

void FakeCloud::Impl::stopFront() {
  {
    std::lock_guard<std::mutex> l(connMu);
    stopping = true;
    // Shutting the listening socket down makes the blocked accept4 return, ending acceptLoop.
    shutdown(listenFd, SHUT_RDWR);
    for (auto& c : conns) {
      // Shutdown wakes threads blocked in a handshake, in poll or in a blocking read, without
      // closing fds those threads still own.
      if (c->clientFd >= 0) shutdown(c->clientFd, SHUT_RDWR);
      if (c->backendFd >= 0) shutdown(c->backendFd, SHUT_RDWR);
    }
  }
  acceptThread.join();
  // Closed only after the accept thread is joined, so accept4 never runs on a closed descriptor.
  close(listenFd);
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> l(connMu);
    // Taken out under the lock and joined outside it, because exiting threads take connMu to mark
    // themselves done.
    all.swap(conns);
  }
  for (auto& c : all) c->thread.join();
  // Freed last, after every connection thread has freed its SSL object.
  SSL_CTX_free(sslCtx);
}

FakeCloud::FakeCloud(const TestCA& ca, ServerTls tls)
    : impl_(std::make_unique<Impl>(ca, std::move(tls), plainPort())) {
  // A peer that hangs up while the front writes must not kill the tests.
  signal(SIGPIPE, SIG_IGN);
  impl_->startHttp();
  impl_->startFront();
}

FakeCloud::~FakeCloud() {
  // The front goes first so no new connection reaches a backend; gRPC serving and then the HTTP
  // server stop after it.
  impl_->stopFront();
  stopServing();
  impl_->http.stop();
  impl_->httpThread.join();
}

std::string FakeCloud::address() const { return "127.0.0.1:" + std::to_string(impl_->frontPort); }
int FakeCloud::port() const { return impl_->frontPort; }
const std::string& FakeCloud::caFile() const { return impl_->ca.caFile(); }
const TestCA& FakeCloud::ca() const { return impl_->ca; }
std::string FakeCloud::grpcPlainAddress() const { return plainAddress(); }

void FakeCloud::onHttp(const std::string& method, const std::string& pathPattern,
                       HttpHandler handler) {
  // A pattern that fails to compile is reported as a test failure and no route is registered.
  auto re = std::make_shared<RE2>(pathPattern);
  if (!re->ok()) {
    ADD_FAILURE() << "fakecloud: bad route pattern " << pathPattern << ": " << re->error();
    return;
  }
  std::lock_guard<std::mutex> l(impl_->routesMu);
  impl_->routes.push_back(Impl::Route{method, std::move(re), std::move(handler)});
}

// Each call adds a route, and the latest one wins, so calling again replaces the earlier reply.
void FakeCloud::setCliConfig(std::string json, int status) {
  onHttp("GET", "/api/v1/auth/cli-config",
         [json = std::move(json), status](const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(json, "application/json");
         });
}

void FakeCloud::setWebConfig(std::string json, int status) {
  onHttp("GET", "/api/v1/web-config",
         [json = std::move(json), status](const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(json, "application/json");
         });
}

std::vector<RecordedHttp> FakeCloud::httpRequests() const {
  std::lock_guard<std::mutex> l(impl_->recMu);
  return impl_->httpReqs;
}

}  // namespace testkit
