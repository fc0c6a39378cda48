// The session group: telemetry sessions of the active Station and their logs.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Builds start with its help text and two string flags, info and name, both empty by default; the
// help says an omitted name is generated.
std::unique_ptr<Command> newSessionStartCommand() {
  auto cmd =
      newVerb("start [unitid ...]", "Start a telemetry session on the active station",
              "Start a new telemetry session on the active station.\n\n"
              "Until 'tavrik session stop', everything the station emits to telemetry is\n"
              "tagged with the session ID. The optional unit IDs name the devices under test.");
  cmd->flags().addString("info", "", "", "user-defined session info");
  cmd->flags().addString("name", "", "",
                         "short, org-unique session name (auto-generated if omitted)");
  return cmd;
}

std::unique_ptr<Command> newSessionStopCommand() {
  return newVerb("stop", "Stop the active session on the active station");
}

std::unique_ptr<Command> newSessionSetInfoCommand() {
  // ExactArgs(1) makes the parser refuse any count of positional arguments but one, the info text.
  return newVerb("set-info <info>", "Set info on the active session", "", cmdline::ExactArgs(1));
}

std::unique_ptr<Command> newSessionShowCommand() {
  // Show also takes exactly one positional argument, the session ID.
  return newVerb("show [session-id]", "Show session details", "", cmdline::ExactArgs(1));
}

std::unique_ptr<Command> newSessionListCommand() {
  // List has no argument check and no flags of its own.
  return newVerb("list", "List sessions",
                 "List known sessions, ordered by first data time.\n\n"
                 "When a station is selected, only its sessions are listed.");
}

// Logs takes exactly one session ID; follow has the short form f and is off by default, and
// addFormatFlag adds the output format choice.
std::unique_ptr<Command> newSessionLogsCommand() {
  auto cmd = newVerb("logs <session-id>", "Show system logs from a session",
                     "Show the station's system logs (journald) from the session's active time\n"
                     "windows.\n\n"
                     "Gaps between windows are shown as \"...\" lines.",
                     cmdline::ExactArgs(1));
  cmd->flags().addBool("follow", "f", false,
                       "stream new logs live as they arrive (Ctrl+C to stop)");
  addFormatFlag(*cmd);
  return cmd;
}

}  // namespace

// Builds the session group and adds its six verbs in this order.
std::unique_ptr<Command> newSessionCommand() {
  auto session = std::make_unique<Command>("session", "Manage telemetry sessions");
  session->add(newSessionStartCommand());
  session->add(newSessionStopCommand());
  session->add(newSessionSetInfoCommand());
  session->add(newSessionShowCommand());
  session->add(newSessionListCommand());
  session->add(newSessionLogsCommand());
  return session;
}

}  // namespace tavrik
