// Time that moves only when the test moves it, for threads that really
// wait on one another: a sleep waits until advance() has carried the time
// past its end, or until its context is cancelled. Safe to share between
// threads; every sleep is recorded.
//
//   testkit::ManualClock clock;
//   cli.useClock(clock);
//   ASSERT_TRUE(clock.waitForSleep(10s));  // the command waits 10 s now
//   clock.advance(10s);                    // and that wait runs out
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cli/internal/clock/clock.h"

namespace testkit {

class ManualClock final : public tavrik::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  errs::Error sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) override {
    // Registered before the lock is taken: it runs at once on a context
    // already cancelled.
    callctx::Registration wake = ctx.onCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    const auto due = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    sleeps_.push_back(d);
    waiting_.push_back(d);
    changed_.notify_all();
    // A deadline wakes no one: the wait looks again now and then.
    while (now_ < due && !ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(20));
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), d));
    changed_.notify_all();
    return now_ < due ? ctx.err() : errs::Error();
  }

  // Moves the time on; the sleeps it carries past their end return.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    changed_.notify_all();
  }

  // Waits until a sleep of exactly d is under way; false on time-out.
  bool waitForSleep(std::chrono::nanoseconds d,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(waiting_.begin(), waiting_.end(), d) != waiting_.end();
    });
  }

  // Every sleep asked for, in the order they began.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1767225600)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::chrono::nanoseconds> waiting_;
};

}  // namespace testkit
