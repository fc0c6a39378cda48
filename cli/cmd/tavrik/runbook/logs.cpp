/*
 * Backs the runbook logs and runbook cancel verbs, and both start by fetching the run with
 * GetRunbookRun. logs prints a text header, then either pages GetLogs over the run's time window,
 * widened by kLogMargin on each side, or hands a FollowTarget to runLogFollow for a live stream.
 * In both cases entries go through one LinePrinter chosen by the output format. cancel refuses a
 * run that is no longer in flight and asks for confirmation unless --force is given. It then calls
 * CancelRunbookRun and prints the run that call returns.
 */
#include "cli/cmd/tavrik/runbook/logs.h"

#include <chrono>
#include <ostream>

#include "cli/cmd/tavrik/runbook/follow.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/cmd/tavrik/runbook/runs.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/logfollow/logfollow.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;
using namespace std::chrono_literals;

// The transcript's window reaches this far beyond the run on each side.
constexpr auto kLogMargin = 5min;
// Sent as page_size on every GetLogs page request.
constexpr int kLogPageSize = 200;

// Fetches one run by id; an RPC failure is returned unchanged, so the message the user sees is the
// cloud's.
errs::Result<v1::RunbookRun> getRun(Env& env, const std::string& runID) {
  v1::GetRunbookRunRequest req;
  req.set_run_id(runID);
  v1::GetRunbookRunResponse resp;
  if (auto err = env.cloud().call("GetRunbookRun", &Stub::GetRunbookRun, req, &resp)) return err;
  return resp.run();
}

// The protobuf getter alone returns a zero timestamp for an unset field, so the has flag is needed
// to tell absence apart; null means the bound is left out of the request.
const google::protobuf::Timestamp* timeOrNone(bool has, const google::protobuf::Timestamp& t) {
  return has ? &t : nullptr;
}

// Every server-supplied name goes through terminalSafe so escape bytes print as text, e.g. a
// station named lab ESC[1m shows as lab\x1b[1m. The runbook falls back to its id when unnamed,
// Started and Ended appear only when set, and the Image line appears only when a digest is
// recorded.
void printRunHeader(Env& env, const v1::RunbookRun& run) {
  auto safe = [](const std::string& s) { return textfmt::terminalSafe(s); };
  env.out << "Run:       " << safe(run.run_id()) << "\n";
  env.out << "Runbook:   "
          << safe(run.runbook_name().empty() ? run.runbook_id() : run.runbook_name()) << "\n";
  env.out << "Station:   " << safe(run.station_name()) << "\n";
  env.out << "Status:    " << cloudtypes::runStatusText(run);
  const std::string detail = cloudtypes::runDetail(run);
  if (!detail.empty()) env.out << " (" << safe(detail) << ")";
  env.out << "\n";
  if (run.has_start_time()) env.out << "Started:   " << formatTS(&run.start_time()) << "\n";
  if (run.has_end_time()) env.out << "Ended:     " << formatTS(&run.end_time()) << "\n";
  if (!run.image_digest().empty()) {
    env.out << "Image:     "
            << safe(imageref::shortImageRef(run.image(), imageref::displayRegistryHost())) << "@"
            << safe(run.image_digest()) << "\n";
  }
  env.out << "--- logs ---\n";
}

// Every page of the run's window; hardware records are counted, not shown.
errs::Error printRunLogs(Env& env, const v1::RunbookRun& run, const LinePrinter& print, bool json) {
  // The window is start_time minus five minutes and end_time plus five; for a run from kJan1+60 to
  // kJan1+600 that is 1767225360 to 1767226500. A missing time gives no bound, so a run with
  // neither asks for the whole session.
  const auto start = padTS(timeOrNone(run.has_start_time(), run.start_time()), -kLogMargin);
  const auto end = padTS(timeOrNone(run.has_end_time(), run.end_time()), kLogMargin);
  bool any = false;
  // followPages calls this with each cursor and receives the next one back; it decides when paging
  // ends, so the lambda only fetches and prints a single page.
  errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
    v1::GetLogsRequest req;
    req.set_station_id(run.station_id());
    req.set_session_id(run.session_id());
    if (start) *req.mutable_start() = *start;
    if (end) *req.mutable_end() = *end;
    req.set_page_size(kLogPageSize);
    req.set_after(token);
    v1::GetLogsResponse resp;
    if (auto err = env.cloud().call("GetLogs", &Stub::GetLogs, req, &resp)) return err;
    for (const auto& e : resp.entries()) {
      // Set before print, so an entry the printer hides still counts and a transcript of only
      // hardware records gets no placeholder line.
      any = true;
      print(e);
    }
    return resp.next();
  });
  if (err) return err;
  // The placeholder is text-only, keeping JSON output to entry lines alone.
  if (!any && !json) env.out << "(no logs yet)\n";
  return {};
}

}  // namespace

errs::Error runRunbookLogs(const LogsOptions& o, Env& env) {
  // The format is checked first, so a bad --format fails before any RPC is made.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto run = getRun(env, o.args[0]);
  if (!run) return run.error();
  if (!*json) printRunHeader(env, *run);
  // Without a session there is nothing to query: GetLogs is never called, and JSON output stays
  // empty.
  if (run->session_id().empty()) {
    if (!*json) env.out << "(run has no session id — no logs)\n";
    return {};
  }
  const LinePrinter print = runSink(env.out, env.err, *json);
  if (!o.follow) return printRunLogs(env, *run, print, *json);

  FollowTarget target;
  target.stationID = run->station_id();
  target.sessionID = run->session_id();
  // Following starts where the paged window would, five minutes before the start. A run that has
  // not started is followed from the clock's current time, built by padding a zero timestamp by
  // the time since the epoch.
  const auto since = padTS(timeOrNone(run->has_start_time(), run->start_time()), -kLogMargin);
  if (since) {
    target.since = *since;
  } else {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock.now().time_since_epoch());
    google::protobuf::Timestamp zero;
    target.since = *padTS(&zero, now);
  }
  // Flushes the header before the follow loop starts writing its own output.
  env.out.flush();
  return runLogFollow(env, target, print);
}

errs::Error runRunbookCancel(const CancelOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  const std::string& runID = o.args[0];
  auto run = getRun(env, runID);
  if (!run) return run.error();
  // Only runs that runInFlight accepts can be stopped; an unknown status passes this check.
  if (!cloudtypes::runInFlight(run->status())) {
    return errs::User("run " + textfmt::terminalSafe(runID) + " already finished (" +
                      cloudtypes::runStatusLabel(run->status()) + "); there is nothing to stop");
  }
  // The prompt names the runbook and station, falling back to their ids when unnamed. A declined
  // prompt returns success without cancelling, while a prompt that cannot be asked returns its
  // error.
  if (!o.force) {
    const std::string& runbook =
        run->runbook_name().empty() ? run->runbook_id() : run->runbook_name();
    const std::string& station =
        run->station_name().empty() ? run->station_id() : run->station_name();
    auto proceed = confirmPrompt(env, "Stop " + cloudtypes::runStatusLabel(run->status()) +
                                          " run of " + textfmt::quote(runbook) + " on " +
                                          textfmt::terminalSafe(station) + "?");
    if (!proceed) return proceed.error();
    if (!*proceed) return {};
  }
  v1::CancelRunbookRunRequest req;
  req.set_run_id(runID);
  // An empty reason leaves the field unset in the request.
  req.set_reason(o.reason);
  v1::CancelRunbookRunResponse resp;
  if (auto err = env.cloud().call("CancelRunbookRun", &Stub::CancelRunbookRun, req, &resp)) {
    return err;
  }
  // Prints the run returned by the cancel call rather than the one fetched earlier, so the status
  // shown is the new one.
  if (*json) return writeProtoJSON(env.out, resp.run());
  env.out << "Run " << textfmt::terminalSafe(runID) << ": "
          << cloudtypes::runStatusText(resp.run());
  if (!resp.run().status_reason().empty()) {
    env.out << " (" << textfmt::terminalSafe(resp.run().status_reason()) << ")";
  }
  env.out << "\n";
  return {};
}

namespace {

constexpr char kCancelLong[] =
    "Stop a run that has not finished, and give its station back.\n"
    "\n"
    "A run still copying its file inputs has the copy stopped. A run already\n"
    "executing is stopped on the station: its container is killed and the run ends as\n"
    "cancelled. A station that cannot be reached, or whose software predates this\n"
    "command, cannot be told to stop — the run is still closed out so the station is\n"
    "no longer held for it, and the container stops on its own at the run time\n"
    "limit.";

}  // namespace

std::unique_ptr<Command> newRunbookLogsCommand() {
  return makeVerb<LogsOptions>({
      .use = "logs <run-id>",
      .shortHelp = "Show a runbook run's details and output",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            f.args(&o.args);
            // With -f, runRunbookLogs switches from paging GetLogs to runLogFollow.
            f.boolean(&o.follow, "follow", "f", false,
                      "stream new output live as it arrives (Ctrl+C to stop)");
            addFormatFlag(f, &o.format);
          },
      .run = runRunbookLogs,
  });
}

std::unique_ptr<Command> newRunbookCancelCommand() {
  return makeVerb<CancelOptions>({
      .use = "cancel <run-id>",
      .shortHelp = "Stop a runbook run that is still in flight",
      .longHelp = kCancelLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, CancelOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            // Without --force, cancel prompts, and it fails when standard input is not a terminal.
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            f.string(&o.reason, "reason", "", "", "why the run was stopped; recorded on the run");
          },
      .run = runRunbookCancel,
  });
}

}  // namespace tavrik
