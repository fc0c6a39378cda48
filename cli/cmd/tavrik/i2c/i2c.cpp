// The i2c group: its verbs are declared but not built yet.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr const char* kRegisterUsage =
    "device/register address in hex (or give as the first positional argument)";
constexpr const char* kHexOrRawUsage = "output format: hex or raw";

// Options that makeVerb fills from the command line before run is called. The flags lambda below
// binds each field to one flag.
struct I2cTransferOptions {
  std::vector<std::string> args;
  std::string data;
  std::string reg;
  // The field is uint64_t but is bound with f.uint32, so the parser refuses values outside 0 to
  // 4294967295 before run.
  uint64_t readLength = 0;
  std::string format;
  PeripheralTarget target;
};

// Declares `i2c transfer` through makeVerb. The flags lambda binds every option field. run ignores
// the options and returns stubNotImplemented(env).
std::unique_ptr<Command> newI2cTransferCommand() {
  return makeVerb<I2cTransferOptions>({
      .use = "transfer <addr> <data>",
      .shortHelp = "Raw I2C transaction",
      .longHelp = "Write hex bytes to a device address and optionally read a response.\n\n"
                  "  tavrik i2c transfer af 1234 --read-length 2",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, I2cTransferOptions& o) {
            // Collects up to two positionals, the address and the data. Either one may come from
            // its flag instead.
            f.args(&o.args);
            f.string(&o.data, "data", "", "",
                     "hex bytes to write (or give as the second positional argument)");
            f.string(&o.reg, "register", "", "", kRegisterUsage);
            f.uint32(&o.readLength, "read-length", "", 0, "number of bytes to read");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            // Ties the verb's target to the peripheral choice through bindPeripheralTarget.
            bindPeripheralTarget(f, o.target);
          },
      .run = [](const I2cTransferOptions&, Env& env) { return stubNotImplemented(env); },
  });
}

// Options for `i2c read`. They are filled the same way as the transfer options.
struct I2cReadOptions {
  std::vector<std::string> args;
  std::string reg;
  // Bound with f.uint32 below, so "-1" and anything above 4294967295 fail at parse time.
  uint64_t length = 0;
  std::string format;
  PeripheralTarget target;
};

// Declares `i2c read`. As with transfer, run returns stubNotImplemented and uses none of the
// options.
std::unique_ptr<Command> newI2cReadCommand() {
  return makeVerb<I2cReadOptions>({
      .use = "read <addr> <length>",
      .shortHelp = "Read from an I2C register",
      .longHelp = "Read length bytes from a device/register address.\n\n"
                  "  tavrik i2c read 12 4",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, I2cReadOptions& o) {
            f.args(&o.args);
            f.string(&o.reg, "register", "", "", kRegisterUsage);
            f.uint32(&o.length, "length", "", 0,
                     "number of bytes to read (or give as the second positional argument)");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            bindPeripheralTarget(f, o.target);
          },
      .run = [](const I2cReadOptions&, Env& env) { return stubNotImplemented(env); },
  });
}

// Options for `i2c write`. There is no length or format, only the register, the data and the
// target.
struct I2cWriteOptions {
  std::vector<std::string> args;
  std::string reg;
  std::string data;
  PeripheralTarget target;
};

// Declares `i2c write` with the same stub run as the other two verbs.
std::unique_ptr<Command> newI2cWriteCommand() {
  return makeVerb<I2cWriteOptions>({
      .use = "write <addr> <data>",
      .shortHelp = "Write to an I2C register",
      .longHelp = "Write hex data to a device/register address.\n\n"
                  "  tavrik i2c write 12 aabb1122",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, I2cWriteOptions& o) {
            f.args(&o.args);
            f.string(&o.reg, "register", "", "", kRegisterUsage);
            f.string(&o.data, "data", "", "",
                     "hex data to write (or give as the second positional argument)");
            bindPeripheralTarget(f, o.target);
          },
      .run = [](const I2cWriteOptions&, Env& env) { return stubNotImplemented(env); },
  });
}

}  // namespace

// Builds the i2c group with "mpsse.i2c0" as the default peripheral and a persistent --station
// flag. The three verbs are then added beneath it.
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
