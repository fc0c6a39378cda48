// What only the built program shows, straight at a controller as inside a
// runbook (TAVRIK_ENDPOINT): the axis named after the group word, exit
// statuses, a wait on real time, and Ctrl+C or SIGTERM ending a watch with
// success and the session closed. The verbs' behaviour is tested in-process
// in stepper_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_motion.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

class StepperProgram : public ::testing::Test {
 protected:
  void SetUp() override { stepper_.add("axis0", {.config = testkit::stepperGeometry(200, 16)}); }

  std::map<std::string, std::string> env() const {
    return testkit::stationEnv(home_.path(), station_.address());
  }

  testing_support::ProcessResult run(const std::vector<std::string>& args) {
    testing_support::ProcessOptions opts;
    opts.env = env();
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  testing_support::TempDir home_;
  testkit::FakeStation station_;
  testkit::FakeStepper stepper_{station_};
};

TEST_F(StepperProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"stepper", "axis0", "move", "--rev", "0.5"},
       "moving to 1600 microsteps (0.500 rev)\n",
       "",
       0},
      // Three polls 10ms apart on the real clock.
      {{"stepper", "axis0", "move", "--by", "1000", "--wait", "--interval", "10ms"},
       "moving to 1000 microsteps\nreached 1000\n",
       "",
       0},
      {{"stepper", "axis0", "move", "--rev", "nan"},
       "",
       "tavrik: --rev NaN is not a finite number\n",
       1},
      {{"stepper", "axis0", "status", "--watch", "--interval", "0s"},
       "",
       "tavrik: --interval must be positive, got 0s\n",
       1},
      {{"stepper", "status"},
       "",
       "tavrik: peripheral is required: name it after \"tavrik stepper\", as in: tavrik stepper "
       "<peripheral> status\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(station_.openHandles().empty());
  EXPECT_EQ(stepper_.axis("axis0").position, 1000);
}

TEST_F(StepperProgram, ASignalEndsTheWatchWithTheSessionClosed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // An hour between polls: only the signal ends the wait for the next one
    // within finish()'s limit.
    testkit::PtyRun pty(TAVRIK_BINARY,
                        {"stepper", "axis0", "status", "--watch", "--interval", "1h"}, env(), 120);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil("stalled=false")) << pty.output();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(pty.output().rfind("Watching stepper state (Ctrl+C to stop)...\npos=", 0), 0u)
        << pty.output();
    EXPECT_TRUE(station_.openHandles().empty()) << "Close reached the Station";
  }
}

}  // namespace
}  // namespace tavrik
