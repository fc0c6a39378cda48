#include "cli/cmd/tavrik/wifi/psk.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <ostream>

#include "cli/internal/cmdutil/echo_off.h"
#include "cli/internal/cmdutil/env.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/fd/wake_pipe.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// The longest key taken. A WPA2 pass phrase has at most 63 characters and
// a raw key 64 hex digits; WPA3's SAE password has no set length, yet none
// comes near 1 KiB, so a longer first line (the wrong file, an input that
// never ends) is refused instead of read on.
constexpr size_t kMaxKeyBytes = 1024;

// A key line as it is read: room for the longest key and a CR is taken at
// once, so the key never moves and leaves no copy in freed memory; a line
// that is not handed on is wiped.
class KeyLine {
 public:
  KeyLine() { line_.reserve(kMaxKeyBytes + 1); }
  ~KeyLine() { explicit_bzero(line_.data(), line_.size()); }
  KeyLine(const KeyLine&) = delete;
  KeyLine& operator=(const KeyLine&) = delete;

  // Adds a byte of the line; false once the line is too long for a key.
  bool add(char c) {
    if (line_.size() > kMaxKeyBytes) return false;
    line_ += c;
    return true;
  }
  // The line without a CR at its end; none when it is too long for a key.
  std::optional<std::string> take() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kMaxKeyBytes) return std::nullopt;
    std::string out = std::move(line_);
    line_.clear();
    return out;
  }

 private:
  std::string line_;
};

std::string tooLong(const std::string& where) {
  return "the pre-shared key " + where + " is longer than " + boundedread::sizeText(kMaxKeyBytes);
}

std::string tooLongOnInput() { return "--psk -: " + tooLong("on standard input"); }

// One line read straight from the terminal, ended by Enter or by Ctrl+C
// (the signal may reach any thread, so the read waits on the signal
// context as well).
errs::Result<std::string> readTerminalLine(int fd, const callctx::Context& stop) {
  fd::WakePipe wake;
  callctx::Registration onStop = stop.onCancel([&wake] { wake.wake(); });
  KeyLine line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errs::New("read the pre-shared key: " + errs::SystemText(errno));
    }
    if (stop.cancelled()) return errs::New("no pre-shared key read: interrupted");
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::New("read the pre-shared key: " + errs::SystemText(errno));
    if (n == 0 || c == '\n') break;
    if (!line.add(c)) return errs::New(tooLongOnInput());
  }
  std::optional<std::string> key = line.take();
  if (!key) return errs::New(tooLongOnInput());
  return std::move(*key);
}

// The first line of in; none when it is too long for a key.
std::optional<std::string> firstLine(std::istream& in) {
  KeyLine line;
  for (char c; in.get(c) && c != '\n';) {
    if (!line.add(c)) return std::nullopt;
  }
  return line.take();
}

errs::Result<std::string> fromStandardInput(const std::string& ssid, Env& env) {
  if (!env.stdinIsTerminal) {
    std::optional<std::string> key = firstLine(env.in);
    if (!key) return errs::New(tooLongOnInput());
    if (key->empty()) return errs::New("--psk -: no pre-shared key on standard input");
    return std::move(*key);
  }
  if (env.inFd < 0) {  // a terminal this process does not read itself
    env.err << "Pre-shared key for " << textfmt::quote(ssid) << ": ";
    env.err.flush();
    std::optional<std::string> key = firstLine(env.in);
    if (!key) return errs::New(tooLongOnInput());
    return std::move(*key);
  }
  const callctx::Context& stop = env.signals();
  EchoOff quiet(env.inFd);
  env.err << "Pre-shared key for " << textfmt::quote(ssid) << ": ";
  env.err.flush();
  auto key = readTerminalLine(env.inFd, stop);
  env.err << "\n";  // the Enter the terminal did not echo
  return key;
}

// The first line of the file, read a byte at a time: what follows the key
// is never read, and no buffer but the key's own holds it.
errs::Result<std::string> fromFile(const std::string& path, Env& env) {
  auto cannotRead = [&path](int err) {
    return errs::New("--psk-file: cannot read " + textfmt::quote(path) + ": " +
                     errs::SystemText(err));
  };
  const fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return cannotRead(errno);
  struct stat st {};
  if (fstat(file.get(), &st) == 0 && (st.st_mode & 077) != 0) {
    env.err << "warning: " << textfmt::terminalSafe(path)
            << " can be read by other users; keep a key file private (chmod 600)\n";
  }
  const std::string tooLongInFile = "--psk-file: " + tooLong("in " + textfmt::quote(path));
  KeyLine line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(file.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannotRead(errno);
    if (n == 0 || c == '\n') break;
    if (!line.add(c)) return errs::New(tooLongInFile);
  }
  std::optional<std::string> key = line.take();
  if (!key) return errs::New(tooLongInFile);
  if (key->empty()) return errs::New("--psk-file: no pre-shared key in " + textfmt::quote(path));
  return std::move(*key);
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
