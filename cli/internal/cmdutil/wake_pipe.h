// Small guards for reading a terminal or pipe while a signal may end the
// wait: a pipe that wakes a poll, and the terminal's echo turned off.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tavrik {

// A pipe that wakes a poll; both ends (close-on-exec, non-blocking) close
// with it.
class WakePipe {
 public:
  WakePipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int readEnd() const { return fds_[0]; }
  void wake() const {
    const char c = 0;
    if (fds_[1] >= 0) (void)!write(fds_[1], &c, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace tavrik
