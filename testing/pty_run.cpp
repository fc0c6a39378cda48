/*
 * Runs a program under forkpty so its standard input, output and error share one terminal, driven
 * from the master side. readSome is the only reader: it polls the master until a deadline and
 * appends to output_, which both readUntil and finish loop on. finish reaps the child and sets
 * reaped_, so the destructor kills only a child nobody has reaped.
 */
#include "testing/pty_run.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

PtyRun::PtyRun(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, unsigned short cols) {
  // argv and envp point into argStore and envStore, which must outlive execve; execve does not
  // search PATH, so program must be a path.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = 40;
  // On failure forkpty gives -1 and started() stays false.
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
}

PtyRun::~PtyRun() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyRun::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

void PtyRun::type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

int PtyRun::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readSome(deadline)) {
  }
  int status = 0;
  // Only a time-out can leave the child running, so it is killed before the blocking waitpid.
  if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PtyRun::output() const {
  std::string out;
  for (size_t i = 0; i < output_.size(); ++i) {
    // A '\r' is dropped only before '\n', so "a\r\nb\r" becomes "a\nb\r".
    if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
    out += output_[i];
  }
  return out;
}

bool PtyRun::readSome(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{master_, POLLIN, 0};
  // No data within the time left, or a poll error, ends reading.
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the child has closed the terminal
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace testkit
