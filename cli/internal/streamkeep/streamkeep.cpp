#include "cli/internal/streamkeep/streamkeep.h"

namespace streamkeep {

void Every(const callctx::Context& ctx, std::chrono::nanoseconds interval,
           const std::function<errs::Error()>& send, tavrik::Clock& clock) {
  if (interval.count() <= 0) return;
  auto start = clock.now();
  // The tick to wait for, counted in intervals from the start.
  int64_t tick = 1;
  for (;;) {
    const auto now = clock.now();
    // A wall clock set back would otherwise hold the next send that long.
    if (start + tick * interval - now > interval) start = now - (tick - 1) * interval;
    const auto due = start + tick * interval;
    if (now < due) {
      if (clock.sleep(due - now, ctx)) return;
      // A wait can end early on this clock (it waits on another one): look again.
      continue;
    }
    if (ctx.done()) return;
    if (send()) return;
    // Ticks that fell due during the send: the first waits, the rest are dropped.
    const int64_t last = (clock.now() - start) / interval;
    tick = last > tick ? last : tick + 1;
  }
}

}  // namespace streamkeep
