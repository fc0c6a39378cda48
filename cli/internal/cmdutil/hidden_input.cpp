#include "cli/internal/cmdutil/hidden_input.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "cli/internal/cmdutil/echo_off.h"
#include "cli/internal/cmdutil/env.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/wake_pipe.h"

namespace tavrik {

namespace {

// Reads fd to its end (Ctrl-D at a terminal), or until stop is cancelled:
// the signal may reach any thread, so the read waits on it as well.
errs::Result<std::string> readTerminal(int fd, const callctx::Context& stop, size_t limit) {
  fd::WakePipe wake;
  callctx::Registration onStop = stop.onCancel([&wake] { wake.wake(); });
  boundedread::Buffer buf(limit, /*sensitive=*/true);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errs::New(errs::SystemText(errno));
    }
    if (stop.cancelled()) return errs::New("interrupted");
    auto n = buf.readSome(fd);
    if (!n) return n.error();
    if (*n == 0) return buf.take();
  }
}

}  // namespace

errs::Result<std::string> readHiddenToEnd(Env& env, const std::string& note, size_t limit) {
  if (!env.stdinIsTerminal || env.inFd < 0) return boundedread::readAll(env.in, limit, true);
  const callctx::Context& stop = env.signals();
  EchoOff quiet(env.inFd);
  env.err << note;
  env.err.flush();
  auto value = readTerminal(env.inFd, stop, limit);
  env.err << "\n";  // the end of input the terminal did not echo
  return value;
}

}  // namespace tavrik
