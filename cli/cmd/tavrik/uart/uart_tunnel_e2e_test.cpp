// The built program's uart tunnel with real clients: pyserial speaking
// RFC 2217 through the fake cloud, nc on the raw byte stream straight at
// a controller, and the exit statuses of both signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_serial.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/loopback_tcp.h"
#include "testing/process.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

// Opens the port as a program that flashes a board would, drives its
// lines, sends a break, and echoes 16 KiB of every byte value through the
// looped-back UART; then reads the modem inputs, which the Station reports
// with its answer to the first line change.
constexpr char kPyserial[] = R"(
import sys, time, serial
s = serial.serial_for_url("rfc2217://localhost:" + sys.argv[1], baudrate=57600, bytesize=7,
                          parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_TWO, timeout=10)
s.dtr = False
s.rts = True
s.send_break(0.25)
s.reset_input_buffer()
data = bytes(range(256)) * 64
s.write(data)
back = s.read(len(data))
print("echo", "ok" if back == data else "lost %d of %d" % (len(data) - len(back), len(data)))
end = time.time() + 10
while not s.cts and time.time() < end:
    time.sleep(0.01)
print("cts=%s dsr=%s ri=%s cd=%s" % (s.cts, s.dsr, s.ri, s.cd))
s.close()
)";

class UartTunnelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, "st-1");
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          resp->add_controllers()->set_controller_id("st-1");
          resp->mutable_controllers(0)->set_name("lab-3");
          return grpc::Status::OK;
        });
    testkit::UartPort port;
    port.config.set_baud_rate(115200);
    port.config.set_data_bits(8);
    port.config.set_parity(ap::UART_PARITY_NONE);
    port.config.set_stop_bits(ap::UART_STOP_BITS_ONE);
    port.config.set_flow_control(ap::UART_FLOW_CONTROL_NONE);
    // CTS, DSR and DCD asserted by the board.
    port.lines.set_cts(true);
    port.lines.set_dsr(true);
    port.lines.set_dcd(true);
    port.loopback = true;
    uart_.add("console.uart0", port);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},      {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
            {"PATH", "/usr/bin:/bin"},   {"SSL_CERT_FILE", cloud_.caFile()},
            {"TAVRIK_API_KEY", "key-1"}, {"TAVRIK_SERVER", cloud_.address()}};
  }
  // Starts the tunnel on a free port and waits until it serves. A test
  // program running beside this one may take the port first: then another.
  std::unique_ptr<testkit::PtyRun> tunnel(const std::vector<std::string>& flags,
                                          const std::map<std::string, std::string>& vars,
                                          int* port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      *port = testkit::freePort();
      std::vector<std::string> args = {"uart", "console.uart0", "tunnel", std::to_string(*port)};
      args.insert(args.end(), flags.begin(), flags.end());
      auto pty = std::make_unique<testkit::PtyRun>(TAVRIK_BINARY, args, vars, 200);
      if (pty->readUntil("(Ctrl-C to stop)")) return pty;
      if (pty->output().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "the tunnel does not serve: " << pty->output();
        return nullptr;
      }
    }
    ADD_FAILURE() << "every port tried was taken";
    return nullptr;
  }
  std::string serving(int port, const char* as) const {
    return "Serving console.uart0 on 127.0.0.1:" + std::to_string(port) + " as " + as +
           " (Ctrl-C to stop)\n";
  }

  TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  testkit::FakeUart uart_{station_};
};

TEST_F(UartTunnelProgram, PyserialDrivesTheUartAsIfItWereHere) {
  int port = 0;
  auto served = tunnel({"--station", "lab-3"}, env(), &port);
  ASSERT_NE(served, nullptr);
  testkit::PtyRun& pty = *served;

  testing_support::ProcessResult py;
  std::thread client([&] {
    testing_support::ProcessOptions opts;
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    opts.timeout = 60s;
    py = testing_support::runProcess("/usr/bin/python3", {"-c", kPyserial, std::to_string(port)},
                                     opts);
  });
  client.join();
  EXPECT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out, "echo ok\ncts=True dsr=True ri=False cd=True\n");

  kill(pty.pid(), SIGINT);
  EXPECT_EQ(pty.finish(), 0);
  EXPECT_EQ(pty.output(), serving(port, "RFC 2217"));
  EXPECT_FALSE(testkit::isListening(port));

  auto calls = station_.callsTo(testkit::FakeUart::kStream);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("x-appliance-id"), "st-1");
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer key-1");
  Lines control;
  std::string data;
  for (const auto& f : testkit::FakeUart::frames(calls[0])) {
    if (f.has_data()) {
      data += f.data();
    } else if (!f.has_keepalive() && !f.has_open()) {
      control.push_back(f.ShortDebugString());
    }
  }
  // Opening: the settings asked for (parity and stop bits in the Station's
  // numbering), flow control left to the Station, DTR and RTS asserted,
  // the receive buffer purged; then the script's own requests.
  EXPECT_EQ(control, (Lines{
                         "set_config { baud_rate: 57600 }",
                         "set_config { data_bits: 7 }",
                         "set_config { parity: UART_PARITY_EVEN }",
                         "set_config { stop_bits: UART_STOP_BITS_TWO }",
                         "set_lines { lines { dtr: true } }",
                         "set_lines { lines { rts: true } }",
                         "purge_rx: true",
                         "set_lines { lines { dtr: false } }",
                         "set_lines { lines { rts: true } }",
                         "break_ms: 250",
                         "purge_rx: true",
                     }));
  std::string want;
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 256; ++b) want.push_back(static_cast<char>(b));
  }
  EXPECT_TRUE(data == want) << data.size() << " bytes";
  auto p = uart_.port("console.uart0");
  EXPECT_EQ(p.config.baud_rate(), 57600u);
  EXPECT_EQ(p.config.parity(), ap::UART_PARITY_EVEN);
  EXPECT_EQ(p.config.stop_bits(), ap::UART_STOP_BITS_TWO);
  EXPECT_TRUE(station_.openHandles().empty());
}

TEST_F(UartTunnelProgram, NcGetsTheRawBytesStraightFromTheControllerAndSignalsEndIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::map<std::string, std::string> vars = {{"HOME", home_.path()},
                                               {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
                                               {"TAVRIK_TASK_STATE", home_.path() + "/task.json"},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"TAVRIK_ENDPOINT", station_.address()}};
    int port = 0;
    auto served = tunnel({"--raw"}, vars, &port);
    ASSERT_NE(served, nullptr);
    testkit::PtyRun& pty = *served;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " \xff\xfa\x2c\r\n";
    testing_support::ProcessOptions opts;
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    opts.stdinData = text;
    // -N: shut the sending side down at the end of input; nc then ends when
    // the tunnel closes the connection after the echo.
    auto nc =
        testing_support::runProcess("/usr/bin/nc", {"-N", "127.0.0.1", std::to_string(port)}, opts);
    EXPECT_EQ(nc.exitCode, 0) << nc.err;
    EXPECT_TRUE(nc.out == text) << nc.out.size() << " of " << text.size() << " bytes";
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0);
    EXPECT_EQ(pty.output(), serving(port, "raw"));
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

}  // namespace
}  // namespace tavrik
