/*
 * Opens a file read-only and close-on-exec, retrying while a signal interrupts the call, and
 * reports failure with the path and errno text.
 */
#include "cli/cmd/tavrik/task/files.h"

#include <fcntl.h>

#include <cerrno>

#include "common/pkg/errs/errnotext.h"

namespace tavrik {

errs::Result<fd::Fd> openForReading(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errs::New("open " + path + ": " + errs::ErrnoText(errno));
  return fd::Fd(raw);
}

}  // namespace tavrik
