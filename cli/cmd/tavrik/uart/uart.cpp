// The uart group: byte-level access to a Station's UART, its modem lines and
// line settings, and the local serial-port tunnel.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/uart/uart_errors.h"
#include "cli/cmd/tavrik/uart/uart_tunnel.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/hexbytes/hexbytes.h"
#include "cli/internal/periphargs/values.h"
#include "cli/internal/uartcfg/uartcfg.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/uart.grpc.pb.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;
using UartStub = ap::UartService::Stub;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the reply to transfer must match without --expect: any reply of at
// least one byte, line breaks included, so the first reply ends the read.
constexpr const char* kFirstReply = "(?s).+";

constexpr const char* kDataUsage = "data to send (or give as a positional argument)";
constexpr const char* kBinaryUsage = "interpret data as hex bytes instead of a UTF-8 string";
constexpr const char* kRawHexJSONUsage = "output format: raw, hex, or json";

// The data a verb sends: --data or the positional argument, text or hex.
struct SendData {
  std::string data;
  bool dataGiven = false;
  bool binary = false;
};

void bindSendData(FlagBinder& f, SendData& o) {
  f.string(&o.data, "data", "", "", kDataUsage);
  f.given(&o.dataGiven, "data");
  f.boolean(&o.binary, "binary", "", false, kBinaryUsage);
}

// The bytes to send: the text's own bytes, or with --binary the bytes its
// hex spells.
errs::Result<std::string> uartPayload(const std::vector<std::string>& args, const SendData& o) {
  // Position 0 of the arguments is used when present, otherwise --data; the given flag goes along
  // with the value so that an explicit empty --data can be told apart from an absent one.
  auto text = periphargs::argOrFlag(args, 0, {"data", o.data, o.dataGiven}, "data", true);
  if (!text) return text.error();
  // Without --binary the text's bytes go out unchanged and nothing is appended, so "reboot" sends
  // exactly six bytes and no line ending.
  if (!o.binary) return text;
  // With --binary the text is parsed as hex: "01abcdef55" gives the five bytes 01 ab cd ef 55. The
  // parser's own error is kept as the cause beneath the user-facing hint.
  auto bytes = hexbytes::parseHexString(*text);
  if (!bytes) {
    return errs::User(
        "--binary data must be hex bytes, such as 01abcdef55 (an even number of digits, 0-9 and "
        "a-f)",
        bytes.error());
  }
  return bytes;
}

// --timeout as the Station takes it: a whole number of milliseconds, 1 to
// 4294967295.
errs::Result<uint32_t> uartTimeoutMs(std::chrono::nanoseconds timeout) {
  // A failed conversion and a zero result are both rejected, so a zero timeout never reaches the
  // Station; 10s becomes 10000.
  auto ms = uartcfg::wholeMilliseconds(timeout);
  if (!ms || *ms == 0) {
    return errs::New("--timeout must be a positive whole number of milliseconds, such as 10s");
  }
  return *ms;
}

// Nothing came while waiting (awaited says for what).
errs::Error uartTimeoutError(std::chrono::nanoseconds timeout, const std::string& awaited,
                             const std::string& location) {
  // The location is made terminal-safe before it is printed. With 2s, "waiting for data" and
  // console.uart0 this reads "timed out after 2s waiting for data on console.uart0: check the
  // wiring...". The errUartTimedOut cause is also used by transfer's no-match failure.
  return errs::User("timed out after " + textfmt::formatDuration(timeout) + " " + awaited + " on " +
                        textfmt::terminalSafe(location) +
                        ": check the wiring and baud rate, or raise --timeout",
                    errUartTimedOut());
}

errs::Error checkUartDataFormat(const std::string& format) {
  // An empty Error means the format is accepted. Read and transfer check with this, while write,
  // lines and config use wantJSON, because their only output choice is JSON or nothing.
  if (format == "raw" || format == "hex" || format == "json") return {};
  return errs::New("unknown --format " + textfmt::quote(format) + " (want raw, hex, or json)");
}

// Received bytes: raw, hex pairs, or a JSON object of their lower-case
// hex, their count and the Station's match flag.
errs::Error printUartData(std::ostream& out, const std::string& data, bool matched,
                          const std::string& format) {
  // Raw and hex go through the SPI printer; hex comes out as upper-case pairs separated by spaces,
  // so bytes 00 0d 0a print as "00 0D 0A".
  if (format != "json") return hexbytes::printSpiData(out, data, format);
  // ordered_json keeps insertion order, so the object's keys always come out as data, bytes,
  // matched.
  nlohmann::ordered_json j;
  j["data"] = textfmt::lowerHex(data);
  // This counts raw bytes, not hex digits: the bytes 00 0d 0a give data "000d0a" and bytes 3.
  j["bytes"] = data.size();
  j["matched"] = matched;
  return writeJSONValue(out, j);
}

struct UartWriteOptions {
  std::vector<std::string> args;
  SendData send;
  std::string format;
  PeripheralTarget target;
};

// The format and the payload are checked before any station is resolved or session opened, so a
// bad flag fails without network traffic.
errs::Error runUartWrite(const UartWriteOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto payload = uartPayload(o.args, o.send);
  if (!payload) return payload.error();
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  auto req = session->request<ap::UartSendRequest>();
  req.set_data(*payload);
  ap::UartSendResponse resp;
  // uartRPCError is given the RPC name, the station and the attempted action, so the message says
  // what failed where.
  if (auto err = session->call(&UartStub::Send, req, &resp)) {
    return uartRPCError("Send", err, at->station, "send data");
  }
  // A partial write is an error, not a success: 3 of 5 bytes written gives "only 3 of 5 bytes were
  // written".
  if (resp.bytes_written() < payload->size()) {
    return errs::User("only " + std::to_string(resp.bytes_written()) + " of " +
                          std::to_string(payload->size()) + " bytes were written",
                      errUartShortWrite());
  }
  // The JSON is written by hand because it has a single field; without --format json a successful
  // write prints nothing.
  if (*json) env.out << "{\"bytes_written\":" << resp.bytes_written() << "}\n";
  return {};
}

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
      .run = runUartWrite,
  });
}

struct UartReadOptions {
  uint64_t bytes = 0;
  std::chrono::nanoseconds timeout{};
  std::string format;
  PeripheralTarget target;
};

errs::Error runUartRead(const UartReadOptions& o, Env& env) {
  // Every local check comes before the session is opened, so an unknown --format or --bytes 0
  // never reaches the Station.
  if (auto err = checkUartDataFormat(o.format)) return err;
  // A zero-byte read could never return data, and an empty reply is treated as a timeout below, so
  // zero is refused up front.
  if (o.bytes == 0) return errs::New("--bytes must be greater than 0");
  auto ms = uartTimeoutMs(o.timeout);
  if (!ms) return ms.error();
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  auto req = session->request<ap::UartRecvRequest>();
  req.set_max_bytes(static_cast<uint32_t>(o.bytes));
  req.set_timeout_ms(*ms);
  ap::UartRecvResponse resp;
  if (auto err = session->call(&UartStub::Recv, req, &resp)) {
    return uartRPCError("Recv", err, at->station, "read data");
  }
  // The Recv call itself succeeds when nothing arrives; an empty reply is the only sign of that,
  // and it becomes the timeout error and exit status 1. Any data at all, even one byte, is
  // success.
  if (resp.data().empty()) return uartTimeoutError(o.timeout, "waiting for data", at->location);
  // Recv has no pattern, so the match flag is always false in JSON output.
  return printUartData(env.out, resp.data(), false, o.format);
}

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
            // By default up to 4096 bytes are read, within a 10-second wait.
            f.uint32(&o.bytes, "bytes", "", 4096, "maximum bytes to read");
            f.duration(&o.timeout, "timeout", "", seconds(10), "read timeout");
            f.string(&o.format, "format", "", "raw", kRawHexJSONUsage);
            bindPeripheralTarget(f, o.target);
          },
      .run = runUartRead,
  });
}

struct UartTransferOptions {
  std::vector<std::string> args;
  SendData send;
  std::string expect;
  bool expectGiven = false;
  std::chrono::nanoseconds timeout{};
  std::string format;
  PeripheralTarget target;
};

errs::Error runUartTransfer(const UartTransferOptions& o, Env& env) {
  // The format, payload and timeout are checked before the pattern, and the pattern before any
  // session, so a typo costs no round trip.
  if (auto err = checkUartDataFormat(o.format)) return err;
  auto payload = uartPayload(o.args, o.send);
  if (!payload) return payload.error();
  auto ms = uartTimeoutMs(o.timeout);
  if (!ms) return ms.error();
  // The Station applies the pattern; it is checked here so that a typo
  // fails before the UART is touched.
  if (o.expectGiven) {
    RE2::Options options;
    // With RE2's error logging off, a bad pattern is reported only through the error returned
    // here, not also as a log line on stderr.
    options.set_log_errors(false);
    RE2 re(o.expect, options);
    if (!re.ok()) {
      // RE2's own description of the problem becomes the cause under the --expect message.
      return errs::Wrap("--expect is not a valid regular expression: ", errs::New(re.error()));
    }
  }
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  auto req = session->request<ap::UartExecRequest>();
  req.set_command(*payload);
  // Without --expect the Station is given kFirstReply, so the read ends at the first reply. With
  // --expect given, even an empty pattern is sent as it is and is not replaced.
  req.set_expect_pattern(o.expectGiven ? o.expect : kFirstReply);
  req.set_timeout_ms(*ms);
  ap::UartExecResponse resp;
  if (auto err = session->call(&UartStub::Exec, req, &resp)) {
    return uartRPCError("Exec", err, at->station, "send data and read the reply");
  }
  // No output and no match together mean nothing arrived. An empty reply that the Station reports
  // as matched is printed and succeeds.
  if (resp.output().empty() && !resp.matched()) {
    return uartTimeoutError(o.timeout, "waiting for a reply", at->location);
  }
  // What came is shown also when it did not match, before the error.
  if (auto err = printUartData(env.out, resp.output(), resp.matched(), o.format)) return err;
  // Only a user-given pattern can fail the command here; the built-in first-reply pattern is never
  // a demand the user made.
  if (o.expectGiven && !resp.matched()) {
    return errs::User("the reply did not match --expect within " +
                          textfmt::formatDuration(o.timeout) +
                          ": check the pattern and the output above, or raise --timeout",
                      errUartTimedOut());
  }
  return {};
}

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
            // The given flag is what decides between the user's pattern and kFirstReply, so an
            // empty --expect is not mistaken for an absent one.
            f.given(&o.expectGiven, "expect");
            f.duration(&o.timeout, "timeout", "", seconds(10), "reply timeout");
            f.string(&o.format, "format", "", "raw", kRawHexJSONUsage);
            bindPeripheralTarget(f, o.target);
          },
      .run = runUartTransfer,
  });
}

struct UartLinesOptions {
  std::string dtr;
  bool dtrGiven = false;
  std::string rts;
  bool rtsGiven = false;
  std::string seq;
  std::string format;
  PeripheralTarget target;
};

errs::Error runUartLines(const UartLinesOptions& o, Env& env) {
  // All flags are parsed before the session is opened: the format, then DTR, then RTS, then the
  // sequence.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  // The result holds an optional on/off value; it is left unset when DTR is not to be driven,
  // which the query test below relies on.
  auto dtr = uartcfg::lineFlag("dtr", o.dtr, o.dtrGiven);
  if (!dtr) return dtr.error();
  auto rts = uartcfg::lineFlag("rts", o.rts, o.rtsGiven);
  if (!rts) return rts.error();
  std::vector<ap::UartLineStep> steps;
  // The sequence parser runs only on non-empty text, so an empty --seq means no steps.
  if (!o.seq.empty()) {
    auto parsed = uartcfg::parseLineSequence(o.seq);
    if (!parsed) return parsed.error();
    steps = std::move(*parsed);
  }
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  // With nothing to drive, "lines" is a pure query and uses GetModemLines instead of
  // SetModemLines.
  if (!dtr->has_value() && !rts->has_value() && steps.empty()) {
    auto req = session->request<ap::UartGetModemLinesRequest>();
    ap::UartGetModemLinesResponse resp;
    if (auto err = session->call(&UartStub::GetModemLines, req, &resp)) {
      return uartRPCError("GetModemLines", err, at->station, "read the modem lines");
    }
    return uartcfg::printUartLines(env.out, resp.lines(), *json);
  }
  // The lines named first, then the steps, all run by the Station.
  auto req = session->request<ap::UartSetModemLinesRequest>();
  // The lines message is created even when neither --dtr nor --rts is set, so a --seq-only call
  // sends empty lines plus its steps.
  ap::UartModemLines* lines = req.mutable_lines();
  // Only the named lines are filled in: --dtr on sets dtr and leaves rts untouched in the request.
  if (*dtr) lines->set_dtr(**dtr);
  if (*rts) lines->set_rts(**rts);
  // The steps are moved in the order they were written, which is the order the Station runs them.
  for (auto& step : steps) *req.add_steps() = std::move(step);
  ap::UartSetModemLinesResponse resp;
  if (auto err = session->call(&UartStub::SetModemLines, req, &resp)) {
    return uartRPCError("SetModemLines", err, at->station, "drive the modem lines");
  }
  // The printed lines come from the Station's response, not from an echo of the request.
  return uartcfg::printUartLines(env.out, resp.lines(), *json);
}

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
            f.given(&o.dtrGiven, "dtr");
            f.string(&o.rts, "rts", "", "", "drive RTS: on (asserted) or off (released)");
            f.given(&o.rtsGiven, "rts");
            f.string(&o.seq, "seq", "", "",
                     "timed sequence run on the Station, e.g. \"dtr=1,rts=1:10ms,rts=0\"");
            addFormatFlag(f, &o.format);
            bindPeripheralTarget(f, o.target);
          },
      .run = runUartLines,
  });
}

struct UartBreakOptions {
  std::chrono::nanoseconds duration{};
  PeripheralTarget target;
};

errs::Error runUartBreak(const UartBreakOptions& o, Env& env) {
  const auto d = o.duration;
  // The first test rejects zero, negative and sub-millisecond values; the second rejects
  // fractions, so 250ms passes while 1500us fails.
  if (d < milliseconds(1) || d % milliseconds(1) != std::chrono::nanoseconds(0)) {
    return errs::New("--duration must be a positive whole number of milliseconds, such as 250ms");
  }
  // The 10s ceiling is checked locally, so --duration 11s fails before any session is opened.
  if (d > seconds(10)) return errs::New("--duration must be at most 10s");
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  auto req = session->request<ap::UartSendBreakRequest>();
  // The earlier checks make this division exact, and the value is at most 10000, so it fits in 32
  // bits.
  req.set_duration_ms(static_cast<uint32_t>(d / milliseconds(1)));
  ap::UartSendBreakResponse resp;
  if (auto err = session->call(&UartStub::SendBreak, req, &resp)) {
    return uartRPCError("SendBreak", err, at->station, "send a break");
  }
  // The confirmation repeats the duration that was asked for; it is printed only after the Station
  // accepted the call.
  env.out << "Sent a " << textfmt::formatDuration(d) << " break.\n";
  return {};
}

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
      .run = runUartBreak,
  });
}

struct UartConfigOptions {
  uartcfg::ConfigFlags config;
  std::string format;
  PeripheralTarget target;
};

errs::Error runUartConfig(const UartConfigOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  // The settings are built and checked before the session, so a bad value such as an unknown
  // parity fails locally.
  auto built = uartcfg::buildUartConfig(o.config);
  if (!built) return built.error();
  auto at = resolvePeripheral(env, o.target);
  if (!at) return at.error();
  auto session = openPeripheralAt(env, *at);
  if (!session) return session.error();

  // When no setting flag was given, config only reads the current settings.
  if (!built->given) {
    auto req = session->request<ap::UartGetConfigRequest>();
    ap::UartGetConfigResponse resp;
    if (auto err = session->call(&UartStub::GetConfig, req, &resp)) {
      return uartRPCError("GetConfig", err, at->station, "read the line settings");
    }
    return uartcfg::printUartConfig(env.out, resp.config(), *json);
  }
  // Only the given settings are non-zero; the Station keeps the others.
  auto req = session->request<ap::UartSetConfigRequest>();
  *req.mutable_config() = built->config;
  ap::UartSetConfigResponse resp;
  if (auto err = session->call(&UartStub::SetConfig, req, &resp)) {
    return uartRPCError("SetConfig", err, at->station, "change the line settings");
  }
  // The settings printed are the ones the Station returns, so they show the port as it is after
  // the change.
  return uartcfg::printUartConfig(env.out, resp.config(), *json);
}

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
            // These are the same four settings as the tunnel's, but here they change the open port
            // rather than set a starting state.
            uartcfg::ConfigFlags& c = o.config;
            f.uint32(&c.baud, "baud", "", 0, "baud rate");
            f.given(&c.baudGiven, "baud");
            f.uint32(&c.dataBits, "data-bits", "", 0, "data bits: 5, 6, 7, or 8");
            f.given(&c.dataBitsGiven, "data-bits");
            f.string(&c.parity, "parity", "", "", "parity: none, even, or odd");
            f.given(&c.parityGiven, "parity");
            f.string(&c.stopBits, "stop-bits", "", "", "stop bits: 1, 1.5, or 2");
            f.given(&c.stopBitsGiven, "stop-bits");
            addFormatFlag(f, &o.format);
            bindPeripheralTarget(f, o.target);
          },
      .run = runUartConfig,
  });
}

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
            uartcfg::ConfigFlags& c = o.config;
            // A zero default together with the given flag lets an unset baud rate be told apart
            // from a given one.
            f.uint32(&c.baud, "baud", "", 0, "starting baud rate");
            f.given(&c.baudGiven, "baud");
            f.uint32(&c.dataBits, "data-bits", "", 0, "starting data bits: 5, 6, 7, or 8");
            f.given(&c.dataBitsGiven, "data-bits");
            f.string(&c.parity, "parity", "", "", "starting parity: none, even, or odd");
            f.given(&c.parityGiven, "parity");
            f.string(&c.stopBits, "stop-bits", "", "", "starting stop bits: 1, 1.5, or 2");
            f.given(&c.stopBitsGiven, "stop-bits");
            f.string(&o.dtr, "dtr", "", "", "starting DTR: on (asserted) or off (released)");
            f.given(&o.dtrGiven, "dtr");
            f.string(&o.rts, "rts", "", "", "starting RTS: on (asserted) or off (released)");
            f.given(&o.rtsGiven, "rts");
            bindPeripheralTarget(f, o.target);
          },
      .run = runUartTunnel,
  });
}

}  // namespace

// Every verb is a subcommand of one group. The peripheral and --station are defined once on the
// group, and each verb then resolves them through its PeripheralTarget.
std::unique_ptr<Command> newUartCommand() {
  auto group = std::make_unique<Command>("uart <peripheral>", "UART serial communication commands");
  // The peripheral defaults to console.uart0 when none is named.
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
