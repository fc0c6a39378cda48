// Where the configuration lives: the directory, the account directories
// and the files in them, created 0700 and never through a symbolic link.
#include "cli/internal/cliauth/store.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "cli/internal/cliauth/internal.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

namespace {

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

errs::Error symlinkError(const std::string& path) {
  return errs::New("cliauth: " + path +
                   " is a symbolic link, not a directory: remove the link, or set "
                   "TAVRIK_CONFIG_DIR to another directory");
}

// Errors that already say what went wrong in this package's words; the
// others are operating-system errors that callers put in context.
bool isComplete(const errs::Error& err) { return err.text().rfind("cliauth: ", 0) == 0; }

// Takes group and other access away from an open directory.
errs::Error tightenDir(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::PathError("stat", path, errno);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return errs::PathError("chmod", path, errno);
  return {};
}

// Creates dir and its missing parents with mode 0700; what exists is left as it is.
errs::Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errs::PathError("mkdir", dir, ENOTDIR);
    return {};
  }
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto err = makeDirs(p.parent_path().string())) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errs::PathError("mkdir", dir, errno);
  // The umask may have taken bits we asked for; never more than 0700 though.
  return {};
}

// Opens the configuration directory, creating it when missing. tighten: take
// group and other access away when it existed, unless it is a symbolic link
// (its target is somewhere the user chose, not ours to change).
errs::Result<fd::Fd> openConfigDir(const std::string& dir, bool tighten) {
  if (auto err = makeDirs(dir)) return err;
  struct stat st {};
  bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  fd::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return errs::PathError("open", dir, errno);
  if (tighten && !link) {
    if (auto err = tightenDir(fd.get(), dir)) return err;
  }
  return fd;
}

// Opens the directory name inside the open directory parent (path is its
// whole path), creating it with mode 0700 when missing and taking group and
// other access away when it existed. A symbolic link there is refused, not
// followed, so nothing outside the configuration directory is touched.
errs::Result<fd::Fd> openSubdir(int parent, const std::string& path, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return errs::PathError("mkdir", path, errno);
  }
  fd::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    struct stat st {};
    if (e == ELOOP ||
        (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      return symlinkError(path);
    }
    return errs::PathError(e == ENOTDIR ? "mkdir" : "open", path, e);
  }
  if (auto err = tightenDir(fd.get(), path)) return err;
  return fd;
}

// The configuration directory's path and whether it is one this package
// named itself (and so may tighten); TAVRIK_CONFIG_DIR is the user's choice.
errs::Result<std::pair<std::string, bool>> configDirPath() {
  if (std::string dir = getenvString("TAVRIK_CONFIG_DIR"); !dir.empty())
    return std::pair{dir, false};
  if (std::string xdg = getenvString("XDG_CONFIG_HOME"); !xdg.empty()) {
    return std::pair{xdg + "/tavrik", true};
  }
  std::string home = getenvString("HOME");
  if (home.empty()) {
    return errs::Wrap("cliauth: determine home directory: ", errs::New("$HOME is not defined"));
  }
  return std::pair{home + "/.config/tavrik", true};
}

errs::Error unsafeKeyError(const std::string& key) {
  return errs::New("cliauth: account key " + textfmt::quote(key) +
                   " cannot name a directory: remove that account from accounts.yaml, then run "
                   "'tavrik auth login <server>'");
}

std::string fileInAccount(const std::string& dir, const char* name) { return dir + "/" + name; }

// The configuration directory's path, and the directory opened.
errs::Result<std::pair<std::string, fd::Fd>> openConfig() {
  auto where = configDirPath();
  if (!where.ok()) return where.error();
  const auto& [dir, ours] = *where;
  auto fd = openConfigDir(dir, ours);
  if (!fd.ok()) return errs::Wrap("cliauth: create config directory " + dir + ": ", fd.error());
  return std::pair{dir, std::move(*fd)};
}

// The account directory's path, and the directory opened; it and accounts/
// are created (0700) when missing, and neither may be a symbolic link.
errs::Result<std::pair<std::string, fd::Fd>> openAccountDir(const std::string& key) {
  if (!IsSafeAccountKey(key)) return unsafeKeyError(key);
  auto cfg = openConfig();
  if (!cfg.ok()) return cfg.error();
  std::string accounts = cfg->first + "/accounts";
  std::string dir = accounts + "/" + key;
  auto fail = [&](const errs::Error& err) {
    return isComplete(err) ? err : errs::Wrap("cliauth: create account dir " + dir + ": ", err);
  };
  auto accountsFd = openSubdir(cfg->second.get(), accounts, "accounts");
  if (!accountsFd.ok()) return fail(accountsFd.error());
  auto dirFd = openSubdir(accountsFd->get(), dir, key);
  if (!dirFd.ok()) return fail(dirFd.error());
  return std::pair{dir, std::move(*dirFd)};
}

}  // namespace

errs::Result<std::string> ConfigDir() {
  auto cfg = openConfig();
  if (!cfg.ok()) return cfg.error();
  return cfg->first;
}

errs::Result<std::string> accountsFilePath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/accounts.yaml";
}

errs::Result<std::string> activeFilePath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/active";
}

bool IsSafeAccountKey(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

errs::Result<std::string> accountDir(const std::string& key) {
  auto dir = openAccountDir(key);
  if (!dir.ok()) return dir.error();
  return dir->first;
}

errs::Result<std::string> accountTokenPath(const std::string& key) {
  auto dir = accountDir(key);
  if (!dir.ok()) return dir.error();
  return fileInAccount(*dir, "auth.json");
}

errs::Result<std::string> accountLockPath(const std::string& key) {
  auto dir = accountDir(key);
  if (!dir.ok()) return dir.error();
  return fileInAccount(*dir, "auth.lock");
}

errs::Result<std::string> activeStationPath(const std::string& key) {
  auto dir = accountDir(key);
  if (!dir.ok()) return dir.error();
  return fileInAccount(*dir, "active-appliance");
}

errs::Result<std::string> orgOverridePath(const std::string& key) {
  auto dir = accountDir(key);
  if (!dir.ok()) return dir.error();
  return fileInAccount(*dir, "org-override");
}

errs::Result<std::string> nameCachePath(const std::string& key, const std::string& stationID,
                                        const std::string& group) {
  auto dir = openAccountDir(key);
  if (!dir.ok()) return dir.error();
  std::string names = dir->first + "/names";
  if (auto fd = openSubdir(dir->second.get(), names, "names"); !fd.ok()) {
    if (isComplete(fd.error())) return fd.error();
    return errs::Wrap("cliauth: create name cache dir " + names + ": ", fd.error());
  }
  static const RE2 kUnsafe("[^A-Za-z0-9._-]");
  std::string file = stationID + "-" + group;
  RE2::GlobalReplace(&file, kUnsafe, "_");
  return names + "/" + file + ".json";
}

}  // namespace cliauth
