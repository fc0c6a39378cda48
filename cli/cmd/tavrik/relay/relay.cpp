// The relay group: list, read, switch and name the channels of a relay
// interface. The interface comes from --peripheral or from a channel's name.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct RelayListOptions {
  PeripheralTarget target;
};

std::unique_ptr<Command> newRelayListCommand() {
  return makeVerb<RelayListOptions>({
      .use = "list",
      .shortHelp = "List relay channels and current state",
      .flags = [](FlagBinder& f, RelayListOptions& o) { bindPeripheralTarget(f, o.target); },
  });
}

struct RelayReadOptions {
  std::vector<std::string> args;
  std::vector<std::string> relays;
  PeripheralTarget target;
};

std::unique_ptr<Command> newRelayReadCommand() {
  return makeVerb<RelayReadOptions>({
      .use = "read [channels]",
      .shortHelp = "Read relay channel state(s)",
      .longHelp = "Read channel state(s). Outputs <channel>=<on|off> per line. Channels are a\n"
                  "comma-separated list of numbers or names; with none, reads every channel.\n\n"
                  "  tavrik relay read\n"
                  "  tavrik relay read 1,2,3\n"
                  "  tavrik relay read acpower\n"
                  "  tavrik relay read -p dut_buttons.relay0 1,2",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, RelayReadOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.relays, "relay", "", {},
                          "relay channel number(s) or name(s) to read (or give as a positional "
                          "list; omit for all)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct RelayWriteOptions {
  std::vector<std::string> args;
  std::vector<std::string> relays;
  std::vector<std::string> states;
  PeripheralTarget target;
};

std::unique_ptr<Command> newRelayWriteCommand() {
  return makeVerb<RelayWriteOptions>({
      .use = "write <channels> <values>",
      .shortHelp = "Set relay channel(s) on or off",
      .longHelp = "Set one or more channels. Channels and values are comma-separated lists of\n"
                  "equal length (one value per channel). Channels are numbers or names.\n\n"
                  "  tavrik relay write acpower on\n"
                  "  tavrik relay write -p dut_buttons.relay0 1,2 off,off",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, RelayWriteOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.relays, "relay", "", {},
                          "relay channel number(s) or name(s) (or give as the first positional "
                          "list)");
            f.stringSlice(&o.states, "state", "", {},
                          "state(s) on/off or true/false, one per channel (or give as the second "
                          "positional list)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct RelayNameOptions {
  std::vector<std::string> args;
  std::string relay;
  std::string name;
  PeripheralTarget target;
};

std::unique_ptr<Command> newRelayNameCommand() {
  return makeVerb<RelayNameOptions>({
      .use = "name <channel> <name>",
      .shortHelp = "Set the operator-assigned name of a relay channel",
      .longHelp = "Assign an operator-facing name to a channel.\n\n"
                  "  tavrik relay name 1 acpower",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, RelayNameOptions& o) {
            f.args(&o.args);
            f.string(&o.relay, "relay", "", "",
                     "relay channel number or name (or give as the first positional argument)");
            f.string(&o.name, "name", "", "",
                     "new operator-assigned name (or give as the second positional argument)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newRelayCommand() {
  auto group = std::make_unique<Command>(
      "relay", "Relay control commands",
      "Control discrete on/off relay boards (USB-CDC or ESPHome).\n\n"
      "Contacts are addressed by their operator-assigned name, which also identifies\n"
      "the relay interface that carries it. A 1-based number, or a command that names\n"
      "no channel, needs the interface location (--peripheral).");
  group->persistentFlags().addString(
      "peripheral", "p", "",
      "relay interface location, e.g. dut_buttons.relay0 (optional when a channel name "
      "identifies it)");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newRelayListCommand());
  group->add(newRelayReadCommand());
  group->add(newRelayWriteCommand());
  group->add(newRelayNameCommand());
  return group;
}

}  // namespace tavrik
