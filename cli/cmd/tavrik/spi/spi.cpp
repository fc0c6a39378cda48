// The spi group: raw transactions, register reads and writes on an SPI bus.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr const char* kHexOrRawUsage = "output format: hex or raw";

struct SpiTransferOptions {
  std::vector<std::string> args;
  std::string data;
  uint64_t rxLength = 0;
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newSpiTransferCommand() {
  return makeVerb<SpiTransferOptions>({
      .use = "transfer <hex>",
      .shortHelp = "Raw full-duplex SPI transaction",
      .longHelp = "Send hex bytes and print what is clocked back.\n\n"
                  "  tavrik spi <peripheral> transfer badf00d\n"
                  "  tavrik spi <peripheral> transfer --data badf00d --rx-length 4",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, SpiTransferOptions& o) {
            f.args(&o.args);
            f.string(&o.data, "data", "", "",
                     "hex bytes to transmit (or give as a positional argument)");
            f.uint32(&o.rxLength, "rx-length", "", 0, "number of bytes to receive");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct SpiReadOptions {
  std::vector<std::string> args;
  std::string reg;
  uint64_t length = 0;
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newSpiReadCommand() {
  return makeVerb<SpiReadOptions>({
      .use = "read <register> <length>",
      .shortHelp = "Read from an SPI register",
      .longHelp = "Register read sugar. Constructs a transfer where tx = [register, 0x00...]\n"
                  "and returns the received data bytes (excluding the register address byte).\n\n"
                  "  tavrik spi <peripheral> read 03 4\n"
                  "  tavrik spi <peripheral> read --register 0x03 --length 4",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, SpiReadOptions& o) {
            f.args(&o.args);
            f.string(&o.reg, "register", "", "",
                     "register address in hex, e.g. 0x03 (or give as the first positional "
                     "argument)");
            f.uint32(&o.length, "length", "", 0,
                     "number of bytes to read (or give as the second positional argument)");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct SpiWriteOptions {
  std::vector<std::string> args;
  std::string data;
  std::string reg;
  PeripheralTarget target;
};

std::unique_ptr<Command> newSpiWriteCommand() {
  return makeVerb<SpiWriteOptions>({
      .use = "write <hex>",
      .shortHelp = "Write to an SPI register",
      .longHelp = "Write hex data, optionally prefixed with a register address\n"
                  "(tx = [register, data...] with rx_length = 0).\n\n"
                  "  tavrik spi <peripheral> write ff0a --register 01\n"
                  "  tavrik spi <peripheral> write a5b6c7",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, SpiWriteOptions& o) {
            f.args(&o.args);
            f.string(&o.data, "data", "", "",
                     "hex data to write, e.g. 0xFF0A (or give as a positional argument)");
            f.string(&o.reg, "register", "", "",
                     "optional register address in hex to prepend, e.g. 0x01");
            bindPeripheralTarget(f, o.target);
          },
  });
}

}  // namespace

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
