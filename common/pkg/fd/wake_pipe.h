// A pipe that wakes a poll.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "common/pkg/fd/fd.h"

namespace fd {

// A pipe that wakes a poll; both ends (close-on-exec, non-blocking) close
// with it. When the system gave no pipe, ok() is false and both ends are -1.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  bool ok() const { return read_.valid(); }
  int readEnd() const { return read_.get(); }
  // For a signal handler, which may only write to it.
  int writeEnd() const { return write_.get(); }
  void wake() const {
    const char c = 0;
    if (write_.valid()) (void)!::write(write_.get(), &c, 1);
  }
  // Reads away the wakes that came so far.
  void drain() const {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  Fd read_, write_;
};

}  // namespace fd
