#include "cli/cmd/tavrik/tunnel/forward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/quick_clock.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;

TEST(ClosableClock, OnceClosedNoSleepReachesTheClockItWasGiven) {
  testkit::QuickClock inner;
  ClosableClock clock(inner);
  EXPECT_FALSE(clock.sleep(2s, callctx::Context()));

  // A sleep under way when the command ends: close waits for it, and it
  // ends with its context.
  auto [ctx, cancel] = callctx::Context().withCancel();
  errs::Error asleep;
  std::thread sleeper([&, ctx = ctx] { asleep = clock.sleep(1h, ctx); });
  while (inner.sleeps().size() < 2) std::this_thread::sleep_for(1ms);
  std::thread closer([&] { clock.close(); });
  std::this_thread::sleep_for(20ms);
  cancel();
  closer.join();
  sleeper.join();
  EXPECT_TRUE(errs::Is(asleep, errs::Canceled()));

  // Later calls never touch the inner clock.
  EXPECT_TRUE(errs::Is(clock.sleep(2s, callctx::Context()), errs::Canceled()));
  (void)clock.now();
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
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(tunnelErrIsFatal(errs::FromStatus(static_cast<int>(c.code), "x")), c.fatal);
    EXPECT_EQ(
        tunnelErrIsFatal(errs::Wrap("Forward: ", errs::FromStatus(static_cast<int>(c.code), "x"))),
        c.fatal);
  }
  EXPECT_FALSE(tunnelErrIsFatal(errs::New("station did not acknowledge the forward")));
}

}  // namespace
}  // namespace tavrik
