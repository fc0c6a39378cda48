// The keep-alive of long-lived bidirectional Station streams: a small frame
// at a fixed pace while the stream is in use, so that silent streams stay open.
#pragma once

#include <chrono>
#include <functional>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "common/pkg/errs/errs.h"

namespace streamkeep {

// What every stream owner passes.
inline constexpr std::chrono::seconds kInterval{30};

// Calls send once per interval until ctx is done or a send fails, then
// returns; the failure is dropped (the stream's receiver sees it too). The
// first send falls one interval after the start. Ticks that fall due while
// a send runs collapse into one, sent as soon as that send returns, so a
// slow send never causes a burst. A wall clock set back holds the next send
// no more than one interval. send runs on the caller's thread, one
// call at a time; it takes the stream's sender lock itself.
void Every(const callctx::Context& ctx, std::chrono::nanoseconds interval,
           const std::function<errs::Error()>& send, tavrik::Clock& clock = tavrik::systemClock());

}  // namespace streamkeep
