// The uart group: byte-level access to a Station's UART, its modem lines and
// line settings, and the local serial-port tunnel.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kDataUsage = "data to send (or give as a positional argument)";
constexpr const char* kBinaryUsage = "interpret data as hex bytes instead of a UTF-8 string";
constexpr const char* kRawHexJSONUsage = "output format: raw, hex, or json";

// The data a verb sends: --data or the positional argument, text or hex.
struct SendData {
  std::string data;
  bool binary = false;
};

void bindSendData(FlagBinder& f, SendData& o) {
  f.string(&o.data, "data", "", "", kDataUsage);
  f.boolean(&o.binary, "binary", "", false, kBinaryUsage);
}

struct UartWriteOptions {
  std::vector<std::string> args;
  SendData send;
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartWriteCommand() {
  return makeVerb<UartWriteOptions>({
      .use = "write <data>",
      .aliases = {"send"},
      .shortHelp = "Send data over UART",
      .longHelp =
          "Send data over the UART exactly as given: no line terminator is added.\n\n"
          "With --binary the data is hex bytes instead of a UTF-8 string. Nothing is\n"
          "printed on success; with --format json the number of bytes written is printed.\n\n"
          "  tavrik uart console.uart0 write --data reboot\n"
          "  tavrik uart console.uart0 write --binary 01abcdef55",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, UartWriteOptions& o) {
            f.args(&o.args);
            bindSendData(f, o.send);
            addFormatFlag(f, &o.format);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartReadOptions {
  uint64_t bytes = 0;
  std::chrono::nanoseconds timeout{};
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartReadCommand() {
  return makeVerb<UartReadOptions>({
      .use = "read",
      .aliases = {"recv"},
      .shortHelp = "Read data from UART with a timeout",
      .longHelp = "Read up to --bytes bytes from the UART, or what arrives before --timeout\n"
                  "elapses, and write it out with no added framing.\n\n"
                  "The command succeeds when the time-out ends with some data, and fails when no\n"
                  "data came.\n\n"
                  "  tavrik uart console.uart0 read --timeout 2s --format hex",
      .flags =
          [](FlagBinder& f, UartReadOptions& o) {
            f.uint32(&o.bytes, "bytes", "", 4096, "maximum bytes to read");
            f.duration(&o.timeout, "timeout", "", seconds(10), "read timeout");
            f.string(&o.format, "format", "", "raw", kRawHexJSONUsage);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartTransferOptions {
  std::vector<std::string> args;
  SendData send;
  std::string expect;
  std::chrono::nanoseconds timeout{};
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartTransferCommand() {
  return makeVerb<UartTransferOptions>({
      .use = "transfer <data>",
      .shortHelp = "Write data and read the response",
      .longHelp = "Write data to the UART, then read the reply. The Station starts listening\n"
                  "before it sends, so a fast reply is not lost.\n\n"
                  "Without --expect the first reply is returned. With --expect the read goes on\n"
                  "until the regular expression matches the reply so far; when it does not match\n"
                  "before --timeout, the command prints what arrived and fails.\n\n"
                  "  tavrik uart console.uart0 transfer --data version --expect 'v[0-9.]+'",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, UartTransferOptions& o) {
            f.args(&o.args);
            bindSendData(f, o.send);
            f.string(&o.expect, "expect", "", "",
                     "regular expression that ends the read when it matches the reply (default: "
                     "the first reply)");
            f.duration(&o.timeout, "timeout", "", seconds(10), "reply timeout");
            f.string(&o.format, "format", "", "raw", kRawHexJSONUsage);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartLinesOptions {
  std::string dtr;
  std::string rts;
  std::string seq;
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartLinesCommand() {
  return makeVerb<UartLinesOptions>({
      .use = "lines",
      .shortHelp = "Show or drive the DTR and RTS lines",
      .longHelp =
          "Show or drive the modem-control lines.\n\n"
          "With no flags, prints the outputs (DTR, RTS) and the inputs (CTS, DSR, RI, DCD).\n"
          "--dtr and --rts set one output and leave the other alone: on asserts the line,\n"
          "off releases it.\n\n"
          "--seq runs a timed sequence on the Station, so the pulse width does not depend\n"
          "on the network. Steps are separated by commas; a step is one or more\n"
          "assignments joined with \"+\", then an optional \":duration\" to hold before the\n"
          "next step. A sequence is limited to 64 steps and 30s of total hold time.\n"
          "--dtr and --rts are applied before the sequence.\n\n"
          "  tavrik uart console.uart0 lines --seq \"dtr=1,rts=1:10ms,rts=0\"\n"
          "      assert DTR, pulse RTS for 10ms, release RTS\n"
          "  tavrik uart console.uart0 lines --seq \"dtr=0+rts=0:100ms,rts=1\"\n"
          "      release both, wait 100ms, assert RTS",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, UartLinesOptions& o) {
            f.string(&o.dtr, "dtr", "", "", "drive DTR: on (asserted) or off (released)");
            f.string(&o.rts, "rts", "", "", "drive RTS: on (asserted) or off (released)");
            f.string(&o.seq, "seq", "", "",
                     "timed sequence run on the Station, e.g. \"dtr=1,rts=1:10ms,rts=0\"");
            addFormatFlag(f, &o.format);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartBreakOptions {
  std::chrono::nanoseconds duration{};
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartBreakCommand() {
  return makeVerb<UartBreakOptions>({
      .use = "break",
      .shortHelp = "Hold the transmit line in break",
      .longHelp = "Hold the transmit line in break (space) for --duration, then release it.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, UartBreakOptions& o) {
            f.duration(&o.duration, "duration", "", milliseconds(250),
                       "how long to hold the break (at most 10s)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartConfigOptions {
  uint64_t baud = 0;
  uint64_t dataBits = 0;
  std::string parity;
  std::string stopBits;
  std::string format;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartConfigCommand() {
  return makeVerb<UartConfigOptions>({
      .use = "config",
      .shortHelp = "Show or change the line settings of the open port",
      .longHelp = "Show the line settings of the open port, or change the ones given by flags.\n\n"
                  "A change applies at once, with no restart, and holds until the Station reopens\n"
                  "the port (a replug or a new peripheral configuration).",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, UartConfigOptions& o) {
            f.uint32(&o.baud, "baud", "", 0, "baud rate");
            f.uint32(&o.dataBits, "data-bits", "", 0, "data bits: 5, 6, 7, or 8");
            f.string(&o.parity, "parity", "", "", "parity: none, even, or odd");
            f.string(&o.stopBits, "stop-bits", "", "", "stop bits: 1, 1.5, or 2");
            addFormatFlag(f, &o.format);
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct UartTunnelOptions {
  std::vector<std::string> args;
  std::string bind;
  bool raw = false;
  uint64_t baud = 0;
  uint64_t dataBits = 0;
  std::string parity;
  std::string stopBits;
  std::string dtr;
  std::string rts;
  PeripheralTarget target;
};

std::unique_ptr<Command> newUartTunnelCommand() {
  return makeVerb<UartTunnelOptions>({
      .use = "tunnel <localport>",
      .shortHelp = "Expose the UART as a local RFC 2217 serial port",
      .longHelp =
          "Serve the UART on a local TCP port as an RFC 2217 serial port, so that tools\n"
          "such as pyserial (rfc2217://), esptool, stm32flash or socat can use it as if it\n"
          "were attached here: change the baud rate, parity, data and stop bits, drive\n"
          "DTR and RTS, send a break and read CTS, DSR, RI and DCD. With --raw the bytes\n"
          "are served with no Telnet framing, for tools that only open a TCP socket.\n\n"
          "One client is served at a time; a further connection is refused while one is\n"
          "connected, and the UART is held for that client alone. The tunnel lasts until\n"
          "Ctrl-C, and it also works inside a runbook.\n\n"
          "A client's flow-control change is refused: the Station sets flow control in\n"
          "its peripheral configuration. A break lasts 250ms whatever the client's\n"
          "BREAK-OFF says. Mark and space parity are not available. Without --station the\n"
          "selected station is used.\n\n"
          "  tavrik uart console tunnel 7000 --baud 921600 --dtr off --rts off\n"
          "  tavrik uart console tunnel 7000 --raw --bind 0.0.0.0",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, UartTunnelOptions& o) {
            f.args(&o.args);
            f.string(&o.bind, "bind", "", "127.0.0.1", "local address to listen on");
            f.boolean(&o.raw, "raw", "", false, "serve a plain byte stream instead of RFC 2217");
            f.uint32(&o.baud, "baud", "", 0, "starting baud rate");
            f.uint32(&o.dataBits, "data-bits", "", 0, "starting data bits: 5, 6, 7, or 8");
            f.string(&o.parity, "parity", "", "", "starting parity: none, even, or odd");
            f.string(&o.stopBits, "stop-bits", "", "", "starting stop bits: 1, 1.5, or 2");
            f.string(&o.dtr, "dtr", "", "", "starting DTR: on (asserted) or off (released)");
            f.string(&o.rts, "rts", "", "", "starting RTS: on (asserted) or off (released)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newUartCommand() {
  auto group = std::make_unique<Command>("uart <peripheral>", "UART serial communication commands");
  addPeripheralFlag(*group, "console.uart0");
  group->persistentFlags().addString("station", "", "",
                                     "station name or ID (defaults to the selected station)");
  group->add(newUartWriteCommand());
  group->add(newUartReadCommand());
  group->add(newUartTransferCommand());
  group->add(newUartLinesCommand());
  group->add(newUartBreakCommand());
  group->add(newUartConfigCommand());
  group->add(newUartTunnelCommand());
  return group;
}

}  // namespace tavrik
