// A pipe whose read end stands for a verb's standard input.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace testkit {

class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~InputPipe() {
    closeWriteEnd();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int readEnd() const { return fds_[0]; }
  void write(const std::string& s) const {
    ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The verb sees the end of its input.
  void closeWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace testkit
