/*
 * Wraps Linux sockets for the tunnels: TcpListener::listen resolves, binds and listens, and accept
 * hands out each connection as a TcpConn with Nagle off. read, write and accept retry on EINTR.
 * TcpConn::shutdown and TcpListener::stop set an atomic flag before the system shutdown, and the
 * blocking calls check that flag once woken, so a call ended from another thread reports
 * ClosedHere() rather than end of data or a system error. PeerWatch polls a connection for its
 * peer's end next to an eventfd that stop() writes to, so another thread can end the wait.
 */
#include "cli/internal/connserve/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/pkg/errs/errnotext.h"

namespace connserve {

namespace {

// Yields "" for any family but IPv4 and IPv6, or when inet_ntop fails; IPv6 gets brackets through
// joinHostPort, so ::1 on port 22 gives "[::1]:22".
std::string sockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (!inet_ntop(AF_INET, &in.sin_addr, host, sizeof host)) return "";
    return joinHostPort(host, ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host)) return "";
    return joinHostPort(host, ntohs(in6.sin6_port));
  }
  return "";
}

bool isLoopback(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// The function-local static is built once, and every call returns the same object, which callers
// match with errs::Is.
const errs::Error& ClosedHere() {
  static const errs::Error err = errs::New("use of closed network connection");
  return err;
}

const errs::Error& ResetByPeer() {
  static const errs::Error err = errs::New("connection reset by peer");
  return err;
}

std::string joinHostPort(std::string_view host, uint32_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

TcpConn::TcpConn(int fd) : TcpConn(fd::Fd(fd)) {}

TcpConn::TcpConn(fd::Fd fd) : fd_(std::move(fd)) {}

errs::Result<size_t> TcpConn::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    // Checked whatever recv returned: a read woken by shutdown() gets 0, and without this it would
    // look like the peer's end of data.
    if (shutDown_.load()) return ClosedHere();
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return ResetByPeer();
    return errs::New("read: " + errs::ErrnoText(errno));
  }
}

errs::Error TcpConn::write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE instead of raising SIGPIPE; a
    // partial send is dropped from the front and the loop sends the rest.
    ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (shutDown_.load()) return ClosedHere();
      return errs::New("write: " + errs::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

errs::Error TcpConn::closeWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return errs::New("shutdown: " + errs::ErrnoText(errno));
  return {};
}

// The exchange lets only the first caller run the system shutdown, so repeated or concurrent calls
// do nothing more.
void TcpConn::shutdown() {
  // The flag first, so a read that the shutdown wakes reports why.
  if (shutDown_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

std::string TcpConn::remoteAddress() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return sockaddrText(sa);
}

std::string TcpConn::localAddress() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return sockaddrText(sa);
}

errs::Result<std::unique_ptr<PeerWatch>> PeerWatch::make() {
  // Nothing ever reads this counter, so once stop() writes to it, it stays readable and every
  // later wait returns at once.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return errs::New("eventfd: " + errs::ErrnoText(errno));
  return std::unique_ptr<PeerWatch>(new PeerWatch(fd));
}

PeerEnd PeerWatch::wait(const TcpConn& conn) {
  // Only the peer's end is asked for: bytes that arrive wake no one.
  pollfd p[2] = {{conn.fd_.get(), POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    // No timeout: only the peer, stop() or an error ends the wait; a failing poll gives kNone.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return PeerEnd::kNone;
    }
    // A stop, a shutdown on this side or a closed descriptor wins over any peer event seen in the
    // same poll.
    if (p[1].revents != 0 || conn.isShutDown() || (p[0].revents & POLLNVAL) != 0) {
      return PeerEnd::kNone;
    }
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0) return PeerEnd::kReset;
    if ((p[0].revents & POLLRDHUP) != 0) {
      char byte = 0;
      // Peeks one byte without taking it or blocking: 0 means the end came with nothing queued, 1
      // means bytes are still there to read before it.
      const ssize_t got = ::recv(conn.fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) return PeerEnd::kSentNothing;
      if (got > 0) return PeerEnd::kSentAndEnded;
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? PeerEnd::kReset : PeerEnd::kNone;
    }
  }
}

void PeerWatch::stop() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

errs::Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& host,
                                                               uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host passes nullptr, which with AI_PASSIVE gives the wildcard address.
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return errs::New("lookup " + host + ": " + ::gai_strerror(rc));
  }
  // A name with both families listens on its first IPv4 address only.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  fd::Fd fd(::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    // errno is saved before freeaddrinfo, which may change it.
    const int err = errno;
    ::freeaddrinfo(found);
    return errs::New("socket: " + errs::ErrnoText(err));
  }
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* step = nullptr;
  if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    step = "bind";
  } else if (::listen(fd.get(), SOMAXCONN) != 0) {
    step = "listen";
  }
  // Saved before freeaddrinfo too; it is used only when bind or listen failed.
  const int err = errno;
  ::freeaddrinfo(found);
  if (step != nullptr) return errs::New(std::string(step) + ": " + errs::ErrnoText(err));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // Read back from the socket, so a requested port 0 becomes the port the system chose.
  const uint16_t bound = sa.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port)
                             : ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  return std::unique_ptr<TcpListener>(
      new TcpListener(std::move(fd), sockaddrText(sa), isLoopback(sa), bound));
}

TcpListener::TcpListener(fd::Fd fd, std::string address, bool loopback, uint16_t port)
    : fd_(std::move(fd)), address_(std::move(address)), loopback_(loopback), port_(port) {}

errs::Result<std::shared_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    fd::Fd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Checked after accept4 returns, so a connection taken at the moment of stop() is not handed
    // out.
    if (stopped_.load()) return ClosedHere();
    if (fd.valid()) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::make_shared<TcpConn>(std::move(fd));
    }
    // Failures of the one pending connection, not of the listener.
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EAGAIN:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        continue;
      default:
        // Any other errno is taken as a failure of the listener itself and ends accepting.
        return errs::New(errs::ErrnoText(errno));
    }
  }
}

void TcpListener::stop() {
  // Only the first stop() shuts the socket down; later calls return at once.
  if (stopped_.exchange(true)) return;
  // Wakes a blocked accept (EINVAL on Linux) and refuses new connections.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace connserve
