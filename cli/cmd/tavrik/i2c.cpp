// The i2c group: its verbs are declared but not built yet.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

// Help text for the --register flag, shared by all three verbs so that they read alike.
constexpr const char* kRegisterUsage =
    "device/register address in hex (or give as the first positional argument)";
// Help text for the --format flag, shared by transfer and read. Its default is "hex".
constexpr const char* kHexOrRawUsage = "output format: hex or raw";

// Builds `i2c transfer`. It allows at most two positionals, because the address and the data may
// instead come from --register and --data. run is stubNotImplemented, so the flags are parsed and
// then unused.
std::unique_ptr<Command> newI2cTransferCommand() {
  auto cmd = std::make_unique<Command>(
      "transfer <addr> <data>", "Raw I2C transaction",
      "Write hex bytes to a device address and optionally read a response.\n\n"
      "  tavrik i2c transfer af 1234 --read-length 2");
  cmd->args = cmdline::MaximumNArgs(2);
  cmd->run = stubNotImplemented;
  cmdline::FlagSet& f = cmd->flags();
  f.addString("data", "", "", "hex bytes to write (or give as the second positional argument)");
  f.addString("register", "", "", kRegisterUsage);
  // The default of 0 stands for no read, matching the help's "optionally read a response".
  f.addUint32("read-length", "", 0, "number of bytes to read");
  f.addString("format", "", "hex", kHexOrRawUsage);
  return cmd;
}

// Builds `i2c read`. The length may come either as the second positional or as --length.
std::unique_ptr<Command> newI2cReadCommand() {
  auto cmd = std::make_unique<Command>("read <addr> <length>", "Read from an I2C register",
                                       "Read length bytes from a device/register address.\n\n"
                                       "  tavrik i2c read 12 4");
  cmd->args = cmdline::MaximumNArgs(2);
  cmd->run = stubNotImplemented;
  cmdline::FlagSet& f = cmd->flags();
  f.addString("register", "", "", kRegisterUsage);
  f.addUint32("length", "", 0,
              "number of bytes to read (or give as the second positional argument)");
  f.addString("format", "", "hex", kHexOrRawUsage);
  return cmd;
}

// Builds `i2c write`. It has no --format flag, because only the register and the data are taken.
std::unique_ptr<Command> newI2cWriteCommand() {
  auto cmd = std::make_unique<Command>("write <addr> <data>", "Write to an I2C register",
                                       "Write hex data to a device/register address.\n\n"
                                       "  tavrik i2c write 12 aabb1122");
  cmd->args = cmdline::MaximumNArgs(2);
  cmd->run = stubNotImplemented;
  cmdline::FlagSet& f = cmd->flags();
  f.addString("register", "", "", kRegisterUsage);
  f.addString("data", "", "", "hex data to write (or give as the second positional argument)");
  return cmd;
}

}  // namespace

// Builds the i2c group. The peripheral defaults to "mpsse.i2c0". --station is persistent, so every
// verb added below accepts it.
std::unique_ptr<Command> newI2cCommand() {
  auto group = std::make_unique<Command>("i2c <peripheral>", "I2C bus communication commands");
  addPeripheralFlag(*group, "mpsse.i2c0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newI2cTransferCommand());
  group->add(newI2cReadCommand());
  group->add(newI2cWriteCommand());
  return group;
}

}  // namespace tavrik
