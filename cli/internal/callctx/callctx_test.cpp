#include "cli/internal/callctx/callctx.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace callctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, MetadataKeepsOrderAndParentsStayUnchanged) {
  Context base = Context().withMetadata("x-tavrik-task-id", "n1");
  Context child = base.withMetadata("authorization", "Bearer t");
  EXPECT_EQ(base.metadata().size(), 1u);
  ASSERT_EQ(child.metadata().size(), 2u);
  EXPECT_EQ(child.metadata()[0].first, "x-tavrik-task-id");
  EXPECT_EQ(child.metadata()[1].second, "Bearer t");
}

TEST(Context, DeadlineAndCancel) {
  Context bg;
  EXPECT_FALSE(bg.done());
  Context past = bg.withTimeout(-1ms);
  EXPECT_TRUE(errs::Is(past.err(), errs::DeadlineExceeded()));
  // A later deadline never extends an earlier one.
  EXPECT_TRUE(past.withTimeout(1h).done());

  auto [ctx, cancel] = bg.withTimeout(1h).withCancel();
  Context grandchild = ctx.withMetadata("k", "v");
  std::atomic<int> fired{0};
  auto reg = grandchild.onCancel([&] { ++fired; });
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
    cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(grandchild.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(errs::Is(grandchild.err(), errs::Canceled()));
  // Registering on a cancelled context runs at once.
  auto late = grandchild.onCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, WaitForTimesOutWhenNotCancelled) {
  auto [ctx, cancel] = Context().withCancel();
  EXPECT_FALSE(ctx.waitFor(10ms));
  EXPECT_TRUE(ctx.withTimeout(5ms).waitFor(1s));
}

TEST(Context, SignalCancels) {
  Context ctx = signalContext();
  EXPECT_FALSE(ctx.done());
  raise(SIGTERM);
  EXPECT_TRUE(ctx.waitFor(5s));
}

}  // namespace
}  // namespace callctx
