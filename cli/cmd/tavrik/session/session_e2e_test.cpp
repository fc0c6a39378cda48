// What only the built program shows: exit statuses and Ctrl+C during a
// follow. The verbs' behaviour is tested in-process in session_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/eventually.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;

constexpr char kWatchLogs[] = "/tavrik.v1.AdminService/WatchLogs";

v1::LogEntry booted() {
  v1::LogEntry e;
  e.mutable_timestamp()->set_seconds(1767225010);
  e.set_severity("INFO");
  e.set_body("booted");
  return e;
}

class SessionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.onUnary<v1::GetSessionRequest, v1::GetSessionResponse>(
        "/tavrik.v1.AdminService/GetSession", [](const auto& req, auto*, const auto&) {
          return grpc::Status(grpc::StatusCode::NOT_FOUND,
                              "session " + req.session_id() + " not found");
        });
    cloud_.onUnary<v1::GetSessionWindowsRequest, v1::GetSessionWindowsResponse>(
        "/tavrik.v1.AdminService/GetSessionWindows", [](const auto&, auto* resp, const auto&) {
          resp->set_station_id("st-7");
          resp->add_windows()->mutable_start()->set_seconds(1767225000);
          return grpc::Status::OK;
        });
  }

  // Signed in with an API key to the fake cloud; no Station selected.
  std::map<std::string, std::string> env() const {
    return testkit::cloudEnv(home_.path(), cloud_, "key-123");
  }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeLogs logs_{cloud_};
};

TEST_F(SessionProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"session", "show", "s9"}, "", "tavrik: session s9 not found\n", 1},
      {{"session", "stop"},
       "",
       "tavrik: no station selected: use --station or run 'tavrik station use'\n",
       1},
      {{"session", "logs", "--format", "json", "s9"},
       R"({"timestamp":"2025-12-31T23:50:10Z","severity":"INFO","body":"booted",)"
       R"("attributes":{},"eventName":"","unit":""})"
       "\n",
       "",
       0},
  };
  logs_.add("st-7", booted());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Ctrl+C or SIGTERM ends a follow with success, also while the stream is open.
TEST_F(SessionProgram, ASignalEndsTheFollow) {
  const v1::LogEntry e = booted();
  for (int sig : {SIGINT, SIGTERM}) {
    // The first stream sends a line and breaks; the next stays open. The
    // open one is waited for inside the fake, so that the script is not
    // replaced before the last run's call has taken its turn.
    auto held = std::make_shared<std::atomic<bool>>(false);
    logs_.setStreams({{{e}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")}},
                     [held] { *held = true; });
    const size_t before = cloud_.callsTo(kWatchLogs).size();
    testkit::PtyRun pty(TAVRIK_BINARY, {"session", "logs", "s1", "--follow"}, env(), 80);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil("2025-12-31 23:50:10 [INFO   ] booted")) << pty.output();
    // The program waits its first second before it tries again.
    ASSERT_TRUE(testkit::eventually([&] { return held->load(); })) << "the stream was not reopened";
    ASSERT_EQ(cloud_.callsTo(kWatchLogs).size(), before + 2);
    // Only the signal ends the run: the stream stays open until cancelled.
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(pty.output(),
              "Following logs (Ctrl+C to stop)...\n2025-12-31 23:50:10 [INFO   ] booted\n");
  }
}

}  // namespace
}  // namespace tavrik
