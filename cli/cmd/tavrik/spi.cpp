// The spi group: raw transactions, register reads and writes on an SPI bus.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

// Usage text shared by the --format flag of transfer and read.
constexpr const char* kHexOrRawUsage = "output format: hex or raw";

// Builds the transfer verb: the bytes come as the one positional argument or as --data,
// --rx-length defaults to 0 and --format defaults to hex.
std::unique_ptr<Command> newSpiTransferCommand() {
  auto cmd = newVerb("transfer <hex>", "Raw full-duplex SPI transaction",
                     "Send hex bytes and print what is clocked back.\n\n"
                     "  tavrik spi <peripheral> transfer badf00d\n"
                     "  tavrik spi <peripheral> transfer --data badf00d --rx-length 4",
                     cmdline::MaximumNArgs(1));
  cmdline::FlagSet& f = cmd->flags();
  f.addString("data", "", "", "hex bytes to transmit (or give as a positional argument)");
  f.addUint32("rx-length", "", 0, "number of bytes to receive");
  f.addString("format", "", "hex", kHexOrRawUsage);
  return cmd;
}

// Builds the read verb, which takes up to two positional arguments, register then length; each can
// also be set by its flag, and --length defaults to 0.
std::unique_ptr<Command> newSpiReadCommand() {
  auto cmd =
      newVerb("read <register> <length>", "Read from an SPI register",
              "Register read sugar. Constructs a transfer where tx = [register, 0x00...]\n"
              "and returns the received data bytes (excluding the register address byte).\n\n"
              "  tavrik spi <peripheral> read 03 4\n"
              "  tavrik spi <peripheral> read --register 0x03 --length 4",
              cmdline::MaximumNArgs(2));
  cmdline::FlagSet& f = cmd->flags();
  f.addString("register", "", "",
              "register address in hex, e.g. 0x03 (or give as the first positional argument)");
  f.addUint32("length", "", 0,
              "number of bytes to read (or give as the second positional argument)");
  f.addString("format", "", "hex", kHexOrRawUsage);
  return cmd;
}

// Builds the write verb; unlike transfer and read it has no --format flag, and --register is
// optional.
std::unique_ptr<Command> newSpiWriteCommand() {
  auto cmd = newVerb("write <hex>", "Write to an SPI register",
                     "Write hex data, optionally prefixed with a register address\n"
                     "(tx = [register, data...] with rx_length = 0).\n\n"
                     "  tavrik spi <peripheral> write ff0a --register 01\n"
                     "  tavrik spi <peripheral> write a5b6c7",
                     cmdline::MaximumNArgs(1));
  cmdline::FlagSet& f = cmd->flags();
  f.addString("data", "", "", "hex data to write, e.g. 0xFF0A (or give as a positional argument)");
  f.addString("register", "", "", "optional register address in hex to prepend, e.g. 0x01");
  return cmd;
}

}  // namespace

// Builds the spi group and attaches the three verbs. The peripheral flag is given an example
// location, and --station is added as a persistent flag on the group rather than on each verb.
std::unique_ptr<Command> newSpiCommand() {
  auto group = std::make_unique<Command>("spi <peripheral>", "SPI bus communication commands");
  addPeripheralFlag(*group, "usb:0403:6014:FT123456/spi0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newSpiTransferCommand());
  group->add(newSpiReadCommand());
  group->add(newSpiWriteCommand());
  return group;
}

}  // namespace tavrik
