// The spi group: raw transactions, register reads and writes on an SPI bus.
#include <algorithm>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/hexbytes/hexbytes.h"
#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/spi.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;
using SpiStub = ap::SpiService::Stub;
using hexbytes::kMaxCallBytes;

constexpr const char* kHexOrRawUsage = "output format: hex or raw";

// One full-duplex transaction on the bus: as many bytes come back as go out.
errs::Result<std::string> transfer(Env& env, const PeripheralAt& at, std::string mosi) {
  // Each call opens its own session on the peripheral. The tests expect exactly one Open before
  // the Transfer and one Close after it, even when the call fails.
  auto session = openPeripheralAt(env, at);
  if (!session) return session.error();
  // The request is made by the session so that it carries the session's handle, which the tests
  // see as handle { id: "h1" }.
  auto req = session->request<ap::SpiTransferRequest>();
  req.set_mosi_data(std::move(mosi));
  ap::SpiTransferResponse resp;
  // Per the tests, this wrapped text with the method name shows only in the --debug line; the user
  // line carries the status text.
  if (auto err = session->call(&SpiStub::Transfer, req, &resp)) {
    return errs::Wrap("SpiService.Transfer: ", err);
  }
  // The received bytes are moved out of the response, which is discarded on return.
  return std::move(*resp.mutable_miso_data());
}

// Filled by the flag binder in newSpiTransferCommand before runSpiTransfer is called.
struct SpiTransferOptions {
  std::vector<std::string> args;
  std::string data;
  // Set when --data appears on the command line, so an explicit --data "" is parsed and refused as
  // an empty hex string instead of being taken as absent.
  bool dataGiven = false;
  uint64_t rxLength = 0;
  std::string format;
  PeripheralTarget target;
};

// --rx-length, when given, is the number of bytes received and printed: the
// bytes sent are padded with zeros up to it, and the reply cut to it.
errs::Error runSpiTransfer(const SpiTransferOptions& o, Env& env) {
  // The data comes from positional argument 0 or from --data. It is required and may not be given
  // both ways, and each of those cases has its own error.
  auto text = periphargs::argOrFlag(o.args, 0, {"data", o.data, o.dataGiven}, "data", true);
  if (!text) return text.error();
  auto mosi = hexbytes::parseHexString(*text);
  if (!mosi) return errs::Wrap("data: ", mosi.error());
  // Checked before padding, so an oversized --rx-length never allocates anything. The tests show
  // 4194304 refused, with the limit reported as 4193280.
  if (o.rxLength > kMaxCallBytes) {
    return errs::New("--rx-length " + std::to_string(o.rxLength) +
                     " is more than one transfer carries: at most " +
                     std::to_string(kMaxCallBytes) + " bytes");
  }
  // This only pads: data longer than --rx-length is sent whole. Example: data 05 with --rx-length
  // 4 sends 05 00 00 00.
  if (mosi->size() < o.rxLength) mosi->resize(o.rxLength, '\0');
  // The peripheral is resolved only after every input check, so bad input fails without any call
  // to the cloud or the station.
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();

  auto miso = transfer(env, *at, std::move(*mosi));
  if (!miso) return miso.error();
  std::string_view received = *miso;
  // A zero rxLength means no cut. Example: five bytes sent with --rx-length 2 print just the first
  // two bytes received.
  if (o.rxLength > 0 && received.size() > o.rxLength) received = received.substr(0, o.rxLength);
  // Per the tests, only the exact format "raw" writes the bytes as they are. Anything else, "RAW"
  // included, prints spaced uppercase hex.
  return hexbytes::printSpiData(env.out, received, o.format);
}

std::unique_ptr<Command> newSpiTransferCommand() {
  return makeVerb<SpiTransferOptions>({
      .use = "transfer <hex>",
      .shortHelp = "Raw full-duplex SPI transaction",
      .longHelp = "Send hex bytes and print what is clocked back. With --rx-length exactly that\n"
                  "many bytes are received and printed, the data padded with zeros up to it.\n\n"
                  "  tavrik spi <peripheral> transfer 0badf00d\n"
                  "  tavrik spi <peripheral> transfer --data 9f --rx-length 4",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, SpiTransferOptions& o) {
            f.args(&o.args);
            f.string(&o.data, "data", "", "",
                     "hex bytes to transmit (or give as a positional argument)");
            // given() records whether --data was set, which argOrFlag needs in order to tell an
            // absent value from an empty one.
            f.given(&o.dataGiven, "data");
            f.uint32(&o.rxLength, "rx-length", "", 0, "number of bytes to receive");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            bindPeripheralTarget(f, o.target);
          },
      .run = runSpiTransfer,
  });
}

// Same shape as SpiTransferOptions, with a given-flag for each value that may also be positional.
struct SpiReadOptions {
  std::vector<std::string> args;
  std::string reg;
  bool regGiven = false;
  uint64_t length = 0;
  bool lengthGiven = false;
  std::string format;
  PeripheralTarget target;
};

errs::Error runSpiRead(const SpiReadOptions& o, Env& env) {
  auto regText =
      periphargs::argOrFlag(o.args, 0, {"register", o.reg, o.regGiven}, "register", true);
  if (!regText) return regText.error();
  // The length is positional argument 1 or --length. Per the tests, a value that is not plain
  // decimal within 32 bits, such as 0x04 or 4294967296, is refused.
  auto length =
      periphargs::uintArgOrFlag(o.args, 1, {"length", o.length, o.lengthGiven}, "length", true);
  if (!length) return length.error();
  auto reg = hexbytes::parseHexString(*regText);
  if (!reg) return errs::Wrap("register: ", reg.error());
  // Checked before the zeros are made: a 32-bit length could ask for 4 GiB.
  if (uint64_t{*length} + reg->size() > kMaxCallBytes) {
    // std::min keeps the subtraction from wrapping when the register alone is larger than the
    // limit. Example: a 1-byte register leaves kMaxCallBytes minus 1, which the tests show as
    // 4193279.
    const size_t room = kMaxCallBytes - std::min(reg->size(), kMaxCallBytes);
    return errs::New("length: " + std::to_string(*length) +
                     " is more than one transfer carries: at most " + std::to_string(room) +
                     " bytes after a " + std::to_string(reg->size()) + "-byte register");
  }
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();

  // The size is taken before the move, because reg is not read once its bytes have gone into mosi.
  const size_t regSize = reg->size();
  std::string mosi = std::move(*reg);
  // Example: register 03 with length 4 sends 03 00 00 00 00.
  mosi.resize(regSize + *length, '\0');
  auto miso = transfer(env, *at, std::move(mosi));
  if (!miso) return miso.error();
  // The bytes clocked in while the register went out are not data, unless
  // they are all there is.
  std::string_view received = *miso;
  // Example: read 03 0 sends one byte and prints the one byte received. read 0102 2 drops the
  // first two of the four bytes received.
  if (received.size() > regSize) received.remove_prefix(regSize);
  return hexbytes::printSpiData(env.out, received, o.format);
}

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
            f.given(&o.regGiven, "register");
            f.uint32(&o.length, "length", "", 0,
                     "number of bytes to read (or give as the second positional argument)");
            f.given(&o.lengthGiven, "length");
            f.string(&o.format, "format", "", "hex", kHexOrRawUsage);
            bindPeripheralTarget(f, o.target);
          },
      .run = runSpiRead,
  });
}

// Unlike read, the register here has no given-flag and no positional place; an empty or blank
// --register means no register.
struct SpiWriteOptions {
  std::vector<std::string> args;
  std::string data;
  bool dataGiven = false;
  std::string reg;
  PeripheralTarget target;
};

// The register bytes, when --register holds more than blanks, then the data.
errs::Result<std::string> spiWritePayload(const std::string& regText, const std::string& dataText) {
  // The data is parsed first, so when both the data and the register are bad, the data's error is
  // the one reported.
  auto data = hexbytes::parseHexString(dataText);
  if (!data) return errs::Wrap("data: ", data.error());
  // Blanks alone count as no register, so --register "  " sends the data unchanged.
  if (textfmt::trimSpace(regText).empty()) return data;
  auto reg = hexbytes::parseHexString(regText);
  if (!reg) return errs::Wrap("--register: ", reg.error());
  // Example: register 01 and data ff0a give the three bytes 01 FF 0A.
  return *reg + *data;
}

errs::Error runSpiWrite(const SpiWriteOptions& o, Env& env) {
  auto text = periphargs::argOrFlag(o.args, 0, {"data", o.data, o.dataGiven}, "data", true);
  if (!text) return text.error();
  auto payload = spiWritePayload(o.reg, *text);
  if (!payload) return payload.error();
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();

  // Write makes its own Write call on a session of its own, not through transfer.
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();
  auto req = session->request<ap::SpiWriteRequest>();
  req.set_data(*payload);
  ap::SpiWriteResponse resp;
  if (auto err = session->call(&SpiStub::Write, req, &resp)) {
    return errs::Wrap("SpiService.Write: ", err);
  }
  // A count below the payload size is a user error naming both counts, as in "only 2 of 3 bytes
  // were written"; nothing is printed to the output in that case.
  if (resp.bytes_written() < payload->size()) {
    return errs::User("only " + std::to_string(resp.bytes_written()) + " of " +
                      std::to_string(payload->size()) + " bytes were written");
  }
  // On success, the count reported by the station is printed.
  env.out << resp.bytes_written() << " bytes written\n";
  return {};
}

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
            f.given(&o.dataGiven, "data");
            f.string(&o.reg, "register", "", "",
                     "optional register address in hex to prepend, e.g. 0x01");
            bindPeripheralTarget(f, o.target);
          },
      .run = runSpiWrite,
  });
}

}  // namespace

// Builds the spi group: the peripheral flag with an example location, a persistent --station flag,
// and the three verbs.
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
