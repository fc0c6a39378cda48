#include "cli/cmd/tavrik/stepper/ticker.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/cli_env.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<std::chrono::nanoseconds>;

TEST(PollTicker, TicksOnAFixedGrid) {
  testkit::FakeClock clock;
  PollTicker ticker(clock, 200ms);
  callctx::Context ctx;
  ASSERT_TRUE(ticker.wait(ctx));
  clock.advance(50ms);  // a poll that takes a while shortens the wait
  ASSERT_TRUE(ticker.wait(ctx));
  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(clock.sleeps(), (Sleeps{200ms, 150ms, 200ms}));
}

TEST(PollTicker, AnOverrunPollIsFollowedAtOnceAndMissedTicksAreDropped) {
  testkit::FakeClock clock;
  const auto start = clock.now();
  PollTicker ticker(clock, 200ms);
  callctx::Context ctx;
  ASSERT_TRUE(ticker.wait(ctx));  // at 200ms
  clock.advance(450ms);           // the poll ends at 650ms, past two ticks
  ASSERT_TRUE(ticker.wait(ctx));  // at once
  EXPECT_EQ(clock.now() - start, 650ms);
  ASSERT_TRUE(ticker.wait(ctx));  // the next tick on the grid, not a burst
  EXPECT_EQ(clock.now() - start, 800ms);
  EXPECT_EQ(clock.sleeps(), (Sleeps{200ms, 150ms}));
}

TEST(PollTicker, AWallClockSetBackHoldsTheNextPollNoLongerThanAnInterval) {
  testkit::FakeClock clock;
  PollTicker ticker(clock, 200ms);
  callctx::Context ctx;
  clock.advance(-1h);
  ASSERT_TRUE(ticker.wait(ctx));
  ASSERT_TRUE(ticker.wait(ctx));
  EXPECT_EQ(clock.sleeps(), (Sleeps{200ms, 200ms}));
}

TEST(PollTicker, EndsWithTheContext) {
  testkit::FakeClock clock;
  PollTicker ticker(clock, 200ms);
  auto [ctx, cancel] = callctx::Context().withCancel();
  clock.onSleep = cancel;  // Ctrl+C during the wait
  EXPECT_FALSE(ticker.wait(ctx));
  EXPECT_FALSE(ticker.wait(ctx));
  EXPECT_EQ(clock.sleeps(), (Sleeps{200ms}));
}

}  // namespace
}  // namespace tavrik
