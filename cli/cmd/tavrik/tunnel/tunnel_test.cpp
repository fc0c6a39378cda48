// tunnel in-process: real TCP clients on a local port, the fake cloud
// relaying Forward streams to a fake Station that dials real loopback
// servers, and time that runs fast.
#include "cli/cmd/tavrik/tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/tunnel/forward.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/connserve/connserve.h"
#include "cli/internal/connserve/tcp.h"
#include "tavrik/appliance/v1/portforward.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/eventually.h"
#include "testing/fake_portforward.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/loopback_tcp.h"
#include "testing/manual_clock.h"
#include "testing/quick_clock.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testkit::FakePortForward;
using testkit::ForwardAnswer;
using testkit::TcpClient;

// The RPC that nameStation answers, letting the tunnel resolve station names.
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

// Whether this machine has an IPv6 loopback address to listen on.
bool haveIPv6Loopback() {
  // Each line starts with an interface address as 32 hex digits; a missing file reads as no lines,
  // giving false.
  std::ifstream f("/proc/net/if_inet6");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

// A fixed seed gives the same bytes on every run, so a failure repeats; each client in the
// fifty-connection test uses its own seed.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Every byte value, then n random bytes.
std::string payload(size_t n, unsigned seed = 1) {
  // The 256 leading bytes put every value, zero included, through the tunnel before the random
  // part.
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  return out + randomBytes(n, seed);
}

using testkit::eventually;

// Holds what it guards until the test opens it; opens itself when it goes,
// so that a failing test does not leave a fake's handler waiting.
class Gate {
 public:
  // Opening in the destructor releases a fake's handler still blocked in pass() when a test fails
  // early, so teardown can finish.
  ~Gate() { open(); }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  // The predicate covers spurious wakeups and an open() that came before the wait.
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The tests use this for a station that never answers, so each such connection stays open and
// holds a place.
ForwardAnswer silent() {
  ForwardAnswer a;
  a.silent = true;
  return a;
}

// A target that reads what the client sends to its end, keeps it, then
// answers once and closes.
struct Collector {
  // mu guards got and ended, which a server thread writes while the test thread reads.
  std::mutex mu;
  std::string got;
  bool ended = false;
  void add(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    got.append(data, n);
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
};

// What a stream has been given so far, readable while other threads write it.
class SeenText : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  // This buffer never sets up a put area, so every write arrives here or in xsputn, under the
  // lock.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += traits_type::to_char_type(c);
    }
    // not_eof reports success for any argument; eof itself is never appended.
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// recv returning 0 at the peer's half-close, or an error, ends the loop. end() is marked either
// way, so done() also turns true after a reset.
void readToEnd(int fd, Collector& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    c.add(buf, static_cast<size_t>(n));
  }
  c.end();
}

// Runs the tunnel command in-process through CliEnv with the fake cloud and a fake station named
// lab-01 with id st-1. An echo server is the default target, and the clock is a QuickClock. port_
// is a free local port picked at each setup.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, "st-1");
    nameStation("lab-01");
    cli_.useCloud(cloud_);
    cli_.useClock(clock_);
    port_ = testkit::freePort();
  }
  void TearDown() override {
    // A test that started a run but failed before stopping it still gets it interrupted and
    // joined, so the thread is never destroyed while joinable.
    if (run_.joinable()) stop();
  }

  void nameStation(const std::string& name) {
    // Each call installs another ListAppliances handler naming st-1, so one fixture can try
    // several station names.
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [name](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id("st-1");
          c->set_name(name);
          return grpc::Status::OK;
        });
  }

  std::string echoTarget() const { return "127.0.0.1:" + std::to_string(echo_.port()); }
  std::string local() const { return std::to_string(port_); }

  // A bound small enough for a test to reach with real clients.
  static constexpr size_t kTestBound = 32;
  // To the echo target through lab-01, carrying at most n at once.
  TunnelOptions boundTo(size_t n) const {
    TunnelOptions o;
    o.args = {echoTarget(), local()};
    o.station = "lab-01";
    o.maxConnections = n;
    return o;
  }

  // Starts the tunnel on a thread of its own and waits until it listens
  // (or has already ended).
  ::testing::AssertionResult start(std::vector<std::string> args) {
    // Reset so listening() does not see an earlier run's end.
    ended_ = false;
    run_ = std::thread([this, args] {
      std::vector<std::string> words{"tunnel"};
      words.insert(words.end(), args.begin(), args.end());
      result_ = cli_.run(testkit::addGroup<newTunnelCommand>, words);
      ended_ = true;
    });
    return listening();
  }
  // The same with an options record as the flags would have left it, for
  // what no flag sets; its standard error can be watched while it runs.
  ::testing::AssertionResult start(const TunnelOptions& options) {
    // Reset, and a fresh SeenText made, so says() sees only this run's output.
    ended_ = false;
    err_ = std::make_shared<SeenText>();
    run_ = std::thread([this, options, seen = err_] {
      result_ = cli_.runWith(
          [&](const std::vector<std::string>&, Env& env) {
            // While runTunnel runs, its stderr goes only to the SeenText, which says() reads from
            // another thread. Afterwards the old buffer is restored and everything seen is copied
            // into it, so result_.err reads as it would after a normal run.
            std::streambuf* kept = env.err.rdbuf(seen.get());
            errs::Error err = runTunnel(options, env);
            env.err.rdbuf(kept);
            env.err << seen->text();
            if (err) reportError(env.err, err, false);
            // Any error gives status 1.
            return err ? 1 : 0;
          },
          {});
      ended_ = true;
    });
    return listening();
  }
  // Waits until a tunnel started from options has written line to
  // standard error.
  bool says(const std::string& line) const {
    // Reads err_, so it only sees output from a run started from options.
    return eventually([&] { return err_->text().find(line) != std::string::npos; });
  }
  ::testing::AssertionResult listening() {
    // ended_ also stops the wait, so a run that fails at once is reported with its error instead
    // of a timeout.
    if (!eventually([&] { return testkit::isListening(port_) || ended_; })) {
      return ::testing::AssertionFailure() << "the tunnel does not listen";
    }
    if (ended_) return ::testing::AssertionFailure() << "the tunnel ended: " << result_.err;
    return ::testing::AssertionSuccess();
  }
  // Ctrl+C, and the run's result.
  testkit::CliResult stop() {
    // interrupt stands in for Ctrl+C; wait joins the run thread and returns what it recorded.
    cli_.interrupt();
    return wait();
  }
  testkit::CliResult wait() {
    run_.join();
    return result_;
  }
  // Ctrl+C on a tunnel whose clock only the test moves: the run must end
  // by itself, without its drain running out. If it does not, the clock is
  // moved on so that it can end, and the test fails.
  testkit::CliResult stopWithTheClockStill(testkit::ManualClock& clock) {
    cli_.interrupt();
    // With the clock held still no drain timeout can fire, so a run that ended closed its
    // connections by itself. Otherwise kDrain is advanced so the thread can finish and join does
    // not hang.
    if (!eventually([&] { return ended_.load(); })) {
      ADD_FAILURE() << "the tunnel ends only when its drain runs out";
      clock.advance(connserve::kDrain);
    }
    return wait();
  }
  // The target is used as given, so an IPv6 target keeps its brackets.
  std::string forwarding(const std::string& target) const {
    return "Forwarding 127.0.0.1:" + local() + " -> " + target + " via lab-01 (Ctrl-C to stop)\n";
  }
  // The Forward calls the fake station has recorded so far.
  std::vector<testkit::RecordedCall> forwards() const {
    return station_.callsTo(FakePortForward::kForward);
  }

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  FakePortForward forward_{station_};
  // Listens before any tunnel starts, so echoTarget() is valid in every test.
  testkit::TcpServer echo_{testkit::TcpServer::echo()};
  testkit::QuickClock clock_;
  testkit::CliEnv cli_;
  int port_ = 0;
  std::thread run_;
  std::atomic<bool> ended_{false};
  testkit::CliResult result_;
  // Made up front so says() never reads a null pointer, though only the options start() fills it.
  std::shared_ptr<SeenText> err_ = std::make_shared<SeenText>();
};

// Every case runs with a fresh CliEnv. It must end with status 1, one stderr line, nothing on
// stdout and nothing listening.
TEST_F(TunnelTest, RefusesBadInputWithOneLineAndListensToNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool endpoint;  // TAVRIK_ENDPOINT set
    std::string wantErr;
  };
  // A valid local port, so each case fails on the part it names.
  const std::string p = local();
  // The runbook case with a bad target shows argument errors come before the TAVRIK_ENDPOINT
  // check.
  const Case cases[] = {
      {"an empty host", {":22", p}, false, "tavrik: invalid target \":22\": host is empty\n"},
      {"port 0",
       {"dut.local:0", p},
       false,
       "tavrik: invalid target \"dut.local:0\": port \"0\" must be between 1 and 65535\n"},
      {"a port out of range",
       {"dut.local:70000", p},
       false,
       "tavrik: invalid target \"dut.local:70000\": port \"70000\" must be between 1 and 65535\n"},
      {"a name with a space",
       {"my unit:22", p},
       false,
       "tavrik: invalid target \"my unit:22\": \"my unit\" is not a host name or IP address\n"},
      {"no port",
       {"dut.local", p},
       false,
       "tavrik: invalid target \"dut.local\": expected <host>:<port>\n"},
      {"local port 0",
       {"dut.local:22", "0"},
       false,
       "tavrik: invalid local port: port \"0\" must be between 1 and 65535\n"},
      {"a local port out of range",
       {"dut.local:22", "65536"},
       false,
       "tavrik: invalid local port: port \"65536\" must be between 1 and 65535\n"},
      {"a local port with a leading zero",
       {"dut.local:22", "08080"},
       false,
       "tavrik: invalid local port: port \"08080\" must be between 1 and 65535\n"},
      {"one argument", {"dut.local:22"}, false, "tavrik: accepts 2 arg(s), received 1\n"},
      {"an empty --via",
       {"dut.local:22", p, "--via="},
       false,
       "tavrik: --via needs a network interface location on the station, e.g. "
       "dutlan.dhcp_client.ethernet0\n"},
      {"inside a runbook",
       {"dut.local:22", p, "--station", "lab-01"},
       true,
       "tavrik: tavrik tunnel is not available inside a runbook — the container shares the "
       "station's network, so connect to the target directly\n"},
      {"inside a runbook, a bad target first",
       {":22", p},
       true,
       "tavrik: invalid target \":22\": host is empty\n"},
      {"an unknown station",
       {"dut.local:22", p, "--station", "lab-99"},
       false,
       "tavrik: station \"lab-99\" not found — run 'tavrik station list' to see available "
       "stations\n"},
      {"no station selected",
       {"dut.local:22", p},
       false,
       "tavrik: no active account: run 'tavrik auth login <server>' first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CliEnv cli;
    cli.useCloud(cloud_);
    cli.useClock(clock_);
    // runTunnel only checks that the variable is non-empty.
    if (c.endpoint) cli.vars().set("TAVRIK_ENDPOINT", station_.address());
    std::vector<std::string> words{"tunnel"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    auto r = cli.run(testkit::addGroup<newTunnelCommand>, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_FALSE(testkit::isListening(port_));
  }
  // No case made any call to the station.
  EXPECT_TRUE(station_.calls().empty());
}

TEST_F(TunnelTest, AViaTheStationCannotOpenOrAPortInUseEndsItBeforeServing) {
  // Opening a session at dutlan.nope fails with NOT_FOUND, and its message becomes the one error
  // line.
  station_.failOpenAt("dutlan.nope",
                      grpc::Status(grpc::StatusCode::NOT_FOUND, "no peripheral at dutlan.nope"));
  auto r =
      cli_.run(testkit::addGroup<newTunnelCommand>,
               {"tunnel", echoTarget(), local(), "--station", "lab-01", "--via", "dutlan.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: no peripheral at dutlan.nope\n");
  EXPECT_FALSE(testkit::isListening(port_));

  // The port is taken: the --via session opened for it is closed again.
  testkit::TcpServer taken([](int) {});
  // Here the --via session opens but the listen fails; the station then shows one session, no
  // handle left open and no Forward stream.
  testkit::CliEnv cli;
  cli.useCloud(cloud_);
  r = cli.run(testkit::addGroup<newTunnelCommand>,
              {"tunnel", echoTarget(), std::to_string(taken.port()), "--station", "lab-01", "--via",
               "dutlan.dhcp_client.ethernet0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: listen on 127.0.0.1:" + std::to_string(taken.port()) +
                       ": bind: address already in use\n");
  EXPECT_EQ(station_.sessions().size(), 1u);
  EXPECT_TRUE(station_.openHandles().empty());
  EXPECT_TRUE(forwards().empty());
}

// Sends 1 MiB plus the 256-byte prefix, 1,048,832 bytes, and reads it back through the echo; at
// 32,768 bytes per frame that is at least 33 data frames.
TEST_F(TunnelTest, CarriesEveryByteBothWaysInFramesOfAtMost32KiB) {
  ASSERT_TRUE(start({echoTarget(), local(), "--station", "lab-01"}));
  const std::string sent = payload(1 << 20);
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  // Writing on another thread lets the client read the echo while it sends, so neither side stalls
  // on full buffers.
  std::thread writer([&] {
    c->send(sent);
    c->closeWrite();
  });
  const std::string back = c->readToEnd();
  writer.join();
  EXPECT_TRUE(c->ended());
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
  // Waits for the Forward call to be recorded before stopping, so forwards() below sees it.
  ASSERT_TRUE(station_.waitForCalls(FakePortForward::kForward, 1));
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding(echoTarget()));

  auto calls = forwards();
  ASSERT_EQ(calls.size(), 1u);
  // The cloud connection puts the station id and the test credential on each stream.
  EXPECT_EQ(calls[0].info.meta("x-appliance-id"), "st-1");
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_EQ(calls[0].code, grpc::StatusCode::OK);
  auto frames = FakePortForward::frames(calls[0]);
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].has_open());
  EXPECT_EQ(frames[0].open().host(), "127.0.0.1");
  EXPECT_EQ(frames[0].open().port(), static_cast<uint32_t>(echo_.port()));
  EXPECT_FALSE(frames[0].open().has_via());
  std::string carried;
  bool closed = false;
  // After the open frame only data frames, keep-alives and one close_write may come, with nothing
  // but keep-alives after close_write. The data must join up to exactly what was sent.
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].has_keepalive()) continue;
    EXPECT_FALSE(closed) << "frame " << i << " after close_write";
    if (frames[i].has_close_write()) {
      closed = true;
      continue;
    }
    ASSERT_TRUE(frames[i].has_data()) << "frame " << i;
    EXPECT_LE(frames[i].data().data().size(), 32768u);
    carried += frames[i].data().data();
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(carried == sent);
}

TEST_F(TunnelTest, PassesTheHalfCloseOfEachSide) {
  {
    // The counter answers only after the client's half-close, so an answer reaching the client
    // proves the half-close passed and the return path stayed open.
    SCOPED_TRACE("the client ends its sending, the answer still comes");
    testkit::TcpServer counter([](int fd) {
      Collector c;
      readToEnd(fd, c);
      testkit::writeAll(fd, "got " + std::to_string(c.text().size()) + " bytes");
    });
    // Runs its own CliEnv and thread instead of start(), leaving run_ for the second part.
    port_ = testkit::freePort();
    testkit::CliEnv cli;
    cli.useCloud(cloud_);
    cli.useClock(clock_);
    std::thread run;
    testkit::CliResult r;
    run = std::thread([&] {
      r = cli.run(testkit::addGroup<newTunnelCommand>,
                  {"tunnel", "127.0.0.1:" + std::to_string(counter.port()), local(), "--station",
                   "lab-01"});
    });
    ASSERT_TRUE(eventually([&] { return testkit::isListening(port_); }));
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    c->send("hello");
    c->closeWrite();
    // "hello" is 5 bytes, hence "got 5 bytes".
    EXPECT_EQ(c->readToEnd(), "got 5 bytes");
    EXPECT_TRUE(c->ended());
    cli.interrupt();
    run.join();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    SCOPED_TRACE("the target ends its sending, the client can still send");
    auto seen = std::make_shared<Collector>();
    // The greeter sends its banner and half-closes first, then keeps reading; seen records what
    // arrives after that.
    testkit::TcpServer greeter([seen](int fd) {
      testkit::writeAll(fd, "banner\n");
      ::shutdown(fd, SHUT_WR);
      readToEnd(fd, *seen);
    });
    ASSERT_TRUE(
        start({"127.0.0.1:" + std::to_string(greeter.port()), local(), "--station", "lab-01"}));
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->readToEnd(), "banner\n");
    EXPECT_TRUE(c->ended());
    // The client can still send after its read side has ended.
    EXPECT_TRUE(c->send("late words"));
    c->closeWrite();
    EXPECT_TRUE(eventually([&] { return seen->done(); }));
    EXPECT_EQ(seen->text(), "late words");
    auto r = stop();
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Each case builds its own cloud, station and clock. The listed statuses fail calls 1, 2, 3 in
// turn. The cases show the tunnel tries a stream up to three times, with a two-second wait between
// tries.
TEST_F(TunnelTest, RetriesWhileTheRelayIsNotReady) {
  struct Case {
    const char* name;
    std::vector<grpc::StatusCode> before;  // the answers before opened
    bool opens;
  };
  const Case cases[] = {
      {"unavailable once", {grpc::StatusCode::UNAVAILABLE}, true},
      {"not found twice", {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::NOT_FOUND}, true},
      {"unavailable three times",
       {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE,
        grpc::StatusCode::UNAVAILABLE},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeCloud cloud;
    testkit::FakeStation station;
    FakePortForward forward(station);
    testkit::relayStation(cloud, station, "st-1");
    cloud.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [](const auto&, auto* resp, const auto&) {
          // This station has no name, so st-1 appears in the Forwarding line.
          resp->add_controllers()->set_controller_id("st-1");
          return grpc::Status::OK;
        });
    forward.answer([&](const ap::ForwardOpen&, int call) {
      ForwardAnswer a;
      // call counts from 1, so call n takes before[n-1]; a call past the list gets the default
      // answer, which opens.
      if (static_cast<size_t>(call) <= c.before.size()) {
        a.status = grpc::Status(c.before[call - 1], "tunnel not ready " + std::to_string(call));
      }
      return a;
    });
    testkit::QuickClock clock;
    testkit::CliEnv cli;
    cli.useCloud(cloud);
    cli.useClock(clock);
    port_ = testkit::freePort();
    testkit::CliResult r;
    std::thread run([&] {
      r = cli.run(testkit::addGroup<newTunnelCommand>,
                  {"tunnel", echoTarget(), local(), "--station", "st-1"});
    });
    ASSERT_TRUE(eventually([&] { return testkit::isListening(port_); }));
    auto client = TcpClient::connect(port_);
    ASSERT_NE(client, nullptr);
    client->send("ping");
    client->closeWrite();
    EXPECT_EQ(client->readToEnd(), c.opens ? "ping" : "");
    EXPECT_TRUE(client->ended());
    // "not found twice" makes 3 attempts and 2 two-second sleeps. "unavailable three times" stops
    // at 3 attempts, also with 2 sleeps, and reports the third error.
    const size_t attempts = c.opens ? c.before.size() + 1 : 3;
    EXPECT_TRUE(station.waitForCalls(FakePortForward::kForward, attempts));
    EXPECT_EQ(clock.sleepsOf(2s), attempts - 1);
    // A failed connection leaves the tunnel serving.
    auto next = TcpClient::connect(port_);
    ASSERT_NE(next, nullptr);
    next->send("again");
    next->closeWrite();
    EXPECT_EQ(next->readToEnd(), "again");
    cli.interrupt();
    run.join();
    EXPECT_EQ(r.status, 0);
    std::string want =
        "Forwarding 127.0.0.1:" + local() + " -> " + echoTarget() + " via st-1 (Ctrl-C to stop)\n";
    // Only the run that gave up prints a failure line, carrying the last status.
    if (!c.opens) {
      want += "tavrik: connection to " + echoTarget() +
              " failed: rpc error: code = Unavailable desc = tunnel not ready 3\n";
    }
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(TunnelTest, AnAnswerOtherThanOpenedFailsTheConnectionWithoutRetry) {
  struct Case {
    const char* name;
    ForwardAnswer answer;
    std::string wantLine;
  };
  // Builds an answer whose first server frame is whatever fill sets, in place of the opened
  // acknowledgment.
  auto frame = [](const std::function<void(ap::ForwardServerMessage&)>& fill) {
    ForwardAnswer a;
    a.first.emplace();
    fill(*a.first);
    return a;
  };
  ForwardAnswer internal;
  internal.status = grpc::Status(grpc::StatusCode::INTERNAL, "relay broke");
  const Case cases[] = {
      {"an error frame", frame([](auto& m) {
         m.mutable_error()->mutable_status()->set_message(
             "dial tcp 192.168.100.20:22: connect: no route to host");
       }),
       "dial tcp 192.168.100.20:22: connect: no route to host"},
      {"an error frame without a message", frame([](auto& m) { m.mutable_error(); }),
       "the station reported an error opening the connection"},
      {"an error frame with terminal controls",
       frame([](auto& m) { m.mutable_error()->mutable_status()->set_message("\x1b[2Jgone\n"); }),
       "\\x1b[2Jgone\\n"},
      {"data first", frame([](auto& m) { m.mutable_data()->set_data("SSH-2.0"); }),
       "station did not acknowledge the forward"},
      {"an internal failure", internal, "rpc error: code = Internal desc = relay broke"},
  };
  // One tunnel serves all cases; each case swaps the fake's answer and opens one connection, which
  // must end with nothing read.
  ASSERT_TRUE(start({echoTarget(), local(), "--station", "lab-01"}));
  std::string want = forwarding(echoTarget());
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forward_.answer([&](const ap::ForwardOpen&, int) { return c.answer; });
    auto client = TcpClient::connect(port_);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->readToEnd(), "");
    EXPECT_TRUE(client->ended());
    ASSERT_TRUE(station_.waitForCalls(FakePortForward::kForward, ++calls));
    // Each failure adds one line to the expected stderr, its text escaped as the terminal-controls
    // case shows.
    want += "tavrik: connection to " + echoTarget() + " failed: " + c.wantLine + "\n";
  }
  EXPECT_EQ(forwards().size(), calls);
  // No two-second wait at all: none of these answers is retried.
  EXPECT_EQ(clock_.sleepsOf(2s), 0u);
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, want);
}

// Each of these codes ends the whole tunnel, not just the connection: status 1, a fixed message
// for the code, and the port closed.
TEST_F(TunnelTest, AFailureTheCloudWillNotGetOverStopsTheTunnel) {
  struct Case {
    grpc::StatusCode code;
    std::string wantErr;
  };
  const Case cases[] = {
      {grpc::StatusCode::PERMISSION_DENIED,
       "tavrik: not authorized — ask an Admin of your organization for access\n"},
      {grpc::StatusCode::UNAUTHENTICATED,
       "tavrik: not signed in — run 'tavrik auth login <server>'\n"},
      {grpc::StatusCode::UNIMPLEMENTED,
       "tavrik: this cloud does not support that operation — it may need an upgrade\n"},
      {grpc::StatusCode::INVALID_ARGUMENT, "tavrik: refused\n"},
      {grpc::StatusCode::FAILED_PRECONDITION, "tavrik: refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(static_cast<int>(c.code)));
    forward_.answer([&](const ap::ForwardOpen&, int) {
      ForwardAnswer a;
      a.status = grpc::Status(c.code, "refused");
      return a;
    });
    testkit::CliEnv cli;
    cli.useCloud(cloud_);
    cli.useClock(clock_);
    port_ = testkit::freePort();
    testkit::CliResult r;
    std::thread run([&] {
      r = cli.run(testkit::addGroup<newTunnelCommand>,
                  {"tunnel", echoTarget(), local(), "--station", "lab-01"});
    });
    ASSERT_TRUE(eventually([&] { return testkit::isListening(port_); }));
    auto client = TcpClient::connect(port_);
    ASSERT_NE(client, nullptr);
    // The run ends by itself here; no interrupt is sent.
    run.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, forwarding(echoTarget()) + c.wantErr);
    EXPECT_EQ(client->readToEnd(), "");
    EXPECT_FALSE(testkit::isListening(port_));
  }
}

// The test never moves this ManualClock, so nothing can end by timeout. Three echoing connections
// are open when Ctrl+C comes; each must end empty, with its Forward call cancelled.
TEST_F(TunnelTest, CtrlCEndsItWithOpenConnections) {
  testkit::ManualClock clock;
  cli_.useClock(clock);
  ASSERT_TRUE(start({echoTarget(), local(), "--station", "lab-01"}));
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(TcpClient::connect(port_));
    ASSERT_NE(clients.back(), nullptr);
    clients.back()->send("open " + std::to_string(i));
    // Reading the echo shows each stream is open end to end before the stop.
    EXPECT_EQ(clients.back()->read(6), "open " + std::to_string(i));
  }
  auto r = stopWithTheClockStill(clock);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding(echoTarget()));
  for (auto& c : clients) {
    EXPECT_EQ(c->readToEnd(), "");
    EXPECT_TRUE(c->ended());
  }
  EXPECT_TRUE(station_.waitForCalls(FakePortForward::kForward, 3));
  for (const auto& call : forwards()) EXPECT_EQ(call.code, grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(testkit::isListening(port_));
}

TEST_F(TunnelTest, TheStationsEndOrAClientThatStopsReadingEndsTheConnection) {
  {
    SCOPED_TRACE("the stream ends without close_write");
    // With closeWrite false the fake ends the stream without a close_write frame.
    forward_.answer([](const ap::ForwardOpen&, int) {
      ForwardAnswer a;
      a.closeWrite = false;
      return a;
    });
    // Writes "bye" and returns, ending the target's side.
    testkit::TcpServer farewell([](int fd) { testkit::writeAll(fd, "bye"); });
    ASSERT_TRUE(
        start({"127.0.0.1:" + std::to_string(farewell.port()), local(), "--station", "lab-01"}));
    // The client never ends its own side, yet sees the end.
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->readToEnd(), "bye");
    EXPECT_TRUE(c->ended());
    EXPECT_TRUE(station_.waitForCalls(FakePortForward::kForward, 1));
    auto r = stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, forwarding("127.0.0.1:" + std::to_string(farewell.port())));
  }
  {
    SCOPED_TRACE("the client resets while the target still sends");
    forward_.answer({});
    // Shared with the server thread, which writes 16 KiB chunks until told to stop or a write
    // fails.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    testkit::TcpServer firehose([stop](int fd) {
      const std::string chunk(16384, 'x');
      while (!*stop && testkit::writeAll(fd, chunk)) {
      }
    });
    port_ = testkit::freePort();
    testkit::CliEnv cli;
    cli.useCloud(cloud_);
    cli.useClock(clock_);
    testkit::CliResult r;
    std::thread run([&] {
      r = cli.run(testkit::addGroup<newTunnelCommand>,
                  {"tunnel", "127.0.0.1:" + std::to_string(firehose.port()), local(), "--station",
                   "lab-01"});
    });
    ASSERT_TRUE(eventually([&] { return testkit::isListening(port_); }));
    const size_t before = forwards().size();
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    // Reading 100,000 bytes makes sure data is flowing when the client resets.
    EXPECT_EQ(c->read(100000).size(), 100000u);
    c->reset();
    // The Station's side of it ends too.
    EXPECT_TRUE(station_.waitForCalls(FakePortForward::kForward, before + 1));
    *stop = true;
    cli.interrupt();
    run.join();
    EXPECT_EQ(r.status, 0);
    // A client's reset must not be reported as a failed connection.
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
  }
}

TEST_F(TunnelTest, SendsAKeepAliveEveryThirtySecondsOnAnIdleConnection) {
  ASSERT_TRUE(start({echoTarget(), local(), "--station", "lab-01"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  c->send("x");
  EXPECT_EQ(c->read(1), "x");
  // Counts keep-alive frames on the first Forward call, 0 before any call is recorded; the wait
  // below also needs three clock sleeps, not just three frames.
  auto keepalives = [&] {
    auto calls = forwards();
    size_t n = 0;
    if (calls.empty()) return n;
    for (const auto& f : FakePortForward::frames(calls[0])) n += f.has_keepalive() ? 1 : 0;
    return n;
  };
  // A keep-alive whose mark passed while its thread was late goes without a
  // wait before it: the waits are counted once they have caught up.
  EXPECT_TRUE(eventually([&] { return keepalives() >= 3 && clock_.sleeps().size() >= 3; }));
  // Each wait runs to the next thirty-second mark from the stream's start
  // (shorter when the thread was late, on a clock this fast).
  const auto sleeps = clock_.sleeps();
  for (auto d : sleeps) {
    EXPECT_GT(d, 0s);
    EXPECT_LE(d, 30s);
  }
  auto frames = FakePortForward::frames(forwards()[0]);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].has_open());
  auto r = stop();
  EXPECT_EQ(r.status, 0);
}

TEST_F(TunnelTest, FiftyConnectionsAtOnceAllComplete) {
  ASSERT_TRUE(start({echoTarget(), local(), "--station", "lab-01"}));
  // Fifty clients each send 64 KiB of their own seeded bytes and check the echo; each thread
  // writes only its own ok entry.
  constexpr int kClients = 50;
  std::vector<std::thread> clients;
  std::vector<int> ok(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string sent = randomBytes(64 * 1024, static_cast<unsigned>(i + 1));
      auto c = TcpClient::connect(port_);
      if (!c) return;
      std::thread writer([&] {
        c->send(sent);
        c->closeWrite();
      });
      // The 30 s limit keeps one stuck client from hanging the test.
      const std::string back = c->readToEnd(30s);
      writer.join();
      ok[i] = back == sent && c->ended() ? 1 : 0;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(ok[i], 1) << "client " << i;
  EXPECT_TRUE(station_.waitForCalls(FakePortForward::kForward, kClients));
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding(echoTarget()));
}

// One --via session serves both connections; each Forward open carries its handle, and no handle
// is left open after the stop.
TEST_F(TunnelTest, ViaPutsTheInterfaceSessionOnEveryStream) {
  ASSERT_TRUE(start(
      {echoTarget(), local(), "--station", "lab-01", "--via", "dutlan.dhcp_client.ethernet0"}));
  for (const char* text : {"one", "two"}) {
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    c->send(text);
    c->closeWrite();
    EXPECT_EQ(c->readToEnd(), text);
  }
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  auto sessions = station_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].location, "dutlan.dhcp_client.ethernet0");
  EXPECT_TRUE(station_.openHandles().empty());
  auto calls = forwards();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    auto open = call.request<ap::ForwardClientMessage>(0).open();
    EXPECT_EQ(open.via().id(), sessions[0].handle);
  }
}

TEST_F(TunnelTest, SaysWhereItListensAndWarnsWhenOtherMachinesCanConnect) {
  struct Case {
    const char* bind;
    const char* station;
    std::string wantErr;  // {P}: the local port, {T}: the target
    // Where the client connects; only the ::1 case differs.
    const char* connectTo = "127.0.0.1";
  };
  const Case cases[] = {
      {"127.0.0.1", "lab-01", "Forwarding 127.0.0.1:{P} -> {T} via lab-01 (Ctrl-C to stop)\n"},
      {"localhost", "lab-01", "Forwarding 127.0.0.1:{P} -> {T} via lab-01 (Ctrl-C to stop)\n"},
      {"::1", "lab-01", "Forwarding [::1]:{P} -> {T} via lab-01 (Ctrl-C to stop)\n", "::1"},
      {"0.0.0.0", "lab-01",
       "warning: 0.0.0.0:{P} can be reached from other machines: anyone who connects to it "
       "reaches {T} through the station \"lab-01\" with your credentials\n"
       "Forwarding 0.0.0.0:{P} -> {T} via lab-01 (Ctrl-C to stop)\n"},
      {"127.0.0.1", "lab\x1b]0;pwned\x07",
       "Forwarding 127.0.0.1:{P} -> {T} via lab\\x1b]0;pwned\\a (Ctrl-C to stop)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    // Skipped where the machine has no ::1 to listen on.
    if (std::string(c.connectTo) == "::1" && !haveIPv6Loopback()) continue;
    nameStation(c.station);
    testkit::CliEnv cli;
    cli.useCloud(cloud_);
    cli.useClock(clock_);
    port_ = testkit::freePort();
    testkit::CliResult r;
    std::thread run([&] {
      r = cli.run(testkit::addGroup<newTunnelCommand>,
                  {"tunnel", echoTarget(), local(), "--station", "st-1", "--bind", c.bind});
    });
    ASSERT_TRUE(eventually([&] { return testkit::isListening(port_); }));
    auto client = TcpClient::connect(port_, c.connectTo);
    ASSERT_NE(client, nullptr);
    client->send("hi");
    client->closeWrite();
    EXPECT_EQ(client->readToEnd(), "hi");
    cli.interrupt();
    run.join();
    EXPECT_EQ(r.status, 0);
    std::string want = c.wantErr;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{P}", local()},
                              std::pair<std::string, std::string>{"{T}", echoTarget()}}) {
      // Both placeholders are 3 characters, hence replace(at, 3, ...); the loop replaces every
      // occurrence.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, 3, value);
    }
    EXPECT_EQ(r.err, want);
  }
}

// The target is given with brackets, but the open frame's host is the bare ::1; joining it with
// the port gives the argument back.
TEST_F(TunnelTest, AnIPv6TargetGoesToTheStationWithoutBrackets) {
  // Nothing listens there: the Station's refusal fails the one connection.
  const std::string target = "[::1]:" + std::to_string(testkit::freePort());
  ASSERT_TRUE(start({target, local(), "--station", "lab-01"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->readToEnd(), "");
  ASSERT_TRUE(station_.waitForCalls(FakePortForward::kForward, 1));
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  // Only the start of stderr is checked, because a failure line follows for the refused dial.
  EXPECT_EQ(r.err.rfind(forwarding(target), 0), 0u) << r.err;
  auto open = forwards()[0].request<ap::ForwardClientMessage>(0).open();
  EXPECT_EQ(open.host(), "::1");
  EXPECT_EQ(connserve::joinHostPort(open.host(), open.port()), target);
}

TEST_F(TunnelTest, CtrlCEndsAConnectionWhoseClientReadsNoMore) {
  testkit::ManualClock clock;
  cli_.useClock(clock);
  struct Flood {
    std::atomic<bool> stop{false};
  };
  // Shared with the server thread, which stops writing when stop is set.
  auto flood = std::make_shared<Flood>();
  // Writes until it is stopped or its connection goes; never waits in a send.
  testkit::TcpServer firehose([flood](int fd) {
    const std::string chunk(16384, 'x');
    while (!flood->stop) {
      // Sends do not block and raise no SIGPIPE; when the buffer is full it polls for room, and
      // any other error means the connection went.
      if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) continue;
      if (errno != EAGAIN && errno != EINTR) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    }
  });
  ASSERT_TRUE(
      start({"127.0.0.1:" + std::to_string(firehose.port()), local(), "--station", "lab-01"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  // After 1000 bytes the client reads no more.
  EXPECT_EQ(c->read(1000).size(), 1000u);
  // The client reads no more: the buffers on the way fill up until the
  // tunnel's write to it waits (no other sender here ever waits).
  ASSERT_TRUE(testkit::waitForHeldCall(SYS_sendto));
  auto r = stopWithTheClockStill(clock);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding("127.0.0.1:" + std::to_string(firehose.port())));
  // Set only after the tunnel ended, so the firehose keeps pushing through the whole stop.
  flood->stop = true;
}

TEST_F(TunnelTest, ClientsThatLeaveWhileTheStationIsSilentLeaveNothingBehind) {
  forward_.answer([](const ap::ForwardOpen&, int) { return silent(); });
  ASSERT_TRUE(start(boundTo(kTestBound)));
  // More of them than the tunnel carries at once, so a connection that
  // stayed behind would keep a later client from being served.
  const size_t leavers = kTestBound + 8;
  for (size_t i = 0; i < leavers; ++i) {
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    // Each client waits until its Forward call is seen, so each one holds a place before it
    // leaves.
    ASSERT_TRUE(eventually([&] { return forwards().size() > i; })) << "client " << i;
    // Half of them reset, half close without a word.
    if (i % 2 == 0) c->reset();
  }
  ASSERT_TRUE(station_.waitForCalls(FakePortForward::kForward, leavers));
  // Each silent stream was cancelled once its client left.
  for (const auto& call : forwards()) EXPECT_EQ(call.code, grpc::StatusCode::CANCELLED);

  // Every one of them has let its place go: as many clients as the tunnel
  // carries at once are all served together.
  forward_.answer({});
  // The fake now answers normally, so these 32 clients get their echoes.
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (size_t i = 0; i < kTestBound; ++i) {
    clients.push_back(TcpClient::connect(port_));
    ASSERT_NE(clients.back(), nullptr);
    clients.back()->send("x");
  }
  for (auto& c : clients) EXPECT_EQ(c->read(1), "x");
  // Every place is taken: the accept loop says so once it is back from
  // starting the last of them.
  EXPECT_TRUE(says(boundReachedLine(kTestBound) + "\n"));
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  // The bound line appears exactly once in the final output.
  EXPECT_EQ(r.err, forwarding(echoTarget()) + boundReachedLine(kTestBound) + "\n");
}

// 32 silent connections fill the bound. The 33rd waits in the listen queue, unaccepted and with no
// Forward call, until one held client resets.
TEST_F(TunnelTest, AClientBeyondTheBoundWaitsUntilAConnectionEnds) {
  // The first connections get no answer and stay open; the later ones do.
  auto asked = std::make_shared<std::atomic<size_t>>(0);
  // Counts answers, so the test knows all 32 streams reached the fake.
  forward_.answer([asked](const ap::ForwardOpen&, int) {
    ++*asked;
    return silent();
  });
  ASSERT_TRUE(start(boundTo(kTestBound)));
  std::vector<std::unique_ptr<TcpClient>> held;
  for (size_t i = 0; i < kTestBound; ++i) {
    held.push_back(TcpClient::connect(port_));
    ASSERT_NE(held.back(), nullptr);
    held.back()->send("held");
  }
  ASSERT_TRUE(eventually([&] { return asked->load() == kTestBound; }));
  // Every place is taken: the accept loop says so once it is back from
  // starting the last of them.
  EXPECT_TRUE(says(boundReachedLine(kTestBound) + "\n"));
  forward_.answer({});

  auto next = TcpClient::connect(port_);
  ASSERT_NE(next, nullptr);
  next->send("next");
  next->closeWrite();
  // The 33rd connection sits in the listen queue and is not yet accepted.
  ASSERT_TRUE(eventually([&] { return testkit::waitingToBeAccepted(port_) == 1; }));
  EXPECT_EQ(forwards().size(), kTestBound);

  held.front()->reset();
  EXPECT_EQ(next->readToEnd(), "next");
  EXPECT_TRUE(next->ended());
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding(echoTarget()) + boundReachedLine(kTestBound) + "\n");
  // The 32 held connections plus the one served late.
  EXPECT_EQ(forwards().size(), kTestBound + 1);
}

TEST_F(TunnelTest, AClientThatEndsItsSendingAtOnceStillGetsWhatTheTargetSaysFirst) {
  testkit::ManualClock clock;
  cli_.useClock(clock);
  testkit::TcpServer greeter([](int fd) {
    testkit::writeAll(fd, "banner\n");
    ::shutdown(fd, SHUT_WR);
  });
  // Holds the fake's answer until the test opens the gate.
  auto answer = std::make_shared<Gate>();
  forward_.answer([answer](const ap::ForwardOpen&, int) {
    answer->pass();
    return ForwardAnswer();
  });
  ASSERT_TRUE(
      start({"127.0.0.1:" + std::to_string(greeter.port()), local(), "--station", "lab-01"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  // The client half-closes before the station has answered.
  c->closeWrite();
  // The tunnel cannot tell this client from one that has gone: the Station
  // gets its time to answer, and answers within it.
  ASSERT_TRUE(clock.waitForSleep(kClientGoneWait));
  // The tunnel's kClientGoneWait sleep has begun on the still clock; only now may the station
  // answer, and the banner must still reach the client.
  answer->open();
  EXPECT_EQ(c->readToEnd(), "banner\n");
  EXPECT_TRUE(c->ended());
  auto r = stopWithTheClockStill(clock);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, forwarding("127.0.0.1:" + std::to_string(greeter.port())));
}

}  // namespace
}  // namespace tavrik
