// The built program straight at a controller, as inside a runbook
// (TAVRIK_ENDPOINT): the peripheral named after the group word, exit
// statuses, and raw bytes through a pipe as they came.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_serial.h"
#include "testing/fakestation.h"
#include "testing/process.h"

namespace tavrik {
namespace {

// Runs the built binary once per case against a fake station and checks the exit status, stdout
// and stderr exactly.
TEST(SpiProgram, ExitStatusesAndRawBytes) {
  testing_support::TempDir home;
  testkit::FakeStation station;
  testkit::FakeSpi spi(station);
  // Per the first case, a raw read from register 00 returns these four bytes unchanged, the 0x00
  // bytes included.
  spi.add("dut.spi0", std::string("\x00\xff\x00\x0a", 4));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"spi", "dut.spi0", "read", "00", "4", "--format", "raw"},
       std::string("\x00\xff\x00\x0a", 4),
       "",
       0},
      {{"spi", "dut.spi0", "transfer", "0000"}, "5A 00\n", "", 0},
      {{"spi", "dut.spi0", "write", "7f", "--register", "03"}, "2 bytes written\n", "", 0},
      {{"spi", "dut.spi0", "transfer", "badf00d"},
       "",
       "tavrik: data: invalid hex \"badf00d\": odd number of digits (7)\n",
       1},
      {{"spi", "transfer", "00"},
       "",
       "tavrik: peripheral is required: name it after \"tavrik spi\", as in: tavrik spi "
       "<peripheral> transfer\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    testing_support::ProcessOptions opts;
    // HOME, the config and the task state point into a temporary directory, and TAVRIK_ENDPOINT
    // points at the fake station, so the runs share no state with the user's own setup.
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
  // The write case put 7f at register 3.
  EXPECT_EQ(spi.registers("dut.spi0")[3], '\x7f');
  // Every run closed its session, the failing runs included.
  EXPECT_TRUE(station.openHandles().empty());
}

}  // namespace
}  // namespace tavrik
