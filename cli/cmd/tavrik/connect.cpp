// connect: the interactive console on a Station peripheral's TTY.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

// Builds the connect verb with newVerb, which commands.h documents as giving the notBuiltYet
// handler; the help, argument rule and flags are the same as those of the full command in
// connect/connect.cpp.
std::unique_ptr<Command> newConnectCommand() {
  // MaximumNArgs(1) lets the peripheral come as the one positional argument; with none given,
  // --peripheral has to supply it.
  auto cmd =
      newVerb("connect <peripheral>", "Connect to a station peripheral's TTY interactively",
              "Open the TTY capability of a peripheral on a station and stream it\n"
              "interactively, using the cloud address and credentials saved at sign-in.\n\n"
              "The peripheral must declare PROTOCOL_TYPE_TTY in its capability manifest: today\n"
              "Linux TTY peripherals, later any byte-streaming peripheral. Without --station\n"
              "the station chosen with 'tavrik station use' is used.\n\n"
              "  tavrik connect console.tty0\n"
              "  tavrik connect --station lab-01 console.tty0",
              cmdline::MaximumNArgs(1));
  cmd->flags().addString("station", "", "",
                         "station name or ID (defaults to the selected station)");
  // -p is the short form, and the help offers it in place of the positional argument.
  cmd->flags().addString(
      "peripheral", "p", "",
      "TTY interface location on the station, e.g. console.tty0 (or give it as the argument)");
  return cmd;
}

}  // namespace tavrik
