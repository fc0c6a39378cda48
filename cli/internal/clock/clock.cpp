/*
 * Provides the process-wide real clock. now reads std::chrono::system_clock, and sleep blocks on
 * the context, returning the context's error only when the context finishes before the duration
 * elapses.
 */
#include "cli/internal/clock/clock.h"

namespace tavrik {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  errs::Error sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) override {
    if (ctx.waitFor(d)) return ctx.err();
    return {};
  }
};

}  // namespace

Clock& systemClock() {
  // A function-local static is built once, on first call, and every caller shares this one
  // instance.
  static SystemClock clock;
  return clock;
}

}  // namespace tavrik
