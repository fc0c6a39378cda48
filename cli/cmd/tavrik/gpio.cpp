// The gpio group: list, read, write, watch and configure the pins of a GPIO
// interface. The interface comes from --peripheral or from a pin's name.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// Registers config's flags on the command's own flag set. pin and direction default to empty and
// are marked required. active-level defaults to "high" and drive-mode to "push_pull", so omitting
// either still yields a value to parse.
void addGpioConfigFlags(Command& cmd) {
  cmdline::FlagSet& f = cmd.flags();
  f.addString("pin", "", "", "pin name or number to configure (required)");
  f.addString("direction", "", "", "pin direction: input or output (required)");
  f.addString("active-level", "", "high", "logical polarity: high or low");
  f.addString("drive-mode", "", "push_pull",
              "output drive mode: push_pull, open_drain, or open_source");
  cmd.markFlagRequired("pin");
  cmd.markFlagRequired("direction");
}

// Builds only the verb's text and its --all flag; no run behaviour is attached here.
std::unique_ptr<Command> newGpioListCommand() {
  auto cmd =
      newVerb("list", "List GPIO pins with name, group, and configuration",
              "List GPIO pins with name, group, and configuration.\n\n"
              "Shows only pins declared under config.pins in peripherals.yaml. Pass --all to\n"
              "also list every other pin the peripheral exposes.");
  // Defaults to false, so without --all the listing is limited to configured pins, as the help
  // text says.
  cmd->flags().addBool("all", "", false, "also show unconfigured pins");
  return cmd;
}

// Accepts at most one positional argument, the comma-separated pin list. --pin is the flag form of
// the same list.
std::unique_ptr<Command> newGpioReadCommand() {
  auto cmd =
      newVerb("read [pins]", "Read GPIO pin state(s)",
              "Read pin state(s) as a table of NAME/PIN/LEVEL. Pins are a comma-separated\n"
              "list of names or numbers; with none, reads all configured pins. Pass --all to\n"
              "read every pin the peripheral exposes.\n\n"
              "  tavrik gpio read\n"
              "  tavrik gpio read --all\n"
              "  tavrik gpio read 1,3,4\n"
              "  tavrik gpio read cpu_pg,pmic_pg\n"
              "  tavrik gpio read -p dut_io.gpio0 1,3,4",
              cmdline::MaximumNArgs(1));
  // The empty default is the "no pins given" case, which the help text describes as reading all
  // configured pins.
  cmd->flags().addStringSlice(
      "pin", "", {},
      "pin name(s) or number(s) to read (or give as a positional list; omit for all configured "
      "pins)");
  // Only meaningful when no pins are given, as its help text states.
  cmd->flags().addBool("all", "", false, "with no pins given, read unconfigured pins too");
  return cmd;
}

// Accepts at most two positional lists, pins first and values second, paired one value per pin.
std::unique_ptr<Command> newGpioWriteCommand() {
  auto cmd =
      newVerb("write <pins> <values>", "Set GPIO output pin(s)",
              "Set one or more output pins. Pins and values are comma-separated lists of\n"
              "equal length (one value per pin). Values are high/low, on/off, or true/false.\n\n"
              "  tavrik gpio write powerbtn on\n"
              "  tavrik gpio write -p dut_io.gpio0 1,3,4 on,on,off",
              cmdline::MaximumNArgs(2));
  // The flag form of the first positional list.
  cmd->flags().addStringSlice(
      "pin", "", {}, "pin name(s) or number(s) to write (or give as the first positional list)");
  // The flag form of the second positional list. Each word must be one of the six accepted level
  // spellings.
  cmd->flags().addStringSlice("value", "", {},
                              "value(s) high/low, on/off, or true/false, one per pin (or give as "
                              "the second positional list)");
  return cmd;
}

// Accepts at most one positional list of pins. Per the help text, the stream runs until
// interrupted.
std::unique_ptr<Command> newGpioWatchCommand() {
  auto cmd =
      newVerb("watch [pins]", "Stream GPIO pin change events",
              "Stream pin events to stdout, starting with the current level of each pin\n"
              "(edge unspecified). Pins are a comma-separated list of names or numbers of\n"
              "configured pins; with none, watches all configured pins. Runs until interrupted\n"
              "(Ctrl+C).",
              cmdline::MaximumNArgs(1));
  // An empty default means every configured pin is watched.
  cmd->flags().addStringSlice(
      "pin", "", {},
      "pin name(s) or number(s) to watch (or give as a positional list; omit for all configured "
      "pins)");
  return cmd;
}

// No positional-argument limit is passed here. The pin is named through the required --pin flag
// added by addGpioConfigFlags.
std::unique_ptr<Command> newGpioConfigCommand() {
  auto cmd =
      newVerb("config", "Configure a GPIO pin's direction, polarity, and drive mode",
              "Configure a GPIO pin.\n\n"
              "This replaces the pin's whole configuration, so flags you omit fall back to\n"
              "their defaults (active-high, push-pull) rather than keeping their current value.\n\n"
              "Drive mode selects which levels the pin actively drives:\n\n"
              "  push_pull    both levels are driven (default)\n"
              "  open_drain   low is driven, high releases the pin to high impedance\n"
              "  open_source  high is driven, low releases the pin to high impedance\n\n"
              "A pin released to high impedance needs an external pull-up (open_drain) or\n"
              "pull-down (open_source) to reach a defined level, and reading it back samples\n"
              "the line rather than reporting the value that was written.");
  // Must run before the command is returned so the required-flag marks are in place.
  addGpioConfigFlags(*cmd);
  return cmd;
}

}  // namespace

// The group carries no behaviour of its own. Its persistent flags are inherited by all five verbs,
// which are added in the order list, read, write, watch, config.
std::unique_ptr<Command> newGpioCommand() {
  auto group = std::make_unique<Command>(
      "gpio", "GPIO pin control commands",
      "Control GPIO pins.\n\n"
      "A pin's operator-assigned name also identifies the GPIO interface that carries\n"
      "it, so --peripheral is only needed to address a pin by number, to address the\n"
      "whole interface, or when two interfaces share a name.");
  // The empty default leaves the interface to be found from a pin's name. -p is the short form.
  group->persistentFlags().addString(
      "peripheral", "p", "",
      "GPIO interface location, e.g. dut_io.gpio0 (optional when a pin name identifies it)");
  // An empty default keeps the active station.
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newGpioListCommand());
  group->add(newGpioReadCommand());
  group->add(newGpioWriteCommand());
  group->add(newGpioWatchCommand());
  group->add(newGpioConfigCommand());
  return group;
}

}  // namespace tavrik
