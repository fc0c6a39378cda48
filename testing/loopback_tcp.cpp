#include "testing/loopback_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/pkg/fd/fd.h"

namespace testkit {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

std::unique_ptr<TcpClient> TcpClient::connect(int port, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int rc = -1;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa = loopback(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return nullptr;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<TcpClient>(fd);
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::send(std::string_view data) { return writeAll(fd_, data); }

void TcpClient::closeWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpClient::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

std::string TcpClient::read(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && !ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string TcpClient::readToEnd(std::chrono::milliseconds timeout) {
  return read(std::string::npos, timeout);
}

namespace {

// Claims port for this process among the test programs that pick ports
// here: a socket in the abstract namespace named after it, which one
// process at a time can bind. It is held until the process ends, so a port
// is handed out once, and is not given to another program while the
// caller's program has yet to bind it or after it let it go.
bool claim(int port) {
  const std::string name = "tavrik-test-port-" + std::to_string(port);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  name.copy(sa.sun_path + 1, sizeof sa.sun_path - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  fd::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return false;
  static std::mutex mu;
  static std::vector<fd::Fd> held;
  std::lock_guard<std::mutex> lock(mu);
  held.push_back(std::move(s));
  return true;
}

}  // namespace

int freePort() {
  // Below the ephemeral range, which the kernel hands out to other tests'
  // outgoing connections and port-0 listeners while the caller's program
  // has yet to bind the port.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Seeded on each call: a forked child does not repeat its parent's picks.
  std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; low > 11024 && attempt < 200; ++attempt) {
    const int port = 10000 + static_cast<int>(pick() % static_cast<unsigned>(low - 11024));
    fd::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(port);
    if (s.valid() && ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        claim(port)) {
      return port;
    }
  }
  for (int attempt = 0; attempt < 200; ++attempt) {
    fd::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (s.valid() && ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        claim(ntohs(sa.sin_port))) {
      return ntohs(sa.sin_port);
    }
  }
  std::fprintf(stderr, "freePort: no port on 127.0.0.1\n");
  std::abort();
}

namespace {

// The receive queue of the socket of this machine that listens on the TCP
// port, which for a listener is the connections waiting to be accepted;
// -1 when none listens.
int listenQueue(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string sl, local, remote, state, queues;
    std::string line;
    std::getline(f, line);  // the heading
    while (f >> sl >> local >> remote >> state >> queues) {
      std::getline(f, line);
      // State 0A is LISTEN; queues is "<tx>:<rx>" in hex.
      if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == want) {
        const size_t colon = queues.find(':');
        return colon == std::string::npos
                   ? 0
                   : static_cast<int>(std::strtol(queues.c_str() + colon + 1, nullptr, 16));
      }
    }
  }
  return -1;
}

}  // namespace

bool isListening(int port) { return listenQueue(port) >= 0; }

int waitingToBeAccepted(int port) { return std::max(listenQueue(port), 0); }

bool waitForHeldCall(long number, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      // A thread that runs reads "running"; one held in a call, its number first.
      std::ifstream f(task.path() / "syscall");
      long held = -1;
      if (f >> held && held == number) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::fprintf(stderr, "TcpServer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  port_ = ntohs(sa.sin_port);
  loop_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  loop_.join();
  for (auto& t : threads_) t.join();
  ::close(fd_);
}

int TcpServer::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void TcpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++accepted_;
    conns_.push_back(fd);
    auto it = std::prev(conns_.end());
    threads_.emplace_back([this, fd, it] {
      handler_(fd);
      std::lock_guard<std::mutex> l(mu_);
      conns_.erase(it);
      ::close(fd);
    });
  }
}

TcpServer::Handler TcpServer::echo() {
  return [](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!writeAll(fd, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
    ::shutdown(fd, SHUT_WR);
  };
}

namespace {

// Whether a descriptor of this process is the socket of that inode.
bool ownsSocket(const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == want) return true;
  }
  return false;
}

}  // namespace

bool listensHere(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    std::string line;
    std::getline(f, line);  // the heading
    while (f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
           timeout >> inode) {
      std::getline(f, line);
      // State 0A is LISTEN.
      if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == want &&
          ownsSocket(inode)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace testkit
