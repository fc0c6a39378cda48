// The software group: the read and write scripts of a software peripheral.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

// The group's --peripheral, --station and --timeout.
struct SoftwareTarget {
  PeripheralTarget target;
  std::chrono::nanoseconds timeout{0};
};

void bindTarget(FlagBinder& f, SoftwareTarget& o) {
  bindPeripheralTarget(f, o.target);
  f.inherited(&o.timeout, "timeout");
}

struct ReadOptions {
  SoftwareTarget target;
};

struct WriteOptions {
  std::string data;
  SoftwareTarget target;
};

std::unique_ptr<Command> newSoftwareReadCommand() {
  return makeVerb<ReadOptions>({
      .use = "read",
      .shortHelp = "Run the read script and print its output",
      .flags = [](FlagBinder& f, ReadOptions& o) { bindTarget(f, o.target); },
  });
}

std::unique_ptr<Command> newSoftwareWriteCommand() {
  return makeVerb<WriteOptions>({
      .use = "write",
      .shortHelp = "Send data to the write script (from --data or stdin)",
      .flags =
          [](FlagBinder& f, WriteOptions& o) {
            f.string(&o.data, "data", "", "", "data to write; if omitted, read from stdin");
            bindTarget(f, o.target);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newSoftwareCommand() {
  auto group = std::make_unique<Command>(
      "software <peripheral>", "Software-defined (soft) peripheral commands",
      "Drive a software-defined (\"soft\") peripheral: read, write, and health-check\n"
      "a peripheral whose operations are shell scripts run inside a container on the\n"
      "station.\n\n"
      "The interface is named right after the command (tavrik software <peripheral> read); "
      "read returns the read\n"
      "script's stdout, write feeds data to the write script's stdin.");
  addPeripheralFlag(*group, "dut-bridge.software0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->persistentFlags().addDuration(
      "timeout", "", std::chrono::nanoseconds(0),
      "per-operation timeout (e.g. 10s); 0 uses the peripheral's configured default");
  group->add(newSoftwareReadCommand());
  group->add(newSoftwareWriteCommand());
  return group;
}

}  // namespace tavrik
