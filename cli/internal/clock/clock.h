// Wall time and waits, behind one seam so that tests move time themselves.
#pragma once

#include <chrono>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits d, or less when ctx is done first: then ctx's error.
  [[nodiscard]] virtual errs::Error sleep(std::chrono::nanoseconds d,
                                          const callctx::Context& ctx) = 0;
};

// The system clock; sleep waits on the context.
Clock& systemClock();

}  // namespace tavrik
