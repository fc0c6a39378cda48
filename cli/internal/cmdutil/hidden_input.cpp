#include "cli/internal/cmdutil/hidden_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "cli/internal/cmdutil/env.h"

namespace tavrik {

namespace {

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

// A pipe that wakes a poll; both ends closed when it goes.
class WakePipe {
 public:
  WakePipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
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

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

errs::Result<std::string> readStream(std::istream& in) {
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (in.bad()) {
    wipe(out);
    return errs::New("input error");
  }
  return out;
}

// Reads fd to its end (Ctrl-D at a terminal), or until stop is cancelled:
// the signal may reach any thread, so the read waits on it as well.
errs::Result<std::string> readTerminal(int fd, const callctx::Context& stop) {
  WakePipe wake;
  callctx::Registration onStop = stop.onCancel([&wake] { wake.wake(); });
  std::string out;
  char buf[4096];
  errs::Error err;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = errs::New(std::strerror(errno));
      break;
    }
    if (stop.cancelled()) {
      err = errs::New("interrupted");
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errs::New(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (err) {
    wipe(out);
    return err;
  }
  return out;
}

}  // namespace

errs::Result<std::string> readHiddenToEnd(Env& env, const std::string& note) {
  if (!env.stdinIsTerminal || env.inFd < 0) return readStream(env.in);
  const callctx::Context& stop = env.signals();
  EchoOff quiet(env.inFd);
  env.err << note;
  env.err.flush();
  auto value = readTerminal(env.inFd, stop);
  env.err << "\n";  // the end of input the terminal did not echo
  return value;
}

}  // namespace tavrik
