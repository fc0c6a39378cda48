// Local files the task verbs read: attachments.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// The system's reason for an errno value, in lower case as the program's
// other messages ("no such file or directory").
std::string osReason(int err);

// A file descriptor, closed when it goes out of scope.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens path for reading; the error is "open <path>: <reason>".
errs::Result<int> openForReading(const std::string& path);

}  // namespace tavrik
