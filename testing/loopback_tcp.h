// Plain TCP on 127.0.0.1 for tests: a client socket that sends, half-closes,
// resets and reads with a time limit, and a server that runs a handler per
// connection (echo and the like), each on a thread of its own.
//
//   testkit::TcpServer echo(testkit::TcpServer::echo());
//   auto c = testkit::TcpClient::connect(echo.port());
//   c->send("hi");
//   c->closeWrite();
//   EXPECT_EQ(c->readToEnd(), "hi");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

class TcpClient {
 public:
  // Connected to host:port, Nagle off; nullptr when the connection fails.
  static std::unique_ptr<TcpClient> connect(int port, const std::string& host = "127.0.0.1");
  explicit TcpClient(int fd) : fd_(fd) {}
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool send(std::string_view data);
  // Ends this side's sending; the socket still reads.
  void closeWrite();
  // An abortive close: the peer sees a reset.
  void reset();
  // Reads until the peer's end of data, n bytes, or the time-out.
  std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether a read has met the peer's end of data (or a reset).
  bool ended() const { return ended_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ended_ = false;
};

// A port no one listens on now: one below the ephemeral range that binds,
// closed at once. It is this process's alone among the test programs that
// pick ports here: no other caller, in this process or another, is given it
// while this process lives.
int freePort();
// Whether a socket of this machine listens on the TCP port (any address),
// as /proc/net/tcp and tcp6 tell, without connecting to it.
bool isListening(int port);
// How many connections to the listener on the TCP port the system has
// completed that its program has not accepted yet (0 when none listens).
int waitingToBeAccepted(int port);

// Waits until a thread of this process is held in the system call of that
// number (SYS_recvfrom: a read from a socket, SYS_sendto: a write to one,
// SYS_accept4), as /proc tells; false on time-out. For a test that must
// act only once a call waits, not before.
bool waitForHeldCall(long number, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Reads and writes a whole buffer on a raw descriptor; false on failure.
bool writeAll(int fd, std::string_view data);

class TcpServer {
 public:
  // Runs on a thread of its own per connection; the descriptor is closed
  // when it returns.
  using Handler = std::function<void(int fd)>;

  explicit TcpServer(Handler handler);
  // Stops accepting, wakes every connection's handler (shutdown) and joins them.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;

  // Sends back every byte it reads; at the end of data half-closes back.
  static Handler echo();

 private:
  void acceptLoop();

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::list<int> conns_;
  std::list<std::thread> threads_;
  std::thread loop_;
};

// Whether a socket of this process listens on the TCP port: one of another
// test program that took the same free port meanwhile does not count.
bool listensHere(int port);

}  // namespace testkit
