// connect in-process: what it refuses before the console starts, and the
// calls it makes up to there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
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

constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

void addConnect(cmdline::Command& root) { root.add(newConnectCommand()); }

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
    cli_.stdinIsTerminal = c.terminal;
    auto r = cli_.run(addConnect, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr);
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(ConnectTest, NamesTheStationThatIsOfflineWhenThePeripheralOpens) {
  station_.failOpen(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "station not connected"));
  auto r = cli_.run(addConnect, {"connect", "--station", "lab-01", "console.tty0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: cannot open the peripheral — the station \"lab-01\" is offline\n");
  auto opens = station_.callsTo(testkit::FakeStation::kOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].info.meta("x-appliance-id"), "st-1");
  EXPECT_EQ(opens[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_TRUE(station_.callsTo(testkit::FakeTty::kOpenSession).empty());
}

TEST_F(ConnectTest, PassesOnWhyTheStationCannotBeFound) {
  auto r = cli_.run(addConnect, {"connect", "--station", "lab-99", "console.tty0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lab-99"), std::string::npos) << r.err;
  EXPECT_TRUE(station_.calls().empty());
}

}  // namespace
}  // namespace tavrik
