#include "cli/cmd/tavrik/wifi/psk.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/wake_pipe.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// One line read straight from the terminal, ended by Enter or by Ctrl+C
// (the signal may reach any thread, so the read waits on the signal
// context as well).
errs::Result<std::string> readTerminalLine(int fd, const callctx::Context& stop) {
  WakePipe wake;
  callctx::Registration onStop = stop.onCancel([&wake] { wake.wake(); });
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errs::New(std::string("read the pre-shared key: ") + std::strerror(errno));
    }
    if (stop.cancelled()) return errs::New("no pre-shared key read: interrupted");
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::New(std::string("read the pre-shared key: ") + std::strerror(errno));
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

std::string firstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

errs::Result<std::string> fromStandardInput(const std::string& ssid, Env& env) {
  if (!env.stdinIsTerminal) {
    std::string key = firstLine(env.in);
    if (key.empty()) return errs::New("--psk -: no pre-shared key on standard input");
    return key;
  }
  if (env.inFd < 0) {  // a terminal this process does not read itself
    env.err << "Pre-shared key for " << textfmt::quote(ssid) << ": ";
    env.err.flush();
    return firstLine(env.in);
  }
  const callctx::Context& stop = env.signals();
  EchoOff quiet(env.inFd);
  env.err << "Pre-shared key for " << textfmt::quote(ssid) << ": ";
  env.err.flush();
  auto key = readTerminalLine(env.inFd, stop);
  env.err << "\n";  // the Enter the terminal did not echo
  return key;
}

errs::Result<std::string> fromFile(const std::string& path, Env& env) {
  std::ifstream in(path);
  if (!in) {
    return errs::New("--psk-file: cannot read " + textfmt::quote(path) + ": " +
                     std::strerror(errno));
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    env.err << "warning: " << textfmt::terminalSafe(path)
            << " can be read by other users; keep a key file private (chmod 600)\n";
  }
  std::string key = firstLine(in);
  if (key.empty()) return errs::New("--psk-file: no pre-shared key in " + textfmt::quote(path));
  return key;
}

}  // namespace

errs::Result<std::string> readPsk(const PskFlags& flags, const std::string& ssid, Env& env) {
  errs::Result<std::string> key = flags.psk;
  if (!flags.pskFile.empty()) {
    key = fromFile(flags.pskFile, env);
  } else if (flags.psk == "-") {
    key = fromStandardInput(ssid, env);
  } else if (!flags.psk.empty() && env.stdinIsTerminal) {
    env.err << "warning: a key given with --psk shows in the process list and the shell's "
               "history; use --psk - to type it, or --psk-file\n";
  }
  if (!key) return key;
  if (!textfmt::validUTF8(*key)) return errs::New("the pre-shared key is not UTF-8 text");
  for (unsigned char c : *key) {
    if (c < 0x20 || c == 0x7f) return errs::New("the pre-shared key holds a control character");
  }
  return key;
}

errs::Error withoutKey(const errs::Error& err, const std::string& key) {
  if (!err || key.empty()) return err;
  auto hide = [&key](std::string text) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), "[key]");
      at += 5;
    }
    return text;
  };
  const std::string text = err.text();
  if (text.find(key) == std::string::npos) return err;
  // Rebuilt around the status, so the line the user reads is chosen as before.
  if (auto st = errs::FindStatus(err)) {
    const std::string message = hide(st->message);
    const std::string shown = errs::FromStatus(st->code, st->message).text();
    const size_t at = text.find(shown);
    if (at != std::string::npos) {
      return errs::Wrap(hide(text.substr(0, at)), errs::FromStatus(st->code, message),
                        hide(text.substr(at + shown.size())));
    }
  }
  return errs::New(hide(text));
}

}  // namespace tavrik
