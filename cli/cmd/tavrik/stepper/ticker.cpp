#include "cli/cmd/tavrik/stepper/ticker.h"

namespace tavrik {

namespace {

std::chrono::system_clock::duration wall(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

PollTicker::PollTicker(Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval), next_(clock.now() + wall(interval)) {}

bool PollTicker::wait(const callctx::Context& ctx) {
  if (ctx.done()) return false;
  auto now = clock_.now();
  // A wall clock set back would otherwise hold the next poll that long.
  if (next_ - now > interval_) next_ = now + wall(interval_);
  if (now < next_) {
    if (clock_.sleep(next_ - now, ctx)) return false;
    now = clock_.now();
  }
  // The tick after this one: the first on the grid that is still ahead.
  const auto behind = now - next_;
  next_ += wall((behind.count() > 0 ? behind / interval_ + 1 : 1) * interval_);
  return true;
}

}  // namespace tavrik
