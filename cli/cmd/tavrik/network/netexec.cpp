/*
 * Runs `network exec`, from the argument split to execve. splitExecArgs takes the namespace before
 * "--" and the command after it. checkNamespaceName keeps the name to a single path component.
 * findProgram resolves the program on envp's PATH and sets shell-style statuses. execInNamespace
 * opens the namespace file under the folder without following links, looks up the program before
 * entering, calls setns and then replaces the process.
 */
#include "cli/cmd/tavrik/network/netexec.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kInfoHint =
    "'tavrik peripheral info --format json' shows an interface's networkNamespace";

// PATH is read from envp, the environment the command will get, and the first entry wins.
// kDefaultPath is used when envp has no PATH.
std::string pathOf(const std::vector<std::string>& envp) {
  for (const auto& kv : envp) {
    if (kv.starts_with("PATH=")) return kv.substr(5);
  }
  return kDefaultPath;
}

// Whether path names a file this process may run: 0, or the errno why not.
int runnable(const std::string& path) {
  // stat comes first so that a directory is reported as EISDIR, since access(X_OK) may succeed on
  // one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

errs::Error cannotRun(const std::string& name, int why, int* status) {
  *status = why == ENOENT || why == ENOTDIR ? kStatusNotFound : kStatusCannotRun;
  return errs::User(name + ": " + errs::SystemText(why));
}

}  // namespace

errs::Result<ExecCommand> splitExecArgs(const std::vector<std::string>& args, int lenAtDash) {
  // lenAtDash is -1 when there was no --. For example, args {dut-wifi, ping, -c3} with lenAtDash 1
  // give ns dut-wifi and argv {ping, -c3}.
  if (lenAtDash < 0) {
    return errs::New(
        "separate the command with --, as in: tavrik network exec dut-wifi -- ping -c3 "
        "192.168.100.1");
  }
  if (lenAtDash != 1) {
    return errs::New("exec takes one namespace before --, got " + std::to_string(lenAtDash));
  }
  // args still holds the namespace, so fewer than two entries means nothing came after --.
  if (args.size() < 2) return errs::New("no command given after --");
  return ExecCommand{args[0], std::vector<std::string>(args.begin() + 1, args.end())};
}

errs::Error checkNamespaceName(const std::string& ns) {
  // An empty name, ".", "..", a slash or a NUL byte could reach something other than one plain
  // entry of the folder, so each is refused.
  if (ns.empty() || ns == "." || ns == ".." || ns.find('/') != std::string::npos ||
      ns.find('\0') != std::string::npos) {
    return errs::User("invalid network namespace " + textfmt::quote(ns) +
                      ": give its name alone; " + kInfoHint);
  }
  return {};
}

errs::Result<std::string> findProgram(const std::string& name, const std::vector<std::string>& envp,
                                      int* status) {
  // A name containing a slash is taken as a path and is not searched.
  if (name.find('/') != std::string::npos) {
    if (int why = runnable(name)) return cannotRun(name, why, status);
    return name;
  }
  int denied = 0;
  if (!name.empty()) {
    for (std::string dir : textfmt::split(pathOf(envp), ":")) {
      // An empty PATH entry means the current directory, as shells treat it.
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + name;
      const int why = runnable(candidate);
      if (why == 0) return candidate;
      // Keeps the errno of a match that exists but cannot run, so a later miss reports 126 instead
      // of 127. The search still continues in case a later directory holds a runnable match.
      if (why == EACCES || why == EISDIR) denied = why;
    }
  }
  if (denied != 0) return cannotRun(name, denied, status);
  *status = kStatusNotFound;
  return errs::User(name + ": command not found");
}

#ifdef __linux__

errs::Error execInNamespace(const std::string& nsDir, const ExecCommand& cmd,
                            const std::vector<std::string>& envp, int* status) {
  *status = 1;
  if (auto err = checkNamespaceName(cmd.ns)) return err;
  const std::string quoted = textfmt::quote(cmd.ns);
  auto missing = [&] {
    return errs::User("no network namespace " + quoted + " on this station; " + kInfoHint);
  };

  // Neither the folder nor the entry may be a symbolic link: the namespace
  // is the one the Station made under that name, or none.
  fd::Fd dir(::open(nsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // A missing namespace folder reads the same as a missing name, since either way there is no
    // such namespace.
    if (errno == ENOENT) return missing();
    return errs::New("open " + nsDir + ": " + errs::SystemText(errno));
  }
  fd::Fd ns(::openat(dir.get(), cmd.ns.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (ns.get() < 0) {
    if (errno == ENOENT) return missing();
    // Because of O_NOFOLLOW, a symbolic-link entry fails with ELOOP, which is reported on its own.
    if (errno == ELOOP) {
      return errs::User("network namespace " + quoted +
                        " is a symbolic link; only the namespace itself is entered");
    }
    return errs::New("open network namespace " + quoted + ": " + errs::SystemText(errno));
  }

  // The program is resolved before setns, so a missing or unrunnable one fails without the
  // namespace ever being entered.
  auto program = findProgram(cmd.argv.empty() ? "" : cmd.argv[0], envp, status);
  if (!program) return program.error();

  // CLONE_NEWNET makes setns refuse a file that is not a network namespace, with EINVAL.
  if (::setns(ns.get(), CLONE_NEWNET) != 0) {
    if (errno == EINVAL) return errs::User(quoted + " is not a network namespace");
    if (errno == EPERM) {
      return errs::User("cannot enter network namespace " + quoted +
                        ": operation not permitted (it needs CAP_SYS_ADMIN)");
    }
    return errs::New("enter network namespace " + quoted + ": " + errs::SystemText(errno));
  }

  // execve needs NULL-terminated char* arrays. The pointers borrow from cmd and envp, which both
  // outlive the call.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  ::execve(program->c_str(), argv.data(), env.data());
  // execve returns only on failure, and its errno then maps to 126 or 127 as in the lookup.
  return cannotRun(cmd.argv[0], errno, status);
}

#else

// Elsewhere the verb always fails with status 1.
errs::Error execInNamespace(const std::string&, const ExecCommand&, const std::vector<std::string>&,
                            int* status) {
  *status = 1;
  return errs::New("network exec runs only on Linux, inside a runbook container on a station");
}

#endif

}  // namespace tavrik
