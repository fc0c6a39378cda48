// The software group: the read and write scripts of a software peripheral.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

// Builds the software group with its shared flags and two verbs that carry only help text, plus
// --data on write.
std::unique_ptr<Command> newSoftwareCommand() {
  auto group = std::make_unique<Command>(
      "software <peripheral>", "Software-defined (soft) peripheral commands",
      "Drive a software-defined (\"soft\") peripheral: read, write, and health-check\n"
      "a peripheral whose operations are shell scripts run inside a container on the\n"
      "station.\n\n"
      "The interface is named right after the command (tavrik software <peripheral> read); "
      "read returns the read\n"
      "script's stdout, write feeds data to the write script's stdin.");
  // The location the peripheral flag is set up with.
  addPeripheralFlag(*group, "dut-bridge.software0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  // A default of 0 asks the Station for the peripheral's own timeout.
  group->persistentFlags().addDuration(
      "timeout", "", std::chrono::nanoseconds(0),
      "per-operation timeout (e.g. 10s); 0 uses the peripheral's configured default");

  auto read = newVerb("read", "Run the read script and print its output");
  group->add(std::move(read));

  // The only flag set up on write; read gets none of its own.
  auto write = newVerb("write", "Send data to the write script (from --data or stdin)");
  write->flags().addString("data", "", "", "data to write; if omitted, read from stdin");
  group->add(std::move(write));
  return group;
}

}  // namespace tavrik
