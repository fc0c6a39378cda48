// The task monitor group: peripheral sampling on the Controller while a node run is open.
#include <chrono>

#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// Long help of the monitor group. The two verbs below pass an empty third argument to newVerb, so
// this text is the one place in this file that describes sampling, the recorded series and how a
// failed sample affects the node run.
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

// Two usage examples. The first reads a software peripheral, takes the number from the first group
// of --parse and checks it against both limits. The second samples a GPIO pin every 50ms with only
// a lower limit.
constexpr char kMonitorStartExample[] =
    "  tavrik task monitor start vbus --software meter --parse '([0-9.]+) V' --unit V --min 4.75 "
    "--max 5.25\n"
    "  tavrik task monitor start ready --gpio board:READY --every 50ms --min 1";

// Builds the start verb. It takes exactly one positional argument, the monitor name, plus one
// sample source chosen by flags.
std::unique_ptr<Command> newMonitorStartCommand() {
  auto cmd = newVerb("start <name>", "Start sampling a peripheral into the open node run", "",
                     cmdline::ExactArgs(1));
  cmd->example = kMonitorStartExample;
  auto& f = cmd->flags();
  // Without --every the interval is 100ms. The 10ms floor appears only in the usage text here.
  f.addDuration("every", "", std::chrono::milliseconds(100), "Sampling interval, at least 10ms");
  f.addString("gpio", "", "", "GPIO pin level, as location:pin (a pin name or index)");
  f.addString("relay", "", "",
              "Relay channel state, as location:channel (a channel name or index)");
  f.addString("software", "", "",
              "Location of a software peripheral whose read output is a number");
  f.addString("parse", "", "",
              "With --software: a regular expression whose first group is the number");
  f.addString("unit", "", "", "Unit of the samples");
  // The four limit flags all default to 0.
  f.addFloat64("min", "", 0, "Lower limit, inclusive");
  f.addFloat64("max", "", 0, "Upper limit, inclusive");
  f.addFloat64("marginal-min", "", 0, "Lower marginal limit");
  f.addFloat64("marginal-max", "", 0, "Upper marginal limit");
  // Together these two calls make gpio, relay and software a pick-exactly-one set. The first
  // rejects a command line that gives none of them. The second rejects one that gives two or more.
  cmd->markFlagsOneRequired({"gpio", "relay", "software"});
  cmd->markFlagsMutuallyExclusive({"gpio", "relay", "software"});
  return cmd;
}

// Stop takes only the monitor name and registers no flags.
std::unique_ptr<Command> newMonitorStopCommand() {
  return newVerb("stop <name>", "Stop a monitor and record its series", "", cmdline::ExactArgs(1));
}

}  // namespace

// The group has its own long help and no handler or argument rule of its own. Start and stop are
// added in that order.
std::unique_ptr<Command> newTaskMonitorCommand() {
  auto group = std::make_unique<Command>(
      "monitor", "Sample a peripheral on the Controller while a node runs", kMonitorLong);
  group->add(newMonitorStartCommand());
  group->add(newMonitorStopCommand());
  return group;
}

}  // namespace tavrik
