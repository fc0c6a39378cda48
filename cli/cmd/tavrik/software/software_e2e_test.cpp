// The built program straight at a controller, as inside a runbook
// (TAVRIK_ENDPOINT): binary data through real pipes both ways, exit
// statuses, and a write that waits for its input at a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_serial.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

constexpr char kBridgeLocation[] = "dut-bridge.software0";

// Each test gets its own home directory and fake Station, with the built binary pointed at them
// through env.
class SoftwareProgram : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return testkit::stationEnv(home_.path(), station_.address());
  }

  // Runs the built binary with input as its whole stdin.
  testing_support::ProcessResult run(const std::vector<std::string>& args,
                                     const std::string& input = "") {
    testing_support::ProcessOptions opts;
    opts.env = env();
    opts.stdinData = input;
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  testing_support::TempDir home_;
  testkit::FakeStation station_;
  testkit::FakeSoftware software_{station_};
};

TEST_F(SoftwareProgram, BinaryThroughPipes) {
  std::string binary;
  // Every byte value once, so any byte the pipes altered or dropped would show.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  software_.add(kBridgeLocation, {.output = binary});

  // 512 bytes go in; the note goes to stderr and stdout stays empty.
  auto written = run({"software", kBridgeLocation, "write"}, binary + binary);
  EXPECT_EQ(written.exitCode, 0);
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "wrote 512 bytes\n");
  EXPECT_EQ(software_.written(kBridgeLocation), binary + binary);

  auto read = run({"software", kBridgeLocation, "read"});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.out, binary);
  EXPECT_EQ(read.err, "");
  // After both runs, no handle is left open on the Station.
  EXPECT_TRUE(station_.openHandles().empty());
}

TEST_F(SoftwareProgram, AFailingScriptExitsOne) {
  software_.add(kBridgeLocation, {.output = "half a reading", .readExit = 3});
  auto r = run({"software", kBridgeLocation, "read"});
  // A nonzero script exit gives status 1, with the script's output still on stdout.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "half a reading");
  EXPECT_EQ(r.err, "tavrik: read script exited with code 3\n");
}

TEST_F(SoftwareProgram, AtATerminalTheInputEndsWithCtrlD) {
  software_.add(kBridgeLocation, {});
  // Runs the binary under a pseudo-terminal 80 columns wide, so stdin is a terminal and the prompt
  // appears.
  testkit::PtyRun pty(TAVRIK_BINARY, {"software", kBridgeLocation, "write"}, env(), 80);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.readUntil("Ctrl+D")) << pty.output();
  // Ctrl+D on a line of its own ends the input; only "42\n" is sent.
  pty.type("42\n\x04");
  EXPECT_EQ(pty.finish(), 0) << pty.output();
  EXPECT_EQ(software_.written(kBridgeLocation), "42\n");
}

// Nothing of the Station is held while the input is typed: Ctrl+C there
// ends the program before any session opens.
TEST_F(SoftwareProgram, CtrlCWhileTheInputIsTypedOpensNothing) {
  software_.add(kBridgeLocation, {});
  testkit::PtyRun pty(TAVRIK_BINARY, {"software", kBridgeLocation, "write"}, env(), 80);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.readUntil("Ctrl+D")) << pty.output();
  pty.type("partial");
  // SIGINT arrives while the input is still partial, before any session could open.
  kill(pty.pid(), SIGINT);
  EXPECT_NE(pty.finish(), 0) << pty.output();
  EXPECT_TRUE(station_.sessions().empty());
  EXPECT_EQ(software_.written(kBridgeLocation), "");
}

}  // namespace
}  // namespace tavrik
