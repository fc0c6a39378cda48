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
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/tempfile/tempfile.h"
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

// The name of a temporary copy of path, less its random letters: beside
// it, hidden, ".auth.json.tmp-".
std::string tempNamePrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

// The configuration files and service-account keys are a few KiB; a path
// that names something endless (/dev/zero) is refused, not read to the end.
constexpr size_t kMaxFileBytes = 1 << 20;

errs::Result<std::optional<std::string>> readFromDisk(const std::string& path) {
  const fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errs::PathError("open", path, errno);
  }
  auto data = boundedread::readAll(file.get(), kMaxFileBytes);
  if (!data) return errs::Wrap("read " + path + ": ", data.error());
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

errs::Error writeFileAtomic(const std::string& path, std::string_view data) {
  forget(path);
  const std::filesystem::path p(path);
  int err = 0;
  auto temp =
      tempfile::TempFile::create((p.parent_path() / tempNamePrefix(p)).string(), 0600, &err);
  if (!temp) return errs::PathError("open", path, err);
  auto fail = [&](const char* op) {
    const int e = errno;
    return errs::PathError(op, path, e);
  };
  if (int e = fd::writeAll(temp->fd(), data)) return errs::PathError("write", path, e);
  if (::fchmod(temp->fd(), 0600) != 0) return fail("chmod");
  if (::fsync(temp->fd()) != 0) return fail("sync");
  if (temp->file().close() != 0) return fail("close");
  if (int e = temp->commit(path)) return errs::PathError("rename", path, e);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const fd::Fd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  remember(path, std::string(data));
  return {};
}

errs::Result<std::unique_ptr<FileLock>> lockFile(const callctx::Context& ctx,
                                                 const std::string& path,
                                                 std::chrono::milliseconds maxWait) {
  fd::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return errs::PathError("open", path, errno);
  forgetAll();
  auto giveUp = std::chrono::steady_clock::now() + maxWait;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::make_unique<FileLock>(std::move(file));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return errs::PathError("lock", path, errno);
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errs::PathError("remove", path, errno);
  // Temporary copies that a process killed while replacing the file left
  // beside it hold what was to be cleared too (tokens, for auth.json).
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  tempfile::removeLeftovers(dir, tempNamePrefix(p));
  remember(path, std::nullopt);
  return {};
}

}  // namespace cliauth
