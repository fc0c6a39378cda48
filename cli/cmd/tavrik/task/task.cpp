// The task group: what a runbook's scripts record about the run they are in.
#include "cli/cmd/tavrik/task/task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/task/attach.h"
#include "cli/cmd/tavrik/task/files.h"
#include "cli/cmd/tavrik/task/message.h"
#include "cli/cmd/tavrik/task/monitors.h"
#include "cli/cmd/tavrik/task/nodes.h"
#include "cli/cmd/tavrik/task/observe.h"
#include "cli/cmd/tavrik/task/record.h"
#include "cli/cmd/tavrik/task/stop.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/run_report.grpc.pb.h"

namespace tavrik {

namespace {

// Long help of the group itself, given to the Command that newTaskCommand builds; the verbs listed
// here are help text only, and the group's verbs are whatever newTaskCommand adds.
constexpr char kTaskLong[] =
    "Record the structure and results of a runbook run.\n"
    "\n"
    "A task is a node run: it opens with 'start', records observations and\n"
    "messages, and closes with one outcome. Starting a task while another is open\n"
    "nests it. 'plan' declares every node the run may execute, with the units and\n"
    "limits of its observations, so the run page can show what did not run.\n"
    "\n"
    "Structure:  plan, start, stop, pass, fail, skip, abort, end\n"
    "Results:    observe, data\n"
    "Messages:   debug, info, warn, error\n"
    "\n"
    "Each verb writes log records to the Controller's collector, which delivers\n"
    "them to TAVRIK. Intended to run inside a runbook, where the runner sets\n"
    "TAVRIK_RUN_ID, TAVRIK_SESSION_ID and TAVRIK_TASK_STATE, but usable anywhere:\n"
    "with no collector a verb prints what it would record. Using tasks is optional:\n"
    "commands outside a task still log normally.";

// runTaskPlan only reads the plan's bytes and hands them whole to doPlan, so the canonical form
// and the rule on replacing a plan described here are doPlan's work.
constexpr char kPlanLong[] =
    "Declare the plan: every node the run may execute, with its key, kind, name,\n"
    "parent and the units and limits of the observations it records. Nodes in the\n"
    "plan that never start are reported as not run.\n"
    "\n"
    "The plan is a JSON object with a \"nodes\" array. A start that gives only --key\n"
    "takes the node's kind and name from it, and an observation takes its unit and\n"
    "limits from it. The CLI writes the plan in canonical form (RFC 8785), so runs\n"
    "that declare the same plan share it. A plan may be replaced until the first\n"
    "node closes.";

constexpr char kStartLong[] =
    "Open a node run. If a node is already open, the new one is its child.\n"
    "\n"
    "With a plan, --key alone is enough: kind and name come from the plan. Without\n"
    "one, the name is required and the key defaults to its slug. Starting the same\n"
    "key again in one run is a retry: --attempt says which, and defaults to one\n"
    "more than the last attempt of that key.";

// stop is the only verb here that accepts any outcome word: pass, fail, skip and abort each hand a
// fixed word to runTaskStop.
constexpr char kStopLong[] =
    "Close the innermost open node run with the given outcome: pass, fail, error,\n"
    "aborted, skipped or inconclusive. pass, fail, skip and abort are shorthands\n"
    "for this verb. It is the only way to send error or inconclusive, because\n"
    "'error' is the message verb.\n"
    "\n"
    "pass is refused, and sent as fail, when an observation in the node failed or a\n"
    "child node failed or errored.";

// --all is honoured only by abort, because runTaskStop closes more than one node run only for the
// aborted outcome.
constexpr char kAbortLong[] =
    "Close the innermost open node run as aborted. With --all, close every open\n"
    "node run, innermost first, as a trap handler would.";

// runTaskEnd leaves the outcome empty when --outcome is not given, and doEnd then chooses the
// default this text describes.
constexpr char kEndLong[] =
    "Close the run itself. Optional: without it, the run's outcome is the one the\n"
    "runner reports from the script's exit status. Any node still open is closed as\n"
    "aborted first.\n"
    "\n"
    "The outcome defaults to the worst outcome of the top-level nodes, or pass, and\n"
    "the run is marginal when a top-level node was.";

// The exit status stays zero because runTaskObserve returns whatever updateTask returns around
// doObserve, and a failed limit is reported on env.err rather than as an error.
constexpr char kObserveLong[] =
    "Record one or more measurements against the open node. A value is a number,\n"
    "true or false, or text. A value the plan declares takes its unit and limits from\n"
    "the plan, and the flags override them for one value.\n"
    "\n"
    "The verdict is computed here and printed on stderr when it is not pass. The\n"
    "exit status stays zero: the script decides what a failed check means, and a\n"
    "later pass on the node is sent as fail. If no node is open, one is started.";

constexpr char kDataLong[] =
    "Record one or more key=value values against the open node, with no verdict.\n"
    "If no node is open, one is started.";

// Appended to logCmdLong("info"); the two leading newlines end that text's last paragraph.
constexpr char kInfoNoArgs[] =
    "\n\nWith no arguments, 'info' instead prints the open node runs without logging\nanything.";

// Only the upload needs TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN; runReportConn fails without them,
// before any state is touched.
constexpr char kAttachLong[] =
    "Upload a file and attach it to the innermost open node run, or to the run\n"
    "itself with --run or when no node run is open. The bytes go to the Controller's\n"
    "daemon, which holds the credential. Runs only inside a runbook, which sets\n"
    "TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN.";

// Shared by every message verb through bindMessage; the closing verbs describe their own --code in
// bindStopFlags.
constexpr char kCodeUsage[] = "Diagnosis code, appended to the node run's codes";

// Positional words become one string with single spaces, so `start Flash slot a` names the node
// "Flash slot a" and `fail no power` gives the reason "no power".
std::string joinArgs(const std::vector<std::string>& args) { return textfmt::join(args, " "); }

// Wraps one event in the vector that the callbacks of updateTask return.
std::vector<taskEvent> single(taskEvent e) {
  std::vector<taskEvent> events;
  events.push_back(std::move(e));
  return events;
}

// --source and --code of the verbs that close a node run; --marginal where a
// pass can be closed.
struct StopFlags {
  // Passed to stopOpts::check, which refuses a bad source before the state is locked.
  std::string source;
  // Repeatable flag; each code is checked by stopOpts::check.
  std::vector<std::string> code;
  // Stays false for fail, skip and abort, which never bind --marginal.
  bool marginal = false;
};

// marginal is true only for stop and pass, the verbs that can close a node as passed.
void bindStopFlags(FlagBinder& f, StopFlags& o, bool marginal) {
  f.string(&o.source, "source", "", "", "Who caused a fail or error: unit, test or infrastructure");
  f.stringArray(&o.code, "code", "", {},
                "Diagnosis code, such as FLASH_TIMEOUT; repeatable. Also logs an error message "
                "with the code");
  if (marginal) {
    f.boolean(&o.marginal, "marginal", "", false,
              "Mark a pass as marginal even if no observation was");
  }
}

// The most a plan may hold: every verb of the run reads and rewrites it
// with the task state, and it goes out whole as one record.
constexpr size_t kMaxPlanBytes = size_t{4} << 20;

struct PlanOptions {
  std::vector<std::string> args;
  bool fromStdin = false;
};

// The plan comes from exactly one source: --stdin with no file, or one file. It is read in full
// before updateTask runs, so a read that fails leaves the state file as it was.
errs::Error runTaskPlan(const PlanOptions& o, Env& env) {
  // Starts holding an empty string so that text has a value before either branch assigns it.
  errs::Result<std::string> text = std::string();
  if (o.fromStdin) {
    // A file given together with --stdin is refused rather than ignored.
    if (!o.args.empty()) return errs::New("give a plan file, or --stdin");
    text = boundedread::readAll(env.in, kMaxPlanBytes);
    // The too-long case is tested first so that its message names the source; any other stdin
    // error is replaced with a fixed message, while file errors are wrapped unchanged.
    if (!text && boundedread::isTooLong(text.error())) {
      return errs::Wrap("read the plan: standard input is ", text.error());
    }
    if (!text) return errs::Wrap("read the plan: ", errs::New("cannot read standard input"));
  } else {
    // MaximumNArgs(1) still admits zero arguments; this refuses a missing file.
    if (o.args.size() != 1) return errs::New("give a plan file, or --stdin");
    text = boundedread::readFile(o.args[0], kMaxPlanBytes);
    if (!text && boundedread::isTooLong(text.error())) {
      return errs::Wrap("read the plan: " + o.args[0] + " is ", text.error());
    }
    if (!text) return errs::Wrap("read the plan: ", text.error());
  }
  // doPlan gets the whole text inside the state update, so its events and the new state are
  // written together.
  return updateTask(env, [&](taskstate::State& state) { return doPlan(state, *text); });
}

std::unique_ptr<Command> newTaskPlanCommand() {
  auto cmd = makeVerb<PlanOptions>({
      .use = "plan <file.json>",
      .shortHelp = "Declare the tree of nodes and their observation limits",
      .longHelp = kPlanLong,
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, PlanOptions& o) {
            f.args(&o.args);
            f.boolean(&o.fromStdin, "stdin", "", false,
                      "Read the plan from standard input instead of a file");
          },
      .run = runTaskPlan,
  });
  cmd->example =
      "  tavrik task plan plan.json\n"
      "  generate-plan | tavrik task plan --stdin";
  return cmd;
}

// attempt 0, the flag's default, is passed on as is; the flag's help says the default is one more
// than the last attempt of the key.
struct StartOptions {
  std::vector<std::string> args;
  std::string key;
  std::string kind;
  int64_t attempt = 0;
  std::vector<std::string> iter;
  std::string parent;
};

// The --iter pairs are parsed before updateTask, so a malformed pair fails without locking or
// touching the state.
errs::Error runTaskStart(const StartOptions& o, Env& env) {
  auto iter = parseKV(o.iter);
  if (!iter) return iter.error();
  const startArgs start{.name = joinArgs(o.args),
                        .key = o.key,
                        .kind = o.kind,
                        .parent = o.parent,
                        .attempt = o.attempt,
                        .iter = *iter};
  // The clock is read inside the update, so the start time is taken after the state has been
  // loaded.
  return updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
    auto e = doStart(state, env.clock.now(), start);
    if (!e) return e.error();
    return single(std::move(*e));
  });
}

std::unique_ptr<Command> newTaskStartCommand() {
  auto cmd = makeVerb<StartOptions>({
      .use = "start [name]",
      .shortHelp = "Open a node run, nested in the open one",
      .longHelp = kStartLong,
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, StartOptions& o) {
            f.args(&o.args);
            f.string(&o.key, "key", "", "",
                     "Node key (default: the plan's, else the slug of the name)");
            f.string(&o.kind, "kind", "", "", "Node kind (default: the plan's, else task)");
            f.integer(&o.attempt, "attempt", "", 0,
                      "Attempt number (default: one more than the last attempt of this key)");
            f.stringArray(&o.iter, "iter", "", {}, "Loop coordinate as key=value; repeatable");
            f.string(&o.parent, "parent", "", "",
                     "Key of the open node run to nest under (default: the innermost)");
          },
      .run = runTaskStart,
  });
  cmd->example =
      "  tavrik task start \"Flash slot a\"\n"
      "  tavrik task start --key flash --attempt 2\n"
      "  tavrik task start --key vbat --iter slot=a";
  return cmd;
}

// The stop verbs: the outcome as typed, then the reason and the flags.
errs::Error runTaskStop(const std::string& typed, const std::vector<std::string>& args,
                        const StopFlags& flags, bool all, Env& env) {
  auto outcome = canonicalOutcome(typed);
  if (!outcome) return unknownOutcome(typed);
  const stopOpts opts{.outcome = *outcome,
                      .reason = joinArgs(args),
                      .source = flags.source,
                      .codes = flags.code,
                      .marginal = flags.marginal};
  // Refused before any monitor is stopped: a stop that is refused leaves
  // the Station as it leaves the state file.
  if (auto err = opts.check()) return err;
  // all is true only from abort --all, and is honoured only when the canonical outcome is
  // "aborted".
  const bool closeAll = all && *outcome == "aborted";
  return updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
    // The monitors of every node run about to close are stopped before any doStop, and their
    // events come first in the list, ahead of the closing records.
    std::vector<taskEvent> events =
        stopMonitors(callctx::Context(), openNodes(state, closeAll), env.err);
    // do/while so that doStop runs at least once: with nothing open it still records a warning, as
    // the ExitStatuses test shows for fail. With closeAll it repeats until state.Open is empty,
    // closing the innermost run each time.
    do {
      auto closed = doStop(state, env.err, opts);
      if (!closed) return closed.error();
      for (auto& e : *closed) events.push_back(std::move(e));
    } while (closeAll && !state.Open.empty());
    return events;
  });
}

// outcomeGiven, set by f.given, tells an omitted --outcome apart from one given with a value.
struct StopOptions {
  std::vector<std::string> args;
  StopFlags stop;
  std::string outcome;
  bool outcomeGiven = false;
};

errs::Error runTaskStopVerb(const StopOptions& o, Env& env) {
  // A missing --outcome is refused here; a word given but not accepted is refused by runTaskStop.
  if (!o.outcomeGiven) return errs::New("stop needs --outcome");
  return runTaskStop(o.outcome, o.args, o.stop, false, env);
}

std::unique_ptr<Command> newTaskStopCommand() {
  return makeVerb<StopOptions>({
      .use = "stop --outcome <outcome> [reason]",
      .shortHelp = "Close the innermost node run with any outcome",
      .longHelp = kStopLong,
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, StopOptions& o) {
            f.args(&o.args);
            bindStopFlags(f, o.stop, true);
            f.string(&o.outcome, "outcome", "", "",
                     "pass, fail, error, aborted, skipped or inconclusive");
            f.given(&o.outcomeGiven, "outcome");
          },
      .run = runTaskStopVerb,
  });
}

struct PassOptions {
  StopFlags stop;
};

// NoArgs means pass takes no reason, so an empty reason is sent; --source, --code and --marginal
// still apply.
std::unique_ptr<Command> newTaskPassCommand() {
  return makeVerb<PassOptions>({
      .use = "pass",
      .shortHelp = "Close the innermost node run as passed",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, PassOptions& o) { bindStopFlags(f, o.stop, true); },
      .run = [](const PassOptions& o,
                Env& env) { return runTaskStop("pass", {}, o.stop, false, env); },
  });
}

// fail and skip: an optional reason and the closing flags without --marginal.
struct ReasonOptions {
  // The words of the reason, joined by runTaskStop.
  std::vector<std::string> args;
  StopFlags stop;
};

// Shared by fail and skip, the closing verbs with an optional reason but no --marginal.
void bindReason(FlagBinder& f, ReasonOptions& o) {
  f.args(&o.args);
  bindStopFlags(f, o.stop, false);
}

std::unique_ptr<Command> newTaskFailCommand() {
  return makeVerb<ReasonOptions>({
      .use = "fail [reason]",
      .shortHelp = "Close the innermost node run as failed (optional reason)",
      .args = cmdline::ArbitraryArgs(),
      .flags = bindReason,
      .run = [](const ReasonOptions& o,
                Env& env) { return runTaskStop("fail", o.args, o.stop, false, env); },
  });
}

// Passes "skipped"; canonicalOutcome maps this to its canonical word.
std::unique_ptr<Command> newTaskSkipCommand() {
  return makeVerb<ReasonOptions>({
      .use = "skip [reason]",
      .shortHelp = "Close the innermost node run as skipped (optional reason)",
      .args = cmdline::ArbitraryArgs(),
      .flags = bindReason,
      .run = [](const ReasonOptions& o,
                Env& env) { return runTaskStop("skipped", o.args, o.stop, false, env); },
  });
}

// all is the only field that lets runTaskStop close more than the innermost node run.
struct AbortOptions {
  std::vector<std::string> args;
  StopFlags stop;
  bool all = false;
};

std::unique_ptr<Command> newTaskAbortCommand() {
  auto cmd = makeVerb<AbortOptions>({
      .use = "abort [reason]",
      .shortHelp = "Close the innermost node run as aborted (optional reason)",
      .longHelp = kAbortLong,
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, AbortOptions& o) {
            f.args(&o.args);
            bindStopFlags(f, o.stop, false);
            f.boolean(&o.all, "all", "", false, "Close every open node run, innermost first");
          },
      .run = [](const AbortOptions& o,
                Env& env) { return runTaskStop("aborted", o.args, o.stop, o.all, env); },
  });
  // Shows the use --all is meant for: closing every open node run when the script is interrupted.
  cmd->example = "  trap 'tavrik task abort --all \"interrupted\"' INT TERM";
  return cmd;
}

// outcomeGiven separates an omitted --outcome, which leaves the choice to doEnd, from a given one.
struct EndOptions {
  std::vector<std::string> args;
  std::string outcome;
  bool outcomeGiven = false;
  bool marginal = false;
};

// An outcome that is given is canonicalised here, outside the update, so a bad word fails before
// any monitor is stopped. Otherwise the outcome stays "" and doEnd picks the worst top-level
// outcome, or pass.
errs::Error runTaskEnd(const EndOptions& o, Env& env) {
  std::string outcome;
  // Refused before any monitor is stopped.
  if (o.outcomeGiven) {
    auto canonical = canonicalOutcome(o.outcome);
    if (!canonical) return unknownOutcome(o.outcome);
    outcome = *canonical;
  }
  // The reason is joined from all positional words, like the reason of the stop verbs.
  const std::string reason = joinArgs(o.args);
  return updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
    // openNodes with all=true selects every open node run, because doEnd closes all of them as
    // aborted. Their monitors' events come before the end records.
    std::vector<taskEvent> events = stopMonitors(env.callBase(), openNodes(state, true), env.err);
    auto ended = doEnd(state, outcome, reason, o.marginal);
    if (!ended) return ended.error();
    for (auto& e : *ended) events.push_back(std::move(e));
    return events;
  });
}

std::unique_ptr<Command> newTaskEndCommand() {
  return makeVerb<EndOptions>({
      .use = "end [reason]",
      .shortHelp = "Close the run itself",
      .longHelp = kEndLong,
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, EndOptions& o) {
            f.args(&o.args);
            f.string(&o.outcome, "outcome", "", "",
                     "The run's outcome (default: the worst top-level outcome, else pass)");
            f.boolean(&o.marginal, "marginal", "", false,
                      "Mark the run marginal (default: if a top-level node was)");
            f.given(&o.outcomeGiven, "outcome");
          },
      .run = runTaskEnd,
  });
}

// The *Given flags exist because 0 is a valid limit: only limits actually given are copied into
// observeOpts, so a default of 0 never counts as a limit.
struct ObserveOptions {
  std::vector<std::string> args;
  std::string unit;
  double min = 0;
  double max = 0;
  double marginalMin = 0;
  double marginalMax = 0;
  bool noVerdict = false;
  std::vector<std::string> coord;
  bool minGiven = false;
  bool maxGiven = false;
  bool marginalMinGiven = false;
  bool marginalMaxGiven = false;
};

// observe and data: the values, then the verb cycle.
errs::Error runTaskObserve(const std::vector<std::string>& args,
                           const std::vector<std::string>& coord, observeOpts opts, Env& env) {
  auto values = parseKVOrdered(args);
  if (!values) return values.error();
  auto coords = parseKV(coord);
  if (!coords) return coords.error();
  opts.coords = std::move(*coords);
  // doObserve writes verdict notices to env.err; per the observe help it also starts a node when
  // none is open.
  return updateTask(env, [&](taskstate::State& state) {
    return doObserve(state, *values, env.clock.now(), env.err, opts);
  });
}

// unit and noVerdict are always copied; each limit is copied only when its flag was given.
errs::Error runTaskObserveVerb(const ObserveOptions& o, Env& env) {
  observeOpts opts;
  opts.unit = o.unit;
  if (o.minGiven) opts.min = o.min;
  if (o.maxGiven) opts.max = o.max;
  if (o.marginalMinGiven) opts.marginalMin = o.marginalMin;
  if (o.marginalMaxGiven) opts.marginalMax = o.marginalMax;
  opts.noVerdict = o.noVerdict;
  return runTaskObserve(o.args, o.coord, std::move(opts), env);
}

std::unique_ptr<Command> newTaskObserveCommand() {
  auto cmd = makeVerb<ObserveOptions>({
      .use = "observe key=value [key=value ...]",
      .shortHelp = "Record measurements, checked against limits",
      .longHelp = kObserveLong,
      .args = cmdline::MinimumNArgs(1),
      .flags =
          [](FlagBinder& f, ObserveOptions& o) {
            // The positional key=value values; MinimumNArgs(1) requires at least one.
            f.args(&o.args);
            f.string(&o.unit, "unit", "", "", "Unit of the value");
            f.float64(&o.min, "min", "", 0, "Lower limit, inclusive");
            f.float64(&o.max, "max", "", 0, "Upper limit, inclusive");
            f.float64(&o.marginalMin, "marginal-min", "", 0, "Lower marginal limit");
            f.float64(&o.marginalMax, "marginal-max", "", 0, "Upper marginal limit");
            f.boolean(&o.noVerdict, "no-verdict", "", false, "Record only, with no verdict");
            f.stringArray(&o.coord, "coord", "", {},
                          "Dimension coordinate as key=value; repeatable");
            f.given(&o.minGiven, "min");
            f.given(&o.maxGiven, "max");
            f.given(&o.marginalMinGiven, "marginal-min");
            f.given(&o.marginalMaxGiven, "marginal-max");
          },
      .run = runTaskObserveVerb,
  });
  // The first example has no limits, so it is checked only against what a plan declares for vbat.
  cmd->example =
      "  tavrik task observe vbat=4.21\n"
      "  tavrik task observe peak_c=58.2 --unit °C --max 60";
  return cmd;
}

// data has no unit or limit flags; runTaskObserve is called with noVerdict set and the other
// options left at their defaults.
struct DataOptions {
  std::vector<std::string> args;
  std::vector<std::string> coord;
};

std::unique_ptr<Command> newTaskDataCommand() {
  return makeVerb<DataOptions>({
      .use = "data key=value [key=value ...]",
      .shortHelp = "Record values with no verdict (observe --no-verdict)",
      .longHelp = kDataLong,
      .args = cmdline::MinimumNArgs(1),
      .flags =
          [](FlagBinder& f, DataOptions& o) {
            f.args(&o.args);
            f.stringArray(&o.coord, "coord", "", {},
                          "Dimension coordinate as key=value; repeatable");
          },
      .run =
          [](const DataOptions& o, Env& env) {
            // The same path as observe --no-verdict, with unit and limits left at observeOpts'
            // defaults.
            return runTaskObserve(o.args, o.coord, observeOpts{.noVerdict = true}, env);
          },
  });
}

// The message verbs: a message, key=value data and --code.
struct MessageOptions {
  // args[0] is the message; the rest are key=value data.
  std::vector<std::string> args;
  // One code per message, unlike the repeatable --code of the closing verbs.
  std::string code;
};

// Shared by info and the other level verbs, so they all accept the same flags.
void bindMessage(FlagBinder& f, MessageOptions& o) {
  f.args(&o.args);
  f.string(&o.code, "code", "", "", kCodeUsage);
}

// A message of the level: the message, its data, then the verb cycle.
errs::Error runTaskLog(const std::string& level, const MessageOptions& o, Env& env) {
  const std::string& message = o.args[0];
  auto data = parseKV(std::vector<std::string>(o.args.begin() + 1, o.args.end()));
  if (!data) return data.error();
  if (!o.code.empty() && !validCode(o.code)) return badCode(o.code);
  return updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
    // A message goes to the innermost open node run. A template that cannot be applied is only
    // reported; the event is still recorded.
    auto [event, err] = logEvent(state.Innermost(), level, message, o.code, *data);
    if (err) env.err << "tavrik task: message template not applied: " << err.text() << "\n";
    return single(std::move(event));
  });
}

// The open node runs, read only; a state of another run counts as none.
errs::Error runTaskInfo(Env& env) {
  auto state = taskstate::Load(taskstate::taskStatePath());
  if (!state) return state.error();
  if (state->RunID != Env::var("TAVRIK_RUN_ID")) *state = taskstate::State{};
  env.out << taskInfoLine(*state, env.clock.now()) << "\n";
  return {};
}

std::unique_ptr<Command> newTaskInfoCommand() {
  return makeVerb<MessageOptions>({
      .use = "info [message] [key=value ...]",
      .shortHelp = "Log an info message, or report the open node runs when given none",
      .longHelp = logCmdLong("info") + kInfoNoArgs,
      .args = cmdline::ArbitraryArgs(),
      .flags = bindMessage,
      .run =
          [](const MessageOptions& o, Env& env) {
            // With no arguments info reports the open runs; otherwise it logs at the info level.
            return o.args.empty() ? runTaskInfo(env) : runTaskLog("info", o, env);
          },
  });
}

// The message verbs of the levels other than info; the verb's name is its level.
errs::Error runTaskLogVerb(const MessageOptions& o, Env& env) {
  const std::string& path = env.commandPath;
  return runTaskLog(path.substr(path.rfind(' ') + 1), o, env);
}

std::unique_ptr<Command> newTaskLogCommand(const std::string& level) {
  return makeVerb<MessageOptions>({
      .use = level + " <message> [key=value ...]",
      .shortHelp = "Log a " + level + " message with optional structured data",
      .longHelp = logCmdLong(level),
      .args = cmdline::MinimumNArgs(1),
      .flags = bindMessage,
      .run = runTaskLogVerb,
  });
}

struct AttachOptions {
  std::vector<std::string> args;
  std::string name;
  std::string type;
  bool run = false;
};

// The file is opened, typed and uploaded before updateTask. A failed open or upload leaves the
// state as it was, and the state is not locked during the upload. With o.run, attachEvent attaches
// the file to the run rather than to the node run.
errs::Error runTaskAttach(const AttachOptions& o, Env& env) {
  const std::string& path = o.args[0];
  auto file = openForReading(path);
  if (!file) return file.error();
  // The stored name defaults to the path's base name and is also used to choose the media type.
  const std::string name = o.name.empty() ? baseName(path) : o.name;
  auto type = attachMediaType(file->get(), name, o.type);
  if (!type) return type.error();
  auto rr = runReportConn(env.callBase(), "attach");
  if (!rr) return rr.error();
  auto client = ap::RunReportService::NewStub(rr->conn);
  auto resp = sendAttachment(rr->ctx, *client, file->get(), path, name, *type);
  // Only upload errors are wrapped with the stored name; errors from opening, typing or connecting
  // are returned unchanged.
  if (!resp) return errs::Wrap("attach " + name + ": ", resp.error());
  return updateTask(env, [&](taskstate::State& state) {
    return single(attachEvent(state, name, *type, *resp, o.run));
  });
}

std::unique_ptr<Command> newTaskAttachCommand() {
  return makeVerb<AttachOptions>({
      .use = "attach <path>",
      .shortHelp = "Upload a file and attach it to the open node run",
      .longHelp = kAttachLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, AttachOptions& o) {
            f.args(&o.args);
            f.string(&o.name, "name", "", "", "Name to store (default: the file's base name)");
            f.string(&o.type, "type", "", "",
                     "Media type (default: from the extension, else the content)");
            f.boolean(&o.run, "run", "", false, "Attach to the run rather than the open node run");
          },
      .run = runTaskAttach,
  });
}

}  // namespace

// The long help of a message verb of the given level.
std::string logCmdLong(const std::string& level) {
  // Shared by info, whose help adds kInfoNoArgs, and by each level verb from newTaskLogCommand.
  return "Log a " + level +
         " message that the UI calls out with a severity pill. The first argument\n"
         "is the message; the rest are key=value pairs of structured data. The message\n"
         "may use template placeholders over that data, such as \"read {{.volts}} V\".\n"
         "\n"
         "Messages are attached to the innermost open node run, but never start, stop, or\n"
         "otherwise change one. --code records a diagnosis code on the node run.";
}

// Verbs are registered in this order. info is added on its own because it has its own run, so the
// loop skips it to avoid a second info verb.
std::unique_ptr<Command> newTaskCommand() {
  auto group = std::make_unique<Command>(
      "task", "Record the structure and results of a runbook run", kTaskLong);
  group->add(newTaskPlanCommand());
  group->add(newTaskStartCommand());
  group->add(newTaskStopCommand());
  group->add(newTaskPassCommand());
  group->add(newTaskFailCommand());
  group->add(newTaskSkipCommand());
  group->add(newTaskAbortCommand());
  group->add(newTaskEndCommand());
  group->add(newTaskObserveCommand());
  group->add(newTaskDataCommand());
  group->add(newTaskInfoCommand());
  // Every level except info gets a generic verb named after it, which runTaskLogVerb reads back
  // from the command path.
  for (const logLevel& level : logLevels) {
    if (level.name != "info") group->add(newTaskLogCommand(std::string(level.name)));
  }
  group->add(newTaskAttachCommand());
  // The monitor verbs are a subgroup under `task monitor`.
  group->add(newTaskMonitorCommand());
  return group;
}

}  // namespace tavrik
