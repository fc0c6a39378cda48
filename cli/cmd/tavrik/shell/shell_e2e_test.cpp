// Container shells as a person and a CI job see them: the built program in
// a real terminal (tmux) and in a pipeline, against the fake cloud relaying
// to a fake Station's shells.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fake_shell.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/tmux.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testkit::FakeShell;

// The ID the fake cloud relays to; the tests pass only the name "lab-01", which the ListAppliances
// answer below maps to this ID.
constexpr char kShellStationID[] = "st-1";

class ShellProgram : public ::testing::Test {
 protected:
  // Relays calls tagged st-1 to station_ and lists that one station, connected and named lab-01,
  // so "--station lab-01" resolves to station_.
  void SetUp() override {
    testkit::relayStation(cloud_, station_, kShellStationID);
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id(kShellStationID);
          c->set_name("lab-01");
          c->set_connected(true);
          return grpc::Status::OK;
        });
  }

  // Starts from cloudEnv for this home, cloud and key "key-123", then pins SHELL and LANG so each
  // run sees the same shell and locale whatever the host sets.
  std::map<std::string, std::string> env() const {
    auto e = testkit::cloudEnv(home_.path(), cloud_, "key-123");
    e["SHELL"] = "/bin/sh";
    e["LANG"] = "C.UTF-8";
    return e;
  }

  testkit::FakeCloud cloud_;
  testkit::FakeStation station_;
  testing_support::TempDir home_;
};

TEST_F(ShellProgram, TheConsoleShowsTheShellAndCtrlAQDetaches) {
  // The shell is held unopened so the status bar's starting line and the window title can be
  // checked before any greeting arrives.
  FakeShell shells(station_, {.opened = false, .pulls = 1, .greeting = "root@lab-01:/# "});
  testkit::Tmux tmux({TAVRIK_BINARY, "shell", "--station", "lab-01"}, env(), 100, 30);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.waitForText("│Starting ubuntu:26.04...")) << tmux.screen();
  EXPECT_EQ(tmux.title(), "TAVRIK – lab-01/shell ubuntu:26.04");
  // open() lets the shell start, and its greeting then reaches the screen.
  shells.open();
  ASSERT_TRUE(tmux.waitForText("root@lab-01:/#")) << tmux.screen();
  tmux.type("uname -a");
  tmux.keys({"Enter"});
  // Enter reaches the Station as a carriage return, not "\n".
  ASSERT_TRUE(shells.waitForInput("uname -a\r")) << shells.input();
  EXPECT_TRUE(tmux.waitForText("root@lab-01:/# uname -a")) << tmux.screen();
  // Ctrl+A q must leave with status 0 and the detach line, restore the terminal settings, leave no
  // "TAVRIK" status bar on screen, drop the watch and close nothing.
  tmux.keys({"C-a", "q"});
  EXPECT_EQ(tmux.waitExit(), 0);
  EXPECT_TRUE(
      tmux.waitForText("Detached. The shell keeps running: 'tavrik shell join' returns "
                       "to it, 'tavrik shell close' ends it."))
      << tmux.screen();
  EXPECT_EQ(tmux.sttyAfter(), tmux.sttyBefore());
  EXPECT_EQ(tmux.screen().find("TAVRIK"), std::string::npos) << tmux.screen();
  EXPECT_TRUE(shells.waitWatching(0));
  EXPECT_TRUE(shells.closed().empty());
}

TEST_F(ShellProgram, ATerminateSignalDetachesTheConsole) {
  FakeShell shells(station_, {.greeting = "$ "});
  testkit::Tmux tmux({TAVRIK_BINARY, "shell", "--station", "lab-01"}, env(), 100, 30);
  ASSERT_TRUE(tmux.waitForText("│$")) << tmux.screen();
  // The signal goes straight to the program's own process, not to tmux, and must end it the way
  // Ctrl+A q does.
  const int pid = tmux.programPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(tmux.waitExit(), 0);
  EXPECT_TRUE(tmux.waitForText("Detached. The shell keeps running")) << tmux.screen();
  EXPECT_EQ(tmux.sttyAfter(), tmux.sttyBefore());
  EXPECT_TRUE(shells.waitWatching(0));
}

TEST_F(ShellProgram, TheShellExitingEndsTheConsoleAtOnce) {
  FakeShell shells(station_, {.greeting = "$ "});
  testkit::Tmux tmux({TAVRIK_BINARY, "shell", "--station", "lab-01"}, env(), 100, 30);
  ASSERT_TRUE(tmux.waitForText("│$")) << tmux.screen();
  tmux.type("exit 3");
  tmux.keys({"Enter"});
  // The shell's status 3 makes the program exit with 1, and the 3 is named on stderr.
  EXPECT_EQ(tmux.waitExit(), 1);
  EXPECT_TRUE(tmux.waitForText("tavrik: the shell exited with status 3")) << tmux.screen();
  EXPECT_EQ(tmux.sttyAfter(), tmux.sttyBefore());
}

// `printf 'make test\nexit\n' | tavrik shell` in a CI job.
TEST_F(ShellProgram, APipelineTypesItsInputAndEndsWithTheShell) {
  // One pipeline run per case: extra goes after "--station lab-01", env entries override env(),
  // status is the expected exit code, out and err the exact streams.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;
  };
  // Echoed lines come back with "\r\n" after the "$ " greeting; a plain exit succeeds and exit 3
  // fails with 1; with TAVRIK_ENDPOINT set the program refuses before opening anything and writes
  // nothing on stdout.
  const Case cases[] = {
      {"exit 0", "make test\nexit\n", {}, {}, 0, "$ make test\r\nexit\r\n", "The shell exited.\n"},
      {"exit 3", "exit 3\n", {}, {}, 1, "$ exit 3\r\n", "tavrik: the shell exited with status 3\n"},
      {"inside a runbook",
       "exit\n",
       {},
       {{"TAVRIK_ENDPOINT", "127.0.0.1:1"}},
       1,
       "",
       "tavrik: container shells are opened through TAVRIK Cloud, not from inside a runbook\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Station and shells, relayed under the same ID, so nothing opened in
    // one case is seen by the next.
    testkit::FakeStation station;
    testkit::relayStation(cloud_, station, kShellStationID);
    FakeShell shells(station, {.greeting = "$ "});
    auto e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    std::vector<std::string> args = {"shell", "--station", "lab-01"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testing_support::runProcess(TAVRIK_BINARY, args, {.env = e, .stdinData = c.input});
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ShellProgram, ATerminateSignalDetachesFromAPipeline) {
  FakeShell shells(station_, {.greeting = "$ "});
  // The input (/dev/null) ends at once, which leaves the shell running.
  testing_support::BackgroundProcess shell(TAVRIK_BINARY, {"shell", "--station", "lab-01"}, env(),
                                           home_.path() + "/shell.log");
  // Waiting for the greeting in the log and for one watch makes sure the stop lands on an attached
  // session, whose watch must then drop to 0.
  ASSERT_TRUE(shell.waitForLog("$ ")) << shell.log();
  ASSERT_TRUE(shells.waitWatching(1));
  shell.stop();
  EXPECT_EQ(shell.exitCode(), 0) << shell.log();
  EXPECT_NE(shell.log().find("Detached. The shell keeps running"), std::string::npos)
      << shell.log();
  EXPECT_TRUE(shells.waitWatching(0));
}

}  // namespace
}  // namespace tavrik
