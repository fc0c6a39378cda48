#include "common/pkg/fd/fd.h"

#include <unistd.h>

#include <cerrno>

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

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing written and no error would loop for ever; say the device is full.
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace fd
