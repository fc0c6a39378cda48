// The session group: telemetry sessions of the active Station and their logs.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct StartOptions {
  std::vector<std::string> args;
  std::string info;
  std::string name;
};

struct StopOptions {};

struct ListOptions {};

// The verbs whose only input is their argument.
struct ArgOptions {
  std::vector<std::string> args;
};

void bindArgs(FlagBinder& f, ArgOptions& o) { f.args(&o.args); }

struct LogsOptions {
  std::vector<std::string> args;
  bool follow = false;
  std::string format;
};

std::unique_ptr<Command> newSessionStartCommand() {
  return makeVerb<StartOptions>({
      .use = "start [unitid ...]",
      .shortHelp = "Start a telemetry session on the active station",
      .longHelp = "Start a new telemetry session on the active station.\n\n"
                  "Until 'tavrik session stop', everything the station emits to telemetry is\n"
                  "tagged with the session ID. The optional unit IDs name the devices under test.",
      .flags =
          [](FlagBinder& f, StartOptions& o) {
            f.args(&o.args);
            f.string(&o.info, "info", "", "", "user-defined session info");
            f.string(&o.name, "name", "", "",
                     "short, org-unique session name (auto-generated if omitted)");
          },
  });
}

std::unique_ptr<Command> newSessionStopCommand() {
  return makeVerb<StopOptions>({
      .use = "stop",
      .shortHelp = "Stop the active session on the active station",
  });
}

std::unique_ptr<Command> newSessionSetInfoCommand() {
  return makeVerb<ArgOptions>({
      .use = "set-info <info>",
      .shortHelp = "Set info on the active session",
      .args = cmdline::ExactArgs(1),
      .flags = bindArgs,
  });
}

std::unique_ptr<Command> newSessionShowCommand() {
  return makeVerb<ArgOptions>({
      .use = "show [session-id]",
      .shortHelp = "Show session details",
      .args = cmdline::ExactArgs(1),
      .flags = bindArgs,
  });
}

std::unique_ptr<Command> newSessionListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List sessions",
      .longHelp = "List known sessions, ordered by first data time.\n\n"
                  "When a station is selected, only its sessions are listed.",
  });
}

std::unique_ptr<Command> newSessionLogsCommand() {
  return makeVerb<LogsOptions>({
      .use = "logs <session-id>",
      .shortHelp = "Show system logs from a session",
      .longHelp = "Show the station's system logs (journald) from the session's active time\n"
                  "windows.\n\n"
                  "Gaps between windows are shown as \"...\" lines.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            f.args(&o.args);
            f.boolean(&o.follow, "follow", "f", false,
                      "stream new logs live as they arrive (Ctrl+C to stop)");
            addFormatFlag(f, &o.format);
          },
  });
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
