// Small guards for reading a terminal or pipe while a signal may end the
// wait: a pipe that wakes a poll, and the terminal's echo turned off.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common/pkg/fd/fd.h"

namespace tavrik {

// A pipe that wakes a poll; both ends (close-on-exec, non-blocking) close
// with it.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  int readEnd() const { return read_.get(); }
  void wake() const {
    const char c = 0;
    if (write_.valid()) (void)!write(write_.get(), &c, 1);
  }

 private:
  fd::Fd read_, write_;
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
