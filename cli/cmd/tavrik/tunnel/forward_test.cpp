/*
 * Tests of forward.h: ClosableClock's close, which status codes stop the tunnel, forwardConn
 * driven against a fake Station over a real loopback connection, and the connection bound and
 * descriptor limit checked in a fresh process whose limits may change. The OneConnection fixture
 * accepts one local connection from a test client, points the setup at a fake Station and an echo
 * server, and runs forwardConn on a thread of its own so a test can act on the client meanwhile.
 */
#include "cli/cmd/tavrik/tunnel/forward.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "testing/fake_portforward.h"
#include "testing/fakestation.h"
#include "testing/fresh_process.h"
#include "testing/loopback_tcp.h"
#include "testing/manual_clock.h"
#include "testing/quick_clock.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using namespace std::chrono_literals;

TEST(ClosableClock, OnceClosedNoSleepReachesTheClockItWasGiven) {
  testkit::QuickClock inner;
  ClosableClock clock(inner);
  // While open, a sleep reaches the inner clock, which records it and here returns no error.
  EXPECT_FALSE(clock.sleep(2s, callctx::Context()));

  // A sleep under way when the command ends: close waits for it, and it
  // ends with its context.
  auto [ctx, cancel] = callctx::Context().withCancel();
  errs::Error asleep;
  std::thread sleeper([&, ctx = ctx] { asleep = clock.sleep(1h, ctx); });
  while (inner.sleeps().size() < 2) std::this_thread::sleep_for(1ms);
  std::thread closer([&] { clock.close(); });
  // The pause lets close reach its wait while the sleep is still counted in; only cancel lets the
  // sleep, and so close, return.
  std::this_thread::sleep_for(20ms);
  cancel();
  closer.join();
  sleeper.join();
  EXPECT_TRUE(errs::Is(asleep, errs::Canceled()));

  // Later calls never touch the inner clock.
  EXPECT_TRUE(errs::Is(clock.sleep(2s, callctx::Context()), errs::Canceled()));
  (void)clock.now();
  // Exactly 2s and 1h: the sleep after close returned Canceled before reaching the inner clock,
  // and now() read the system clock instead.
  EXPECT_EQ(inner.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 1h}));
}

TEST(TunnelErrIsFatal, OnlyForWhatTryingAgainCannotMend) {
  struct Case {
    grpc::StatusCode code;
    bool fatal;
  };
  const Case cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, true},    {grpc::StatusCode::PERMISSION_DENIED, true},
      {grpc::StatusCode::FAILED_PRECONDITION, true}, {grpc::StatusCode::UNIMPLEMENTED, true},
      {grpc::StatusCode::UNAUTHENTICATED, true},     {grpc::StatusCode::UNAVAILABLE, false},
      {grpc::StatusCode::NOT_FOUND, false},          {grpc::StatusCode::INTERNAL, false},
      {grpc::StatusCode::CANCELLED, false},          {grpc::StatusCode::DEADLINE_EXCEEDED, false},
  };
  // Each code is checked bare and wrapped, so the status must be found through a wrapper too.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(tunnelErrIsFatal(errs::FromStatus(static_cast<int>(c.code), "x")), c.fatal);
    EXPECT_EQ(
        tunnelErrIsFatal(errs::Wrap("Forward: ", errs::FromStatus(static_cast<int>(c.code), "x"))),
        c.fatal);
  }
  // An error that carries no status is never fatal.
  EXPECT_FALSE(tunnelErrIsFatal(errs::New("station did not acknowledge the forward")));
}

// forwardConn for one local connection, straight at a fake Station.
class OneConnection : public ::testing::Test {
 protected:
  // Tests call SetUp again for a fresh client and local connection; the fake Station stays, so its
  // recorded Forward calls add up across cases.
  void SetUp() override {
    setup_.conn = grpc::CreateChannel(station_.address(), grpc::InsecureChannelCredentials());
    setup_.target = {"127.0.0.1", static_cast<uint32_t>(echo_.port())};
    setup_.clock = std::make_shared<ClosableClock>(clock_);
    auto listener = connserve::TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    client_ = testkit::TcpClient::connect((*listener)->port());
    ASSERT_NE(client_, nullptr);
    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn) << conn.error().text();
    local_ = *conn;
  }

  // The server's end ends whatever still runs, also after a failed check.
  void TearDown() override { serverCtx_.second(); }

  // forwardConn on a thread of its own, so that a test can act while it
  // runs; the fixture keeps the call until the server has ended.
  std::future<errs::Error>& forward() {
    // A deque keeps earlier references valid as calls are added; a std::async future blocks in its
    // destructor until its call returns, which TearDown's cancel brings about.
    return running_.emplace_back(std::async(
        std::launch::async, [this] { return forwardConn(serverCtx_.first, setup_, local_); }));
  }

  std::vector<testkit::RecordedCall> forwards() const {
    return station_.callsTo(testkit::FakePortForward::kForward);
  }
  // Waits until the Station has seen n Forward calls begin.
  bool stationHolds(size_t n) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (forwards().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testkit::FakeStation station_;
  testkit::FakePortForward fake_{station_};
  testkit::TcpServer echo_{testkit::TcpServer::echo()};
  testkit::ManualClock clock_;
  ForwardSetup setup_;
  std::unique_ptr<testkit::TcpClient> client_;
  std::shared_ptr<connserve::TcpConn> local_;
  const std::pair<callctx::Context, std::function<void()>> serverCtx_ =
      callctx::Context().withCancel();
  std::deque<std::future<errs::Error>> running_;
};

TEST_F(OneConnection, AThreadThatCannotStartFailsTheConnectionAndCancelsItsStream) {
  struct Case {
    const char* name;
    int failingStart;  // 1: the watch of the client, 2: the keep-alive, 3: the local pump
    bool streamOpened;
  };
  const Case cases[] = {
      {"the watch of the client", 1, false},
      {"the keep-alive", 2, true},
      {"the local pump", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const size_t before = forwards().size();
    auto starts = std::make_shared<std::atomic<int>>(0);
    // Starts are counted in forwardConn's order: the watch of the client, then the keep-alive,
    // then the local pump, so failingStart picks which one fails.
    setup_.startThread = [starts, c](std::function<void()> fn) -> errs::Result<connserve::Thread> {
      if (++*starts == c.failingStart) {
        return errs::New("cannot start a thread: resource temporarily unavailable");
      }
      return connserve::startThread(std::move(fn));
    };
    // A client that sent bytes gives its watch no cause to give the opening up.
    client_->send("ping");
    auto& done = forward();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get().text(), "cannot start a thread: resource temporarily unavailable");
    // From the keep-alive on, the stream has opened, so the failure cancels a call the Station has
    // seen; when the watch fails, no Forward call is ever made.
    if (c.streamOpened) {
      ASSERT_TRUE(station_.waitForCalls(testkit::FakePortForward::kForward, before + 1));
      EXPECT_EQ(forwards().back().code, grpc::StatusCode::CANCELLED);
    } else {
      EXPECT_EQ(forwards().size(), before);
    }
  }
}

TEST_F(OneConnection, AClientThatGoesWhileTheStationIsSilentEndsTheOpening) {
  // A silent Station never answers the open, so the opening lasts until the client goes.
  fake_.answer([](const ap::ForwardOpen&, int) {
    testkit::ForwardAnswer a;
    a.silent = true;
    return a;
  });
  {
    SCOPED_TRACE("a reset: at once");
    auto& done = forward();
    ASSERT_TRUE(stationHolds(1));
    // A reset gives up at once: no sleep reaches the clock, the result is no error, and the
    // Station sees its call cancelled.
    client_->reset();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    ASSERT_TRUE(station_.waitForCalls(testkit::FakePortForward::kForward, 1));
    EXPECT_EQ(forwards()[0].code, grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(clock_.sleeps().empty());
  }
  {
    SCOPED_TRACE("a close without a byte: once the Station has had its time to answer");
    SetUp();
    auto& done = forward();
    ASSERT_TRUE(stationHolds(2));
    // Destroying the client closes it without a byte sent: the watch sleeps kClientGoneWait on the
    // manual clock, and forwardConn runs on until the clock is advanced.
    client_.reset();
    ASSERT_TRUE(clock_.waitForSleep(kClientGoneWait));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    clock_.advance(kClientGoneWait);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    ASSERT_TRUE(station_.waitForCalls(testkit::FakePortForward::kForward, 2));
    // The second case's call is at index 1, since the Station kept the first.
    EXPECT_EQ(forwards()[1].code, grpc::StatusCode::CANCELLED);
  }
}

// At the bound a client waits; past the user's limit on threads it would
// be dropped with a line, and past the limit on descriptors the listener
// would fail: the bound stays below what either allows.
TEST(ConnectionBound, LeavesEachConnectionRoomUnderTheLimits) {
  // A fresh process, since setrlimit changes the limits of the whole process.
  testkit::expectInFreshProcess([]() -> std::string {
    rlimit threads{}, files{};
    if (getrlimit(RLIMIT_NPROC, &threads) != 0 || getrlimit(RLIMIT_NOFILE, &files) != 0) {
      return "cannot read the limits";
    }
    struct Case {
      rlim_t threads;
      rlim_t files;
      size_t want;
    };
    // Traced through connectionBound: 3000 threads give 3000/3 = 1000; 301 give 100; 2 give 0,
    // clamped to 1; 1024 files give (1024-64)/2 = 480; 100 give 36/2 = 18; 10 are under the
    // reserve of 64, so 0, clamped to 1.
    const Case cases[] = {
        {3 * kMaxConnections + 100, 4096, kMaxConnections},
        {3000, 4096, 1000},
        {301, 4096, 100},
        {2, 4096, 1},
        {3 * kMaxConnections + 100, 1024, 480},
        {3 * kMaxConnections + 100, 100, 18},
        {3 * kMaxConnections + 100, 10, 1},
    };
    for (const Case& c : cases) {
      // A soft limit above the hard limit cannot be set, so such cases are skipped.
      if (c.threads > threads.rlim_max || c.files > files.rlim_max) continue;
      rlimit t = threads, f = files;
      t.rlim_cur = c.threads;
      f.rlim_cur = c.files;
      if (setrlimit(RLIMIT_NPROC, &t) != 0 || setrlimit(RLIMIT_NOFILE, &f) != 0) {
        return "cannot set the limits";
      }
      if (connectionBound() != c.want) {
        return "under " + std::to_string(c.threads) + " threads and " + std::to_string(c.files) +
               " files: " + std::to_string(connectionBound());
      }
    }
    return "";
  });
}

TEST(ConnectionBound, TheDescriptorLimitIsRaisedAsFarAsAllowed) {
  testkit::expectInFreshProcess([]() -> std::string {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return "cannot read RLIMIT_NOFILE";
    // With a hard limit of 256 or less there is nothing to raise.
    if (files.rlim_max <= 256) return "";
    rlimit low = files;
    low.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "cannot set RLIMIT_NOFILE";
    raiseDescriptorLimit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    // Raising must bring the soft limit up to the hard limit.
    if (now.rlim_cur != files.rlim_max) return "the soft limit is " + std::to_string(now.rlim_cur);
    return "";
  });
}

}  // namespace
}  // namespace tavrik
