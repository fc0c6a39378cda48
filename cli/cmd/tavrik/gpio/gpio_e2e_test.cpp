// What only the built program shows, straight at a controller as inside a
// runbook (TAVRIK_ENDPOINT): exit statuses, and Ctrl+C or SIGTERM ending a
// watch with success and the session closed. The verbs' behaviour is tested
// in-process in gpio_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peripherals.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;

// A fake station with one GPIO interface, where pin 1 "cpu_pg" is an input reading high, and one
// relay interface, where channel 1 "acpower" is off. station_ is declared before the fakes that
// take it, so it is constructed first.
class GpioProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory_.add("dut_io.gpio0", ap::PROTOCOL_TYPE_GPIO);
    inventory_.add("dut_buttons.relay0", ap::PROTOCOL_TYPE_RELAY);
    gpio_.add("dut_io.gpio0",
              {testkit::gpioPin(1, "cpu_pg", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_HIGH)});
    relay_.add("dut_buttons.relay0", {{1, "acpower", false}});
  }

  // Points the program at the temporary home and at the fake station's address.
  std::map<std::string, std::string> env() const {
    return testkit::stationEnv(home_.path(), station_.address());
  }

  testing_support::TempDir home_;
  testkit::FakeStation station_;
  testkit::FakeInventory inventory_{station_};
  testkit::FakeGpio gpio_{station_};
  testkit::FakeRelay relay_{station_};
};

// Runs the built binary once per case and compares its exit status, stdout and stderr exactly. A
// bare pin number without -p exits 1, and a watch whose stream closes exits 1 with the EOF
// message.
TEST_F(GpioProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"gpio", "read", "cpu_pg"},
       " NAME    PIN  LEVEL \n"
       "────────────────────\n"
       " cpu_pg  1    high  \n",
       "",
       0},
      {{"relay", "write", "acpower", "on"}, "1=on\n", "", 0},
      {{"gpio", "read", "1"},
       "",
       "tavrik: gpio \"1\" is a number: pass --peripheral to say which interface it is on\n",
       1},
      {{"gpio", "watch", "-p", "dut_io.gpio0"},
       "pin=cpu_pg (1) level=high edge=unspecified index=0\n",
       "Watching for GPIO events (Ctrl+C to stop)...\ntavrik: WatchStream.Recv: EOF\n",
       1},
  };
  // Set once before the loop. With hold false, the watch case's stream closes after the initial
  // level, which takes runGpioWatch's EOF path.
  gpio_.watch({.hold = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after all runs: every session opened by every case was closed.
  EXPECT_TRUE(station_.openHandles().empty());
}

// For each signal, starts a watch in a pty, waits for the initial-level line, then sends the
// signal. It expects status 0, only the banner and that one line as output, and no open handles.
TEST_F(GpioProgram, ASignalEndsTheWatchWithTheSessionClosed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    gpio_.watch({.events = {}});
    testkit::PtyRun pty(TAVRIK_BINARY, {"gpio", "watch", "cpu_pg"}, env(), 80);
    ASSERT_TRUE(pty.started());
    // Waiting for the first event ensures the stream is running before the signal arrives.
    ASSERT_TRUE(pty.readUntil("index=0")) << pty.output();
    kill(pty.pid(), sig);
    // The Station holds the stream for an hour: only the signal ends it
    // within finish()'s limit.
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(pty.output(),
              "Watching for GPIO events (Ctrl+C to stop)...\n"
              "pin=cpu_pg (1) level=high edge=unspecified index=0\n");
    EXPECT_TRUE(station_.openHandles().empty()) << "Close reached the Station";
  }
}

}  // namespace
}  // namespace tavrik
