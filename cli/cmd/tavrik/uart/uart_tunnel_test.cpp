// uart tunnel in-process: real TCP clients on a local port speaking RFC 2217
// (or raw bytes), the fake cloud relaying the UART Stream to a fake
// Station, and time that moves only when the test moves it.
#include "cli/cmd/tavrik/uart/uart_tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/eventually.h"
#include "testing/fake_serial.h"
#include "testing/hex_bytes.h"
#include "testing/loopback_tcp.h"
#include "testing/manual_clock.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using namespace std::chrono_literals;
using testkit::FakeUart;
using testkit::TcpClient;
using Lines = std::vector<std::string>;

constexpr char kUartPort[] = "console.uart0";

using testkit::hex;
using testkit::hexOf;

const std::string kOffers = hex("FF FB 00 FF FB 03 FF FB 2C FF FD 00 FF FD 03 FF FD 2C");
// A COM-PORT-OPTION request of a client and the server's answer, code and
// payload in hex.
std::string sub(const std::string& body) { return hex("FF FA 2C " + body + " FF F0"); }

using testkit::eventually;

// A console whose inputs are all released, so that no modem notification
// reaches a client unasked.
testkit::UartPort quietConsole() {
  testkit::UartPort p;
  p.config.set_baud_rate(115200);
  p.config.set_data_bits(8);
  p.config.set_parity(ap::UART_PARITY_NONE);
  p.config.set_stop_bits(ap::UART_STOP_BITS_ONE);
  p.config.set_flow_control(ap::UART_FLOW_CONTROL_NONE);
  p.lines.set_dtr(true);
  p.lines.set_rts(false);
  p.loopback = true;
  return p;
}

class UartTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uart_.add(kUartPort, quietConsole());
    bench_.cli().useClock(clock_);
  }
  void TearDown() override {
    if (run_.joinable()) stop();
  }

  std::string local() const { return std::to_string(port_); }
  std::vector<std::string> words(const std::vector<std::string>& flags) const {
    std::vector<std::string> w{"uart", "-p", kUartPort, "tunnel", local()};
    w.insert(w.end(), flags.begin(), flags.end());
    return w;
  }
  // Starts the tunnel on a free port, on a thread of its own, and waits
  // until it listens. A test program running beside this one may take the
  // same port first: then the tunnel tries another.
  ::testing::AssertionResult start(const std::vector<std::string>& flags = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testkit::freePort();
      ended_ = false;
      run_ = std::thread([this, w = words(flags)] {
        result_ = bench_.cli().run(testkit::addGroup<newUartCommand>, w);
        ended_ = true;
      });
      if (!eventually([&] { return testkit::listensHere(port_) || ended_; })) {
        return ::testing::AssertionFailure() << "the tunnel does not listen";
      }
      if (!ended_) return ::testing::AssertionSuccess();
      run_.join();
      if (result_.err.find("address already in use") == std::string::npos) break;
    }
    return ::testing::AssertionFailure() << "the tunnel ended: " << result_.err;
  }
  testkit::CliResult stop() {
    bench_.cli().interrupt();
    return wait();
  }
  testkit::CliResult wait() {
    run_.join();
    return result_;
  }
  std::string serving(const char* as = "RFC 2217") const {
    return "Serving console.uart0 on 127.0.0.1:" + local() + " as " + as + " (Ctrl-C to stop)\n";
  }

  // A client the tunnel admits: one that comes while the last client's
  // handler still finishes is closed at once, and tried again for as long
  // as that handler may take.
  std::unique_ptr<TcpClient> admitted() {
    const size_t before = streams().size();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto c = TcpClient::connect(port_);
      if (!c) return nullptr;
      bool refused = false;
      if (!eventually([&] {
            char b;
            refused = ::recv(c->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            return streams().size() > before || refused;
          })) {
        return nullptr;
      }
      if (streams().size() > before) return c;
      std::this_thread::sleep_for(2ms);
    }
    return nullptr;
  }
  // An admitted client that has read the offers, its stream answered.
  std::unique_ptr<TcpClient> telnetClient() {
    auto c = admitted();
    if (!c) return nullptr;
    EXPECT_EQ(hexOf(c->read(kOffers.size())), hexOf(kOffers));
    EXPECT_TRUE(uart_.waitForStream());
    return c;
  }
  // Sends a request and reads as many bytes as the expected answer holds.
  std::string ask(TcpClient& c, const std::string& request, const std::string& answer) {
    c.send(request);
    return hexOf(c.read(answer.size()));
  }

  // The handle of the tunnel's peripheral session (a start that tried
  // another port opened and closed one before it).
  std::string handle() const {
    const auto open = bench_.station.openHandles();
    return open.size() == 1 ? open[0] : "one handle open, not " + std::to_string(open.size());
  }
  std::vector<testkit::RecordedCall> streams() const {
    return bench_.station.callsTo(FakeUart::kStream);
  }
  // The frames a Stream carried, keep-alives left out, in text form.
  Lines frames(size_t call = 0) const {
    auto calls = streams();
    Lines out;
    if (call >= calls.size()) return out;
    for (const auto& f : FakeUart::frames(calls[call])) {
      if (!f.has_keepalive()) out.push_back(f.ShortDebugString());
    }
    return out;
  }
  size_t keepalives(size_t call = 0) const {
    auto calls = streams();
    size_t n = 0;
    if (call >= calls.size()) return n;
    for (const auto& f : FakeUart::frames(calls[call])) n += f.has_keepalive() ? 1 : 0;
    return n;
  }

  testkit::StationBench bench_;
  FakeUart uart_{bench_.station};
  testkit::ManualClock clock_;
  int port_ = 0;
  std::thread run_;
  std::atomic<bool> ended_{false};
  testkit::CliResult result_;
};

TEST_F(UartTunnelTest, RefusesBadInputBeforeTheStationIsTouched) {
  struct Case {
    std::vector<std::string> args;  // after "uart -p console.uart0 tunnel"
    std::string err;
  };
  const Case cases[] = {
      {{"0"}, "invalid local port: port \"0\" must be between 1 and 65535"},
      {{"65536"}, "invalid local port: port \"65536\" must be between 1 and 65535"},
      {{"+7000"}, "invalid local port: port \"+7000\" must be between 1 and 65535"},
      {{"07000"}, "invalid local port: port \"07000\" must be between 1 and 65535"},
      {{}, "accepts 1 arg(s), received 0"},
      {{"7000", "--baud", "0"}, "--baud must be greater than 0"},
      {{"7000", "--data-bits", "9"}, "--data-bits must be 5, 6, 7, or 8"},
      {{"7000", "--parity", "mark"}, "--parity \"mark\": want none, even, or odd"},
      {{"7000", "--stop-bits", "3"}, "--stop-bits \"3\": want 1, 1.5, or 2"},
      {{"7000", "--dtr", "maybe"}, "--dtr: \"maybe\" is not on or off"},
      {{"7000", "--rts", ""}, "--rts: \"\" is not on or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> w{"uart", "-p", kUartPort, "tunnel"};
    w.insert(w.end(), c.args.begin(), c.args.end());
    auto r = bench_.cli().run(testkit::addGroup<newUartCommand>, w);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
  }
  EXPECT_TRUE(bench_.station.calls().empty());

  // A port in use: the session opened for it is closed again.
  testkit::TcpServer taken([](int) {});
  auto r = bench_.cli().run(testkit::addGroup<newUartCommand>,
                            {"uart", "-p", kUartPort, "tunnel", std::to_string(taken.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: listen on 127.0.0.1:" + std::to_string(taken.port()) +
                       ": bind: address already in use\n");
  EXPECT_EQ(bench_.station.sessions().size(), 1u);
  EXPECT_TRUE(bench_.station.openHandles().empty());
  EXPECT_TRUE(streams().empty());
}

TEST_F(UartTunnelTest, OpensWithTheGivenSettingsAndReportsTheStations) {
  ASSERT_TRUE(start(
      {"--baud", "921600", "--parity", "odd", "--stop-bits", "2", "--dtr", "off", "--rts", "on"}));
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(frames(), (Lines{"open { handle { id: \"" + handle() +
                             "\" } config { baud_rate: 921600 parity: UART_PARITY_ODD stop_bits: "
                             "UART_STOP_BITS_TWO } lines { dtr: false rts: true } }"}));
  struct Query {
    const char* request;
    const char* answer;
  };
  // Value 0 (and the "ask" codes of SET-CONTROL) only ask.
  const Query queries[] = {
      {"01 00 00 00 00", "65 00 0E 10 00"},  // 921600
      {"02 00", "66 08"},
      {"03 00", "67 02"},  // the Station's odd is RFC 2217's 2
      {"04 00", "68 02"},  // the Station's two stop bits are RFC 2217's 2
      {"05 00", "69 01"},  // no flow control
      {"05 07", "69 09"},  // DTR off
      {"05 0A", "69 0B"},  // RTS on
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.request);
    EXPECT_EQ(ask(*c, sub(q.request), sub(q.answer)), hexOf(sub(q.answer)));
  }
  EXPECT_EQ(frames().size(), 1u);
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving());
}

TEST_F(UartTunnelTest, TurnsTheClientsRequestsIntoStreamFrames) {
  struct Step {
    const char* request;
    const char* answer;
    const char* frame;  // nullptr: none
  };
  const Step steps[] = {
      {"01 00 01 C2 00", "65 00 01 C2 00", "set_config { baud_rate: 115200 }"},
      {"02 07", "66 07", "set_config { data_bits: 7 }"},
      {"03 03", "67 03", "set_config { parity: UART_PARITY_EVEN }"},
      {"03 04", "67 03", nullptr},  // mark: not available
      {"03 05", "67 03", nullptr},  // space: not available
      {"04 03", "68 03", "set_config { stop_bits: UART_STOP_BITS_ONE_POINT_FIVE }"},
      {"05 03", "69 01", nullptr},  // flow control stays the Station's
      {"05 08", "69 08", "set_lines { lines { dtr: true } }"},
      {"05 0C", "69 0C", "set_lines { lines { rts: false } }"},
      {"05 05", "69 05", "break_ms: 250"},
      {"05 06", "69 06", nullptr},
      {"0C 01", "70 01", "purge_rx: true"},
      {"0C 02", "70 02", nullptr},
      {"0C 03", "70 03", "purge_rx: true"},
  };
  ASSERT_TRUE(start());
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  Lines want = frames();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(ask(*c, sub(s.request), sub(s.answer)), hexOf(sub(s.answer)));
    if (s.frame) want.push_back(s.frame);
    // Each frame is sent before the answer, so it is on its way by now.
    EXPECT_TRUE(eventually([&] { return frames().size() == want.size(); }));
    // The Station reports its configuration after each change; a byte
    // through the loopback wire comes back after that report, so the next
    // question is not answered from the report before it.
    c->send("x");
    EXPECT_EQ(c->read(1), "x");
    want.push_back("data: \"x\"");
  }
  EXPECT_EQ(frames(), want);
  auto port = uart_.port(kUartPort);
  EXPECT_EQ(port.config.baud_rate(), 115200u);
  EXPECT_EQ(port.config.data_bits(), 7u);
  EXPECT_EQ(port.config.parity(), ap::UART_PARITY_EVEN);
  EXPECT_EQ(port.config.stop_bits(), ap::UART_STOP_BITS_ONE_POINT_FIVE);
  EXPECT_TRUE(port.lines.dtr());
  EXPECT_FALSE(port.lines.rts());
}

TEST_F(UartTunnelTest, CarriesEveryByteBothWaysWithTelnetEscaping) {
  ASSERT_TRUE(start());
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  std::string sent;
  for (int round = 0; round < 64; ++round) {
    for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i ^ round));
  }
  std::string escaped;
  for (char ch : sent) {
    escaped.push_back(ch);
    if (ch == '\xff') escaped.push_back(ch);
  }
  std::thread writer([&] { c->send(escaped); });
  // The loopback wire sends it all back, escaped the same way.
  const std::string back = c->read(escaped.size());
  writer.join();
  EXPECT_EQ(back.size(), escaped.size());
  EXPECT_TRUE(back == escaped);
  EXPECT_TRUE(uart_.port(kUartPort).tx == sent);
  std::string carried;
  for (const auto& f : FakeUart::frames(streams()[0])) {
    if (!f.has_data()) continue;
    EXPECT_LE(f.data().size(), 4096u);
    carried += f.data();
  }
  EXPECT_TRUE(carried == sent);
}

TEST_F(UartTunnelTest, DataThatCameWhileOpeningFollowsTheOffers) {
  struct Case {
    const char* name;
    bool modemFirst;
  };
  for (const Case& k : {Case{"config first", false}, Case{"modem first", true}}) {
    SCOPED_TRACE(k.name);
    testkit::UartStreamScript script;
    script.early = {"U-Boot 2024.01\r\n", "\xff boot\r\n"};
    script.modemFirst = k.modemFirst;
    uart_.scriptStream(script);
    bench_.fresh().useClock(clock_);
    ASSERT_TRUE(start());
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    const std::string want = kOffers + "U-Boot 2024.01\r\n\xff\xff boot\r\n";
    EXPECT_EQ(hexOf(c->read(want.size())), hexOf(want));
    c.reset();
    EXPECT_EQ(stop().status, 0);
    // The next case's Stream would find the UART still held: busy.
    EXPECT_TRUE(uart_.waitUntilFree(kUartPort));
  }
}

TEST_F(UartTunnelTest, FollowsTheStationsSettingsLinesAndRefusals) {
  ASSERT_TRUE(start());
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);

  // A new configuration changes what a query answers, and tells the client nothing.
  ap::UartStreamServerMessage config;
  config.mutable_config()->set_baud_rate(57600);
  config.mutable_config()->set_data_bits(7);
  config.mutable_config()->set_parity(ap::UART_PARITY_EVEN);
  config.mutable_config()->set_stop_bits(ap::UART_STOP_BITS_ONE_POINT_FIVE);
  config.mutable_config()->set_flow_control(ap::UART_FLOW_CONTROL_SOFTWARE);
  ASSERT_TRUE(uart_.streamSend(config));
  EXPECT_TRUE(eventually([&] {
    return ask(*c, sub("01 00 00 00 00"), sub("65 00 00 E1 00")) == hexOf(sub("65 00 00 E1 00"));
  }));
  EXPECT_EQ(ask(*c, sub("03 00"), sub("67 03")), hexOf(sub("67 03")));
  EXPECT_EQ(ask(*c, sub("04 00"), sub("68 03")), hexOf(sub("68 03")));
  EXPECT_EQ(ask(*c, sub("05 00"), sub("69 02")), hexOf(sub("69 02")));
  EXPECT_EQ(ask(*c, sub("05 0D"), sub("69 0F")), hexOf(sub("69 0F")));
  // The DTR the client was told of is still the Station's, not the config's.
  EXPECT_EQ(ask(*c, sub("05 07"), sub("69 08")), hexOf(sub("69 08")));

  // New modem lines: outputs into the state, inputs to the client.
  ap::UartStreamServerMessage modem;
  modem.mutable_modem()->set_dtr(false);
  modem.mutable_modem()->set_rts(true);
  modem.mutable_modem()->set_cts(true);
  modem.mutable_modem()->set_dcd(true);
  ASSERT_TRUE(uart_.streamSend(modem));
  EXPECT_EQ(hexOf(c->read(7)), hexOf(sub("6B 99")));
  EXPECT_EQ(ask(*c, sub("05 07"), sub("69 09")), hexOf(sub("69 09")));
  EXPECT_EQ(ask(*c, sub("05 0A"), sub("69 0B")), hexOf(sub("69 0B")));

  // Refusals: the Station's answer to a frame it does not know passes in
  // silence; any other is told on standard error; the client stays.
  for (const char* message :
       {"uart: stream: unknown message", "uart: 7 data bits need parity", "\x1b[31mred\x1b[0m"}) {
    ap::UartStreamServerMessage refusal;
    refusal.mutable_error()->set_code(ap::ERROR_CODE_INVALID_CONFIG);
    refusal.mutable_error()->set_message(message);
    ASSERT_TRUE(uart_.streamSend(refusal));
  }
  ap::UartStreamServerMessage data;
  data.set_data("still here");
  ASSERT_TRUE(uart_.streamSend(data));
  EXPECT_EQ(c->read(10), "still here");
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            serving() +
                "tavrik: Station refused a request on console.uart0: uart: 7 data bits need "
                "parity\n"
                "tavrik: Station refused a request on console.uart0: \\x1b[31mred\\x1b[0m\n");
}

TEST_F(UartTunnelTest, ServesOneClientAtATime) {
  ASSERT_TRUE(start({"--debug"}));
  auto first = telnetClient();
  ASSERT_NE(first, nullptr);
  // A second client is closed at once, with nothing sent, and gets no stream.
  for (int i = 0; i < 3; ++i) {
    auto second = TcpClient::connect(port_);
    ASSERT_NE(second, nullptr);
    second->send(hex("FF FD 2C"));
    EXPECT_EQ(second->readToEnd(), "");
    EXPECT_TRUE(second->ended());
  }
  EXPECT_EQ(streams().size(), 1u);
  // The first is not disturbed.
  first->send("ping");
  EXPECT_EQ(first->read(4), "ping");
  EXPECT_EQ(uart_.port(kUartPort).tx, "ping");
  // Once it has gone, the next is served on a stream of its own.
  first.reset();
  ASSERT_TRUE(bench_.station.waitForCalls(FakeUart::kStream, 1));
  auto next = telnetClient();
  ASSERT_NE(next, nullptr);
  next->send("pong");
  EXPECT_EQ(next->read(4), "pong");
  EXPECT_EQ(streams().size(), 2u);
  next.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  // The debug lines name each client.
  EXPECT_NE(r.err.find("tavrik: uart tunnel: client 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": a client is connected\n"), std::string::npos) << r.err;
  // The first stream ended with the client: half-closed, not cancelled.
  EXPECT_EQ(streams()[0].code, grpc::StatusCode::OK);
}

TEST_F(UartTunnelTest, AStationThatDoesNotAnswerInTenSecondsFailsThatClientOnly) {
  testkit::UartStreamScript silent;
  silent.answer = false;
  uart_.scriptStream(silent);
  ASSERT_TRUE(start());
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(clock_.waitForSleep(10s));
  // Nine seconds are not enough to give up.
  clock_.advance(9s);
  EXPECT_TRUE(clock_.waitForSleep(10s));
  clock_.advance(1s);
  EXPECT_EQ(c->readToEnd(), "");
  EXPECT_TRUE(c->ended());
  ASSERT_TRUE(bench_.station.waitForCalls(FakeUart::kStream, 1));
  EXPECT_EQ(streams()[0].code, grpc::StatusCode::CANCELLED);

  // A Station that answers within the ten seconds serves the next client:
  // its Stream reaches the fake once three seconds of the wait have passed.
  uart_.scriptStream({});
  const auto answerAt = clock_.now() + 3s;
  auto forward = testkit::forwardTo(
      grpc::CreateChannel(bench_.station.address(), grpc::InsecureChannelCredentials()));
  auto held = std::make_shared<std::atomic<bool>>(false);
  bench_.station.addRoute(
      [this, forward, held, answerAt](const testkit::CallInfo& call) -> testkit::RawHandler {
        if (call.method != FakeUart::kStream || held->exchange(true)) return nullptr;
        return [this, forward, answerAt](testkit::RawStream& s) {
          while (clock_.now() < answerAt && s.sleepFor(5ms)) {
          }
          return forward(s);
        };
      });
  auto next = admitted();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(clock_.waitForSleep(10s));
  clock_.advance(3s);
  EXPECT_EQ(hexOf(next->read(kOffers.size())), hexOf(kOffers));
  next->send("x");
  EXPECT_EQ(next->read(1), "x");
  next.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving() +
                       "tavrik: cannot open the UART: the Station did not answer; it may run an "
                       "older release that cannot stream a UART, so update it\n");
}

TEST_F(UartTunnelTest, AStreamThatFailsToOpenIsReportedAndTheTunnelGoesOn) {
  auto frame = [](ap::ErrorCode code, const std::string& message) {
    ap::Status st;
    st.set_code(code);
    st.set_message(message);
    return st;
  };
  struct Case {
    const char* name;
    std::optional<ap::Status> refuse;
    grpc::Status status;
    std::string line;
  };
  const Case cases[] = {
      {"busy",
       frame(ap::ERROR_CODE_PERIPHERAL_BUSY, "ERROR_CODE_PERIPHERAL_BUSY: held by a console"),
       grpc::Status::OK,
       "cannot open the UART: another session on this UART (a tunnel, a console, or a runbook) "
       "is using it; close that session first"},
      {"not a UART the Station streams",
       frame(ap::ERROR_CODE_INTERFACE_NOT_SUPPORTED, "uart: console.uart0 cannot stream"),
       grpc::Status::OK, "this peripheral does not support open the UART"},
      {"a configuration the port refuses", frame(ap::ERROR_CODE_INVALID_CONFIG, "uart: bad baud"),
       grpc::Status::OK,
       "UartService.Stream: rpc error: code = InvalidArgument desc = uart: bad baud"},
      {"a failure without a message", frame(ap::ERROR_CODE_OPEN_FAILED, ""), grpc::Status::OK,
       "UartService.Stream: rpc error: code = Internal desc = ERROR_CODE_OPEN_FAILED"},
      {"a Station too old for the call", std::nullopt,
       grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method Stream"),
       "the Station does not know how to open the UART: it may need an update"},
      {"an offline Station", std::nullopt,
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "station not connected"),
       "cannot open the UART — the station \"lab-3\" is offline"},
  };
  ASSERT_TRUE(start());
  std::string want = serving();
  size_t calls = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testkit::UartStreamScript script;
    script.refuse = k.refuse;
    uart_.scriptStream(script);
    uart_.fail("Stream", k.status);
    auto c = admitted();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->readToEnd(), "");
    EXPECT_TRUE(c->ended());
    ASSERT_TRUE(bench_.station.waitForCalls(FakeUart::kStream, ++calls));
    want += "tavrik: " + k.line + "\n";
  }
  uart_.fail("Stream", grpc::Status::OK);
  uart_.scriptStream({});
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, want);
}

TEST_F(UartTunnelTest, ARefusedCredentialStopsTheTunnel) {
  struct Case {
    grpc::StatusCode code;
    std::string err;
  };
  const Case cases[] = {
      {grpc::StatusCode::PERMISSION_DENIED,
       "tavrik: not authorized — ask an Admin of your organization for access\n"},
      {grpc::StatusCode::UNAUTHENTICATED,
       "tavrik: not signed in — run 'tavrik auth login <server>'\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    uart_.fail("Stream", grpc::Status(k.code, "no"));
    ASSERT_TRUE(start());
    auto c = TcpClient::connect(port_);
    ASSERT_NE(c, nullptr);
    auto r = wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, serving() + k.err);
    EXPECT_EQ(c->readToEnd(), "");
    EXPECT_FALSE(testkit::listensHere(port_));
    EXPECT_TRUE(bench_.station.openHandles().empty());
  }
}

TEST_F(UartTunnelTest, RawModePassesBytesUnchangedAndNegotiatesNothing) {
  ASSERT_TRUE(start({"--raw"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uart_.waitForStream());
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Telnet commands are bytes like any other.
  all += hex("FF FA 2C 01 00 00 25 80 FF F0 FF FD 2C");
  c->send(all);
  EXPECT_EQ(hexOf(c->read(all.size())), hexOf(all));
  EXPECT_EQ(hexOf(uart_.port(kUartPort).tx), hexOf(all));
  const Lines sent = frames();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "open { handle { id: \"" + handle() + "\" } config { } lines { } }");
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind("data: ", 0), 0u) << sent[i];
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving("raw"));
}

TEST_F(UartTunnelTest, KeepsAnIdleStreamAliveEveryThirtySeconds) {
  ASSERT_TRUE(start());
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.waitForSleep(30s));
    EXPECT_EQ(keepalives(), n - 1);
    clock_.advance(30s);
    EXPECT_TRUE(eventually([&] { return keepalives() == n; }));
  }
  // No keep-alive follows the client's departure.
  c.reset();
  ASSERT_TRUE(bench_.station.waitForCalls(FakeUart::kStream, 1));
  clock_.advance(30s);
  EXPECT_EQ(keepalives(), 3u);
}

TEST_F(UartTunnelTest, CtrlCEndsItWithAClientConnected) {
  ASSERT_TRUE(start());
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving());
  EXPECT_EQ(c->readToEnd(), "");
  EXPECT_TRUE(c->ended());
  EXPECT_FALSE(testkit::listensHere(port_));
  ASSERT_TRUE(bench_.station.waitForCalls(FakeUart::kStream, 1));
  EXPECT_TRUE(bench_.station.openHandles().empty());
}

TEST_F(UartTunnelTest, WarnsWhenOtherMachinesCanReachTheUART) {
  ASSERT_TRUE(start({"--bind", "0.0.0.0"}));
  auto c = telnetClient();
  ASSERT_NE(c, nullptr);
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: 0.0.0.0:" + local() +
                       " can be reached from other machines: anyone who connects to it can use "
                       "the UART console.uart0 of the station \"lab-3\" without signing in\n"
                       "Serving console.uart0 on 0.0.0.0:" +
                       local() + " as RFC 2217 (Ctrl-C to stop)\n");
}

TEST_F(UartTunnelTest, WorksStraightAtTheController) {
  bench_.direct();
  ASSERT_TRUE(start({"--raw"}));
  auto c = TcpClient::connect(port_);
  ASSERT_NE(c, nullptr);
  c->send("AT\r");
  EXPECT_EQ(c->read(3), "AT\r");
  c.reset();
  auto r = stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, serving("raw"));
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

TEST(Rfc2217State, TranslatesTheStationsCodes) {
  struct Case {
    ap::UartParity parity;
    ap::UartStopBits stop;
    ap::UartFlowControl flow;
    rfc2217::Parity wantParity;
    rfc2217::StopSize wantStop;
    rfc2217::Flow wantFlow;
  };
  const Case cases[] = {
      {ap::UART_PARITY_EVEN, ap::UART_STOP_BITS_ONE_POINT_FIVE, ap::UART_FLOW_CONTROL_HARDWARE,
       rfc2217::Parity::Even, rfc2217::StopSize::OneAndAHalf, rfc2217::Flow::Hardware},
      {ap::UART_PARITY_ODD, ap::UART_STOP_BITS_TWO, ap::UART_FLOW_CONTROL_SOFTWARE,
       rfc2217::Parity::Odd, rfc2217::StopSize::Two, rfc2217::Flow::XonXoff},
      {ap::UART_PARITY_NONE, ap::UART_STOP_BITS_ONE, ap::UART_FLOW_CONTROL_NONE,
       rfc2217::Parity::None, rfc2217::StopSize::One, rfc2217::Flow::None},
      {ap::UART_PARITY_UNSPECIFIED, ap::UART_STOP_BITS_UNSPECIFIED,
       ap::UART_FLOW_CONTROL_UNSPECIFIED, rfc2217::Parity::None, rfc2217::StopSize::One,
       rfc2217::Flow::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ap::UartParity_Name(c.parity));
    ap::UartConfig config;
    config.set_baud_rate(460800);
    config.set_data_bits(0x107);  // the low 8 bits count
    config.set_parity(c.parity);
    config.set_stop_bits(c.stop);
    config.set_flow_control(c.flow);
    const rfc2217::State s = rfc2217State(config);
    EXPECT_EQ(s.Baud, 460800u);
    EXPECT_EQ(s.DataSize, 7);
    EXPECT_EQ(s.Parity, c.wantParity);
    EXPECT_EQ(s.Stop, c.wantStop);
    EXPECT_EQ(s.Flow, c.wantFlow);
    EXPECT_FALSE(s.DTR);
    EXPECT_FALSE(s.RTS);
  }
}

}  // namespace
}  // namespace tavrik
