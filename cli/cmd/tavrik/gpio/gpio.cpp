// The gpio group: list, read, write, watch and configure the pins of a GPIO
// interface. The interface comes from --peripheral or from a pin's name.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct GpioListOptions {
  bool all = false;
  PeripheralTarget target;
};

std::unique_ptr<Command> newGpioListCommand() {
  return makeVerb<GpioListOptions>({
      .use = "list",
      .shortHelp = "List GPIO pins with name, group, and configuration",
      .longHelp = "List GPIO pins with name, group, and configuration.\n\n"
                  "Shows only pins declared under config.pins in peripherals.yaml. Pass --all to\n"
                  "also list every other pin the peripheral exposes.",
      .flags =
          [](FlagBinder& f, GpioListOptions& o) {
            f.boolean(&o.all, "all", "", false, "also show unconfigured pins");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct GpioReadOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  bool all = false;
  PeripheralTarget target;
};

std::unique_ptr<Command> newGpioReadCommand() {
  return makeVerb<GpioReadOptions>({
      .use = "read [pins]",
      .shortHelp = "Read GPIO pin state(s)",
      .longHelp = "Read pin state(s) as a table of NAME/PIN/LEVEL. Pins are a comma-separated\n"
                  "list of names or numbers; with none, reads all configured pins. Pass --all to\n"
                  "read every pin the peripheral exposes.\n\n"
                  "  tavrik gpio read\n"
                  "  tavrik gpio read --all\n"
                  "  tavrik gpio read 1,3,4\n"
                  "  tavrik gpio read cpu_pg,pmic_pg\n"
                  "  tavrik gpio read -p dut_io.gpio0 1,3,4",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, GpioReadOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to read (or give as a positional list; omit "
                          "for all configured pins)");
            f.boolean(&o.all, "all", "", false, "with no pins given, read unconfigured pins too");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct GpioWriteOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  std::vector<std::string> values;
  PeripheralTarget target;
};

std::unique_ptr<Command> newGpioWriteCommand() {
  return makeVerb<GpioWriteOptions>({
      .use = "write <pins> <values>",
      .shortHelp = "Set GPIO output pin(s)",
      .longHelp =
          "Set one or more output pins. Pins and values are comma-separated lists of\n"
          "equal length (one value per pin). Values are high/low, on/off, or true/false.\n\n"
          "  tavrik gpio write powerbtn on\n"
          "  tavrik gpio write -p dut_io.gpio0 1,3,4 on,on,off",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, GpioWriteOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to write (or give as the first positional "
                          "list)");
            f.stringSlice(&o.values, "value", "", {},
                          "value(s) high/low, on/off, or true/false, one per pin (or give as "
                          "the second positional list)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct GpioWatchOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  PeripheralTarget target;
};

std::unique_ptr<Command> newGpioWatchCommand() {
  return makeVerb<GpioWatchOptions>({
      .use = "watch [pins]",
      .shortHelp = "Stream GPIO pin change events",
      .longHelp =
          "Stream pin events to stdout, starting with the current level of each pin\n"
          "(edge unspecified). Pins are a comma-separated list of names or numbers of\n"
          "configured pins; with none, watches all configured pins. Runs until interrupted\n"
          "(Ctrl+C).",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, GpioWatchOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to watch (or give as a positional list; omit "
                          "for all configured pins)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct GpioConfigOptions {
  std::string pin;
  std::string direction;
  std::string activeLevel;
  std::string driveMode;
  PeripheralTarget target;
};

std::unique_ptr<Command> newGpioConfigCommand() {
  return makeVerb<GpioConfigOptions>({
      .use = "config",
      .shortHelp = "Configure a GPIO pin's direction, polarity, and drive mode",
      .longHelp =
          "Configure a GPIO pin.\n\n"
          "This replaces the pin's whole configuration, so flags you omit fall back to\n"
          "their defaults (active-high, push-pull) rather than keeping their current value.\n\n"
          "Drive mode selects which levels the pin actively drives:\n\n"
          "  push_pull    both levels are driven (default)\n"
          "  open_drain   low is driven, high releases the pin to high impedance\n"
          "  open_source  high is driven, low releases the pin to high impedance\n\n"
          "A pin released to high impedance needs an external pull-up (open_drain) or\n"
          "pull-down (open_source) to reach a defined level, and reading it back samples\n"
          "the line rather than reporting the value that was written.",
      .flags =
          [](FlagBinder& f, GpioConfigOptions& o) {
            f.string(&o.pin, "pin", "", "", "pin name or number to configure (required)");
            f.string(&o.direction, "direction", "", "",
                     "pin direction: input or output (required)");
            f.string(&o.activeLevel, "active-level", "", "high", "logical polarity: high or low");
            f.string(&o.driveMode, "drive-mode", "", "push_pull",
                     "output drive mode: push_pull, open_drain, or open_source");
            f.command().markFlagRequired("pin");
            f.command().markFlagRequired("direction");
            bindPeripheralTarget(f, o.target);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newGpioCommand() {
  auto group = std::make_unique<Command>(
      "gpio", "GPIO pin control commands",
      "Control GPIO pins.\n\n"
      "A pin's operator-assigned name also identifies the GPIO interface that carries\n"
      "it, so --peripheral is only needed to address a pin by number, to address the\n"
      "whole interface, or when two interfaces share a name.");
  group->persistentFlags().addString(
      "peripheral", "p", "",
      "GPIO interface location, e.g. dut_io.gpio0 (optional when a pin name identifies it)");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newGpioListCommand());
  group->add(newGpioReadCommand());
  group->add(newGpioWriteCommand());
  group->add(newGpioWatchCommand());
  group->add(newGpioConfigCommand());
  return group;
}

}  // namespace tavrik
