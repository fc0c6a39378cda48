// What only the built program shows: exit statuses, Ctrl+C while
// controller logs follows, and a server address refused before any call.
// The verb is tested in-process in controller_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/eventually.h"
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

// The cloud's own port written so that a lenient reader would still reach
// it (wrapped past 65535, signed, padded, with text after it, or after a
// bracketed host without its colon): the program refuses each in one line,
// and the API key never reaches the cloud listening on that port.
TEST_F(ControllerProgram, AServerAddressReadLenientlyNeverGetsTheKey) {
  const std::string port = std::to_string(cloud_.port());
  {
    SCOPED_TRACE("as written, the cloud gets the key");
    testing_support::ProcessOptions opts;
    opts.env = env();
    testing_support::runProcess(TAVRIK_BINARY, {"controller", "list"}, opts);
    const auto calls = cloud_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer key-123");
  }
  const size_t before = cloud_.calls().size();
  const auto badPort = [](const std::string& bad) {
    return "port " + textfmt::quote(bad) + " must be between 1 and 65535";
  };
  const std::pair<std::string, std::string> servers[] = {
      {"127.0.0.1:" + std::to_string(cloud_.port() + 65536),
       badPort(std::to_string(cloud_.port() + 65536))},
      {"127.0.0.1:+" + port, badPort("+" + port)},
      {"127.0.0.1:0" + port, badPort("0" + port)},
      {"127.0.0.1: " + port, badPort(" " + port)},
      {"127.0.0.1:" + port + "\nmore", badPort(port + "\nmore")},
      {"127.0.0.1:" + port + "?a", badPort(port + "?a")},
      // A bracketed host, its port without the colon.
      {"[127.0.0.1]" + port, "expected \":\" and a port after \"]\", not " + textfmt::quote(port)},
      {"[::1]" + port, "expected \":\" and a port after \"]\", not " + textfmt::quote(port)},
  };
  for (const auto& [server, why] : servers) {
    SCOPED_TRACE(server);
    testing_support::ProcessOptions opts;
    opts.env = env();
    opts.env["TAVRIK_SERVER"] = server;
    auto r = testing_support::runProcess(TAVRIK_BINARY, {"controller", "list"}, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrik: invalid TAVRIK_SERVER " + textfmt::quote(server) + ": " + why + "\n");

    // The server a sign-in is asked for, the same way.
    opts.env.erase("TAVRIK_API_KEY");
    r = testing_support::runProcess(TAVRIK_BINARY, {"auth", "login", server}, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "tavrik: auth login: invalid server " + textfmt::quote(server) + ": " + why + "\n");
  }
  EXPECT_EQ(cloud_.calls().size(), before);
  EXPECT_TRUE(cloud_.httpRequests().empty());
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
    ASSERT_TRUE(testkit::eventually(
        [&] { return cloud_.callsTo(kGetLogsMethod).size() >= before + 2; }, 30s))
        << pty.output();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    const std::string out = pty.output();
    EXPECT_EQ(out.find("booted"), out.rfind("booted")) << "printed once: " << out;
  }
}

}  // namespace
}  // namespace tavrik
