// The controller group: adopt a new controller, list Controllers and read
// their system logs.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// The adopt verb. --hostname skips mDNS discovery, and --name is the name registered with the
// cloud; adoptController rejects an empty one.
std::unique_ptr<Command> newControllerAdoptCommand() {
  auto cmd =
      newVerb("adopt", "Adopt a new controller on the local network",
              "Discovers an unprovisioned TAVRIK controller via mDNS (or connects to the\n"
              "hostname or IP you give), requests a cloud-issued enrollment payload bound to\n"
              "the active organization, and delivers it to the controller over the LAN.\n\n"
              "The payload is end-to-end encrypted and signed cloud-to-controller: the CLI\n"
              "never sees the cleartext and acts only as a transport conduit.");
  // The flag arguments are the long name, the shorthand (empty for none), the default and the help
  // text.
  cmd->flags().addString("hostname", "", "", "controller hostname or IP (skips mDNS discovery)");
  cmd->flags().addString("name", "", "", "friendly name to register with the cloud (required)");
  return cmd;
}

std::unique_ptr<Command> newControllerListCommand() {
  // The list verb runs runControllerList and shares the Station list's flags through
  // addStationListFlags.
  auto cmd = std::make_unique<Command>("list", "List Controllers you have access to");
  cmd->run = runControllerList;
  addStationListFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newControllerLogsCommand() {
  // The usage string shows start and end as optional positional arguments, with end allowed only
  // after start.
  auto cmd =
      newVerb("logs [start [end]]", "Show system logs from the selected Station's Controller",
              "Show system logs from the Controller of the selected Station.\n\n"
              "Time arguments accept RFC 3339 times, dates, durations such as 1h or 30m, and\n"
              "the keywords now, today and yesterday. Each line shows the Peripheral or the\n"
              "systemd unit that wrote it.\n\n"
              "--severity is the lowest level to show; --unit is the exact name of a systemd\n"
              "unit.");
  // The examples cover the time forms the long help lists: durations, keywords, a date and an
  // explicit end.
  cmd->example =
      "  tavrik controller logs                        # last hour\n"
      "  tavrik controller logs 2h                     # last 2 hours\n"
      "  tavrik controller logs yesterday              # since midnight yesterday\n"
      "  tavrik controller logs 2026-06-01             # since that day\n"
      "  tavrik controller logs 1h now                 # last hour, explicit end\n"
      "  tavrik controller logs -f                     # follow mode\n"
      "  tavrik controller logs --severity warn        # warnings and worse\n"
      "  tavrik controller logs --unit sshd.service    # one systemd unit";
  // -f is the shorthand for --follow; --format defaults to text, and json writes one entry per
  // line.
  cmd->flags().addBool("follow", "f", false, "follow mode: wait for new log entries");
  cmd->flags().addString("severity", "", "",
                         "lowest severity to show: debug, info, warn, error or fatal");
  cmd->flags().addString("unit", "", "", "show only this systemd unit, such as sshd.service");
  cmd->flags().addString(
      "format", "", "text",
      "output format: text or json (NDJSON — one entry per line, includes attributes)");
  return cmd;
}

}  // namespace

// Builds the controller group. Each verb is added through addWithBenchCopy, which also receives
// the bench command.
std::unique_ptr<Command> newControllerCommand(Command& bench) {
  auto controller = std::make_unique<Command>("controller", "Adopt and inspect Controllers");
  addWithBenchCopy(*controller, bench, newControllerAdoptCommand());
  addWithBenchCopy(*controller, bench, newControllerListCommand());
  addWithBenchCopy(*controller, bench, newControllerLogsCommand());
  return controller;
}

}  // namespace tavrik
