// The unary uart verbs in-process against a fake UART on the fake Station,
// reached through the fake cloud: command lines refused before any call,
// then each verb's one call between Open and Close, its output, and how a
// failed call reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/fake_serial.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Every run targets this port; run() passes it as -p, so the recorded Open names it.
constexpr char kPort[] = "console.uart0";
const std::string kOpen = R"(Open location: "console.uart0")";
const std::string kClose = R"(Close handle { id: "h1" })";
// Fields are appended only when non-empty, so onH1("Send", "") yields exactly Send handle { id:
// "h1" }, the record of a Send with no data.
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}
// The Read and Transfer default: with no --timeout the wait is 10s, as the timeout_ms: 10000 in
// the expected requests shows.
const std::string kTimedOut =
    "tavrik: timed out after 10s waiting for data on console.uart0: check the wiring and baud "
    "rate, or raise --timeout\n";

// Space-joined args, used as the SCOPED_TRACE label so a failing case names its command line.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A console that answers "version" with its version and a prompt, and is
// silent otherwise.
testkit::UartPort console(const std::string& rx = "") {
  // Settings 115200 8N1 with no flow control and DTR and CTS asserted; the Config and Lines tables
  // expect exactly these values.
  testkit::UartPort p;
  p.config.set_baud_rate(115200);
  p.config.set_data_bits(8);
  p.config.set_parity(ap::UART_PARITY_NONE);
  p.config.set_stop_bits(ap::UART_STOP_BITS_ONE);
  p.config.set_flow_control(ap::UART_FLOW_CONTROL_NONE);
  p.lines.set_dtr(true);
  p.lines.set_cts(true);
  p.rx = rx;
  // "version\r\n" answers with a version and prompt and "ping" answers "nope"; any other command
  // gets an empty reply, which the "quiet" transfers rely on.
  p.reply = [](const std::string& command) -> std::string {
    if (command == "version\r\n") return "v1.2.3\r\n> ";
    if (command == "ping") return "nope";
    return "";
  };
  return p;
}

class UartTest : public ::testing::Test {
 protected:
  // Every test starts with a silent console on kPort; cases that need other rx add the port again.
  void SetUp() override { uart_.add(kPort, console()); }

  testkit::BenchRun run(Args args) {
    // Prepends "uart -p console.uart0", so each case lists only the verb and its flags.
    args.insert(args.begin(), {"uart", "-p", kPort});
    return bench_.run(testkit::addGroup<newUartCommand>, args);
  }

  testkit::StationBench bench_;
  // Members initialise in declaration order, so bench_ exists before uart_ is built on its
  // station.
  testkit::FakeUart uart_{bench_.station};
};

// Each bad command line must fail with status 1 and one stderr line, with no call on the Station.
TEST_F(UartTest, BadInputIsRefusedBeforeAnyCall) {
  const std::string timeout =
      "--timeout must be a positive whole number of milliseconds, such as 10s";
  const std::string duration =
      "--duration must be a positive whole number of milliseconds, such as 250ms";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"write"}, "data is required (positional argument or --data)"},
      {{"write", "a", "--data", "b"}, "data: give it as a positional argument or --data, not both"},
      {{"write", "--binary", "0"},
       "--binary data must be hex bytes, such as 01abcdef55 (an even number of digits, 0-9 and "
       "a-f)"},
      {{"write", "hi", "--format", "raw"}, "unknown --format \"raw\" (want text or json)"},
      {{"read", "--format", "text"}, "unknown --format \"text\" (want raw, hex, or json)"},
      {{"read", "--format", "JSON"}, "unknown --format \"JSON\" (want raw, hex, or json)"},
      {{"read", "--bytes", "0"}, "--bytes must be greater than 0"},
      {{"read", "--timeout", "1500us"}, timeout},
      {{"read", "--timeout", "0"}, timeout},
      {{"read", "--timeout", "-10s"}, timeout},
      {{"read", "--timeout", "4294967296ms"}, timeout},
      {{"transfer", "x", "--timeout", "999us"}, timeout},
      {{"transfer", "x", "--expect", "(unclosed"},
       "--expect is not a valid regular expression: missing ): (unclosed"},
      {{"transfer", "--binary", "0x0g"},
       "--binary data must be hex bytes, such as 01abcdef55 (an even number of digits, 0-9 and "
       "a-f)"},
      {{"lines", "--dtr", "maybe"}, "--dtr: \"maybe\" is not on or off"},
      {{"lines", "--rts", ""}, "--rts: \"\" is not on or off"},
      {{"lines", "--seq", "dtr=1,,rts=0"}, "--seq: empty step in \"dtr=1,,rts=0\""},
      {{"lines", "--seq", "dtr=1:5"},
       "--seq: step \"dtr=1:5\": hold \"5\" must be a whole number of milliseconds, such as 10ms"},
      {{"lines", "--format", "yaml"}, "unknown --format \"yaml\" (want text or json)"},
      {{"break", "--duration", "500us"}, duration},
      {{"break", "--duration", "0"}, duration},
      {{"break", "--duration", "-250ms"}, duration},
      {{"break", "--duration", "10.001s"}, "--duration must be at most 10s"},
      {{"break", "--duration", "1h"}, "--duration must be at most 10s"},
      {{"config", "--parity", "mark"}, "--parity \"mark\": want none, even, or odd"},
      {{"config", "--stop-bits", "1.50"}, "--stop-bits \"1.50\": want 1, 1.5, or 2"},
      {{"config", "--data-bits", "9"}, "--data-bits must be 5, 6, 7, or 8"},
      {{"config", "--baud", "0"}, "--baud must be greater than 0"},
      {{"config", "--format", "csv"}, "unknown --format \"csv\" (want text or json)"},
  };
  // All cases share one fixture, which is safe here because none reaches the Station.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  // Checked once after the loop: no case reached the cloud either, so validation runs before the
  // station is looked up.
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

// Write and its alias send make exactly one Send between Open and Close. --binary takes hex with
// an optional 0x prefix and blanks, so 0x01AB sends bytes 0x01 and 0xAB (octal 001, 253). An empty
// --data still sends, with no data field.
TEST_F(UartTest, Write) {
  struct Case {
    std::string name;
    Args args;
    std::string sent;
    std::string out;
  } cases[] = {
      {"text as it stands, no terminator", {"write", "reboot now"}, R"(data: "reboot now")", ""},
      {"send is write", {"send", "--data", "x"}, R"(data: "x")", ""},
      {"--binary", {"write", "--binary", "0x01AB"}, R"(data: "\001\253")", ""},
      {"--binary with blanks", {"write", "--binary", "00 ff"}, R"(data: "\000\377")", ""},
      {"an empty --data", {"write", "--data", ""}, "", ""},
      {"the count as JSON",
       {"write", "abc", "--format", "json"},
       R"(data: "abc")",
       "{\"bytes_written\":3}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Send", c.sent), kClose}));
  }
}

// After limitWrites(2) the expected error reports 2 of 3 bytes and no JSON count reaches stdout,
// yet Close still follows the Send.
TEST_F(UartTest, AShortWriteFailsWithoutItsCount) {
  uart_.limitWrites(2);
  auto r = run({"write", "abc", "--format", "json"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: only 2 of 3 bytes were written\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Send", R"(data: "abc")"), kClose}));
}

TEST_F(UartTest, Read) {
  // The explicit length keeps the leading NUL; the raw case expects all 4 bytes back unchanged.
  const std::string binary("\x00Hi\xff", 4);
  struct Case {
    std::string name;
    std::string rx;
    Args args;
    std::string sent;
    std::string out;
    std::string err;
  } cases[] = {
      {"raw, byte for byte", binary, {"read"}, "max_bytes: 4096 timeout_ms: 10000", binary, ""},
      {"recv is read", "Hi", {"recv"}, "max_bytes: 4096 timeout_ms: 10000", "Hi", ""},
      {"hex",
       "Hi",
       {"read", "--format", "hex"},
       "max_bytes: 4096 timeout_ms: 10000",
       "48 69\n",
       ""},
      {"JSON",
       "Hi",
       {"read", "--format", "json"},
       "max_bytes: 4096 timeout_ms: 10000",
       "{\n  \"data\": \"4869\",\n  \"bytes\": 2,\n  \"matched\": false\n}\n",
       ""},
      {"--bytes and --timeout",
       "Hello",
       {"read", "--bytes", "2", "--timeout", "1ms"},
       "max_bytes: 2 timeout_ms: 1",
       "He",
       ""},
      {"an hour",
       "Hi",
       {"read", "--timeout", "1h"},
       "max_bytes: 4096 timeout_ms: 3600000",
       "Hi",
       ""},
      {"nothing came", "", {"read"}, "max_bytes: 4096 timeout_ms: 10000", "", kTimedOut},
      {"nothing came in 1.5s",
       "",
       {"read", "--timeout", "1.5s", "--format", "json"},
       "max_bytes: 4096 timeout_ms: 1500",
       "",
       "tavrik: timed out after 1.5s waiting for data on console.uart0: check the wiring and baud "
       "rate, or raise --timeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds the port again with its own rx before the run, so the bytes read are that
    // case's.
    uart_.add(kPort, console(c.rx));
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Any stderr text means failure: an empty read times out with status 1, while its JSON case
    // prints nothing to stdout.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Recv", c.sent), kClose}));
  }
}

TEST_F(UartTest, Transfer) {
  // Without --expect the request asks for "(?s).+", any non-empty reply, with (?s) letting dot
  // match line ends.
  const std::string firstReply = R"(expect_pattern: "(?s).+" timeout_ms: 10000)";
  const std::string noMatch =
      "tavrik: the reply did not match --expect within 10s: check the pattern and the output "
      "above, or raise --timeout\n";
  struct Case {
    std::string name;
    Args args;
    std::string sent;
    std::string out;
    std::string err;
  } cases[] = {
      {"the first reply",
       {"transfer", "--binary", "76657273696f6e0d0a"},
       R"(command: "version\r\n" )" + firstReply,
       "v1.2.3\r\n> ",
       ""},
      {"a pattern that matches",
       {"transfer", "--data", "version\r\n", "--expect", "v[0-9.]+"},
       R"(command: "version\r\n" expect_pattern: "v[0-9.]+" timeout_ms: 10000)",
       "v1.2.3\r\n> ",
       ""},
      {"no match: what came, then the failure",
       {"transfer", "ping", "--expect", "pong", "--format", "hex"},
       R"(command: "ping" expect_pattern: "pong" timeout_ms: 10000)",
       "6E 6F 70 65\n",
       noMatch},
      {"no match in JSON",
       {"transfer", "ping", "--expect", "pong", "--format", "json"},
       R"(command: "ping" expect_pattern: "pong" timeout_ms: 10000)",
       "{\n  \"data\": \"6e6f7065\",\n  \"bytes\": 4,\n  \"matched\": false\n}\n",
       noMatch},
      {"a match with no output, raw",
       {"transfer", "quiet", "--expect", ""},
       R"(command: "quiet" timeout_ms: 10000)",
       "",
       ""},
      {"a match with no output, hex",
       {"transfer", "quiet", "--expect", "", "--format", "hex"},
       R"(command: "quiet" timeout_ms: 10000)",
       "\n",
       ""},
      {"no reply",
       {"transfer", "quiet", "--timeout", "250ms"},
       R"(command: "quiet" expect_pattern: "(?s).+" timeout_ms: 250)",
       "",
       "tavrik: timed out after 250ms waiting for a reply on console.uart0: check the wiring and "
       "baud rate, or raise --timeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Exec", c.sent), kClose}));
  }
}

// Each case fails one call with a status and checks the line the user gets; cases without a
// telling substring show the Station's bare message.
TEST_F(UartTest, FailedCallsReadAsTheirCause) {
  const std::string busy =
      ": another session on this UART (a tunnel, a console, or a runbook) is using it; close "
      "that session first";
  const std::string noTty =
      ": this port has no tty interface, which the Station needs to send and read data";
  using Code = grpc::StatusCode;
  struct Case {
    Args args;
    std::string call;
    Code code;
    std::string message;
    std::string err;
  } cases[] = {
      {{"read"},
       "Recv",
       Code::ABORTED,
       "ERROR_CODE_PERIPHERAL_BUSY: held by a tunnel",
       "cannot read data" + busy},
      {{"lines"},
       "GetModemLines",
       Code::ABORTED,
       "aborted by the Station",
       "aborted by the Station"},
      {{"break"},
       "SendBreak",
       Code::UNIMPLEMENTED,
       "unknown method SendBreak",
       "the Station does not know how to send a break: it may need an update"},
      {{"transfer", "x"},
       "Exec",
       Code::UNIMPLEMENTED,
       "uart: exec is not supported here",
       "this peripheral does not support send data and read the reply"},
      {{"write", "x"}, "Send", Code::INTERNAL, "uart: no byte sink", "cannot send data" + noTty},
      {{"config", "--baud", "9600"},
       "SetConfig",
       Code::INTERNAL,
       "no byte source",
       "cannot change the line settings" + noTty},
      {{"config"}, "GetConfig", Code::INTERNAL, "uart: termios failed", "uart: termios failed"},
      {{"lines", "--dtr", "on"},
       "SetModemLines",
       Code::UNAVAILABLE,
       "appliance not connected",
       "cannot drive the modem lines — the station \"lab-3\" is offline"},
      {{"lines", "--seq", "rts=1"},
       "SetModemLines",
       Code::PERMISSION_DENIED,
       "no",
       "not authorized — ask an Admin of your organization for access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.message);
    // The failure is set for this call name only; the reset after the run keeps it from reaching
    // later cases, such as the two that use SetModemLines.
    uart_.fail(c.call, grpc::Status(c.code, c.message));
    auto r = run(c.args);
    uart_.fail(c.call, grpc::Status::OK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    // Even a failed call leaves three records: Open, the failed call, then Close.
    ASSERT_EQ(r.calls.size(), 3u);
    // Only the call name is compared, since request fields differ from case to case.
    EXPECT_EQ(r.calls[1].substr(0, c.call.size() + 1), c.call + " ");
    EXPECT_EQ(r.calls[2], kClose);
  }
}

// A matched user error keeps the raw status as its cause, so its debug line has no
// "UartService.Recv:" prefix; an unmatched INTERNAL is wrapped, so its debug line names
// UartService.GetConfig.
TEST_F(UartTest, TheDebugLineNamesTheCall) {
  uart_.fail("Recv", grpc::Status(grpc::StatusCode::ABORTED, "PERIPHERAL_BUSY"));
  auto r = run({"read", "--debug"});
  EXPECT_EQ(r.err,
            "tavrik: cannot read data: another session on this UART (a tunnel, a console, or a "
            "runbook) is using it; close that session first\n"
            "tavrik: debug: rpc error: code = Aborted desc = PERIPHERAL_BUSY\n");
  // Clears the Recv failure before the second command.
  uart_.fail("Recv", grpc::Status::OK);
  uart_.fail("GetConfig", grpc::Status(grpc::StatusCode::INTERNAL, "uart: termios failed"));
  r = run({"config", "--debug"});
  EXPECT_EQ(r.err,
            "tavrik: uart: termios failed\n"
            "tavrik: debug: UartService.GetConfig: rpc error: code = Internal desc = uart: "
            "termios failed\n");
}

// The table and JSON come from console(), with DTR and CTS asserted.
TEST_F(UartTest, Lines) {
  const std::string table =
      " LINE  DIRECTION  STATE    \n"
      "───────────────────────────\n";
  struct Case {
    std::string name;
    Args args;
    std::string call;
    std::string out;
  } cases[] = {
      {"no flags: the lines as they are",
       {"lines"},
       onH1("GetModemLines"),
       table + " DTR   output     asserted \n"
               " RTS   output     released \n"
               " CTS   input      asserted \n"
               " DSR   input      released \n"
               " RI    input      released \n"
               " DCD   input      released \n"},
      {"as JSON",
       {"lines", "--format", "json"},
       onH1("GetModemLines"),
       "{\n  \"dtr\": true,\n  \"rts\": false,\n  \"cts\": true,\n  \"dsr\": false,\n"
       "  \"ri\": false,\n  \"dcd\": false\n}\n"},
      {"--dtr off alone leaves RTS",
       {"lines", "--dtr", "off", "--format", "json"},
       onH1("SetModemLines", "lines { dtr: false }"),
       "{\n  \"dtr\": false,\n  \"rts\": false,\n  \"cts\": true,\n  \"dsr\": false,\n"
       "  \"ri\": false,\n  \"dcd\": false\n}\n"},
      {"a sequence with no line named sends an empty record",
       {"lines", "--seq", "dtr=1,rts=1:10ms,rts=0", "--format", "json"},
       onH1("SetModemLines",
            "lines { } steps { dtr: true } steps { rts: true hold_ms: 10 } steps { rts: false }"),
       "{\n  \"dtr\": true,\n  \"rts\": false,\n  \"cts\": true,\n  \"dsr\": false,\n"
       "  \"ri\": false,\n  \"dcd\": false\n}\n"},
      {"the lines, then the sequence",
       {"lines", "--rts", "asserted", "--seq", "dtr=0+rts=0:100ms,rts=1", "--format", "json"},
       onH1("SetModemLines",
            "lines { rts: true } steps { dtr: false rts: false hold_ms: 100 } steps { rts: true }"),
       "{\n  \"dtr\": false,\n  \"rts\": true,\n  \"cts\": true,\n  \"dsr\": false,\n"
       "  \"ri\": false,\n  \"dcd\": false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines read back what earlier cases set, so each case adds a fresh console first.
    uart_.add(kPort, console());
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.calls, (Calls{kOpen, c.call, kClose}));
  }
}

// The command line sets no step limit; the Station refuses the request, and its INVALID_CONFIG
// message is shown as it came.
TEST_F(UartTest, ASequenceBeyondTheStationsLimitIsSentAndRefusedThere) {
  std::string seq = "rts=1";
  // The first step plus 64 from i = 1..64 gives 65 steps that alternate rts=1 and rts=0, one over
  // the 64-step limit in the message.
  for (int i = 1; i < 65; ++i) seq += ",rts=" + std::to_string(i % 2);
  auto r = run({"lines", "--seq", seq});
  EXPECT_EQ(r.err,
            "tavrik: ERROR_CODE_INVALID_CONFIG: a line sequence holds at most 64 steps and 30s in "
            "all\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.calls.size(), 3u);
  // Confirms the refusal came from the Station: its one SetModemLines request holds all 65 steps.
  auto sent = bench_.station.callsTo("/tavrik.appliance.v1.UartService/SetModemLines");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request<ap::UartSetModemLinesRequest>().steps_size(), 65);
}

// A bare break lasts 250ms; the reply repeats the duration in the form given (1.5s sends 1500 ms),
// and 10s is the largest accepted.
TEST_F(UartTest, Break) {
  struct Case {
    Args args;
    std::string sent;
    std::string out;
  } cases[] = {
      {{"break"}, "duration_ms: 250", "Sent a 250ms break.\n"},
      {{"break", "--duration", "1ms"}, "duration_ms: 1", "Sent a 1ms break.\n"},
      {{"break", "--duration", "1.5s"}, "duration_ms: 1500", "Sent a 1.5s break.\n"},
      {{"break", "--duration", "10s"}, "duration_ms: 10000", "Sent a 10s break.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.calls, (Calls{kOpen, onH1("SendBreak", c.sent), kClose}));
  }
}

// A bare config reads the settings. Flags send only the fields they name (--parity is
// case-insensitive), and the output shows all settings after the change.
TEST_F(UartTest, Config) {
  struct Case {
    std::string name;
    Args args;
    std::string call;
    std::string out;
  } cases[] = {
      {"no flags: the settings in force",
       {"config"},
       onH1("GetConfig"),
       " SETTING       VALUE  \n"
       "──────────────────────\n"
       " baud          115200 \n"
       " data bits     8      \n"
       " parity        none   \n"
       " stop bits     1      \n"
       " flow control  none   \n"},
      {"--baud alone changes the baud rate alone; all settings shown",
       {"config", "--baud", "921600", "--format", "json"},
       onH1("SetConfig", "config { baud_rate: 921600 }"),
       "{\n  \"baud_rate\": 921600,\n  \"data_bits\": 8,\n  \"parity\": \"none\",\n"
       "  \"stop_bits\": \"1\",\n  \"flow_control\": \"none\"\n}\n"},
      {"parity and stop bits",
       {"config", "--parity", "EVEN", "--stop-bits", "1.5", "--data-bits", "7", "--format", "json"},
       onH1("SetConfig",
            "config { data_bits: 7 parity: UART_PARITY_EVEN stop_bits: "
            "UART_STOP_BITS_ONE_POINT_FIVE }"),
       "{\n  \"baud_rate\": 115200,\n  \"data_bits\": 7,\n  \"parity\": \"even\",\n"
       "  \"stop_bits\": \"1.5\",\n  \"flow_control\": \"none\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uart_.add(kPort, console());
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.calls, (Calls{kOpen, c.call, kClose}));
  }
}

TEST_F(UartTest, CtrlCCancelsAWaitingReadAndClosesTheSession) {
  // While Recv is held, the hook interrupts the CLI as Ctrl-C would.
  testkit::holdCall(bench_.station, "/tavrik.appliance.v1.UartService/Recv",
                    [this] { bench_.cli().interrupt(); });
  auto r = run({"read"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // The interrupted read exits with status 1 and prints nothing, yet Close is still sent.
  EXPECT_EQ(r.calls, (Calls{kOpen, onH1("Recv", "max_bytes: 4096 timeout_ms: 10000"), kClose}));
  // No handle stays open on the Station after the cancelled session.
  EXPECT_TRUE(bench_.station.openHandles().empty());
}

}  // namespace
}  // namespace tavrik
