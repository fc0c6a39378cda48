// The task monitor group: peripheral sampling on the Controller while a node run is open.
#include <re2/re2.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/attach.h"
#include "cli/cmd/tavrik/task/monitors.h"
#include "cli/cmd/tavrik/task/record.h"
#include "cli/cmd/tavrik/task/task.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/run_report.grpc.pb.h"

namespace tavrik {

namespace {

constexpr char kMonitorLong[] =
    "Sample a peripheral on the Controller at a fixed interval while the innermost\n"
    "open node run is open. Each sample is recorded as an observation of the node\n"
    "run and judged against the limits; stopping the monitor records the series: its\n"
    "sample count, time range and worst verdict. A failed sample fails the node run\n"
    "when it is stopped with a pass.\n"
    "\n"
    "Closing the node run stops its monitors, and the runner stops the monitors of\n"
    "node runs left open when the script exits. Runs only inside a runbook, which\n"
    "sets TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN.";

constexpr char kMonitorStartExample[] =
    "  tavrik task monitor start vbus --software meter --parse '([0-9.]+) V' --unit V --min 4.75 "
    "--max 5.25\n"
    "  tavrik task monitor start ready --gpio board:READY --every 50ms --min 1";

// Each limit has a Given flag because zero is a valid limit; only given limits are sent and
// stored.
struct MonitorStartOptions {
  std::vector<std::string> args;
  std::chrono::nanoseconds every{};
  std::string gpio;
  std::string relay;
  std::string software;
  std::string parse;
  std::string unit;
  double min = 0;
  double max = 0;
  double marginalMin = 0;
  double marginalMax = 0;
  bool minGiven = false;
  bool maxGiven = false;
  bool marginalMinGiven = false;
  bool marginalMaxGiven = false;
};

// The whole milliseconds of the interval, as the request carries them. An
// interval the field cannot hold is refused rather than wrapped around.
errs::Result<uint32_t> everyMillis(std::chrono::nanoseconds every) {
  // duration_cast truncates toward zero, so 1.5ms becomes 1ms and anything below 1ms becomes 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(every);
  // Negative intervals are refused before truncation, so -0.5ms fails even though it would
  // truncate to 0. The upper bound is 4294967295 ms, about 49.7 days.
  if (every.count() < 0 || ms.count() > std::numeric_limits<uint32_t>::max()) {
    return errs::New(
        "--every must be from 0s to " +
        textfmt::formatDuration(std::chrono::milliseconds(std::numeric_limits<uint32_t>::max())) +
        ", not " + textfmt::formatDuration(every));
  }
  return static_cast<uint32_t>(ms.count());
}

errs::Error runTaskMonitorStart(const MonitorStartOptions& o, Env& env) {
  const std::string& name = o.args[0];
  // The interval and the pattern are checked before any connection is made, so bad flags fail
  // without contacting the controller.
  auto every = everyMillis(o.every);
  if (!every) return every.error();
  // The controller reads the pattern as RE2 does; a broken one is refused here.
  if (!o.parse.empty()) {
    // RE2::Quiet keeps RE2 from logging the parse error itself; the message reaches the user
    // through the returned error instead.
    RE2 pattern(o.parse, RE2::Quiet);
    if (!pattern.ok()) {
      return errs::New("--parse " + textfmt::quote(o.parse) +
                       " is not a valid regular expression: " + pattern.error());
    }
  }
  auto rr = runReportConn(env.callBase(), "monitor");
  if (!rr) return rr.error();

  ap::StartMonitorRequest req;
  req.set_name(name);
  req.set_every_ms(*every);
  req.set_unit(o.unit);
  // flagLimit gets each Given flag with its value, and a field is set only when it returns a
  // limit, so an omitted flag leaves the field unset rather than zero.
  if (auto l = flagLimit(o.minGiven, o.min)) req.set_lower(*l);
  if (auto l = flagLimit(o.maxGiven, o.max)) req.set_upper(*l);
  if (auto l = flagLimit(o.marginalMinGiven, o.marginalMin)) req.set_marginal_lower(*l);
  if (auto l = flagLimit(o.marginalMaxGiven, o.marginalMax)) req.set_marginal_upper(*l);
  // The target flags and the request go to monitorSource, and its error ends the command before
  // the state is touched.
  if (auto err = monitorSource(rr->ctx, rr->conn, env.err,
                               monitorTarget{o.gpio, o.relay, o.software, o.parse}, req)) {
    return err;
  }

  auto client = ap::RunReportService::NewStub(rr->conn);
  std::string started;  // the controller's id once it runs the monitor
  errs::Error err =
      updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
        taskstate::Node* node = state.Innermost();
        // Monitors attach to the innermost open node run; with none open, nothing is started.
        if (node == nullptr) {
          return errs::New(
              "a monitor samples into a node run, and none is open: run `tavrik task start` first");
        }
        // Names are unique within a node run, and a duplicate is refused before StartMonitor is
        // called.
        if (node->Monitors.count(name)) {
          return errs::New("monitor " + textfmt::quote(name) + " is already running in " +
                           textfmt::quote(node->Name));
        }
        req.set_node_run_id(node->ID);
        ap::Monitor monitor;
        if (auto err = callctx::call(rr->ctx, [&](grpc::ClientContext* c) {
              return client->StartMonitor(c, req, &monitor);
            })) {
          // A failed start leaves started empty, so no stop is attempted afterwards.
          return errs::Wrap("start monitor " + name + ": ", err);
        }
        // Set before the node's entry so a later failure of updateTask can still stop this
        // monitor.
        started = monitor.id();
        // The state keeps only the id, the unit and the min and max limits; the marginal limits go
        // only in the request.
        node->Monitors[name] = taskstate::Monitor{
            monitor.id(), o.unit, flagLimit(o.minGiven, o.min), flagLimit(o.maxGiven, o.max)};
        return std::vector<taskEvent>{};
      });
  if (err && !started.empty()) {
    // The state could not keep it: a monitor no node run lists would sample
    // until the run ends, so it is stopped again.
    ap::StopMonitorRequest stop;
    stop.set_id(started);
    ap::MonitorSeries series;
    (void)callctx::call(
        rr->ctx, [&](grpc::ClientContext* c) { return client->StopMonitor(c, stop, &series); });
  }
  return err;
}

std::unique_ptr<Command> newMonitorStartCommand() {
  auto cmd = makeVerb<MonitorStartOptions>({
      .use = "start <name>",
      .shortHelp = "Start sampling a peripheral into the open node run",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, MonitorStartOptions& o) {
            f.args(&o.args);
            // The interval defaults to 100ms when --every is absent.
            f.duration(&o.every, "every", "", std::chrono::milliseconds(100),
                       "Sampling interval, at least 10ms");
            f.string(&o.gpio, "gpio", "", "",
                     "GPIO pin level, as location:pin (a pin name or index)");
            f.string(&o.relay, "relay", "", "",
                     "Relay channel state, as location:channel (a channel name or index)");
            f.string(&o.software, "software", "", "",
                     "Location of a software peripheral whose read output is a number");
            f.string(&o.parse, "parse", "", "",
                     "With --software: a regular expression whose first group is the number");
            f.string(&o.unit, "unit", "", "", "Unit of the samples");
            f.float64(&o.min, "min", "", 0, "Lower limit, inclusive");
            f.float64(&o.max, "max", "", 0, "Upper limit, inclusive");
            f.float64(&o.marginalMin, "marginal-min", "", 0, "Lower marginal limit");
            f.float64(&o.marginalMax, "marginal-max", "", 0, "Upper marginal limit");
            // given records whether each limit flag was set, which lets an explicit 0 count as a
            // limit.
            f.given(&o.minGiven, "min");
            f.given(&o.maxGiven, "max");
            f.given(&o.marginalMinGiven, "marginal-min");
            f.given(&o.marginalMaxGiven, "marginal-max");
            // Together these two rules require exactly one of --gpio, --relay and --software.
            f.command().markFlagsOneRequired({"gpio", "relay", "software"});
            f.command().markFlagsMutuallyExclusive({"gpio", "relay", "software"});
          },
      .run = runTaskMonitorStart,
  });
  cmd->example = kMonitorStartExample;
  return cmd;
}

struct MonitorStopOptions {
  std::vector<std::string> args;
};

errs::Error runTaskMonitorStop(const MonitorStopOptions& o, Env& env) {
  const std::string& name = o.args[0];
  auto rr = runReportConn(env.callBase(), "monitor");
  if (!rr) return rr.error();
  auto client = ap::RunReportService::NewStub(rr->conn);
  // The stop call and the removal happen inside one state update, so the series event and the
  // state change are recorded together.
  return updateTask(env, [&](taskstate::State& state) -> errs::Result<std::vector<taskEvent>> {
    // Open node runs are searched from the end of state.Open backwards, and the first one that
    // holds the name is the one stopped.
    for (auto node = state.Open.rbegin(); node != state.Open.rend(); ++node) {
      auto it = node->Monitors.find(name);
      if (it == node->Monitors.end()) continue;
      ap::StopMonitorRequest req;
      req.set_id(it->second.ID);
      ap::MonitorSeries series;
      // If StopMonitor fails, the entry stays in the state, so a later stop can find it again.
      if (auto err = callctx::call(rr->ctx, [&](grpc::ClientContext* c) {
            return client->StopMonitor(c, req, &series);
          })) {
        return errs::Wrap("stop monitor " + name + ": ", err);
      }
      // Copied because erase invalidates the iterator, and seriesEvent receives the monitor after
      // the erase.
      const taskstate::Monitor monitor = it->second;
      node->Monitors.erase(it);
      return std::vector<taskEvent>{seriesEvent(*node, name, monitor, &series, env.err)};
    }
    // Reached only when no open node run lists the name.
    return errs::New("no monitor " + textfmt::quote(name) + " is running");
  });
}

std::unique_ptr<Command> newMonitorStopCommand() {
  return makeVerb<MonitorStopOptions>({
      .use = "stop <name>",
      .shortHelp = "Stop a monitor and record its series",
      .args = cmdline::ExactArgs(1),
      .flags = [](FlagBinder& f, MonitorStopOptions& o) { f.args(&o.args); },
      .run = runTaskMonitorStop,
  });
}

}  // namespace

std::unique_ptr<Command> newTaskMonitorCommand() {
  auto group = std::make_unique<Command>(
      "monitor", "Sample a peripheral on the Controller while a node runs", kMonitorLong);
  group->add(newMonitorStartCommand());
  group->add(newMonitorStopCommand());
  return group;
}

}  // namespace tavrik
