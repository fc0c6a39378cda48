#include "common/pkg/fd/fd.h"

#include <unistd.h>

namespace fd {

// close is never retried: on EINTR Linux has already freed the number, and
// a retry could close one another thread has just been given.

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace fd
