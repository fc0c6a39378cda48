/*
 * Tests the loopback server from outside, through raw sockets, through the curl program and
 * through a manual clock that moves only when a test moves it. The LoopbackTest fixture serves an
 * echo handler at /callback and a body larger than the socket buffers at /big. settle gives
 * time-based tests their order: its answered request shows the serving loop has taken everything
 * sent earlier and has looked at the clock since. Case tables cover parsing, limits, timeouts, the
 * stop and grace rules, port handling and descriptor inheritance.
 */
#include "cli/internal/loopback/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/process.h"

// posix_spawnp gets the test's environment through it.
extern char** environ;

namespace loopback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// More than the socket buffers hold (4 MiB for sending at most, here).
constexpr size_t kBig = 16u << 20;

// A raw TCP client of 127.0.0.1.
class Socket {
 public:
  // rcvbuf: a small receive buffer makes a large reply wait for the reader.
  explicit Socket(int port, int rcvbuf = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connect so the smaller receive window applies to the connection from the start.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves connected_ false, which listening uses to tell that the port is
    // closed.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  // A zero-timeout poll: true when data or the end of the stream is waiting.
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Loops over partial sends; MSG_NOSIGNAL makes a reset connection return false instead of
  // raising SIGPIPE.
  bool send(const std::string& data) {
    size_t put = 0;
    while (put < data.size()) {
      ssize_t n = ::send(fd_, data.data() + put, data.size() - put, MSG_NOSIGNAL);
      if (n < 0) return false;
      put += static_cast<size_t>(n);
    }
    return true;
  }

  // Everything until the server closes, or what came within the time.
  struct Read {
    std::string data;
    bool closed = false;
  };
  // closed is set on end of stream or a recv error; if the time runs out, what has arrived is
  // returned with closed false.
  Read readAll(std::chrono::milliseconds within = 30s) {
    Read r;
    auto until = Clock::now() + within;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.data.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A connect succeeds while the listener is open, even before serve.
bool listening(int port) { return Socket(port).connected(); }

using testkit::eventually;

// The server's time from a clock that moves only when the test moves it.
Options onClock(testkit::ManualClock& clock, Options opt = {}) {
  // Converts the manual clock's reading to a steady_clock time point; the lambda keeps a
  // reference, so the clock must outlive the server.
  opt.now = [&clock] {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(clock.now().time_since_epoch()));
  };
  return opt;
}

// Once a request of its own is answered, the serving loop has taken every
// connection made and every byte sent before it, and has looked at its clock
// since.
void settle(int port) {
  Socket probe(port);
  ASSERT_TRUE(probe.connected());
  // No route serves /settle, so this gets a 404 without reaching a handler or changing calls_.
  ASSERT_TRUE(probe.send("GET /settle HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(probe.readAll().closed);
}

// Tries each PATH entry in turn, with a default list when PATH is unset; returns "" when no
// executable curl is found.
std::string findCurl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(pos, colon - pos)) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    pos = colon + 1;
  }
  return "";
}

struct CurlReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string failure;
};

// One request with the curl program (no configuration file, no proxy).
CurlReply curl(int port, const std::vector<std::string>& options, const std::string& target) {
  CurlReply r;
  // Looked up once per process.
  static const std::string program = findCurl();
  if (program.empty()) {
    r.failure = "no curl program on PATH";
    return r;
  }
  // -q, given first, skips curl's configuration file; -i puts the status line and headers in the
  // output, and --path-as-is sends the target unchanged.
  std::vector<std::string> args = {"-q",        "-s",           "-S",         "-i",
                                   "--http1.1", "--path-as-is", "--max-time", "30"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto run = testing_support::runProcess(program, args, {});
  if (run.exitCode != 0) {
    r.failure = "curl exited " + std::to_string(run.exitCode) + ": " + run.err;
    return r;
  }
  size_t end = run.out.find("\r\n\r\n");
  if (end == std::string::npos || run.out.rfind("HTTP/1.1 ", 0) != 0) {
    r.failure = "not an HTTP reply: " + run.out;
    return r;
  }
  // The status follows the 9 characters of "HTTP/1.1 ".
  r.status = std::atoi(run.out.c_str() + 9);
  r.body = run.out.substr(end + 4);
  size_t pos = run.out.find("\r\n") + 2;
  // Header lines run from after the status line to the blank line; a repeated name keeps its last
  // value.
  while (pos < end) {
    size_t eol = run.out.find("\r\n", pos);
    std::string line = run.out.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  return r;
}

// A server whose /callback answers with what it saw.
class LoopbackTest : public ::testing::Test {
 protected:
  // Each call replaces srv_, and destroying the old server stops it and joins its thread.
  void start(Options opt = {}) {
    auto srv = Server::listen(std::move(opt));
    ASSERT_TRUE(srv.ok()) << srv.error().text();
    srv_ = std::move(*srv);
    srv_->serve({{"/callback", [this](const Request& r) { return echo(r); }},
                 {"/big", [](const Request&) {
                    return Response{200, "", std::string(kBig, 'x')};
                  }}});
  }

  // Echoes the method, the decoded path and every query pair in order, then the first "code"; the
  // header is looked up under two spellings to show that case is ignored. A "status" parameter
  // picks the reply status.
  Response echo(const Request& r) {
    ++calls_;
    std::string body = r.method + " " + r.path + "\n";
    for (const auto& [k, v] : r.query) body += "[" + k + "]=[" + v + "]\n";
    body += "code=" + r.param("code") + "\n";
    if (!r.header("x-test").empty()) body += "x-test=" + r.header("X-TEST") + "\n";
    int status = r.param("status").empty() ? 200 : std::atoi(r.param("status").c_str());
    return Response{status, "text/plain; charset=utf-8", body};
  }

  int port() const { return srv_->port(); }

  std::atomic<int> calls_{0};
  // Declared before srv_, so it is destroyed after the server whose clock function reads it.
  testkit::ManualClock clock_;  // outlives the server that reads it
  std::unique_ptr<Server> srv_;
};

// Each case checks the status, the body, the number of handler calls and Connection: close;
// Content-Length must match the body unless the case gives its own, and only the handler's replies
// carry a Content-Type.
TEST_F(LoopbackTest, CurlRequests) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string target;
    int wantStatus;
    std::string wantBody;
    int wantCalls;
    std::map<std::string, std::string> wantHeaders;
  };
  const std::string kText = "text/plain; charset=utf-8";
  // In the first case "a%20b+c" decodes to "a b c", "flag" without '=' gets an empty value, and
  // param returns the first of the two codes.
  const Case cases[] = {
      {"query decoded in order, the first value counts",
       {},
       "/callback?code=a%20b+c&state=s%2Fx&code=second&flag",
       200,
       "GET /callback\n[code]=[a b c]\n[state]=[s/x]\n[code]=[second]\n[flag]=[]\ncode=a b c\n",
       1,
       {{"content-type", kText}}},
      {"a value keeps its '=', empty pairs are skipped",
       {},
       "/callback?code=a=b&&=v&",
       200,
       "GET /callback\n[code]=[a=b]\n[]=[v]\ncode=a=b\n",
       1,
       {}},
      {"malformed escapes stay, UTF-8 escapes decode",
       {},
       "/callback?code=%zz%4&mark=%E2%9C%93",
       200,
       "GET /callback\n[code]=[%zz%4]\n[mark]=[\xE2\x9C\x93]\ncode=%zz%4\n",
       1,
       {}},
      {"the path is decoded",
       {},
       "/%63allback?a+b=1",
       200,
       "GET /callback\n[a b]=[1]\ncode=\n",
       1,
       {}},
      {"headers by name ignoring case",
       {"-H", "x-Test:  spaced value  "},
       "/callback",
       200,
       "GET /callback\ncode=\nx-test=spaced value\n",
       1,
       {}},
      {"the handler's status",
       {},
       "/callback?status=400",
       400,
       "GET /callback\n[status]=[400]\ncode=\n",
       1,
       {{"content-type", kText}}},
      {"HEAD: the headers of GET without the body",
       {"-I"},
       "/callback?code=h",
       200,
       "",
       1,
       {{"content-length",
         std::to_string(std::string("HEAD /callback\n[code]=[h]\ncode=h\n").size())},
        {"content-type", kText}}},
      {"a favicon", {}, "/favicon.ico", 404, "", 0, {{"content-length", "0"}}},
      {"a trailing slash", {}, "/callback/", 404, "", 0, {}},
      {"another method on the path",
       {"-X", "POST", "--data-binary", "code=x"},
       "/callback",
       405,
       "",
       0,
       {{"allow", "GET, HEAD"}}},
      {"another method elsewhere", {"-X", "DELETE"}, "/other", 404, "", 0, {}},
  };
  // All requests go to the same server, so calls_ is compared as a difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = calls_;
    CurlReply r = curl(port(), c.options, c.target);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(calls_ - before, c.wantCalls);
    EXPECT_EQ(r.headers["connection"], "close");
    if (c.wantHeaders.count("content-length") == 0) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    }
    if (c.wantHeaders.count("content-type") == 0) {
      EXPECT_EQ(r.headers.count("content-type"), c.wantStatus == 200 ? 1u : 0u);
    }
    for (const auto& [name, value] : c.wantHeaders) EXPECT_EQ(r.headers[name], value) << name;
  }
}

// lingerTimeout is shortened so connections left lingering after each case end within 100 ms.
TEST_F(LoopbackTest, RawRequests) {
  Options opt;
  opt.lingerTimeout = 100ms;
  start(opt);
  // The whole reply for a status with no body and no Content-Type.
  auto fixed = [](const std::string& line) {
    return line + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string wantReply;  // all of it; for `ok` its start
    int wantCalls;
  };
  // "get" is a valid token, so it parses and reaches the method check (405); the NUL case needs
  // the explicit length 27 so the string keeps its NUL; the header loop makes 101 headers, one
  // over the limit; the unfinished request line is 9019 bytes, past 8193 with no line end. In the
  // two-request case only the first is answered, with a Content-Length of 14 + 11 + 7 = 32.
  const Case cases[] = {
      {"not HTTP", "hello\r\n\r\n", fixed("HTTP/1.1 400 Bad Request"), 0},
      {"another version", "GET /callback HTTP/2.0\r\n\r\n", fixed("HTTP/1.1 400 Bad Request"), 0},
      {"lines ending in a bare LF", "GET /callback HTTP/1.1\nHost: x\n\n",
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"two blanks in the request line", "GET  /callback HTTP/1.1\r\n\r\n",
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"a NUL in the target", std::string("GET /call\0back HTTP/1.1\r\n\r\n", 27),
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"a header without a colon", "GET /callback HTTP/1.1\r\nHost x\r\n\r\n",
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"a blank before the colon", "GET /callback HTTP/1.1\r\nHost : x\r\n\r\n",
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"a folded header", "GET /callback HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n",
       fixed("HTTP/1.1 400 Bad Request"), 0},
      {"methods are case-sensitive", "get /callback HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\n"
       "Allow: GET, HEAD\r\n\r\n",
       0},
      {"a request line too long",
       "GET /callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       fixed("HTTP/1.1 414 URI Too Long"), 0},
      {"a request line too long, still arriving", "GET /callback?code=" + std::string(9000, 'a'),
       fixed("HTTP/1.1 414 URI Too Long"), 0},
      {"too many headers",
       [] {
         std::string r = "GET /callback HTTP/1.1\r\n";
         for (int i = 0; i <= 100; ++i) r += "X-" + std::to_string(i) + ": y\r\n";
         return r + "\r\n";
       }(),
       fixed("HTTP/1.1 431 Request Header Fields Too Large"), 0},
      {"a head too large",
       "GET /callback HTTP/1.1\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n",
       fixed("HTTP/1.1 431 Request Header Fields Too Large"), 0},
      {"a large cookie is fine",
       "GET /callback HTTP/1.1\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n", ok, 1},
      {"HTTP/1.0 without a Host", "GET /callback HTTP/1.0\r\n\r\n", ok, 1},
      {"a blank line before the request", "\r\nGET /callback HTTP/1.1\r\n\r\n", ok, 1},
      {"absolute form", "GET http://127.0.0.1/callback HTTP/1.1\r\n\r\n",
       fixed("HTTP/1.1 404 Not Found"), 0},
      {"two requests at once: one reply",
       "GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /callback?code=2 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 32\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "GET /callback\n[code]=[1]\ncode=1\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = calls_;
    Socket s(port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send(c.request));
    Socket::Read r = s.readAll();
    EXPECT_TRUE(r.closed);
    // Replies that go through the handler are compared only by their status line.
    if (c.wantReply == ok) {
      EXPECT_EQ(r.data.substr(0, ok.size()), ok);
    } else {
      EXPECT_EQ(r.data, c.wantReply);
    }
    EXPECT_EQ(calls_ - before, c.wantCalls);
  }
}

// Closing with the rest of a request unread would reset the connection, and
// the client could lose the reply.
TEST_F(LoopbackTest, ReplyArrivesWhileTheClientStillSends) {
  // The time stands still: the server reads what comes after the reply for
  // as long as the client sends, however slowly.
  start(onClock(clock_));
  const std::string body(4 << 20, 'b');
  Socket s(port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("POST /callback HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n"));
  EXPECT_TRUE(s.send(body));
  s.closeWrite();
  Socket::Read r = s.readAll();
  // 9 + 4 + 18 characters of the status line plus '\r' make the 32 compared.
  EXPECT_EQ(r.data.substr(0, 32), "HTTP/1.1 405 Method Not Allowed\r");
  EXPECT_TRUE(r.closed);
}

// Checks the idle deadline (100 ms with no byte), the read deadline (300 ms from the first byte,
// not extended by later bytes) and a client that half-closes early; afterwards the server must
// still serve.
TEST_F(LoopbackTest, SlowAndSilentClients) {
  Options opt = onClock(clock_);
  opt.idleTimeout = 100ms;
  opt.readTimeout = 300ms;
  opt.lingerTimeout = 100ms;
  start(opt);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // 50 ms apart; "" closes the sending side
    std::string wantReply;
    std::chrono::milliseconds closedAt;  // from the connection
  };
  const std::string timeout =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> trickle(12, "X-Slow: 1\r\n");
  trickle.front() = "GET /callback HTTP/1.1\r\n";
  const Case cases[] = {
      {"says nothing", {}, "", 100ms},
      {"stops halfway", {"GET /callback HTTP/1.1\r\n", "Host: x\r\n"}, timeout, 300ms},
      {"trickles", trickle, timeout, 300ms},
      {"closes halfway", {"GET /callback HTTP/1.1\r\n", ""}, "", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(port());
    ASSERT_TRUE(s.connected());
    // Each step is taken in before the time moves on.
    std::chrono::milliseconds at{0};
    // Settling before and after moving the clock makes the server take what was sent at the old
    // time and then look at the new one.
    auto step = [&](std::chrono::milliseconds to) {
      settle(port());
      clock_.advance(to - at);
      at = to;
      settle(port());
    };
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::chrono::milliseconds when = 50ms * static_cast<int>(i);
      // Pieces due at or after the deadline are not sent: a trickle stops after its piece at 250
      // ms.
      if (c.closedAt > 0ms && when >= c.closedAt) break;
      step(when);
      if (c.pieces[i].empty()) {
        s.closeWrite();
      } else {
        ASSERT_TRUE(s.send(c.pieces[i]));
      }
    }
    if (c.closedAt > 0ms) {
      // One millisecond before the deadline nothing may be readable, which shows the connection
      // was not closed early.
      step(c.closedAt - 1ms);
      EXPECT_FALSE(s.readable()) << "closed before " << c.closedAt.count() << " ms";
      step(c.closedAt);
    }
    Socket::Read r = s.readAll();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, c.wantReply);
  }
  CurlReply after = curl(port(), {}, "/callback?code=still");
  EXPECT_EQ(after.status, 200) << after.failure;
  // The settle requests get 404, so only the final curl call reaches the handler.
  EXPECT_EQ(calls_, 1);
}

// The time stands still: a stop that waited for the grace would not return.
TEST_F(LoopbackTest, StopClosesIdleConnectionsAndThePort) {
  start(onClock(clock_));
  Socket idle(port());
  Socket partial(port());
  ASSERT_TRUE(idle.connected() && partial.connected());
  ASSERT_TRUE(partial.send("GET /callback HTTP/1.1\r\n"));
  ASSERT_EQ(curl(port(), {}, "/callback").status, 200);  // the loop has taken both
  auto stopped = std::async(std::launch::async, [&] { srv_->stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  clock_.advance(Options().stopGrace);  // lets a stop that waits for it end
  stopped.get();
  EXPECT_TRUE(idle.readAll(1s).closed);
  Socket::Read r = partial.readAll(1s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  // The listener was closed, so a new connect fails.
  EXPECT_FALSE(listening(port()));
  // A second stop after the join returns at once.
  srv_->stop();
  srv_.reset();
}

// With a 64 KiB receive buffer the 16 MiB reply is still being written when stop comes; the
// listener closes but the reply keeps going. A client that reads it all ends the stop; otherwise
// the stop ends at exactly 300 ms of manual time.
TEST_F(LoopbackTest, StopLetsRepliesUnderWayFinish) {
  struct Case {
    const char* name;
    bool clientReads;
  };
  const Case cases[] = {
      {"a client that reads gets it all", true},
      {"a client that does not is cut off after the grace", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt = onClock(clock_);
    opt.stopGrace = 300ms;
    start(opt);
    Socket s(port(), 65536);
    // The half-close makes the drain see the end of the stream right after the reply, which
    // empties conns.
    ASSERT_TRUE(s.send("GET /big HTTP/1.1\r\n\r\n"));
    s.closeWrite();
    // The reply does not fit the socket buffers: it is still going out.
    ASSERT_TRUE(eventually([&] { return s.readable(); }));
    auto stopped = std::async(std::launch::async, [&] { srv_->stop(); });
    EXPECT_TRUE(eventually([&] { return !listening(port()); }));
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    if (c.clientReads) {
      // The grace does not run out while the time stands still.
      Socket::Read r = s.readAll();
      EXPECT_TRUE(r.closed);
      // The reply must be the head plus all kBig bytes of body.
      EXPECT_EQ(r.data.size(), r.data.find("\r\n\r\n") + 4 + kBig);
      EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    } else {
      clock_.advance(299ms);
      // At 299 ms the grace has not run out, so the stop is still waiting.
      EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
      clock_.advance(1ms);
      EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
      Socket::Read r = s.readAll();
      EXPECT_TRUE(r.closed);
      EXPECT_LT(r.data.size(), kBig);
    }
    clock_.advance(opt.stopGrace);  // ends a stop that still waits
    stopped.get();
  }
}

// The handler's stop only records the request; the reply, already in the writing state, still goes
// out before the listener is closed.
TEST(LoopbackServer, StopFromAHandlerOnlyAsks) {
  auto srv = Server::listen({});
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  Server* raw = srv->get();
  raw->serve({{"/callback", [raw](const Request&) {
                 raw->stop();
                 return Response{200, "text/plain", "bye"};
               }}});
  int port = raw->port();
  CurlReply first = curl(port, {}, "/callback");
  EXPECT_EQ(first.status, 200) << first.failure;
  EXPECT_EQ(first.body, "bye");
  EXPECT_TRUE(eventually([&] { return !listening(port); }));
}

// The first stopAfter sets 600 ms; the later 10 s requests cannot postpone it because the earliest
// time is kept.
TEST(LoopbackServer, StopAfterKeepsServingUntilThen) {
  testkit::ManualClock clock;
  auto srv = Server::listen(onClock(clock));
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  Server* raw = srv->get();
  raw->serve({{"/callback", [raw](const Request& r) {
                 raw->stopAfter(r.param("first") == "1" ? 600ms : 10s);
                 return Response{200, "text/plain", "ok"};
               }}});
  int port = raw->port();
  EXPECT_EQ(curl(port, {}, "/callback?first=1").status, 200);
  EXPECT_EQ(curl(port, {}, "/callback").status, 200);  // later calls do not postpone the stop
  EXPECT_EQ(curl(port, {}, "/favicon.ico").status, 404);
  clock.advance(599ms);
  EXPECT_EQ(curl(port, {}, "/callback").status, 200);
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return !listening(port); }));
  // curl cannot connect, so the reply keeps its status of 0.
  EXPECT_EQ(curl(port, {}, "/callback").status, 0);
}

// A port held by one server gives "Address already in use" to a second listen; once freed it can
// be listened on again, retried up to five times with fresh ports.
TEST(LoopbackServer, ListenOnAGivenPort) {
  int port = 0;
  // A port given back may be taken by another program before it is listened
  // on again; then the same with a fresh one.
  std::unique_ptr<Server> again;
  std::string why;
  for (int attempt = 0; attempt < 5 && !again; ++attempt) {
    {
      auto any = Server::listen({});
      ASSERT_TRUE(any.ok()) << any.error().text();
      port = (*any)->port();
      EXPECT_GT(port, 0);
      EXPECT_TRUE(listening(port));  // queued before serve
      Options opt;
      opt.port = port;
      auto busy = Server::listen(opt);
      ASSERT_FALSE(busy.ok());
      EXPECT_EQ(busy.error().text(),
                "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    Options opt;
    opt.port = port;
    auto given = Server::listen(opt);
    if (given.ok()) {
      again = std::move(*given);
    } else {
      why = given.error().text();
    }
  }
  ASSERT_NE(again, nullptr) << why;
  EXPECT_EQ(again->port(), port);
  Options opt;
  // Never the port modulo 65536.
  for (int bad : {70000, port + 65536, -1}) {
    opt.port = bad;
    const std::string text = std::to_string(bad);
    EXPECT_EQ(Server::listen(opt).error().text(), "listen tcp 127.0.0.1:" + text + ": port \"" +
                                                      text + "\" must be between 1 and 65535");
  }
}

// A browser started during a sign-in must not hold the port open after the server stops.
TEST(LoopbackServer, ChildProcessesDoNotInheritTheListener) {
  auto srv = Server::listen({});
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  (*srv)->serve({});
  int port = (*srv)->port();
  char sleep[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  // Kills and reaps the child when the test ends, whatever its outcome.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  (*srv)->stop();
  EXPECT_FALSE(listening(port));
}

TEST(PercentDecode, Escapes) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::string want;
  };
  // "%2b+" shows a decoded '+' staying '+' while a literal one becomes a blank; in "%%41" the
  // first '%' is followed by a non-hex byte and stays.
  const Case cases[] = {
      {"a%41b", false, "aAb"}, {"%2b+", true, "+ "},
      {"%2B+", false, "++"},   {"100%", true, "100%"},
      {"%4", true, "%4"},      {"%4g%", true, "%4g%"},
      {"%%41", true, "%A"},    {"%00", false, std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.want) << c.in;
}

}  // namespace
}  // namespace loopback
