// connect in-process: what it refuses before the console starts, and the
// calls it makes up to there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fake_tty.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;

// The method path the fixture answers on the fake cloud.
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

// Runs connect in-process against the fake cloud, which lists "lab-01" as st-1 and relays to
// station_.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, "st-1");
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id("st-1");
          c->set_name("lab-01");
          return grpc::Status::OK;
        });
    cli_.useCloud(cloud_);
    // A terminal as far as the checks go; the console never starts here.
    devNull_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    cli_.inFd = devNull_;
    cli_.stdinIsTerminal = true;
    cli_.term.isTerminal = true;
  }
  void TearDown() override { close(devNull_); }

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  // Declared after station_, so it is built after it and destroyed before it.
  testkit::FakeTty tty_{station_};
  testkit::CliEnv cli_;
  int devNull_ = -1;
};

TEST_F(ConnectTest, RefusesBeforeAnyCall) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string wantErr;
  };
  // Every case must fail with status 1 and print nothing on standard output.
  const Case cases[] = {
      {"the peripheral twice",
       {"connect", "console.tty0", "-p", "console.tty1"},
       true,
       "tavrik: peripheral: give it as a positional argument or --peripheral, not both\n"},
      {"the peripheral twice, the flag empty",
       {"connect", "console.tty0", "--peripheral="},
       true,
       "tavrik: peripheral: give it as a positional argument or --peripheral, not both\n"},
      {"no peripheral",
       {"connect", "--station", "lab-01"},
       true,
       "tavrik: peripheral is required (positional argument or --peripheral)\n"},
      {"two arguments",
       {"connect", "a", "b"},
       true,
       "tavrik: accepts at most 1 arg(s), received 2\n"},
      {"no terminal",
       {"connect", "--station", "lab-01", "console.tty0"},
       false,
       "tavrik: connect needs a terminal: run it with its input and output on one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case turns the terminal off.
    cli_.stdinIsTerminal = c.terminal;
    auto r = cli_.run(testkit::addGroup<newConnectCommand>, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
  }
  // None of the refusals reached the cloud.
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(ConnectTest, NamesTheStationThatIsOfflineWhenThePeripheralOpens) {
  // The Open call fails with FAILED_PRECONDITION, and the error names the Station. The Open still
  // carried st-1 and the fixture's bearer key, and no OpenSession followed it.
  station_.failOpen(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "station not connected"));
  auto r = cli_.run(testkit::addGroup<newConnectCommand>, {"connect", "--station", "lab-01", "console.tty0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: cannot open the peripheral — the station \"lab-01\" is offline\n");
  auto opens = station_.callsTo(testkit::FakeStation::kOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].info.meta("x-appliance-id"), "st-1");
  EXPECT_EQ(opens[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_TRUE(station_.callsTo(testkit::FakeTty::kOpenSession).empty());
}

TEST_F(ConnectTest, PassesOnWhyTheStationCannotBeFound) {
  // lab-99 is not in the listing. The error names it, and the Station gets no call.
  auto r = cli_.run(testkit::addGroup<newConnectCommand>, {"connect", "--station", "lab-99", "console.tty0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lab-99"), std::string::npos) << r.err;
  EXPECT_TRUE(station_.calls().empty());
}

TEST_F(ConnectTest, PingsTheStreamEveryThirtySecondsBesideTheKeys) {
  // A real pty of 100×30, so the console actually starts in-process.
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  cli_.inFd = slave;
  // Thirty seconds of the fake clock pass in a few real milliseconds.
  cli_.clock().onSleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  testkit::CliResult r;
  std::thread run([&] {
    r = cli_.run(testkit::addGroup<newConnectCommand>, {"connect", "--station", "lab-01", "console.tty0"});
  });
  auto pings = [](const auto& frames) {
    int n = 0;
    for (const auto& f : frames) n += f.has_ping() ? 1 : 0;
    return n;
  };
  // Waits for at least three pings before any key is typed.
  EXPECT_TRUE(tty_.waitFor([&](const auto& f) { return pings(f) >= 3; }));
  termios t{};
  // Waits until the program puts the pty in raw mode (ICANON off), so the bytes written next
  // arrive as keys rather than a cooked line.
  while (tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // "ls\r" followed by Ctrl+A x: the quit is not forwarded, so the Station's input is just "ls\r".
  ASSERT_EQ(write(master, "ls\r\x01x", 5), 5);
  run.join();
  close(master);
  close(slave);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tty_.input(), "ls\r");
  ASSERT_FALSE(cli_.clock().sleeps().empty());
  // Every keep-alive wait lasted the full 30 seconds.
  for (auto d : cli_.clock().sleeps()) EXPECT_EQ(d, std::chrono::seconds(30));
  EXPECT_NE(r.out.find("TAVRIK  lab-01/console.tty0  "), std::string::npos);
  EXPECT_TRUE(station_.openHandles().empty());
}

}  // namespace
}  // namespace tavrik
