// Time that runs fast: each sleep waits its length divided by the speed, on
// its context, so the pauses and keep-alives of threads that really wait
// on one another take milliseconds. Safe to share between threads; every
// sleep is recorded.
//
//   testkit::QuickClock clock;     // 30 s pass in 30 ms
//   cli.useClock(clock);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "cli/internal/clock/clock.h"

namespace testkit {

class QuickClock final : public tavrik::Clock {
 public:
  explicit QuickClock(int speed = 1000) : speed_(speed > 0 ? speed : 1) {}

  std::chrono::system_clock::time_point now() const override {
    const auto elapsed = std::chrono::steady_clock::now() - steadyStart_;
    return start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed * speed_);
  }

  errs::Error sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    if (ctx.waitFor(d / speed_)) return ctx.err();
    return {};
  }

  // Every sleep asked for, in the order they began.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  // How many sleeps of exactly d began.
  size_t sleepsOf(std::chrono::nanoseconds d) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(sleeps_.begin(), sleeps_.end(), d));
  }

 private:
  const int speed_;
  const std::chrono::system_clock::time_point start_{std::chrono::seconds(1767225600)};
  const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace testkit
