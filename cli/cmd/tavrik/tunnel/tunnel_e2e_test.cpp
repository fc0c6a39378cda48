// The built program's tunnel with real clients: curl fetching a page from
// a loopback HTTP server, nc passing its half-close, and the exit statuses
// of Ctrl+C, SIGTERM, bad input and a refusal by the cloud.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/eventually.h"
#include "testing/fake_portforward.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/loopback_tcp.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testkit::eventually;

// Runs the built binary against a fake cloud relaying to a fake station with id st-1, named lab-3
// so "--station lab-3" resolves. forward_ answers the station's Forward streams and is declared
// after station_, which it is built from.
class TunnelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, "st-1");
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          resp->add_controllers()->set_controller_id("st-1");
          resp->mutable_controllers(0)->set_name("lab-3");
          return grpc::Status::OK;
        });
  }
  // Points the program at the fake cloud with a temporary home directory.
  std::map<std::string, std::string> env() const { return testkit::cloudEnv(home_.path(), cloud_); }
  std::vector<std::string> tunnelArgs(int targetPort, int localPort) const {
    return {"tunnel", "127.0.0.1:" + std::to_string(targetPort), std::to_string(localPort),
            "--station", "lab-3"};
  }
  // The exact line the program prints once it listens; tests compare the whole output against it.
  std::string forwarding(int targetPort, int localPort) const {
    return "Forwarding 127.0.0.1:" + std::to_string(localPort) +
           " -> 127.0.0.1:" + std::to_string(targetPort) + " via lab-3 (Ctrl-C to stop)";
  }

  TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  testkit::FakePortForward forward_{station_};
};

TEST_F(TunnelProgram, CurlFetchesAPageThroughItAndBothSignalsEndItWell) {
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello through the station\n", "text/plain");
  });
  // The web server takes an OS-chosen loopback port and serves on its own thread until stop().
  const int webPort = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  // Each signal gets a fresh tunnel on a fresh port, so the closed-port check applies to each run.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const int port = testkit::freePort();
    testkit::PtyRun pty(TAVRIK_BINARY, tunnelArgs(webPort, port), env(), 200);
    ASSERT_TRUE(pty.started());
    // Waiting for the end of the Forwarding line means the listener is open before curl connects.
    ASSERT_TRUE(pty.readUntil("(Ctrl-C to stop)")) << pty.output();
    testing_support::ProcessOptions opts;
    // curl gets an environment with only PATH set.
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    auto curl = testing_support::runProcess(
        "/usr/bin/curl",
        {"-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/"}, opts);
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_EQ(curl.out, "hello through the station\n");
    kill(pty.pid(), sig);
    // Either signal must end the program with status 0 and no output beyond the Forwarding line.
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(pty.output(), forwarding(webPort, port) + "\n");
    EXPECT_FALSE(testkit::isListening(port));
  }
  web.stop();
  serving.join();
}

TEST_F(TunnelProgram, NcHalfClosesThroughIt) {
  testkit::TcpServer echo(testkit::TcpServer::echo());
  const int port = testkit::freePort();
  testkit::PtyRun pty(TAVRIK_BINARY, tunnelArgs(echo.port(), port), env(), 200);
  ASSERT_TRUE(pty.readUntil("(Ctrl-C to stop)")) << pty.output();
  std::string text;
  // 20,000 numbered lines come to 208,890 bytes, enough to need many frames each way.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  testing_support::ProcessOptions opts;
  opts.env = {{"PATH", "/usr/bin:/bin"}};
  opts.stdinData = text;
  // -N: shut the socket's sending side down at the end of input; nc then
  // ends when the echo's end comes back.
  auto nc =
      testing_support::runProcess("/usr/bin/nc", {"-N", "127.0.0.1", std::to_string(port)}, opts);
  EXPECT_EQ(nc.exitCode, 0) << nc.err;
  // EXPECT_TRUE over the comparison keeps a mismatch from printing both large strings; only their
  // sizes are shown.
  EXPECT_TRUE(nc.out == text) << nc.out.size() << " of " << text.size() << " bytes";
  kill(pty.pid(), SIGINT);
  EXPECT_EQ(pty.finish(), 0) << pty.output();
}

TEST_F(TunnelProgram, EndsWithOneLineAndStatusOneWhenItCannotServe) {
  // Holds a port so the tunnel's listen on it fails.
  testkit::TcpServer taken([](int) {});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  // In the port-in-use case target and local port are the same; only the local one matters, since
  // listening fails before any dial.
  const Case cases[] = {
      {"a bad target",
       {"tunnel", "[::1]:0", "2222"},
       "tavrik: invalid target \"[::1]:0\": port \"0\" must be between 1 and 65535\n"},
      {"a port in use", tunnelArgs(taken.port(), taken.port()),
       "tavrik: listen on 127.0.0.1:" + std::to_string(taken.port()) +
           ": bind: address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    // Both failures give status 1, nothing on stdout and one stderr line.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
  }
}

TEST_F(TunnelProgram, ARefusalOfTheCloudEndsItWithStatusOne) {
  // Every Forward stream is refused with PERMISSION_DENIED, which ends the whole tunnel.
  forward_.answer([](const ap::ForwardOpen&, int) {
    testkit::ForwardAnswer a;
    a.status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to lab-3");
    return a;
  });
  testkit::TcpServer echo(testkit::TcpServer::echo());
  const int port = testkit::freePort();
  testing_support::ProcessOptions opts;
  opts.env = env();
  testing_support::ProcessResult r;
  // The program runs on its own thread because it keeps serving until the refusal ends it; the
  // test connects meanwhile.
  std::thread run(
      [&] { r = testing_support::runProcess(TAVRIK_BINARY, tunnelArgs(echo.port(), port), opts); });
  ASSERT_TRUE(eventually([&] { return testkit::isListening(port); }));
  // This connection opens the Forward stream that draws the refusal.
  auto client = testkit::TcpClient::connect(port);
  ASSERT_NE(client, nullptr);
  run.join();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, forwarding(echo.port(), port) +
                       "\ntavrik: not authorized — ask an Admin of your organization for access\n");
  // The client's connection ends with nothing read once the program exits.
  EXPECT_EQ(client->readToEnd(), "");
}

}  // namespace
}  // namespace tavrik
