// What only the built program shows of `peripheral watch`: colour at a real
// terminal (a pseudo-terminal, and tmux rendering it), none in a pipe, each
// line written as its event arrives, and the exit statuses of its two ends;
// and of `peripheral config-set`, a file that never ends refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using testing_support::TempDir;

// The full method path of the watch stream, which `serve` registers its handler under on the fake
// cloud.
constexpr char kWatchMethod[] = "/tavrik.v1.AdminService/WatchPeripheralActivity";

// Builds the i-th event in the stream. The timestamp is a fixed base second plus i, and that base
// prints as 00:00:00, so event 1 prints as 00:00:01.000 in kFirstLine. RX prints as IN. The
// numbered body lets a test wait for a given event, such as "#2".
v1::PeripheralActivityEvent pinEvent(int i) {
  v1::PeripheralActivityEvent e;
  e.mutable_timestamp()->set_seconds(1767225600 + i);
  e.set_peripheral_name("dut_io");
  e.set_protocol("gpio");
  e.set_direction(v1::ACTIVITY_DIRECTION_RX);
  e.set_body("pin 3 high #" + std::to_string(i));
  return e;
}

class WatchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers ListAppliances with a single controller, id st-1 and name lab-3. This is how
    // `--station lab-3` in watchArgs resolves to st-1, the id the program's notice names.
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
          resp->add_controllers()->set_controller_id("st-1");
          resp->mutable_controllers(0)->set_name("lab-3");
          return grpc::Status::OK;
        });
  }
  // Sends count events, then waits for release (or the client to go) and
  // ends the stream.
  void serve(int count, std::shared_ptr<std::atomic<bool>> release = nullptr) {
    cloud_.onServerStream<v1::WatchPeripheralActivityRequest, v1::PeripheralActivityEvent>(
        kWatchMethod, [count, release](const auto&, auto& w) {
          for (int i = 1; i <= count; ++i) {
            // A failed write means the client has gone, so the handler stops sending and ends the
            // call at once.
            if (!w.write(pinEvent(i))) return grpc::Status::OK;
          }
          // With no release flag the loop is skipped and the stream ends right after the last
          // event. With a flag it checks every 5ms until the flag is set or sleepFor reports the
          // client gone.
          while (release && !*release && w.sleepFor(5ms)) {
          }
          return grpc::Status::OK;
        });
  }
  // cloudEnv points the program at the fake cloud, with the temporary directory as its home. TERM
  // names a 256-colour terminal in every run, so a plain pipe output shows that colour follows
  // from standard output not being a terminal, not from TERM.
  std::map<std::string, std::string> env() const {
    auto e = testkit::cloudEnv(home_.path(), cloud_);
    e["TERM"] = "xterm-256color";
    return e;
  }
  std::vector<std::string> watchArgs() const {
    return {"peripheral", "watch", "--station", "lab-3"};
  }

  TempDir home_;
  testkit::FakeCloud cloud_;
};

// The plain rendering of pinEvent(1): time of day, the name padded to its column, IN for an RX
// event, then the body.
const std::string kFirstLine = "00:00:01.000  dut_io      IN  pin 3 high #1\n";

// Runs once per signal, each time with a fresh held stream, so the program is still watching when
// the signal lands. Ending by SIGINT or SIGTERM must give status 0, and the pty output must carry
// the colour escapes around the name and direction.
TEST_F(WatchProgram, ColouredAtATerminalAndEndedWellBySignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    serve(2, std::make_shared<std::atomic<bool>>(false));
    testkit::PtyRun pty(TAVRIK_BINARY, watchArgs(), env(), 100);
    ASSERT_TRUE(pty.started());
    // Waits for the second event's body, so both lines are drawn before the signal is sent.
    ASSERT_TRUE(pty.readUntil("#2")) << pty.output();
    // The stream is still held open here, so the exit status comes from the program's signal
    // handling, not from the cloud ending the stream.
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_NE(pty.output().find("\x1b[38;5;111mdut_io      \x1b[0m\x1b[38;5;77mIN  \x1b[0m"),
              std::string::npos)
        << pty.output();
  }
}

// Ten thousand events through a pipe must arrive with no escape byte. The first line must match
// kFirstLine exactly, and the output must hold exactly one line break per event, so none is lost
// or split. The stream then ends with OK, which the program still reports as a failure.
TEST_F(WatchProgram, PlainInAPipeAndAFailureWhenTheCloudEndsTheStream) {
  constexpr int kEvents = 10000;
  serve(kEvents);
  testing_support::ProcessOptions opts;
  opts.env = env();
  auto r = testing_support::runProcess(TAVRIK_BINARY, watchArgs(), opts);
  // The cloud ending the stream, even with OK, gives status 1 and the Recv: EOF message.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Watching peripheral activity on st-1 (Ctrl+C to stop)...\n"
            "tavrik: WatchPeripheralActivity.Recv: EOF\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.substr(0, kFirstLine.size()), kFirstLine);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kEvents);
}

// Writing to /dev/full fails on every write. The program must stop with status 1 and its own
// message instead of running on.
TEST_F(WatchProgram, AnOutputThatCannotBeWrittenEndsIt) {
  // The stream is held open, so a failed write is the only thing that can end the program.
  serve(3, std::make_shared<std::atomic<bool>>(false));
  // `exec` replaces the shell with the program, so the exit code and standard error the test sees
  // are the program's own.
  std::string cmd = "exec";
  for (const auto& w :
       std::vector<std::string>{TAVRIK_BINARY, "peripheral", "watch", "--station", "lab-3"}) {
    cmd += " '" + w + "'";
  }
  testing_support::ProcessOptions opts;
  opts.env = env();
  auto r = testing_support::runProcess("/bin/sh", {"-c", cmd + " >/dev/full"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Watching peripheral activity on st-1 (Ctrl+C to stop)...\n"
            "tavrik: cannot write the activity to standard output\n");
}

// Reads the child's output until a line break or the time-out.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  // A single deadline bounds the whole read. Each poll waits only for the time still left, so
  // several short reads can't add up past the time-out.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Stops when the time is spent, or when poll times out or fails. Whatever was read so far is
    // returned, so a missing line makes the caller's comparison fail instead of hanging.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // Zero means the child closed its output, and a negative value is a read error; either way,
    // reading ends.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(WatchProgram, EachLineIsWrittenAsItsEventArrives) {
  // Release stays false until after the first line is read. The server therefore holds the stream
  // open the whole time, and the line can only arrive if the program writes it out per event
  // rather than at exit.
  auto release = std::make_shared<std::atomic<bool>>(false);
  serve(1, release);
  int pipeFds[2];
  // Both ends are close-on-exec. dup2 onto standard output gives the child a copy without that
  // flag, so the child's only handle on the pipe is fd 1.
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Standard error goes to /dev/null, so only the activity lines reach the pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {TAVRIK_BINARY};
  for (const auto& a : watchArgs()) words.push_back(a);
  std::vector<char*> argv;
  // argv and envp point into `words` and `vars`, which must stay alive until posix_spawn returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [k, v] : env()) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TAVRIK_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end, so the read end sees end-of-file once the child exits.
  close(pipeFds[1]);

  // The stream is still open: the line must not wait in a buffer for its end.
  EXPECT_EQ(readLine(pipeFds[0], 30s), kFirstLine);
  // Release was never set before the line was read. This proves the line came while the stream was
  // still open.
  EXPECT_FALSE(*release);
  *release = true;
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipeFds[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cloud ended the stream";
}

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen). For example, a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// tmux draws what the program writes as a terminal would; its capture with
// -e shows the colours it drew.
TEST_F(WatchProgram, TmuxDrawsTheColours) {
  // Skipped, not failed, when no tmux is on the PATH.
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  serve(1, std::make_shared<std::atomic<bool>>(false));
  // The socket lives in the test's temporary home, so this tmux server is private to the test, and
  // kill-server stops only it.
  const std::string socket = home_.path() + "/tmux.sock";
  // `env -i` clears the environment tmux passes on, so the program sees only the test's variables.
  // TERM is changed to tmux's own terminal type.
  std::string cmd = "env -i";
  auto vars = env();
  vars["TERM"] = "tmux-256color";
  for (const auto& [k, v] : vars) cmd += " " + shellQuote(k + "=" + v);
  cmd += " " + shellQuote(TAVRIK_BINARY);
  for (const auto& a : watchArgs()) cmd += " " + shellQuote(a);
  // `-f /dev/null` keeps any user tmux configuration out of the run.
  const std::string tmux = "tmux -f /dev/null -S " + shellQuote(socket);
  // Starts a detached 100 by 10 session whose single pane runs the program.
  ASSERT_EQ(system((tmux + " new-session -d -x 100 -y 10 " + shellQuote(cmd)).c_str()), 0);
  std::string screen;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Captures the pane every 25ms for at most 30 seconds. Each capture replaces `screen`, and the
  // loop ends as soon as event #1 is drawn.
  while (screen.find("#1") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
    FILE* p = popen((tmux + " capture-pane -e -p 2>/dev/null").c_str(), "r");
    if (p == nullptr) continue;
    screen.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) screen.append(buf, n);
    pclose(p);
  }
  (void)system((tmux + " kill-server >/dev/null 2>&1").c_str());
  ASSERT_NE(screen.find("#1"), std::string::npos) << screen;
  // Each check looks for a colour escape directly before the time, the name and the direction as
  // tmux drew them.
  EXPECT_NE(screen.find("\x1b[38;5;245m00:00:01.000"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[38;5;111mdut_io"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[38;5;77mIN"), std::string::npos) << screen;
}

// A file that never ends is refused at 1 MiB and nothing is deployed; held
// to 512 MiB of address space, a program that read it on would abort.
TEST(ConfigSetProgram, AFileThatNeverEndsIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  // Skipped under the address sanitizer, whose reserved address space the memory limit would not
  // leave room for.
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  TempDir home;
  testkit::FakeCloud cloud;
  testing_support::ProcessOptions opts;
  opts.env = testkit::cloudEnv(home.path(), cloud);
  // Reads /dev/zero as the config file, which never reaches an end. The program must stop at the
  // size limit under the memory hold.
  auto r = testing_support::runHeldToMemory(
      TAVRIK_BINARY, {"peripheral", "config-set", "/dev/zero", "--station", "lab-3"}, opts,
      "/dev/null");
  EXPECT_EQ(r.exitCode, 1);
  // The refusal prints nothing on standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: read config \"/dev/zero\": longer than 1 MiB\n");
  // The refusal comes before any call, so no DeployPeripheralConfig request reaches the cloud.
  EXPECT_TRUE(cloud.callsTo("/tavrik.v1.AdminService/DeployPeripheralConfig").empty());
}

}  // namespace
}  // namespace tavrik
