// The console as a person sees it: the built program in a real terminal
// (tmux) against the fake cloud relaying to a fake Station's console TTY.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_tty.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testkit::FakeTty;
using testkit::Tmux;

constexpr char kStationID[] = "st-1";

std::vector<ap::TtyClientMessage> resizes(const std::vector<ap::TtyClientMessage>& frames) {
  std::vector<ap::TtyClientMessage> out;
  for (const auto& f : frames) {
    if (f.has_resize()) out.push_back(f);
  }
  return out;
}

class ConnectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::relayStation(cloud_, station_, kStationID);
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id(kStationID);
          c->set_name("lab-01");
          c->set_connected(true);
          return grpc::Status::OK;
        });
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},        {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
            {"PATH", "/usr/bin:/bin"},     {"SHELL", "/bin/sh"},
            {"LANG", "C.UTF-8"},           {"SSL_CERT_FILE", cloud_.caFile()},
            {"TAVRIK_API_KEY", "key-123"}, {"TAVRIK_SERVER", cloud_.address()}};
  }

  // connect in a window of cols x rows; fails the test when the console
  // does not come up.
  std::unique_ptr<Tmux> start(int cols = 100, int rows = 30,
                              std::vector<std::string> args = {"--station", "lab-01",
                                                               "console.tty0"},
                              std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> cmd = {TAVRIK_BINARY, "connect"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    auto tmux = std::make_unique<Tmux>(cmd, e, cols, rows);
    EXPECT_TRUE(tmux->started());
    EXPECT_TRUE(tmux->waitForText("Connected")) << tmux->screen();
    return tmux;
  }

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  testing_support::TempDir home_;
};

TEST_F(ConnectProgram, ShowsTheRemoteScreenAndPassesKeysUntilCtrlAX) {
  FakeTty tty(station_, {.greeting = "login: ", .followResize = false});
  auto tmux = start();
  ASSERT_TRUE(tmux->waitForText("login:"));
  EXPECT_TRUE(tmux->waitForText("Remote: 80×24  Local: 98×26")) << tmux->screen();
  EXPECT_EQ(tmux->title(), "TAVRIK – lab-01/console.tty0");
  const std::string screen = tmux->screen();
  EXPECT_NE(screen.find("  TAVRIK  lab-01/console.tty0  Connected"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│login:"), std::string::npos) << screen;

  // One resize for the usable area of 100 x 30, once the session opened.
  ASSERT_TRUE(tty.waitFor([](const auto& f) { return !resizes(f).empty(); }));
  auto first = tty.frames().front();
  EXPECT_TRUE(first.has_open());
  EXPECT_FALSE(first.open().has_requested_size());
  EXPECT_EQ(first.open().handle().id(), "h1");

  tmux->type("root");
  tmux->keys({"Enter", "C-c", "C-a", "C-a"});
  ASSERT_TRUE(tty.waitForInput(std::string("root\r\x03\x01", 7))) << tty.input();
  EXPECT_TRUE(tmux->waitForText("│login: root")) << tmux->screen();

  tmux->keys({"C-a", "x"});
  EXPECT_EQ(tmux->waitExit(), 0);
  EXPECT_EQ(tmux->sttyAfter(), tmux->sttyBefore());
  EXPECT_EQ(tmux->screen().find("TAVRIK"), std::string::npos) << tmux->screen();
  auto rs = resizes(tty.frames());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].resize().size().cols(), 98);
  EXPECT_EQ(rs[0].resize().size().rows(), 26);
  EXPECT_EQ(tty.input(), std::string("root\r\x03\x01", 7));
  EXPECT_TRUE(tty.waitClosed());
  EXPECT_TRUE(station_.openHandles().empty());
  EXPECT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
}

}  // namespace
}  // namespace tavrik
