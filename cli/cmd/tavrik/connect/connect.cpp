// connect: the interactive console on a Station peripheral's TTY.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct ConnectOptions {
  std::vector<std::string> args;
  std::string station;
  std::string peripheral;
};

}  // namespace

std::unique_ptr<Command> newConnectCommand() {
  return makeVerb<ConnectOptions>({
      .use = "connect <peripheral>",
      .shortHelp = "Connect to a station peripheral's TTY interactively",
      .longHelp =
          "Open the TTY capability of a peripheral on a station and stream it\n"
          "interactively, using the cloud address and credentials saved at sign-in.\n\n"
          "The peripheral must declare PROTOCOL_TYPE_TTY in its capability manifest: today\n"
          "Linux TTY peripherals, later any byte-streaming peripheral. Without --station\n"
          "the station chosen with 'tavrik station use' is used.\n\n"
          "  tavrik connect console.tty0\n"
          "  tavrik connect --station lab-01 console.tty0",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, ConnectOptions& o) {
            f.args(&o.args);
            f.string(&o.station, "station", "", "",
                     "station name or ID (defaults to the selected station)");
            f.string(&o.peripheral, "peripheral", "p", "",
                     "TTY interface location on the station, e.g. console.tty0 (or give it as "
                     "the argument)");
          },
  });
}

}  // namespace tavrik
