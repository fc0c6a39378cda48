/*
 * Tests for the loopback TCP listener, its connections, PeerWatch and joinHostPort. Each test
 * builds a listener on a kernel-chosen port with a testkit client connected to it, then checks how
 * reads, writes, half-closes, shutdowns and stops end, and which addresses are reported. Where a
 * call must already be waiting when the other side acts, the call runs on its own thread. The main
 * thread waits in testkit::waitForHeldCall for that call's system call (recvfrom, sendto, poll or
 * accept4), then acts, then joins. This makes the end arrive while the call waits rather than
 * before it starts.
 */
#include "cli/internal/connserve/tcp.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/loopback_tcp.h"

namespace connserve {
namespace {

using namespace std::chrono_literals;

// Whether this machine has an IPv6 loopback address to listen on.
bool haveIPv6Loopback() {
  // An unreadable or absent file makes getline fail at once, so the answer is false.
  std::ifstream f("/proc/net/if_inet6");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 is a prefix test: the line must begin with this address, which is
    // written as 32 hex digits.
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

// The system call a wait in poll() is held in.
#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
// On an architecture without a poll system call, the C library's poll() waits in ppoll, so the
// test watches for that call instead.
constexpr long kPollCall = SYS_ppoll;
#endif

// A listener on 127.0.0.1 with one client connected to it, both ends at hand.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<testkit::TcpClient> client;
  std::shared_ptr<TcpConn> conn;
};

// Port 0 lets the kernel choose a free port, which is read back through port(). Failures are only
// recorded with EXPECT and leave fields null, so every caller checks conn with ASSERT_TRUE before
// using it.
Pair connectedPair() {
  Pair p;
  auto l = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().text();
  if (!l) return p;
  p.listener = std::move(*l);
  p.client = testkit::TcpClient::connect(p.listener->port());
  EXPECT_NE(p.client, nullptr);
  // The accepted connection is the server's end of the client just connected.
  auto c = p.listener->accept();
  EXPECT_TRUE(c) << c.error().text();
  if (c) p.conn = *c;
  return p;
}

// Only a host containing a colon is bracketed, and a zone such as %eth0 stays inside the brackets.
TEST(JoinHostPort, BracketsAHostWithColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 22), "127.0.0.1:22");
  EXPECT_EQ(joinHostPort("dut.local", 80), "dut.local:80");
  EXPECT_EQ(joinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", 443), "[fe80::1%eth0]:443");
}

TEST(TcpConn, ReadTellsWhyTheConnectionEnded) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> end;
    bool blockedFirst;  // the read waits before the end comes
    size_t wantBytes;
    const errs::Error* wantErr;
  };
  const Case cases[] = {
      {"the peer's end of data", [](Pair& p) { p.client->closeWrite(); }, true, 0, nullptr},
      {"a reset by the peer", [](Pair& p) { p.client->reset(); }, true, 0, &ResetByPeer()},
      {"shut down here while a read waits", [](Pair& p) { p.conn->shutdown(); }, true, 0,
       &ClosedHere()},
      {"shut down here before the read", [](Pair& p) { p.conn->shutdown(); }, false, 0,
       &ClosedHere()},
      {"shut down here with bytes waiting",
       [](Pair& p) {
         p.client->send("unread");
         // The bytes are there once the client has nothing left unacknowledged.
         int unsent = 1;
         // A failing ioctl also ends the loop, so an error cannot keep it spinning.
         while (ioctl(p.client->fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
           std::this_thread::sleep_for(1ms);
         }
         // The read that follows must report ClosedHere rather than hand back the waiting "unread"
         // bytes.
         p.conn->shutdown();
       },
       false, 0, &ClosedHere()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.conn);
    // The starting value is 99, not 0, so a read that never assigned got cannot pass as a clean
    // zero-byte end.
    errs::Result<size_t> got = size_t{99};
    char buf[16];
    if (c.blockedFirst) {
      std::thread reader([&] { got = p.conn->read(buf, sizeof buf); });
      // The end is delivered only once the reader is held in recvfrom, so the blocked case really
      // tests waking a waiting read.
      EXPECT_TRUE(testkit::waitForHeldCall(SYS_recvfrom));
      c.end(p);
      // Joining before the checks makes the reader's write to got visible to this thread.
      reader.join();
    } else {
      c.end(p);
      got = p.conn->read(buf, sizeof buf);
    }
    // A null wantErr means a clean end of data: success with wantBytes (0) bytes.
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.wantBytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errs::Is(got.error(), *c.wantErr)) << got.error().text();
    }
  }
}

TEST(TcpConn, HalfCloseEndsOneDirectionOnly) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.conn);
  // write and closeWrite return an errs::Error that tests false when there is no error, so
  // ASSERT_FALSE asserts success.
  ASSERT_FALSE(p.conn->write("to the client"));
  ASSERT_FALSE(p.conn->closeWrite());
  EXPECT_EQ(p.client->readToEnd(), "to the client");
  EXPECT_TRUE(p.client->ended());
  // The client can still send after it read the end.
  ASSERT_TRUE(p.client->send("still here"));
  p.client->closeWrite();
  std::string got;
  char buf[64];
  // The read loop runs until the zero-byte end caused by the client's closeWrite, because "still
  // here" may arrive in more than one piece.
  for (;;) {
    auto n = p.conn->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "still here");
}

TEST(TcpConn, AShutdownWakesAWriterAndTheClientSeesTheEnd) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.conn);
  // The client reads nothing, so the writer fills the buffers and waits.
  errs::Error writeErr;
  // 64 << 20 bytes is 64 MiB, more than the socket buffers take while the client reads nothing, so
  // the write blocks in sendto.
  std::thread writer([&] { writeErr = p.conn->write(std::string(64 << 20, 'x')); });
  EXPECT_TRUE(testkit::waitForHeldCall(SYS_sendto));
  // The shutdown comes from another thread and must wake the blocked writer with ClosedHere.
  p.conn->shutdown();
  writer.join();
  EXPECT_TRUE(errs::Is(writeErr, ClosedHere())) << writeErr.text();
  // The client drains whatever was queued before the shutdown, within 30 s, and then must see the
  // end.
  p.client->readToEnd(30s);
  EXPECT_TRUE(p.client->ended());
}

TEST(PeerWatch, TellsHowThePeerEndedWithoutTakingItsBytes) {
  struct Case {
    const char* name;
    std::function<void(Pair&, PeerWatch&)> act;  // runs while the watch waits
    PeerEnd want;
    std::string unread;  // what a read finds afterwards
  };
  const Case cases[] = {
      {"a close without a byte", [](Pair& p, PeerWatch&) { p.client = nullptr; },
       PeerEnd::kSentNothing, ""},
      {"a half-close without a byte", [](Pair& p, PeerWatch&) { p.client->closeWrite(); },
       PeerEnd::kSentNothing, ""},
      {"bytes, then a half-close",
       [](Pair& p, PeerWatch&) {
         // Bytes followed by a half-close must be reported as kSentAndEnded, and the bytes must
         // still be readable afterwards: the watch does not consume them.
         p.client->send("GET /");
         p.client->closeWrite();
       },
       PeerEnd::kSentAndEnded, "GET /"},
      {"a reset", [](Pair& p, PeerWatch&) { p.client->reset(); }, PeerEnd::kReset, ""},
      {"bytes, then the watch is stopped",
       [](Pair& p, PeerWatch& w) {
         p.client->send("GET /");
         // Stopping the watch with bytes pending ends the wait with kNone and leaves "GET /"
         // unread.
         w.stop();
       },
       PeerEnd::kNone, "GET /"},
      {"shut down here", [](Pair& p, PeerWatch&) { p.conn->shutdown(); }, PeerEnd::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.conn);
    auto watch = PeerWatch::make();
    ASSERT_TRUE(watch) << watch.error().text();
    PeerEnd got = PeerEnd::kNone;
    // The waiter watches the server end, and the test acts only once it is held in poll.
    std::thread waiter([&] { got = (*watch)->wait(*p.conn); });
    EXPECT_TRUE(testkit::waitForHeldCall(kPollCall));
    c.act(p, **watch);
    waiter.join();
    // PeerEnd values are compared as ints, so a failure prints numbers.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want));
    // A case with an empty unread string skips the check of leftover bytes.
    if (!c.unread.empty()) {
      char buf[16];
      auto n = p.conn->read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(std::string(buf, *n), c.unread);
    }
  }
  // A watch stopped before it waits returns at once.
  Pair p = connectedPair();
  ASSERT_TRUE(p.conn);
  auto watch = PeerWatch::make();
  ASSERT_TRUE(watch) << watch.error().text();
  (*watch)->stop();
  // A stop issued before wait makes wait return kNone without blocking.
  EXPECT_EQ(static_cast<int>((*watch)->wait(*p.conn)), static_cast<int>(PeerEnd::kNone));
}

TEST(TcpListener, GivesItsAddressAndTheClientsAddress) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.conn);
  EXPECT_EQ(p.listener->address(), "127.0.0.1:" + std::to_string(p.listener->port()));
  EXPECT_TRUE(p.listener->loopbackOnly());
  // The accepted connection reports the same local address as the listener.
  EXPECT_EQ(p.conn->localAddress(), p.listener->address());
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // getsockname on the client's socket yields its ephemeral port. The connection is IPv4, so
  // reading the result as sockaddr_in is valid.
  ASSERT_EQ(getsockname(p.client->fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int clientPort = ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
  EXPECT_EQ(p.conn->remoteAddress(), "127.0.0.1:" + std::to_string(clientPort));
}

TEST(TcpListener, ListensWhereItIsTold) {
  struct Case {
    const char* host;
    const char* wantHost;  // of address()
    bool loopback;
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true, false},
      {"127.0.0.2", "127.0.0.2", true, false},
      {"localhost", "127.0.0.1", true, false},
      {"0.0.0.0", "0.0.0.0", false, false},
      {"::1", "[::1]", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The IPv6 case is skipped on machines without ::1.
    if (c.v6 && !haveIPv6Loopback()) continue;
    auto l = TcpListener::listen(c.host, 0);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ((*l)->address(), std::string(c.wantHost) + ":" + std::to_string((*l)->port()));
    EXPECT_EQ((*l)->loopbackOnly(), c.loopback);
  }
}

TEST(TcpListener, RefusesAPortInUse) {
  auto first = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().text();
  // Binding the port the first listener already holds must fail with exactly this text.
  auto second = TcpListener::listen("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "bind: address already in use");
}

TEST(TcpListener, StopWakesAWaitingAcceptAndRefusesNewClients) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().text();
  // got starts as an error unrelated to ClosedHere, so an accept that never returned cannot pass
  // the checks below.
  errs::Result<std::shared_ptr<TcpConn>> got = errs::New("not yet");
  std::thread acceptor([&] { got = (*l)->accept(); });
  EXPECT_TRUE(testkit::waitForHeldCall(SYS_accept4));
  (*l)->stop();
  acceptor.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), ClosedHere())) << got.error().text();
  // After stop nothing listens on the port, so a new client fails to connect.
  EXPECT_EQ(testkit::TcpClient::connect((*l)->port()), nullptr);
}

}  // namespace
}  // namespace connserve
