// The shell group: container shells on a Station. The group itself opens a
// new shell; its verbs list, join and close the open ones.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct ShellListOptions {
  std::string format;
  std::string station;
};

// join and close: a shell by its number.
struct ShellPickOptions {
  std::vector<std::string> args;
  std::string station;
};

void bindShellPick(FlagBinder& f, ShellPickOptions& o) {
  f.args(&o.args);
  f.inherited(&o.station, "station");
}

std::unique_ptr<Command> newShellListCommand() {
  return makeVerb<ShellListOptions>({
      .use = "list",
      .shortHelp = "List the shells open on a station",
      .longHelp = "List the shells open on a station, numbered for 'tavrik shell join' and\n"
                  "'tavrik shell close'.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, ShellListOptions& o) {
            addFormatFlag(f, &o.format);
            f.inherited(&o.station, "station");
          },
  });
}

std::unique_ptr<Command> newShellJoinCommand() {
  return makeVerb<ShellPickOptions>({
      .use = "join [number]",
      .shortHelp = "Join a shell that is open on a station",
      .longHelp =
          "Join a shell by its number from 'tavrik shell list' (optional when one shell is\n"
          "open). You see the same terminal as everyone else in it.",
      .args = cmdline::MaximumNArgs(1),
      .flags = bindShellPick,
  });
}

std::unique_ptr<Command> newShellCloseCommand() {
  return makeVerb<ShellPickOptions>({
      .use = "close [number]",
      .shortHelp = "End a shell for everyone and remove its container",
      .longHelp = "End a shell by its number from 'tavrik shell list' (optional when one shell is\n"
                  "open) and remove its container. Everyone in it is disconnected.",
      .args = cmdline::MaximumNArgs(1),
      .flags = bindShellPick,
  });
}

struct ShellOptions {
  std::vector<std::string> args;
  std::string image;
  bool privileged = false;
  std::string station;
};

}  // namespace

std::unique_ptr<Command> newShellCommand() {
  // The group is a verb too: on its own it opens a shell.
  auto group = makeVerb<ShellOptions>({
      .use = "shell [-- command...]",
      .shortHelp = "Open a shell in a container on a station",
      .longHelp =
          "Start a container on the station's Controller from an image and open an\n"
          "interactive shell in it. The container shares the Controller's network, has the\n"
          "Docker socket and has tavrik on its PATH, so it reaches the station's hardware\n"
          "the way a runbook does.\n\n"
          "Everyone who joins the shell sees the same terminal. Quitting (Ctrl-A q)\n"
          "detaches and leaves the shell running: 'tavrik shell join' returns to it and\n"
          "'tavrik shell close' ends it. A shell that nobody watches for 10 minutes is\n"
          "ended by the station.\n\n"
          "When standard input is not a terminal, the shell runs without the full screen:\n"
          "standard input is typed into it, its output goes to standard output, and the\n"
          "command ends when the shell does, failing when the shell exits non-zero. End\n"
          "the input with \"exit\".\n\n"
          "  tavrik shell\n"
          "  tavrik shell --image alpine:3.20\n"
          "  tavrik shell --image registry.example.com/acme/dut-tools:v3 --privileged\n"
          "  tavrik shell -- python3 -c 'print(42)'",
      .flags =
          [](FlagBinder& f, ShellOptions& o) {
            f.args(&o.args);
            f.string(&o.image, "image", "", "ubuntu:26.04",
                     "container image to start the shell from");
            f.boolean(&o.privileged, "privileged", "", false,
                      "give the container every host device (as a privileged runbook)");
            f.inherited(&o.station, "station");
          },
  });
  group->persistentFlags().addString("station", "", "",
                                     "station name or ID (defaults to the selected station)");
  group->add(newShellListCommand());
  group->add(newShellJoinCommand());
  group->add(newShellCloseCommand());
  return group;
}

}  // namespace tavrik
