// The relay group: list, read, switch and name the channels of a relay
// interface. The interface comes from --peripheral or from a channel's name.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// The list verb gets only its use line and short help here; it takes the group's persistent flags
// and declares none of its own.
std::unique_ptr<Command> newRelayListCommand() {
  return newVerb("list", "List relay channels and current state");
}

// At most one positional list is accepted, and `--relay` is the other way to give that same list.
std::unique_ptr<Command> newRelayReadCommand() {
  auto cmd = newVerb("read [channels]", "Read relay channel state(s)",
                     "Read channel state(s). Outputs <channel>=<on|off> per line. Channels are a\n"
                     "comma-separated list of numbers or names; with none, reads every channel.\n\n"
                     "  tavrik relay read\n"
                     "  tavrik relay read 1,2,3\n"
                     "  tavrik relay read acpower\n"
                     "  tavrik relay read -p dut_buttons.relay0 1,2",
                     cmdline::MaximumNArgs(1));
  // The arguments are the flag name, no shorthand and an empty default; an empty list means every
  // channel.
  cmd->flags().addStringSlice(
      "relay", "", {},
      "relay channel number(s) or name(s) to read (or give as a positional list; omit for all)");
  return cmd;
}

// Up to two positional lists are accepted: channels first, values second. `--relay` and `--state`
// stand in for them.
std::unique_ptr<Command> newRelayWriteCommand() {
  auto cmd = newVerb("write <channels> <values>", "Set relay channel(s) on or off",
                     "Set one or more channels. Channels and values are comma-separated lists of\n"
                     "equal length (one value per channel). Channels are numbers or names.\n\n"
                     "  tavrik relay write acpower on\n"
                     "  tavrik relay write -p dut_buttons.relay0 1,2 off,off",
                     cmdline::MaximumNArgs(2));
  // This is a slice flag, so one flag can carry several channels, matching the comma-separated
  // positional form.
  cmd->flags().addStringSlice(
      "relay", "", {}, "relay channel number(s) or name(s) (or give as the first positional list)");
  // Values pair with channels by position, so this list must be as long as the channel list.
  cmd->flags().addStringSlice(
      "state", "", {},
      "state(s) on/off or true/false, one per channel (or give as the second positional list)");
  return cmd;
}

// Unlike read and write, renaming takes one channel, so both flags are plain strings rather than
// slices.
std::unique_ptr<Command> newRelayNameCommand() {
  auto cmd = newVerb("name <channel> <name>", "Set the operator-assigned name of a relay channel",
                     "Assign an operator-facing name to a channel.\n\n"
                     "  tavrik relay name 1 acpower",
                     cmdline::MaximumNArgs(2));
  cmd->flags().addString("relay", "", "",
                         "relay channel number or name (or give as the first positional argument)");
  cmd->flags().addString("name", "", "",
                         "new operator-assigned name (or give as the second positional argument)");
  return cmd;
}

}  // namespace

// Builds the relay group. The persistent flags added here are inherited by every verb added below,
// so each verb accepts `-p` and `--station`.
std::unique_ptr<Command> newRelayCommand() {
  auto group = std::make_unique<Command>(
      "relay", "Relay control commands",
      "Control discrete on/off relay boards (USB-CDC or ESPHome).\n\n"
      "Contacts are addressed by their operator-assigned name, which also identifies\n"
      "the relay interface that carries it. A 1-based number, or a command that names\n"
      "no channel, needs the interface location (--peripheral).");
  // `"p"` is the shorthand, which makes `-p dut_buttons.relay0` work on every verb.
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
