/*
 * Follows a started runbook run on two threads: the command's thread reads the WatchLogs
 * transcript through followLogs and prints it with runSink, while a PollerThread asks
 * GetRunbookRun for the run's status every 2 s. The two share lastRecord, which the stream stamps
 * with the wall-clock time of every record, and FinalRun, which the poller fills once it sees the
 * run is no longer in flight. After that the poller drains, waiting until the stream has been
 * quiet for more than 3 s or 12 s have passed, and then cancels followCtx, which ends the stream.
 * The command thread then joins the poller, prints the final run and turns its exit status into
 * the command's. A signal ends the same contexts; if it comes before the end was seen, FinalRun is
 * empty and only a note is printed.
 */
#include "cli/cmd/tavrik/runbook/follow.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "cli/cmd/tavrik/runbook/runs.h"
#include "cli/internal/clock/clock.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using namespace std::chrono_literals;

// Poll interval, the drain's tick, the quiet spell that ends the drain, and the drain's upper
// bound.
constexpr auto kPollEvery = 2s;
constexpr auto kDrainTick = 500ms;
constexpr auto kDrainQuiet = 3s;
constexpr auto kDrainLongest = 12s;
// The transcript starts this long before the run, for what led up to it.
constexpr auto kLogLeadIn = 5min;

// Wall-clock Unix nanoseconds. This one scale is used both when lastRecord is stamped and when the
// drain compares against it, so the two always agree.
int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Builds a Timestamp for t by padding the epoch by t's Unix nanoseconds. It is the since value
// used when the run has no start time.
google::protobuf::Timestamp paddedTimestamp(std::chrono::system_clock::time_point t) {
  google::protobuf::Timestamp zero;
  return *padTS(&zero, std::chrono::nanoseconds(unixNanos(t)));
}

// The final run, written once by the poller and read by the command's
// thread after the stream ended (an interrupt can end it mid-poll).
class FinalRun {
 public:
  // The lock matters because set runs on the poller thread while get runs on the command thread.
  void set(const v1::RunbookRun& run) {
    std::lock_guard<std::mutex> lock(mu_);
    run_ = run;
  }
  std::optional<v1::RunbookRun> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return run_;
  }

 private:
  // mutable so that the const get can still lock.
  mutable std::mutex mu_;
  std::optional<v1::RunbookRun> run_;
};

// Cancels the follow and joins the poller on every way out.
class PollerThread {
 public:
  // The thread starts running body as soon as the object is built.
  PollerThread(std::function<void()> cancel, std::function<void()> body)
      : cancel_(std::move(cancel)), thread_(std::move(body)) {}
  PollerThread(const PollerThread&) = delete;
  PollerThread& operator=(const PollerThread&) = delete;
  // Joining in the destructor covers early returns, so the thread is never left joinable when its
  // std::thread is destroyed.
  ~PollerThread() { stop(); }
  // The cancel comes before the join because the poller may be asleep on followCtx and would
  // otherwise only wake at its next tick. Once joined, a later call returns at once.
  void stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

// Polls the run every 2 s until it is final or ctx ends; a failed poll is
// tried again at the next tick. Once final: drains, then cancels.
void pollRun(const callctx::Context& followCtx, const std::function<void()>& cancelFollow,
             const callctx::Context& callCtx, Stub& stub, const std::string& runID, Clock& clock,
             const std::atomic<int64_t>& lastRecord, FinalRun& final) {
  v1::GetRunbookRunRequest req;
  req.set_run_id(runID);
  for (;;) {
    // The wait comes before the call, so the first poll is 2 s after the start. A wait cut short
    // or an ended context stops the poller without storing anything.
    if (clock.sleep(kPollEvery, followCtx) || followCtx.done()) return;
    v1::GetRunbookRunResponse resp;
    // A failed call is dropped silently and retried on the next tick.
    if (callctx::call(
            callCtx, [&](grpc::ClientContext* cc) { return stub.GetRunbookRun(cc, req, &resp); })) {
      continue;
    }
    // A missing run, or a status that is still in flight, means the poller keeps going.
    if (!resp.has_run() || cloudtypes::runInFlight(resp.run().status())) continue;
    // The run is stored before the drain. An interrupt during the drain therefore still leaves the
    // final run for the command to print and to take its exit status from.
    final.set(resp.run());
    drainThenCancel(followCtx, cancelFollow, lastRecord, clock);
    return;
  }
}

// The JSON form is the whole run as one line. The text form escapes the run id and the status
// detail for the terminal. Flushing after either form keeps the status line after the transcript.
errs::Error printFinalRun(Env& env, const std::string& runID, const v1::RunbookRun& final,
                          bool json) {
  if (json) {
    auto line = protoJSONLine(final);
    if (!line) return line.error();
    env.out << *line << "\n";
  } else {
    env.out << "Run " << textfmt::terminalSafe(runID) << ": " << cloudtypes::runStatusText(final);
    const std::string detail = cloudtypes::runDetail(final);
    if (!detail.empty()) env.out << " (" << textfmt::terminalSafe(detail) << ")";
    env.out << "\n";
  }
  env.out.flush();
  return {};
}

}  // namespace

// A null entry counts as not hardware.
bool isHardwareRow(const v1::LogEntry* e) {
  if (e == nullptr) return false;
  // The bare prefix counts too: a peripheral record that names no action.
  return cloudtypes::hiddenFromRunLog(e->event_name()) ||
         e->event_name() == otelattrs::kEventPeripheralPrefix;
}

void printRunLine(std::ostream& out, const v1::LogEntry& e) {
  // The severity is escaped and then padded to 7 characters, so "INFO" becomes "INFO   " and
  // "WARNING" fills the field exactly.
  const std::string head = formatTS(e.has_timestamp() ? &e.timestamp() : nullptr) + " [" +
                           textfmt::padRight(textfmt::terminalSafe(e.severity()), 7) + "] ";
  // Copying into std::map orders the attributes by key before TaskDataPairs reads them.
  const std::map<std::string, std::string> attrs(e.attributes().begin(), e.attributes().end());
  // A plan record prints its digest, or nothing after "plan " when it has no digest attribute.
  if (e.event_name() == otelattrs::kEventPlan) {
    auto digest = attrs.find(otelattrs::kPlanDigest);
    out << head << "plan " << (digest == attrs.end() ? "" : textfmt::terminalSafe(digest->second))
        << "\n";
    return;
  }
  // Each pair is escaped on its own, so an escape byte in a value prints as text.
  std::vector<std::string> pairs = otelattrs::TaskDataPairs(attrs);
  for (auto& p : pairs) p = textfmt::terminalSafe(p);
  if (e.event_name() == otelattrs::kEventData) {
    if (!pairs.empty()) out << head << "data " << textfmt::join(pairs, " ") << "\n";
    return;
  }
  // A record of any other kind that has pairs prints its escaped body followed by the pairs. A
  // record with no pairs falls through to the plain log line.
  if (!pairs.empty()) {
    out << head << textfmt::terminalSafe(e.body()) << " " << textfmt::join(pairs, " ") << "\n";
    return;
  }
  printLogLine(out, e);
}

// The streams are captured by reference and must outlive the printer.
LinePrinter runSink(std::ostream& out, std::ostream& err, bool json) {
  return [&out, &err, json](const v1::LogEntry& e) {
    if (isHardwareRow(&e)) return;
    if (json) {
      printLogLineJSON(out, err, e);
    } else {
      printRunLine(out, e);
    }
  };
}

void drainThenCancel(const callctx::Context& ctx, const std::function<void()>& cancel,
                     const std::atomic<int64_t>& lastRecordNanos, Clock& clock) {
  // The 12 s bound counts from the drain's start, not from the last record.
  const auto deadline = clock.now() + kDrainLongest;
  for (;;) {
    if (clock.sleep(kDrainTick, ctx) || ctx.done()) return;
    const auto now = clock.now();
    const int64_t last = lastRecordNanos.load();
    // A drain is quiet only once some record has been stamped and more than 3 s have passed since
    // it. For example, a record at 0 s and an end seen at 2 s give ticks at 2.5 s and 3 s, which
    // are not quiet (3 s is not more than 3 s), and a tick at 3.5 s, which cancels. With no record
    // at all, only the 12 s bound ends the drain.
    const bool quiet =
        last != 0 && unixNanos(now) - last >
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kDrainQuiet).count();
    if (quiet || now >= deadline) {
      cancel();
      return;
    }
  }
}

errs::Error followRunbookRun(Env& env, const v1::RunbookRun& run, bool json) {
  // From here on Ctrl+C and SIGTERM stop the follow, not the process.
  const callctx::Context& signals = env.signals();
  // The stub and the authorized context come first; either failing ends the command before any
  // thread starts.
  auto stub = env.cloud().stub<Stub>();
  if (!stub) return stub.error();
  auto callCtx = env.cloud().authorize(signals);
  if (!callCtx) return callCtx.error();
  // The polls run on callCtx while the stream and the waits run on followCtx. cancelFollow
  // therefore stops the stream and the poller's sleeps without cutting short a poll already in
  // flight.
  auto [followCtx, cancelFollow] = callCtx->withCancel();

  std::atomic<int64_t> lastRecord{0};
  FinalRun final;
  const LinePrinter print = runSink(env.out, env.err, json);
  // The follow's start, read before the poller can move a test clock.
  const auto startedAt = env.clock.now();
  // The poller gets its own copies of followCtx and cancelFollow, while the other captures are
  // locals that outlive it because the poller is joined before this function returns.
  PollerThread poller(cancelFollow, [&, followCtx = followCtx, cancelFollow = cancelFollow] {
    pollRun(followCtx, cancelFollow, *callCtx, **stub, run.run_id(), env.clock, lastRecord, final);
  });

  FollowTarget target;
  target.stationID = run.station_id();
  target.sessionID = run.session_id();
  // The start time less 5 minutes; a start at kT0 + 60 s gives since = kT0 − 240 s. Without a
  // start time, the start of the follow is used instead.
  const auto since = padTS(run.has_start_time() ? &run.start_time() : nullptr, -kLogLeadIn);
  target.since = since ? *since : paddedTimestamp(startedAt);
  errs::Error err = followLogs(followCtx, **stub, env.clock, target, [&](const v1::LogEntry& e) {
    // Every record counts as life, also one the transcript leaves out.
    lastRecord.store(unixNanos(env.clock.now()));
    print(e);
    env.out.flush();
  });
  // After the join, the poller can no longer write the final run, so the get below sees the last
  // value.
  poller.stop();
  // A stream that failed for good takes precedence, even when a final run was stored.
  if (err) return err;

  const auto ended = final.get();
  // No final run means the follow ended before the poller saw the end, so the run keeps going and
  // the command succeeds.
  if (!ended) {
    env.err << "stopped following; the run continues on the station\n";
    env.err.flush();
    return {};
  }
  if (auto printErr = printFinalRun(env, run.run_id(), *ended, json)) return printErr;
  // A non-zero status is returned through failureStatus and quietExit, so the process exits with
  // it and prints no message of its own.
  const int status = cloudtypes::runExitStatus(*ended);
  if (status == 0) return {};
  env.failureStatus = status;
  return quietExit();
}

}  // namespace tavrik
