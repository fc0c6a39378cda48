// What only the built program shows: exit statuses and Ctrl+C while
// controller logs follows. The verb is tested in-process in controller_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"
#include "testing/scoped_env.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;

constexpr char kGetLogsMethod[] = "/tavrik.v1.AdminService/GetLogs";

class ControllerProgram : public ::testing::Test {
 protected:
  // An account whose active Station is st-1, signed in with an API key.
  void SetUp() override {
    testkit::ScopedEnv dir("TAVRIK_CONFIG_DIR", home_.path() + "/config");
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
    ASSERT_FALSE(cliauth::SetActiveStation("acct", "st-1", "lab-1"));
  }

  std::map<std::string, std::string> env() const {
    return testkit::cloudEnv(home_.path(), cloud_, "key-123");
  }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeLogs logs_{cloud_};
};

TEST_F(ControllerProgram, ExitStatuses) {
  logs_.setRefusal([](const v1::GetLogsRequest& req) {
    if (req.severity() != "refused") return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "this needs the logs.read permission");
  });
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"controller", "logs"}, "", 0},
      {{"controller", "logs", "soon"},
       "tavrik: invalid start time: unrecognized time format: \"soon\"\n",
       1},
      {{"controller", "logs", "--severity", "refused"},
       "tavrik: this needs the logs.read permission — ask an Admin of your organization for it\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Following ends with success on Ctrl+C or SIGTERM, as the session follow does.
TEST_F(ControllerProgram, ASignalEndsTheFollow) {
  v1::LogEntry e;
  e.mutable_timestamp()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     60);
  e.set_severity("INFO");
  e.set_body("booted");
  logs_.add("st-1", e);
  for (int sig : {SIGINT, SIGTERM}) {
    const size_t before = cloud_.callsTo(kGetLogsMethod).size();
    testkit::PtyRun pty(TAVRIK_BINARY, {"controller", "logs", "-f"}, env(), 80);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil("[INFO   ] - booted")) << pty.output();
    // The first poll after the backlog.
    for (int i = 0; i < 500 && cloud_.callsTo(kGetLogsMethod).size() < before + 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    const std::string out = pty.output();
    EXPECT_EQ(out.find("booted"), out.rfind("booted")) << "printed once: " << out;
  }
}

}  // namespace
}  // namespace tavrik
