// The controller group: adopt a new controller, list Controllers and read
// their system logs.
#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/station/station.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct AdoptOptions {
  std::string hostname;
  std::string name;
};

std::unique_ptr<Command> newControllerAdoptCommand() {
  return makeVerb<AdoptOptions>({
      .use = "adopt",
      .shortHelp = "Adopt a new controller on the local network",
      .longHelp = "Discovers an unprovisioned TAVRIK controller via mDNS (or connects to the\n"
                  "hostname or IP you give), requests a cloud-issued enrollment payload bound to\n"
                  "the active organization, and delivers it to the controller over the LAN.\n\n"
                  "The payload is end-to-end encrypted and signed cloud-to-controller: the CLI\n"
                  "never sees the cleartext and acts only as a transport conduit.",
      .flags =
          [](FlagBinder& f, AdoptOptions& o) {
            f.string(&o.hostname, "hostname", "", "",
                     "controller hostname or IP (skips mDNS discovery)");
            f.string(&o.name, "name", "", "",
                     "friendly name to register with the cloud (required)");
          },
  });
}

std::unique_ptr<Command> newControllerListCommand() {
  auto cmd = newStationListingCommand("List Controllers you have access to", "");
  // Unlike station list, this listing has always ignored stray arguments.
  cmd->args = {};
  return cmd;
}

struct LogsOptions {
  std::vector<std::string> args;
  bool follow = false;
  std::string severity;
  std::string unit;
  std::string format;
};

std::unique_ptr<Command> newControllerLogsCommand() {
  auto cmd = makeVerb<LogsOptions>({
      .use = "logs [start [end]]",
      .shortHelp = "Show system logs from the selected Station's Controller",
      .longHelp = "Show system logs from the Controller of the selected Station.\n\n"
                  "Time arguments accept RFC 3339 times, dates, durations such as 1h or 30m, and\n"
                  "the keywords now, today and yesterday. Each line shows the Peripheral or the\n"
                  "systemd unit that wrote it.\n\n"
                  "--severity is the lowest level to show; --unit is the exact name of a systemd\n"
                  "unit.",
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            f.args(&o.args);
            f.boolean(&o.follow, "follow", "f", false, "follow mode: wait for new log entries");
            f.string(&o.severity, "severity", "", "",
                     "lowest severity to show: debug, info, warn, error or fatal");
            f.string(&o.unit, "unit", "", "", "show only this systemd unit, such as sshd.service");
            f.string(&o.format, "format", "", "text",
                     "output format: text or json (NDJSON — one entry per line, includes "
                     "attributes)");
          },
  });
  cmd->example =
      "  tavrik controller logs                        # last hour\n"
      "  tavrik controller logs 2h                     # last 2 hours\n"
      "  tavrik controller logs yesterday              # since midnight yesterday\n"
      "  tavrik controller logs 2026-06-01             # since that day\n"
      "  tavrik controller logs 1h now                 # last hour, explicit end\n"
      "  tavrik controller logs -f                     # follow mode\n"
      "  tavrik controller logs --severity warn        # warnings and worse\n"
      "  tavrik controller logs --unit sshd.service    # one systemd unit";
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newControllerCommand(Command& bench) {
  auto controller = std::make_unique<Command>("controller", "Adopt and inspect Controllers");
  addWithBenchCopy(*controller, bench, newControllerAdoptCommand());
  addWithBenchCopy(*controller, bench, newControllerListCommand());
  addWithBenchCopy(*controller, bench, newControllerLogsCommand());
  return controller;
}

}  // namespace tavrik
