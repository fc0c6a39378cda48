// Local TCP for the tunnels: a listener, its accepted connections, and the
// few socket facts they need (addresses, half-close, why a read ended).
//
// A descriptor is closed only when its object goes, never while another
// thread may be blocked on it: shutdown() wakes blocked reads, writes and
// accepts instead, so a descriptor number is never reused under a reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"
#include "common/pkg/fd/fd.h"

namespace connserve {

// The read error of a connection or listener that this side shut down
// ("use of closed network connection").
const errs::Error& ClosedHere();
// The read error of a connection the peer reset ("connection reset by peer").
const errs::Error& ResetByPeer();

// host and port as one address: "127.0.0.1:22", "[::1]:22" (brackets when
// host holds a colon).
std::string joinHostPort(std::string_view host, uint32_t port);

class TcpConn;

// How a peer has ended a connection, as seen without reading from it. The
// end of its sending may be a close or only a half-close: the two look
// alike from here.
enum class PeerEnd {
  kNone,          // the wait was stopped, or this side shut the connection down
  kSentNothing,   // the peer ended its sending without sending a byte
  kSentAndEnded,  // the peer ended its sending after bytes still there to read
  kReset,         // the peer reset the connection
};

// Lets one thread wait for a connection's peer to leave while another may
// end that wait.
class PeerWatch {
 public:
  // The system's reason when it has no descriptor left for the wake-up.
  static errs::Result<std::unique_ptr<PeerWatch>> make();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Waits until the peer of conn ends its sending or resets, or stop() is
  // called. Reads nothing.
  PeerEnd wait(const TcpConn& conn);
  // Ends a wait under way, and makes every later one return at once.
  void stop();

 private:
  explicit PeerWatch(int fd) : wake_(fd) {}
  const fd::Fd wake_;
};

class TcpConn {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  explicit TcpConn(fd::Fd fd);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads up to n bytes into buf: the count, 0 at the peer's end of data;
  // ClosedHere() once this side has shut the connection down (also for a
  // read that was blocked then), ResetByPeer() on a reset, else the
  // system's error.
  errs::Result<size_t> read(char* buf, size_t n);
  // Writes all of data, or fails (the peer gone, or shut down here).
  [[nodiscard]] errs::Error write(std::string_view data);
  // Ends this side's sending: the peer reads its end of data and may still send.
  [[nodiscard]] errs::Error closeWrite();
  // Ends both directions at once: blocked reads and writes return, the
  // peer reads its end of data. The descriptor stays open until the object
  // goes. Idempotent; safe from any thread.
  void shutdown();
  bool isShutDown() const { return shutDown_.load(); }

  // "host:port" of the peer and of this end; "" when the system cannot tell.
  std::string remoteAddress() const;
  std::string localAddress() const;

 private:
  friend class PeerWatch;
  const fd::Fd fd_;
  std::atomic<bool> shutDown_{false};
};

class TcpListener {
 public:
  // Listens on host (an IP address or a name resolved here; "" for every
  // address) and port (0: any free one). The error is the system's reason
  // ("bind: address already in use").
  static errs::Result<std::unique_ptr<TcpListener>> listen(const std::string& host, uint16_t port);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection (Nagle off, as for any interactive
  // stream). ClosedHere() once stop() was called; connections the peer
  // gave up on before they were taken are skipped.
  errs::Result<std::shared_ptr<TcpConn>> accept();
  // Stops accepting: a blocked accept() returns ClosedHere(), new
  // connections are refused. The descriptor closes with the object.
  void stop();

  // The address it listens on, "127.0.0.1:2222" or "[::1]:2222".
  const std::string& address() const { return address_; }
  // Whether only this machine can connect (127.0.0.0/8 or ::1).
  bool loopbackOnly() const { return loopback_; }
  uint16_t port() const { return port_; }

 private:
  TcpListener(fd::Fd fd, std::string address, bool loopback, uint16_t port);
  const fd::Fd fd_;
  const std::string address_;
  const bool loopback_;
  const uint16_t port_;
  std::atomic<bool> stopped_{false};
};

}  // namespace connserve
