/*
 * Runs child programs for tests in two ways. runProcess spawns one with posix_spawn, feeds its
 * stdin and gathers stdout and stderr through pipes under a deadline, then reaps it for its exit
 * code. BackgroundProcess forks one into its own process group with output going to a log file;
 * tests watch it through running(), log() and waitForLog(), and stop() ends it with SIGTERM and
 * then SIGKILL. runHeldToMemory wraps runProcess in sh to cap the child's virtual memory. TempDir
 * makes a unique directory and removes it, contents and all.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {

// Every end is close-on-exec, so the spawned child keeps only the copies that dup2 places at
// descriptors 0, 1 and 2.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() { closeAll(); }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeAll() {
    closeEnd(0);
    closeEnd(1);
  }
};

}  // namespace

ProcessResult runHeldToMemory(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options, const std::string& inputPath,
                              int limitMiB) {
  // The script takes $1 as the limit and $2 as the input path, then shifts them away; ulimit -v
  // counts KiB, so a limitMiB of 64 becomes 65536. exec replaces the shell, so the exit code is
  // the program's own.
  std::vector<std::string> words = {
      "-c",      "limit=$1 input=$2; shift 2; ulimit -v \"$limit\" && exec \"$@\" <\"$input\"",
      "sh",      std::to_string(limitMiB * 1024),
      inputPath, program};
  words.insert(words.end(), args.begin(), args.end());
  return runProcess("/bin/sh", words, options);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // addchdir_np is a glibc extension; the child changes directory before exec, and the parent's
  // directory is left as it was.
  if (options.workDir) posix_spawn_file_actions_addchdir_np(&actions, options.workDir->c_str());

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  if (rc != 0) {
    result.err = "spawn failed: " + std::to_string(rc);
    return result;
  }
  // The parent closes the child's ends, so each read end reaches end of file once the child side
  // closes its copies.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  size_t written = 0;
  // With no input, stdin is closed at once and the child reads end of file immediately.
  if (options.stdinData.empty()) in.closeEnd(1);
  fcntl(in.fd[1] >= 0 ? in.fd[1] : 0, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop runs until both output pipes have reached end of file or the deadline has passed.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the child is killed; the waitpid below still reaps it, and exitCode stays as
    // ProcessResult sets it.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in.fd[1]) {
        ssize_t w = ::write(in.fd[1], options.stdinData.data() + written,
                            options.stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, for example once the child has closed its stdin, gives up on the rest of
        // the input.
        if (w < 0 || written == options.stdinData.size()) in.closeEnd(1);
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      bool isOut = fds[k].fd == out.fd[0];
      // End of file or a read error closes that stream, taking it out of later polls.
      if (r <= 0) {
        (isOut ? out : err).closeEnd(0);
      } else {
        (isOut ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  in.closeEnd(1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal keeps the default exitCode.
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& logFile, int (*inChild)())
    : logFile_(logFile) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Truncated, so log() and waitForLog() see only this run's output.
  int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When either file cannot be opened, no child is started and pid_ stays unset, so running()
  // returns false.
  if (log < 0 || null < 0) {
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A new process group, so stopping it reaches what it starts too.
    setpgid(0, 0);
    // Exit code 127 reports a failed redirect or exec, the same code a shell uses when it cannot
    // run a command.
    if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
    if (inChild != nullptr) {
      // The hook runs after the redirects, in the child only, and its nonzero code becomes the
      // child's exit code.
      if (int rc = inChild(); rc != 0) _exit(rc);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(log);
  ::close(null);
  if (pid > 0) pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// WNOHANG keeps the check from blocking. After a reap, pid_ is set to -1, so the process is never
// waited for or signalled twice; exitCode_ is set only on a normal exit.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_ && WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  pid_ = -1;
  return false;
}

std::string BackgroundProcess::log() const {
  std::string out;
  int fd = ::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The log is read again every 20 ms until the needle appears, the process ends or the deadline
// passes.
bool BackgroundProcess::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    // It may have written the needle and ended since the log was read.
    if (!running()) return log().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 20);
  }
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  // The process gets a 3-second grace period before SIGKILL and a blocking reap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return;
    }
    poll(nullptr, 0, 10);
  }
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw, so a failed removal cannot escape the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
