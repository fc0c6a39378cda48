// The station group: the Station listing and selection, reservations and
// hand-over, the held unit and (in station_label.cpp) the labels.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

// The filter and output flags of the two Station listings (station list and
// controller list).
void addStationListFlags(Command& cmd) {
  cmd.flags().addStringArray("label", "", {},
                             "list only Stations that carry this label; repeat to require several");
  addFormatFlag(cmd);
}

namespace {

// --station and --format of the commands that act on one Station.
void addStationTargetFlags(Command& cmd) {
  cmd.flags().addString("station", "", "", "Station name or ID (defaults to the selected Station)");
  addFormatFlag(cmd);
}

std::unique_ptr<Command> newStationReserveCommand() {
  auto cmd = std::make_unique<Command>(
      "reserve", "Reserve the active Station, or free it",
      "Reserve the active Station, or free it.\n\n"
      "While you hold a Station, only you can change its Peripherals; everyone who\n"
      "can see it still sees its status, telemetry and logs. TAVRIK Cloud frees your\n"
      "reservation once the Station has been idle for its idle time-out: the\n"
      "Organization's default (8 hours unless changed), or the one you give with\n"
      "--timeout.\n\n"
      "Runbook runs and software updates hold Stations too; your own runbook runs\n"
      "run under your reservation. Freeing or taking someone else's reservation\n"
      "needs --force and the controller.reservation_override permission (the Admin\n"
      "role holds it); forcing a runbook run's hold cancels that run.\n\n"
      "Examples:\n"
      "  tavrik station reserve --reason \"rev B bring-up\"\n"
      "  tavrik station reserve --timeout 2h --station lab-7\n"
      "  tavrik station reserve --timeout never\n"
      "  tavrik station reserve --wait            # wait until the Station is free\n"
      "  tavrik station reserve --free            # free your reservation\n"
      "  tavrik station reserve --free --force    # free someone else's\n"
      "  tavrik station reserve --force           # take it from someone else");
  cmd->args = cmdline::NoArgs();
  cmd->run = notBuiltYet;
  cmd->flags().addString("reason", "", "", "why you hold the Station, shown to others");
  cmd->flags().addString(
      "timeout", "", "",
      "free it after this long without activity, such as 2h, or never (default: the "
      "Organization's)");
  cmd->flags().addBool("wait", "", false, "wait until the Station is free, then reserve it");
  cmd->flags().addBool("free", "", false, "free the Station instead of reserving it");
  cmd->flags().addBool("force", "", false,
                       "override someone else's reservation (needs "
                       "controller.reservation_override)");
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show who holds the active Station");
  cmd->args = cmdline::NoArgs();
  cmd->run = notBuiltYet;
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationRequestCommand() {
  auto cmd = std::make_unique<Command>(
      "request", "Ask the holder of the active Station to hand it over",
      "Ask the holder of the active Station to hand it over.\n\n"
      "The holder gets a notification and answers with 'tavrik station handoff accept'\n"
      "or 'tavrik station handoff decline'. One request waits at a time.\n\n"
      "Example:\n"
      "  tavrik station request --message \"I need it for the EVT run at 3pm\"");
  cmd->args = cmdline::NoArgs();
  cmd->run = notBuiltYet;
  cmd->flags().addString("message", "", "", "a note to the holder");
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationHandoffCommand() {
  auto cmd = std::make_unique<Command>("handoff <accept|decline>",
                                       "Answer a request for a Station you hold");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationListCommand() {
  auto cmd = std::make_unique<Command>(
      "list", "List Stations you have access to",
      "List Stations you have access to.\n\n"
      "--label narrows the list to the Stations that carry that label; a second\n"
      "--label narrows it to the Stations that carry both. Name a label as\n"
      "'tavrik station label list' prints it.\n\n"
      "--format json carries every field TAVRIK Cloud holds for a Station, labels\n"
      "included.");
  cmd->args = cmdline::NoArgs();
  cmd->run = notBuiltYet;
  addStationListFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationUseCommand() {
  auto cmd = std::make_unique<Command>(
      "use <name-or-id>", "Set the active Station",
      "Set the active Station.\n\n"
      "The argument is matched against Station names, ignoring case, and against\n"
      "Station IDs as a prefix. The choice stays until 'tavrik station clear',\n"
      "another 'tavrik station use', or a switch of account.");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newStationClearCommand() {
  auto cmd = std::make_unique<Command>("clear", "Clear the active Station selection");
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newStationUnitCommand() {
  auto cmd = std::make_unique<Command>(
      "unit <name-or-id> <unit>... | <name-or-id> --clear", "Set or clear the unit a Station holds",
      "Set or clear the unit a Station holds.\n\n"
      "Every run that starts on the Station afterwards records the unit, and reports\n"
      "count those runs against it. A Station holds one unit at a time: setting one\n"
      "replaces the one it held. An archived unit cannot be held.\n\n"
      "Holding a unit needs the controller.operate permission on the Station and the\n"
      "units.write permission.");
  cmd->run = notBuiltYet;
  cmd->flags().addBool("clear", "", false, "clear the Station's unit instead of setting one");
  return cmd;
}

}  // namespace

// Adds cmd to group, then to bench a deprecated copy that points to it.
void addWithBenchCopy(Command& group, Command& bench, std::unique_ptr<Command> cmd) {
  Command& added = group.add(std::move(cmd));
  bench.add(deprecatedAlias(added, "tavrik " + group.name() + " " + added.name()));
}

std::unique_ptr<Command> newStationCommand(Command& bench) {
  auto station = std::make_unique<Command>("station", "Choose the Station commands act on");
  addWithBenchCopy(*station, bench, newStationReserveCommand());
  addWithBenchCopy(*station, bench, newStationStatusCommand());
  addWithBenchCopy(*station, bench, newStationRequestCommand());
  addWithBenchCopy(*station, bench, newStationHandoffCommand());
  station->add(newStationListCommand());
  addWithBenchCopy(*station, bench, newStationUseCommand());
  addWithBenchCopy(*station, bench, newStationClearCommand());
  station->add(newStationUnitCommand());
  station->add(newStationLabelCommand());
  return station;
}

}  // namespace tavrik
