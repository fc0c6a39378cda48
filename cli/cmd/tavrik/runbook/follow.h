// Following a started run: its transcript streamed live beside a status
// poll every 2 s, the last records let in once the run is seen to end, the
// final status printed, and the run's exit code as the command's.
//
//   // runbook run --follow, once the run has started and its files copied:
//   return followRunbookRun(env, started, json);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/logfollow/logfollow.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class Clock;
class Env;

// Follows the run until one of three things:
//  - the run is seen to end (cancelled, pass, fail, error, aborted or
//    skipped) and its last records are in: prints the final run ("Run <id>:
//    <status> (<detail>)" on standard output, or the run as one JSON line)
//    and gives the run's exit status: none for 0, else quietExit() with
//    env.failureStatus set (runExitStatus), so the root exits with it
//    silently. The caller's clean-up runs as the error goes up.
//  - Ctrl+C or SIGTERM before the end was seen: "stopped following; the run
//    continues on the station" on standard error, and success. The run is
//    not cancelled.
//  - the log stream fails for good: "WatchLogs: <cause>".
// Signals are handled from here on; everything before (uploads, the copy
// wait) is the caller's. Waits go through env.clock, which the poller and
// the stream share: it must allow sleeps on two threads at once.
[[nodiscard]] errs::Error followRunbookRun(Env& env, const tavrik::v1::RunbookRun& run, bool json);

// Lets the run's last records arrive once its end was seen: every 500 ms,
// stops when ctx has ended, cancels when a record came and none for more
// than 3 s (lastRecordNanos, wall-clock Unix nanoseconds of the last
// record, 0 for none), or 12 s after it began.
void drainThenCancel(const callctx::Context& ctx, const std::function<void()>& cancel,
                     const std::atomic<int64_t>& lastRecordNanos, Clock& clock);

// Peripheral records ("tavrik.peripheral." and on) and Station system log
// lines ("tavrik.system.log"), which a run's transcript leaves out.
bool isHardwareRow(const tavrik::v1::LogEntry* e);

// One transcript record as text: plan and data records in forms of their
// own, a record with task data followed by its pairs, else the plain log
// line. A data record without pairs prints nothing.
void printRunLine(std::ostream& out, const tavrik::v1::LogEntry& e);

// The printer of a run's transcript: hardware records dropped, the rest by
// printRunLine, or as JSON lines.
LinePrinter runSink(std::ostream& out, std::ostream& err, bool json);

}  // namespace tavrik
