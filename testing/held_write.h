// A child process held inside a file write, for tests of what a signal
// leaves behind: its files may not grow past a few bytes, so the write that
// would pass that stops there, and the child waits until it is signalled.
//
//   testkit::HeldWrite child([&] { (void)Save(...); });
//   ASSERT_TRUE(child.held());
//   ... the temporary file exists ...
//   const int status = child.signal(SIGTERM);
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "common/pkg/fd/fd.h"

namespace testkit {

class HeldWrite {
 public:
  // Forks; the child runs write with files limited to limit bytes.
  explicit HeldWrite(const std::function<void()>& write, rlim_t limit = 8) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    ready_.reset(ends[0]);
    fd::Fd readyW(ends[1]);
    pid_ = ::fork();
    if (pid_ != 0) return;
    readyFd() = readyW.get();
    struct sigaction sa {};
    sa.sa_handler = holdHere;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
    const rlimit small{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(3);
    write();
    std::_Exit(4);  // the write never got past the limit
  }
  // Ends the child on every way out of a test, a failed assertion's too.
  ~HeldWrite() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // Waits until the child is held inside the write; false when it never got
  // there.
  bool held() {
    char c = 0;
    return pid_ > 0 && ::read(ready_.get(), &c, 1) == 1;
  }
  // Sends sig and waits for the child: its wait status, -1 when it cannot.
  int signal(int sig) {
    int status = -1;
    if (pid_ <= 0 || ::kill(pid_, sig) != 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }

 private:
  static int& readyFd() {
    static int fd = -1;
    return fd;
  }
  // Tells the parent the write ran past the limit, then stays inside it.
  static void holdHere(int) {
    const char c = 1;
    (void)!::write(readyFd(), &c, 1);
    for (;;) ::pause();
  }

  fd::Fd ready_;
  pid_t pid_ = -1;
};

}  // namespace testkit
