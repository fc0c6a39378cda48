// An owned file descriptor.
#pragma once

#include <string_view>
#include <utility>

namespace fd {

// Holds one file descriptor (or none, -1) and closes it when destroyed or
// replaced; a move hands it on and leaves the source empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up unclosed; -1 when none is held.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);
  // Closes now, for callers that report a failed close: close's result,
  // errno set as close left it; 0 when none is held.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after a short write or an interrupted
// one: 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace fd
