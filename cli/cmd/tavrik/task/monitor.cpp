// The task monitor group: peripheral sampling on the Controller while a node run is open.
#include <chrono>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/task.h"
#include "cli/internal/cmdutil/verb.h"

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
};

std::unique_ptr<Command> newMonitorStartCommand() {
  auto cmd = makeVerb<MonitorStartOptions>({
      .use = "start <name>",
      .shortHelp = "Start sampling a peripheral into the open node run",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, MonitorStartOptions& o) {
            f.args(&o.args);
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
            f.command().markFlagsOneRequired({"gpio", "relay", "software"});
            f.command().markFlagsMutuallyExclusive({"gpio", "relay", "software"});
          },
  });
  cmd->example = kMonitorStartExample;
  return cmd;
}

struct MonitorStopOptions {
  std::vector<std::string> args;
};

std::unique_ptr<Command> newMonitorStopCommand() {
  return makeVerb<MonitorStopOptions>({
      .use = "stop <name>",
      .shortHelp = "Stop a monitor and record its series",
      .args = cmdline::ExactArgs(1),
      .flags = [](FlagBinder& f, MonitorStopOptions& o) { f.args(&o.args); },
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
