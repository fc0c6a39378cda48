// The configuration files: reading through the run's read cache, atomic
// replacement, removal and locking.
#include "cli/internal/cliauth/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "cli/internal/cliauth/internal.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

// ---- the run's read cache ----

namespace {
std::mutex cacheMu;
ScopedReadCache* currentCache = nullptr;
}  // namespace

struct ReadCacheAccess {
  static std::map<std::string, std::optional<std::string>>* files() {
    return currentCache != nullptr ? &currentCache->files_ : nullptr;
  }
  static void countRead(const std::string& path) {
    if (currentCache != nullptr) ++currentCache->diskReads_[path];
  }
};

ScopedReadCache::ScopedReadCache() {
  std::lock_guard<std::mutex> lock(cacheMu);
  outer_ = currentCache;
  currentCache = this;
}

ScopedReadCache::~ScopedReadCache() {
  std::lock_guard<std::mutex> lock(cacheMu);
  currentCache = outer_;
}

std::map<std::string, int> ScopedReadCache::diskReads() const {
  std::lock_guard<std::mutex> lock(cacheMu);
  return diskReads_;
}

namespace {

// Records what a path now holds (none: it does not exist).
void remember(const std::string& path, std::optional<std::string> content) {
  std::lock_guard<std::mutex> lock(cacheMu);
  if (auto* files = ReadCacheAccess::files()) (*files)[path] = std::move(content);
}

// Forgets a path whose content is unknown.
void forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(cacheMu);
  if (auto* files = ReadCacheAccess::files()) files->erase(path);
}

errs::Result<std::optional<std::string>> readFromDisk(const std::string& path);

}  // namespace

void forgetAll() {
  std::lock_guard<std::mutex> lock(cacheMu);
  if (auto* files = ReadCacheAccess::files()) files->clear();
}

errs::Error osError(const std::string& op, const std::string& path, int err) {
  return errs::New(op + " " + path + ": " + errs::ErrnoText(err));
}

errs::Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(cacheMu);
    if (auto* files = ReadCacheAccess::files()) {
      auto it = files->find(path);
      if (it != files->end()) return it->second;
    }
  }
  auto content = readFromDisk(path);
  {
    std::lock_guard<std::mutex> lock(cacheMu);
    ReadCacheAccess::countRead(path);
  }
  if (content.ok()) remember(path, *content);
  return content;
}

namespace {

errs::Result<std::optional<std::string>> readFromDisk(const std::string& path) {
  const fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return osError("open", path, errno);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace

errs::Error writeFileAtomic(const std::string& path, std::string_view data) {
  forget(path);
  std::filesystem::path p(path);
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return osError("open", path, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, path, e);
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("rename", path, e);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  remember(path, std::string(data));
  return {};
}

errs::Result<std::unique_ptr<FileLock>> lockFile(const callctx::Context& ctx,
                                                 const std::string& path,
                                                 std::chrono::milliseconds maxWait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("open", path, errno);
  forgetAll();
  auto lock = std::make_unique<FileLock>(fd);
  auto giveUp = std::chrono::steady_clock::now() + maxWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return osError("lock", path, errno);
    if (auto err = ctx.err()) return err;
    if (std::chrono::steady_clock::now() >= giveUp) {
      return errs::New("lock " + path + ": still held by another tavrik process after " +
                       textfmt::formatDuration(maxWait));
    }
    ctx.waitFor(std::chrono::milliseconds(20));
  }
}

errs::Error removeIfExists(const std::string& path) {
  forget(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  remember(path, std::nullopt);
  return {};
}

}  // namespace cliauth
