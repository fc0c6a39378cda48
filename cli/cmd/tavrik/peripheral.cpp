// The peripheral group: a Station's peripheral inventory, its configuration
// file, activation and the live activity watch.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

constexpr const char* kStationUsage = "station ID (overrides active station)";

std::unique_ptr<Command> newPeripheralListCommand() {
  auto cmd = newVerb("list", "List peripherals on the selected station");
  cmd->flags().addString("station", "", "", kStationUsage);
  cmd->flags().addBool("show-missing", "", true,
                       "include peripherals whose hardware is currently missing");
  return cmd;
}

std::unique_ptr<Command> newPeripheralInfoCommand() {
  auto cmd =
      newVerb("info <peripheral-path-id>", "Show peripheral details", "", cmdline::ExactArgs(1));
  cmd->flags().addString("station", "", "", kStationUsage);
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> newPeripheralRefreshCommand() {
  auto cmd = newVerb(
      "refresh", "Force re-detection of all peripherals",
      "Forces the station to immediately re-probe all configured peripherals, re-opening any "
      "that were previously missing.");
  cmd->flags().addString("station", "", "", kStationUsage);
  return cmd;
}

std::unique_ptr<Command> newPeripheralActivateCommand() {
  auto cmd = newVerb(
      "activate <peripheral> <config>",
      "Switch a peripheral to one of its declared configs, or the station to a setup",
      "Switches a multi-config peripheral to a different config, closing the one in force.\n\n"
      "With --setup, activates every config a named setup lists instead.\n\n"
      "Both names come from the station's peripherals.yaml. This changes what is running now; "
      "it does not edit the declaration, so the next reload restores what the file says.",
      cmdline::ArbitraryArgs());
  cmd->example =
      "  tavrik peripheral activate radio ap\n"
      "  tavrik peripheral activate --setup testing";
  cmd->flags().addString("station", "", "", kStationUsage);
  cmd->flags().addString("setup", "", "",
                         "activate a named setup instead of one peripheral's config");
  return cmd;
}

std::unique_ptr<Command> newPeripheralConfigCommand() {
  auto cmd =
      newVerb("config", "Show the station's peripherals.yaml (pulled live from the station)");
  cmd->flags().addString("station", "", "", kStationUsage);
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> newPeripheralConfigSetCommand() {
  auto cmd = newVerb("config-set <infile>",
                     "Deploy peripherals.yaml to the station from a file (reloaded in place)", "",
                     cmdline::ExactArgs(1));
  cmd->flags().addString("station", "", "", kStationUsage);
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> newPeripheralWatchCommand() {
  auto cmd =
      newVerb("watch", "Stream live peripheral activity from a station",
              "Stream peripheral activity for a Station as it happens: discovery and\n"
              "configuration, GPIO pin transitions, and the bytes carried over buses such as\n"
              "SPI.\n\n"
              "Activity is read from the Station's telemetry, so the tail trails real time by\n"
              "a few seconds and can also replay recent history with --since.\n\n"
              "Each line is the readable description the Controller recorded.\n\n"
              "Output is one line per record. With --format json, one JSON object per line.",
              cmdline::NoArgs());
  cmdline::FlagSet& f = cmd->flags();
  f.addString("station", "", "", kStationUsage);
  f.addStringSlice("peripheral", "p", {},
                   "only show activity for these peripherals; accepts a Peripheral name such as "
                   "dut_control (repeatable)");
  f.addStringSlice("protocol", "", {},
                   "only show activity for these protocols, e.g. spi,gpio (repeatable)");
  f.addString("session", "", "", "only show activity recorded during this session");
  f.addString("direction", "", "both", "bus data to show: tx, rx, or both");
  f.addString("since", "", "",
              "replay activity from this point first, e.g. 15m, today, or an RFC3339 timestamp");
  f.addBool("no-data", "", false, "omit bus payloads, showing only operations");
  f.addBool("no-events", "", false, "omit operations, showing only bus payloads");
  f.addString("payload", "", "auto", "payload rendering: auto, hex, or text");
  f.addInt("max-bytes", "", 64, "maximum payload bytes to display per record");
  addFormatFlag(*cmd);
  return cmd;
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
