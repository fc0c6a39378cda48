// The uart group: byte-level access to a Station's UART, its modem lines and
// line settings, and the local serial-port tunnel.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// These usage strings are shared so the flags that take the same input read the same in every
// verb: the data and binary texts serve write and transfer, and the raw/hex/json text serves read
// and transfer.
constexpr const char* kDataUsage = "data to send (or give as a positional argument)";
constexpr const char* kBinaryUsage = "interpret data as hex bytes instead of a UTF-8 string";
constexpr const char* kRawHexJSONUsage = "output format: raw, hex, or json";

// Builds the write verb. MaximumNArgs(1) allows at most one positional argument, which the help
// text describes as a second way to give the same bytes as --data.
std::unique_ptr<Command> newUartWriteCommand() {
  auto cmd =
      newVerb("write <data>", "Send data over UART",
              "Send data over the UART exactly as given: no line terminator is added.\n\n"
              "With --binary the data is hex bytes instead of a UTF-8 string. Nothing is\n"
              "printed on success; with --format json the number of bytes written is printed.\n\n"
              "  tavrik uart console.uart0 write --data reboot\n"
              "  tavrik uart console.uart0 write --binary 01abcdef55",
              cmdline::MaximumNArgs(1));
  // "send" is an alias, so "uart ... send" runs this same verb.
  cmd->aliases = {"send"};
  cmd->flags().addString("data", "", "", kDataUsage);
  // With the default of false, the data is taken as a UTF-8 string; --binary switches it to hex
  // bytes such as 01abcdef55.
  cmd->flags().addBool("binary", "", false, kBinaryUsage);
  addFormatFlag(*cmd);
  return cmd;
}

// Builds the read verb. It is created with no argument rule, unlike the other verbs here, and its
// data comes only from the UART.
std::unique_ptr<Command> newUartReadCommand() {
  auto cmd =
      newVerb("read", "Read data from UART with a timeout",
              "Read up to --bytes bytes from the UART, or what arrives before --timeout\n"
              "elapses, and write it out with no added framing.\n\n"
              "The command succeeds when the time-out ends with some data, and fails when no\n"
              "data came.\n\n"
              "  tavrik uart console.uart0 read --timeout 2s --format hex");
  cmd->aliases = {"recv"};
  // The 4096-byte cap and the 10s timeout bound the read together: per the help text, it returns
  // at whichever limit comes first.
  cmd->flags().addUint32("bytes", "", 4096, "maximum bytes to read");
  cmd->flags().addDuration("timeout", "", seconds(10), "read timeout");
  // Read and transfer each register their own format flag defaulting to "raw" rather than calling
  // addFormatFlag, because their output can also be hex or json bytes.
  cmd->flags().addString("format", "", "raw", kRawHexJSONUsage);
  return cmd;
}

// Builds the transfer verb, a write followed by a read of the reply, taking data the same two ways
// as write.
std::unique_ptr<Command> newUartTransferCommand() {
  auto cmd =
      newVerb("transfer <data>", "Write data and read the response",
              "Write data to the UART, then read the reply. The Station starts listening\n"
              "before it sends, so a fast reply is not lost.\n\n"
              "Without --expect the first reply is returned. With --expect the read goes on\n"
              "until the regular expression matches the reply so far; when it does not match\n"
              "before --timeout, the command prints what arrived and fails.\n\n"
              "  tavrik uart console.uart0 transfer --data version --expect 'v[0-9.]+'",
              cmdline::MaximumNArgs(1));
  cmdline::FlagSet& f = cmd->flags();
  f.addString("data", "", "", kDataUsage);
  f.addBool("binary", "", false, kBinaryUsage);
  // An empty pattern is the default and selects the first-reply mode; any other value is used as a
  // regular expression tested against the reply so far.
  f.addString("expect", "", "",
              "regular expression that ends the read when it matches the reply (default: the "
              "first reply)");
  // One 10s limit covers the whole wait for the reply, including the case where --expect never
  // matches.
  f.addDuration("timeout", "", seconds(10), "reply timeout");
  f.addString("format", "", "raw", kRawHexJSONUsage);
  return cmd;
}

// Builds the lines verb, which takes no positional arguments.
std::unique_ptr<Command> newUartLinesCommand() {
  auto cmd =
      newVerb("lines", "Show or drive the DTR and RTS lines",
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
              cmdline::NoArgs());
  cmdline::FlagSet& f = cmd->flags();
  // DTR and RTS are strings rather than bools so that each has three states: empty leaves the line
  // as it is, "on" asserts it and "off" releases it.
  f.addString("dtr", "", "", "drive DTR: on (asserted) or off (released)");
  f.addString("rts", "", "", "drive RTS: on (asserted) or off (released)");
  // In "dtr=1,rts=1:10ms,rts=0", the commas make three steps and only the middle step holds, for
  // 10ms. The help text caps a sequence at 64 steps and 30s of total hold.
  f.addString("seq", "", "", "timed sequence run on the Station, e.g. \"dtr=1,rts=1:10ms,rts=0\"");
  addFormatFlag(*cmd);
  return cmd;
}

// Builds the break verb. Its 250ms default matches the fixed break length the tunnel uses, and the
// flag text caps it at 10s.
std::unique_ptr<Command> newUartBreakCommand() {
  auto cmd = newVerb("break", "Hold the transmit line in break",
                     "Hold the transmit line in break (space) for --duration, then release it.",
                     cmdline::NoArgs());
  cmd->flags().addDuration("duration", "", milliseconds(250),
                           "how long to hold the break (at most 10s)");
  return cmd;
}

// Builds the config verb. The help text ties "show" to giving no flags and "change" to giving
// some.
std::unique_ptr<Command> newUartConfigCommand() {
  auto cmd =
      newVerb("config", "Show or change the line settings of the open port",
              "Show the line settings of the open port, or change the ones given by flags.\n\n"
              "A change applies at once, with no restart, and holds until the Station reopens\n"
              "the port (a replug or a new peripheral configuration).",
              cmdline::NoArgs());
  cmdline::FlagSet& f = cmd->flags();
  // The numeric settings default to 0 and the text settings to an empty string, the values they
  // hold when the flag is not given.
  f.addUint32("baud", "", 0, "baud rate");
  f.addUint32("data-bits", "", 0, "data bits: 5, 6, 7, or 8");
  f.addString("parity", "", "", "parity: none, even, or odd");
  f.addString("stop-bits", "", "", "stop bits: 1, 1.5, or 2");
  addFormatFlag(*cmd);
  return cmd;
}

// Builds the tunnel verb. ExactArgs(1) requires the local TCP port as the single positional
// argument, for example 7000.
std::unique_ptr<Command> newUartTunnelCommand() {
  auto cmd =
      newVerb("tunnel <localport>", "Expose the UART as a local RFC 2217 serial port",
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
              cmdline::ExactArgs(1));
  cmdline::FlagSet& f = cmd->flags();
  f.addString("bind", "", "127.0.0.1", "local address to listen on");
  f.addBool("raw", "", false, "serve a plain byte stream instead of RFC 2217");
  // These flags mirror config and lines, but they set the port's state before the client connects;
  // per the help text, the client may then change the settings except flow control.
  f.addUint32("baud", "", 0, "starting baud rate");
  f.addUint32("data-bits", "", 0, "starting data bits: 5, 6, 7, or 8");
  f.addString("parity", "", "", "starting parity: none, even, or odd");
  f.addString("stop-bits", "", "", "starting stop bits: 1, 1.5, or 2");
  f.addString("dtr", "", "", "starting DTR: on (asserted) or off (released)");
  f.addString("rts", "", "", "starting RTS: on (asserted) or off (released)");
  return cmd;
}

}  // namespace

// Builds the uart group: the peripheral defaults to console.uart0, and each verb above is attached
// as a subcommand.
std::unique_ptr<Command> newUartCommand() {
  auto group = std::make_unique<Command>("uart <peripheral>", "UART serial communication commands");
  addPeripheralFlag(*group, "console.uart0");
  // As a persistent flag, --station is accepted by every subcommand of the group, not by the group
  // alone.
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
