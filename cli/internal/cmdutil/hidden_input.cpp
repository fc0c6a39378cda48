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
#include "cli/internal/cmdutil/wake_pipe.h"

namespace tavrik {

namespace {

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
