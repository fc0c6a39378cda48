// A fixed-rate ticker on a verb's clock, for polling a driver.
#pragma once

#include <chrono>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"

namespace tavrik {

// Ticks one interval apart from the moment it is made. A poll that takes
// longer than the interval is followed at once by the next one, and the
// ticks missed meanwhile are dropped, so polls neither overlap nor pile up.
class PollTicker {
 public:
  // interval must be positive.
  PollTicker(Clock& clock, std::chrono::nanoseconds interval);

  // Waits for the next tick; false when ctx ended first.
  [[nodiscard]] bool wait(const callctx::Context& ctx);

 private:
  Clock& clock_;
  std::chrono::nanoseconds interval_;
  std::chrono::system_clock::time_point next_;
};

}  // namespace tavrik
