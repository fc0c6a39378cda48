// The shell group: container shells on a Station. The group itself opens a
// new shell; its verbs list, join and close the open ones.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Built with newVerbWithFormat, where join and close use newVerb; cmdline::NoArgs rejects any
// positional argument.
std::unique_ptr<Command> newShellListCommand() {
  return newVerbWithFormat(
      "list", "List the shells open on a station",
      "List the shells open on a station, numbered for 'tavrik shell join' and\n"
      "'tavrik shell close'.",
      cmdline::NoArgs());
}

// MaximumNArgs(1) lets the number be left out, which the help allows when one shell is open; two
// or more arguments are rejected.
std::unique_ptr<Command> newShellJoinCommand() {
  return newVerb("join [number]", "Join a shell that is open on a station",
                 "Join a shell by its number from 'tavrik shell list' (optional when one shell is\n"
                 "open). You see the same terminal as everyone else in it.",
                 cmdline::MaximumNArgs(1));
}

// Takes the same argument rule as join; the two differ here only in their text.
std::unique_ptr<Command> newShellCloseCommand() {
  return newVerb("close [number]", "End a shell for everyone and remove its container",
                 "End a shell by its number from 'tavrik shell list' (optional when one shell is\n"
                 "open) and remove its container. Everyone in it is disconnected.",
                 cmdline::MaximumNArgs(1));
}

}  // namespace

// The group is itself a verb that takes a command after "--", and it is the parent of list, join
// and close.
std::unique_ptr<Command> newShellCommand() {
  auto group =
      newVerb("shell [-- command...]", "Open a shell in a container on a station",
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
              "  tavrik shell -- python3 -c 'print(42)'");
  // Declared among the persistent flags, unlike --image and --privileged, which are only the
  // group's own flags.
  group->persistentFlags().addString("station", "", "",
                                     "station name or ID (defaults to the selected station)");
  // Without --image, the shell starts from ubuntu:26.04.
  group->flags().addString("image", "", "ubuntu:26.04", "container image to start the shell from");
  group->flags().addBool("privileged", "", false,
                         "give the container every host device (as a privileged runbook)");
  group->add(newShellListCommand());
  group->add(newShellJoinCommand());
  group->add(newShellCloseCommand());
  return group;
}

}  // namespace tavrik
