/*
 * Tests Every on a fake clock whose recorded sleeps and manual advances let each case check
 * exactly when every send began and how long every wait asked for. Pacing's send records its start
 * time relative to the clock's start, then advances the clock by that send's configured duration.
 * It fails on a chosen call, and that failure ends the loop. A last test runs on the real clock
 * with a short interval.
 */
#include "cli/internal/streamkeep/streamkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/cli_env.h"

namespace streamkeep {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Sends on a fake clock: when each send began (from the start), and how
// long each one takes.
struct Pacing {
  testkit::FakeClock clock;
  std::chrono::system_clock::time_point start = clock.now();
  std::vector<nanoseconds> sentAt;
  std::vector<nanoseconds> takes;  // per send; 0 beyond the list
  // Since sends are counted from 1, the default 0 never matches, so a case that sets no failAt
  // never fails on its own.
  size_t failAt = 0;               // the send (from 1) that fails; 0: none

  errs::Error send() {
    sentAt.push_back(clock.now() - start);
    const size_t n = sentAt.size();
    // A negative take moves the fake clock back, which stands in for a wall clock set back during
    // a send.
    if (n <= takes.size()) clock.advance(takes[n - 1]);
    if (n == failAt) return errs::New("stream gone");
    return {};
  }
};

TEST(Every, SendsOncePerIntervalFromOneIntervalAfterTheStartUntilASendFails) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> takes;
    size_t failAt;
    std::vector<nanoseconds> wantSentAt;
    std::vector<nanoseconds> wantSleeps;
  };
  // In the 75s case, the send at 30s ends at 105s. (105 - 0) / 30 = 3 ticks have passed, so tick
  // becomes 3, due at 90s, and the next send starts at once at 105s. After it, tick 4 is due at
  // 120s, which needs a 15s sleep. In the set-back case, the clock reads -3570s after the first
  // send, so start moves to -3600s and the next send is due at -3540s.
  const Case cases[] = {
      {"on the beat; the third send fails and nothing follows",
       {},
       3,
       {30s, 60s, 90s},
       {30s, 30s, 30s}},
      {"the first send fails", {}, 1, {30s}, {30s}},
      {"a send that takes part of an interval keeps the beat",
       {10s},
       3,
       {30s, 60s, 90s},
       {30s, 20s, 30s}},
      {"ticks missed during a long send make one send, not a burst",
       {75s},
       3,
       {30s, 105s, 120s},
       {30s, 15s}},
      {"a send that ends on a tick sends once for it", {60s}, 3, {30s, 90s, 120s}, {30s, 30s}},
      {"a wall clock set back an hour during a send: the next send one interval later",
       {-3600s},
       3,
       {30s, -3540s, -3510s},
       {30s, 30s, 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacing p;
    p.takes = c.takes;
    p.failAt = c.failAt;
    // A default Context never ends, so only the configured failing send stops these runs.
    Every(
        callctx::Context(), 30s, [&] { return p.send(); }, p.clock);
    EXPECT_EQ(p.sentAt, c.wantSentAt);
    // sleeps() lists each wait that Every asked the fake clock for, in order.
    EXPECT_EQ(p.clock.sleeps(), c.wantSleeps);
  }
}

TEST(Every, StopsWhenItsContextEnds) {
  {
    SCOPED_TRACE("ended before the start: no send, no wait");
    Pacing p;
    // withCancel gives a child context and its cancel function; calling cancel before Every starts
    // means the context is already done on entry.
    auto [ctx, cancel] = callctx::Context().withCancel();
    cancel();
    Every(
        ctx, 30s, [&] { return p.send(); }, p.clock);
    EXPECT_TRUE(p.sentAt.empty());
    EXPECT_TRUE(p.clock.sleeps().empty());
  }
  {
    SCOPED_TRACE("ended during a send: that send completes, none follows");
    Pacing p;
    auto [ctx, cancel] = callctx::Context().withCancel();
    Every(
        ctx, 30s,
        [&, cancel = cancel] {
          // Cancel runs as the second send starts, because sentAt holds one entry before the push.
          // That send at 60s still completes, and the loop ends before a third.
          if (p.sentAt.size() == 1) cancel();
          return p.send();
        },
        p.clock);
    EXPECT_EQ(p.sentAt, (std::vector<nanoseconds>{30s, 60s}));
  }
}

// Each wait of 2s or more is cut to half. A 30s wait therefore wakes at 15s, and Every must wait
// again for the rest. The expected sends at exactly 30s and 60s prove that it never sends early.
TEST(Every, NeverSendsBeforeTheTickWhenAWaitEndsEarly) {
  Pacing p;
  // Each wait of 2 s or more ends halfway.
  p.clock.onSleep = [&] {
    const nanoseconds asked = p.clock.sleeps().back();
    if (asked >= 2s) p.clock.advance(-(asked / 2));
  };
  p.failAt = 2;
  Every(
      callctx::Context(), 30s, [&] { return p.send(); }, p.clock);
  EXPECT_EQ(p.sentAt, (std::vector<nanoseconds>{30s, 60s}));
}

// The sends are checked only as lower bounds because real waits may run long. Cancelling on the
// third send ends the run.
TEST(Every, WaitsOnTheRealClockForAShortInterval) {
  auto [ctx, cancel] = callctx::Context().withCancel();
  // The clock it paces by: waits run on the monotonic clock, which may run
  // at another rate.
  const auto start = std::chrono::system_clock::now();
  std::vector<std::chrono::system_clock::duration> sentAt;
  Every(ctx, 20ms, [&, cancel = cancel] {
    sentAt.push_back(std::chrono::system_clock::now() - start);
    if (sentAt.size() == 3) cancel();
    return errs::Error();
  });
  ASSERT_EQ(sentAt.size(), 3u);
  EXPECT_GE(sentAt[0], 20ms);
  EXPECT_GE(sentAt[1], 40ms);
  EXPECT_GE(sentAt[2], 60ms);
}

}  // namespace
}  // namespace streamkeep
