// What only the built program shows, straight at a controller as inside a
// runbook (TAVRIK_ENDPOINT): the radio named after the group word, exit
// statuses, the key read from a pipe, a key line that never ends refused, and
// at a terminal the key asked for without echo and a key typed on the command
// line warned about. The verbs' behaviour is tested in-process in
// wifi_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_motion.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

// The key the one access point below takes; a connect with any other key fails.
constexpr char kPassphrase[] = "s3cret-passphrase";

class WifiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WifiRadio radio;
    // One WPA2 network at -50 dBm on the radio named "radio", the word each command line gives
    // after "wifi".
    radio.inRange = {testkit::accessPoint("unit-ap", "aa:bb:cc:dd:ee:01", -50, kPassphrase)};
    wifi_.add("radio", radio);
  }

  // Environment for the built program: a fresh home folder and the fake station's address, so
  // configuration comes only from the temporary home.
  std::map<std::string, std::string> env() const {
    return testkit::stationEnv(home_.path(), station_.address());
  }

  testing_support::TempDir home_;
  testkit::FakeStation station_;
  // Declared after station_, which it is built on; members are constructed in declaration order.
  testkit::FakeWifi wifi_{station_};
};

constexpr char kJoined[] =
    "Associated with \"unit-ap\" (aa:bb:cc:dd:ee:01, -50 dBm).\nAddress 192.168.4.23/24 on "
    "wlan0.\n";

// Runs each case as its own process with its own standard input, checking exit status, standard
// output and standard error.
TEST_F(WifiProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"wifi", "radio", "scan"},
       "",
       " SSID     BSSID              CHAN  SIGNAL   SECURITY \n"
       "─────────────────────────────────────────────────────\n"
       " unit-ap  aa:bb:cc:dd:ee:01  6     -50 dBm  WPA2-PSK \n",
       "",
       0},
      {{"wifi", "radio", "connect", "--ssid", "unit-ap", "--psk", "-"},
       std::string(kPassphrase) + "\n",
       kJoined,
       "",
       0},
      {{"wifi", "radio", "connect", "--psk", "-"}, "", "", "tavrik: --ssid is required\n", 1},
      {{"wifi", "radio", "link", "--format", "yaml"},
       "",
       "",
       "tavrik: unknown --format \"yaml\" (want text or json)\n",
       1},
      {{"wifi", "radio", "disconnect"}, "", "Disconnected.\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testing_support::ProcessOptions opts;
    opts.env = env();
    opts.stdinData = c.in;
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // After all cases, refused ones included, no handle is left open on the station.
  EXPECT_TRUE(station_.openHandles().empty());
}

// A key line that never ends, from a pipe or a file, is refused at 1 KiB;
// held to 512 MiB of address space, a program that read it on would abort.
TEST_F(WifiProgram, AKeyLineThatNeverEndsIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  const std::vector<std::string> connect = {"wifi", "radio", "connect", "--ssid", "unit-ap"};
  // /dev/zero never yields a newline, and its mode lets others read it, so the file case prints
  // the mode warning before the refusal.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--psk", "-"},
       "tavrik: --psk -: the pre-shared key on standard input is longer than 1 KiB\n"},
      {{"--psk-file", "/dev/zero"},
       "warning: /dev/zero can be read by other users; keep a key file private (chmod 600)\n"
       "tavrik: --psk-file: the pre-shared key in \"/dev/zero\" is longer than 1 KiB\n"},
  };
  for (const auto& [flags, err] : cases) {
    SCOPED_TRACE(flags[0]);
    std::vector<std::string> words = connect;
    words.insert(words.end(), flags.begin(), flags.end());
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runHeldToMemory(TAVRIK_BINARY, words, opts, "/dev/zero");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // The key is read before the radio opens, so both refusals leave no session at all.
  EXPECT_TRUE(station_.sessions().empty()) << "the radio was not opened";
}

TEST_F(WifiProgram, AtATerminalTheKeyIsAskedForWithoutEcho) {
  testkit::PtyRun pty(TAVRIK_BINARY,
                      {"wifi", "radio", "connect", "--ssid", "unit-ap", "--psk", "-"}, env(), 100);
  ASSERT_TRUE(pty.started());
  // The prompt is written only after echo is turned off, so once it shows, the key typed next is
  // not echoed.
  ASSERT_TRUE(pty.readUntil("Pre-shared key for \"unit-ap\": ")) << pty.output();
  pty.type(std::string(kPassphrase) + "\n");
  EXPECT_EQ(pty.finish(), 0) << pty.output();
  // After the prompt comes only the newline the program writes for the unechoed Enter; the
  // passphrase itself never appears.
  EXPECT_EQ(pty.output(), std::string("Pre-shared key for \"unit-ap\": \n") + kJoined);
  EXPECT_EQ(wifi_.radio("radio").joined, "unit-ap");
}

TEST_F(WifiProgram, CtrlCAtThePromptEndsWithoutConnecting) {
  testkit::PtyRun pty(TAVRIK_BINARY,
                      {"wifi", "radio", "connect", "--ssid", "unit-ap", "--psk", "-"}, env(), 100);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.readUntil("Pre-shared key for \"unit-ap\": ")) << pty.output();
  // \x03 is the Ctrl+C byte, typed before any Enter; the partial key is dropped and the run ends
  // on the interrupted error.
  pty.type("s3cr\x03");
  EXPECT_EQ(pty.finish(), 1) << pty.output();
  // The newline after the prompt is still written, since it follows the read whatever the read
  // returned.
  EXPECT_EQ(pty.output(),
            "Pre-shared key for \"unit-ap\": \ntavrik: no pre-shared key read: interrupted\n");
  EXPECT_TRUE(station_.sessions().empty()) << "the radio was not opened";
}

TEST_F(WifiProgram, AtATerminalAKeyOnTheCommandLineIsWarnedAbout) {
  // The pseudo-terminal makes standard input a terminal, the only case in which a key given on the
  // command line draws the warning.
  testkit::PtyRun pty(TAVRIK_BINARY,
                      {"wifi", "radio", "connect", "--ssid", "unit-ap", "--psk", kPassphrase},
                      env(), 200);
  ASSERT_TRUE(pty.started());
  EXPECT_EQ(pty.finish(), 0) << pty.output();
  EXPECT_EQ(pty.output(),
            std::string("warning: a key given with --psk shows in the process list and the "
                        "shell's history; use --psk - to type it, or --psk-file\n") +
                kJoined);
}

}  // namespace
}  // namespace tavrik
