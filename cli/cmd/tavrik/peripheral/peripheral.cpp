// The peripheral group: a Station's peripheral inventory, its configuration
// file, activation and the live activity watch.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr const char* kStationUsage = "station ID (overrides active station)";

struct ListOptions {
  std::string station;
  bool showMissing = true;
};

struct StationOptions {
  std::string station;
};

void bindStation(FlagBinder& f, StationOptions& o) {
  f.string(&o.station, "station", "", "", kStationUsage);
}

// --station and --format of info, config and config-set.
struct ShowOptions {
  std::vector<std::string> args;
  std::string station;
  std::string format;
};

void bindShow(FlagBinder& f, ShowOptions& o) {
  f.string(&o.station, "station", "", "", kStationUsage);
  addFormatFlag(f, &o.format);
}

// The same for the verbs that take their subject as the argument.
void bindShowArg(FlagBinder& f, ShowOptions& o) {
  f.args(&o.args);
  bindShow(f, o);
}

struct ActivateOptions {
  std::vector<std::string> args;
  std::string station;
  std::string setup;
};

struct WatchOptions {
  std::string station;
  std::vector<std::string> peripherals;
  std::vector<std::string> protocols;
  std::string session;
  std::string direction;
  std::string since;
  bool noData = false;
  bool noEvents = false;
  std::string payload;
  int64_t maxBytes = 0;
  std::string format;
};

std::unique_ptr<Command> newPeripheralListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List peripherals on the selected station",
      .flags =
          [](FlagBinder& f, ListOptions& o) {
            f.string(&o.station, "station", "", "", kStationUsage);
            f.boolean(&o.showMissing, "show-missing", "", true,
                      "include peripherals whose hardware is currently missing");
          },
  });
}

std::unique_ptr<Command> newPeripheralInfoCommand() {
  return makeVerb<ShowOptions>({
      .use = "info <peripheral-path-id>",
      .shortHelp = "Show peripheral details",
      .args = cmdline::ExactArgs(1),
      .flags = bindShowArg,
  });
}

std::unique_ptr<Command> newPeripheralRefreshCommand() {
  return makeVerb<StationOptions>({
      .use = "refresh",
      .shortHelp = "Force re-detection of all peripherals",
      .longHelp = "Forces the station to immediately re-probe all configured peripherals, "
                  "re-opening any that were previously missing.",
      .flags = bindStation,
  });
}

std::unique_ptr<Command> newPeripheralActivateCommand() {
  auto cmd = makeVerb<ActivateOptions>({
      .use = "activate <peripheral> <config>",
      .shortHelp = "Switch a peripheral to one of its declared configs, or the station to a setup",
      .longHelp =
          "Switches a multi-config peripheral to a different config, closing the one in force.\n\n"
          "With --setup, activates every config a named setup lists instead.\n\n"
          "Both names come from the station's peripherals.yaml. This changes what is running "
          "now; it does not edit the declaration, so the next reload restores what the file "
          "says.",
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, ActivateOptions& o) {
            f.args(&o.args);
            f.string(&o.station, "station", "", "", kStationUsage);
            f.string(&o.setup, "setup", "", "",
                     "activate a named setup instead of one peripheral's config");
          },
  });
  cmd->example =
      "  tavrik peripheral activate radio ap\n"
      "  tavrik peripheral activate --setup testing";
  return cmd;
}

std::unique_ptr<Command> newPeripheralConfigCommand() {
  return makeVerb<ShowOptions>({
      .use = "config",
      .shortHelp = "Show the station's peripherals.yaml (pulled live from the station)",
      .flags = bindShow,
  });
}

std::unique_ptr<Command> newPeripheralConfigSetCommand() {
  return makeVerb<ShowOptions>({
      .use = "config-set <infile>",
      .shortHelp = "Deploy peripherals.yaml to the station from a file (reloaded in place)",
      .args = cmdline::ExactArgs(1),
      .flags = bindShowArg,
  });
}

std::unique_ptr<Command> newPeripheralWatchCommand() {
  return makeVerb<WatchOptions>({
      .use = "watch",
      .shortHelp = "Stream live peripheral activity from a station",
      .longHelp = "Stream peripheral activity for a Station as it happens: discovery and\n"
                  "configuration, GPIO pin transitions, and the bytes carried over buses such as\n"
                  "SPI.\n\n"
                  "Activity is read from the Station's telemetry, so the tail trails real time by\n"
                  "a few seconds and can also replay recent history with --since.\n\n"
                  "Each line is the readable description the Controller recorded.\n\n"
                  "Output is one line per record. With --format json, one JSON object per line.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, WatchOptions& o) {
            f.string(&o.station, "station", "", "", kStationUsage);
            f.stringSlice(&o.peripherals, "peripheral", "p", {},
                          "only show activity for these peripherals; accepts a Peripheral name "
                          "such as dut_control (repeatable)");
            f.stringSlice(&o.protocols, "protocol", "", {},
                          "only show activity for these protocols, e.g. spi,gpio (repeatable)");
            f.string(&o.session, "session", "", "",
                     "only show activity recorded during this session");
            f.string(&o.direction, "direction", "", "both", "bus data to show: tx, rx, or both");
            f.string(&o.since, "since", "", "",
                     "replay activity from this point first, e.g. 15m, today, or an RFC3339 "
                     "timestamp");
            f.boolean(&o.noData, "no-data", "", false,
                      "omit bus payloads, showing only operations");
            f.boolean(&o.noEvents, "no-events", "", false,
                      "omit operations, showing only bus payloads");
            f.string(&o.payload, "payload", "", "auto", "payload rendering: auto, hex, or text");
            f.integer(&o.maxBytes, "max-bytes", "", 64,
                      "maximum payload bytes to display per record");
            addFormatFlag(f, &o.format);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newPeripheralCommand() {
  auto group = std::make_unique<Command>("peripheral", "Manage peripherals on the active station");
  group->add(newPeripheralListCommand());
  group->add(newPeripheralInfoCommand());
  group->add(newPeripheralRefreshCommand());
  group->add(newPeripheralActivateCommand());
  group->add(newPeripheralConfigCommand());
  group->add(newPeripheralConfigSetCommand());
  group->add(newPeripheralWatchCommand());
  return group;
}

}  // namespace tavrik
