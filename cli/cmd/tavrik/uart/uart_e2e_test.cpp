// The built program straight at a controller, as inside a runbook
// (TAVRIK_ENDPOINT): the port named after the group word, exit statuses,
// raw bytes through a pipe, and a reply that did not match shown before
// the failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_serial.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

TEST(UartProgram, ExitStatusesAndOutput) {
  testing_support::TempDir home;
  testkit::FakeStation station;
  testkit::FakeUart uart(station);
  // The length is given explicitly because the literal contains a NUL byte, which would otherwise
  // end the string.
  const std::string binary("\x00\r\nU-Boot\xff", 10);
  struct Case {
    std::string rx;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {binary, {"uart", "console.uart0", "read"}, binary, "", 0},
      {binary,
       {"uart", "console.uart0", "recv", "--format", "hex", "--bytes", "3"},
       "00 0D 0A\n",
       "",
       0},
      {"",
       {"uart", "console.uart0", "read", "--timeout", "2s"},
       "",
       "tavrik: timed out after 2s waiting for data on console.uart0: check the wiring and baud "
       "rate, or raise --timeout\n",
       1},
      {"",
       {"uart", "console.uart0", "transfer", "ping", "--expect", "^pong"},
       "nope",
       "tavrik: the reply did not match --expect within 10s: check the pattern and the output "
       "above, or raise --timeout\n",
       1},
      {"",
       {"uart", "console.uart0", "write", "--binary", "0x01AB", "--format", "json"},
       "{\"bytes_written\":2}\n",
       "",
       0},
      {"",
       {"uart", "console.uart0", "break", "--duration", "11s"},
       "",
       "tavrik: --duration must be at most 10s\n",
       1},
  };
  // Every case runs the built program as a separate process against the same fake station, with a
  // fresh port setup, and compares stdout, stderr and the exit status exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    testkit::UartPort port;
    // rx is what the port has waiting to be read; every write is answered with "nope", which the
    // transfer case prints before failing to match ^pong.
    port.rx = c.rx;
    port.reply = [](const std::string&) { return std::string("nope"); };
    uart.add("console.uart0", port);
    testing_support::ProcessOptions opts;
    // The home, config and task-state paths all point into a temporary directory. TAVRIK_ENDPOINT
    // points the program at the fake station.
    opts.env = {{"HOME", home.path()},
                {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
                {"TAVRIK_TASK_STATE", home.path() + "/task.json"},
                {"PATH", "/usr/bin:/bin"},
                {"TAVRIK_ENDPOINT", station.address()}};
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all cases: no session was left open, including those of the failing cases.
  EXPECT_TRUE(station.openHandles().empty());
}

// A signal while the Station waits for data cancels the call: the program
// fails at once, and the session's Close still reaches the Station.
TEST(UartProgram, ASignalDuringAReadEndsItWithTheSessionClosed) {
  testing_support::TempDir home;
  testkit::FakeStation station;
  testkit::FakeUart uart(station);
  uart.add("console.uart0", {});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // holdCall keeps Recv from answering; the callback counts each arrival, so the test knows the
  // read is waiting at the Station.
  testkit::holdCall(station, "/tavrik.appliance.v1.UartService/Recv", [&] {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  });
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
                                                  {"TAVRIK_TASK_STATE", home.path() + "/task.json"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TAVRIK_ENDPOINT", station.address()}};
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The count is taken before each run, because it keeps rising across the loop's two signals.
    const int before = [&] {
      std::lock_guard lock(mu);
      return arrived;
    }();
    // A one-hour timeout means only the signal can end the read within the test.
    testkit::PtyRun pty(TAVRIK_BINARY, {"uart", "console.uart0", "read", "--timeout", "1h"}, env,
                        80);
    ASSERT_TRUE(pty.started());
    {
      std::unique_lock lock(mu);
      // The 30-second bound makes a read that never arrives fail the test instead of hanging it.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived > before; }));
    }
    // The signal arrives while Recv is held; the run must end with status 1 and only the CANCELLED
    // status text on the terminal.
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 1);
    EXPECT_EQ(pty.output(), "tavrik: CANCELLED\n");
    EXPECT_TRUE(station.openHandles().empty()) << "Close reached the Station";
  }
}

}  // namespace
}  // namespace tavrik
