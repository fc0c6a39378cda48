// The session group: telemetry sessions of the active Station and their logs.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

std::unique_ptr<Command> newSessionStartCommand() {
  auto cmd = std::make_unique<Command>(
      "start [unitid ...]", "Start a telemetry session on the active station",
      "Start a new telemetry session on the active station.\n\n"
      "Until 'tavrik session stop', everything the station emits to telemetry is\n"
      "tagged with the session ID. The optional unit IDs name the devices under test.");
  cmd->run = notBuiltYet;
  cmd->flags().addString("info", "", "", "user-defined session info");
  cmd->flags().addString("name", "", "",
                         "short, org-unique session name (auto-generated if omitted)");
  return cmd;
}

std::unique_ptr<Command> newSessionStopCommand() {
  auto cmd = std::make_unique<Command>("stop", "Stop the active session on the active station");
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newSessionSetInfoCommand() {
  auto cmd = std::make_unique<Command>("set-info <info>", "Set info on the active session");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newSessionShowCommand() {
  auto cmd = std::make_unique<Command>("show [session-id]", "Show session details");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newSessionListCommand() {
  auto cmd = std::make_unique<Command>("list", "List sessions",
                                       "List known sessions, ordered by first data time.\n\n"
                                       "When a station is selected, only its sessions are listed.");
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newSessionLogsCommand() {
  auto cmd = std::make_unique<Command>(
      "logs <session-id>", "Show system logs from a session",
      "Show the station's system logs (journald) from the session's active time\n"
      "windows.\n\n"
      "Gaps between windows are shown as \"...\" lines.");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  cmd->flags().addBool("follow", "f", false,
                       "stream new logs live as they arrive (Ctrl+C to stop)");
  addFormatFlag(*cmd);
  return cmd;
}

}  // namespace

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
