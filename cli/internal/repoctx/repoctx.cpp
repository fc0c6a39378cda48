#include "cli/internal/repoctx/repoctx.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"

extern char** environ;

namespace repoctx {

namespace {

const errs::Error& notFound() {
  static const errs::Error err = errs::New("exec: \"git\": executable file not found in $PATH");
  return err;
}

// The process's environment with LC_ALL=C in place of any LC_ALL, so git's
// messages read the same everywhere.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// How a child ended: "exit status N", or "signal: " and the signal's
// description in lower case ("signal: killed").
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "signal: " + textfmt::asciiLower(name != nullptr ? name : "unknown");
  }
  return "exit status " + std::to_string(status);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

struct RemoteURL {
  std::string scheme;
  std::string host;
  std::string path;
};

// "scheme://[user@]host[:port]/path" read for a remote: the scheme lower-cased,
// the user dropped, the port kept with the host, query and fragment dropped, the
// path percent-decoded. None for a control byte, a bad part or no host.
std::optional<RemoteURL> parseRemoteURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t sep = s.find("://");
  static const RE2 schemeRe("[A-Za-z][A-Za-z0-9+.-]*");
  if (!RE2::FullMatch(s.substr(0, sep), schemeRe)) return std::nullopt;
  RemoteURL u;
  u.scheme = textfmt::asciiLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(close + 1);
    if (!host.empty() && host[0] != ':') return std::nullopt;
    host = host.empty() ? host : host.substr(1);
    static const RE2 port("[0-9]*");
    if (!RE2::FullMatch(host, port)) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    static const RE2 port("[0-9]*");
    if (!RE2::FullMatch(host.substr(colon + 1), port)) return std::nullopt;
  }
  static const RE2 hostChars(R"([A-Za-z0-9._~!$&'()*+,;=:\[\]%-]*)");
  if (!RE2::FullMatch(authority, hostChars) || authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      u.path += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]);
    int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

bool isNotFound(const errs::Error& err) { return errs::Is(err, notFound()); }

errs::Result<std::string> git(const callctx::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& args) {
  const std::string what = "git " + (args.empty() ? std::string() : args[0]) + ": ";
  if (auto err = ctx.err()) return errs::Wrap(what, err);
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment();
  auto argp = pointers(argv);
  auto envp = pointers(env);

  std::array<int, 2> outPipe{-1, -1};
  std::array<int, 2> errPipe{-1, -1};
  if (pipe2(outPipe.data(), O_CLOEXEC) != 0)
    return errs::Wrap(what, errs::New(errs::SystemText(errno)));
  fd::Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe.data(), O_CLOEXEC) != 0)
    return errs::Wrap(what, errs::New(errs::SystemText(errno)));
  fd::Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  outWrite.reset();
  errWrite.reset();
  if (rc == ENOENT) return errs::Wrap(what, notFound(), ": ");
  if (rc != 0) return errs::Wrap(what, errs::New(errs::SystemText(rc)), ": ");

  std::string out, errText;
  bool killed = false;
  std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &errText};
  int open = 2;
  while (open > 0) {
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return errs::Wrap(what, ctx.err() ? ctx.err() : errs::Canceled());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errs::Wrap(what, errs::New(exitText(status)),
                      ": " + textfmt::terminalSafe(textfmt::trimSpace(errText)));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string CIRef(const Getenv& getenv) {
  const std::string type = getenv("GITHUB_REF_TYPE");
  const std::string name = getenv("GITHUB_REF_NAME");
  if ((type == "branch" || type == "tag") && !name.empty()) return name;
  return "";
}

errs::Result<Info> Detect(const callctx::Context& ctx, const std::string& dir,
                          const Getenv& getenv) {
  Info info;
  auto top = git(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!top) {
    if (isNotFound(top.error()) ||
        top.error().text().find("not a git repository") != std::string::npos) {
      return Info{};
    }
    return top.error();
  }
  info.InGit = true;
  info.Root = *top;

  if (auto remote = git(ctx, info.Root, {"remote", "get-url", "origin"}); !remote) {
    info.SourceErr = errs::New("the repository has no remote named origin");
  } else if (auto source = SourceFromRemote(*remote); !source) {
    info.SourceErr = source.error();
  } else {
    info.Source = *source;
  }

  if (auto branch = git(ctx, info.Root, {"symbolic-ref", "--short", "-q", "HEAD"}); branch) {
    info.Version = *branch;
  } else if (std::string ref = CIRef(getenv); !ref.empty()) {
    info.Version = ref;
  } else {
    info.VersionErr = errs::New("HEAD is detached and no CI environment names a branch or tag");
  }

  if (auto commit = git(ctx, info.Root, {"rev-parse", "--verify", "-q", "HEAD"}); commit) {
    info.Commit = *commit;
  }

  auto status = git(ctx, info.Root, {"status", "--porcelain"});
  if (!status) return status.error();
  info.Dirty = !status->empty();
  return info;
}

bool ValidSegment(std::string_view segment) {
  static const RE2 re("[A-Za-z0-9._-]+");
  return RE2::FullMatch(segment, re);
}

errs::Result<std::string> SourceFromRemote(std::string_view remote) {
  const std::string_view addr = textfmt::trimSpace(remote);
  std::string path;
  if (addr.find("://") == std::string_view::npos) {
    size_t colon = addr.find(':');
    if (colon == std::string_view::npos || startsWith(addr, "/")) {
      return errs::New("the origin remote has no owner/repo: pass --source");
    }
    path = std::string(addr.substr(colon + 1));
  } else {
    auto u = parseRemoteURL(addr);
    if (!u) return errs::New("cannot read the origin remote URL: pass --source");
    if (u->scheme != "git" && u->scheme != "ssh" && u->scheme != "http" && u->scheme != "https") {
      return errs::New("the origin remote has no owner/repo: pass --source");
    }
    path = u->path;
  }
  size_t from = path.find_first_not_of('/');
  path = from == std::string::npos ? "" : path.substr(from, path.find_last_not_of('/') - from + 1);
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".git") == 0)
    path.resize(path.size() - 4);
  for (const auto& segment : textfmt::split(path, "/")) {
    if (!ValidSegment(segment)) {
      return errs::New("cannot read owner/repo from the origin remote: pass --source");
    }
  }
  return path;
}

errs::Result<resolvedSource> resolveSource(const Info& info, const std::string& flag) {
  resolvedSource r;
  if (flag.find_first_of(":@") != std::string::npos) {
    auto source = SourceFromRemote(flag);
    if (!source) return errs::User("--source: " + source.error().text(), source.error());
    r.source = *source;
  } else {
    r.source = flag;
  }
  if (r.source.empty()) r.source = info.Source;
  if (!r.source.empty()) return r;
  r.problem = info.InGit ? info.SourceErr.text() + ": pass --source <owner/repo>"
                         : "this is not a Git repository: pass --source <owner/repo>";
  return r;
}

}  // namespace repoctx
