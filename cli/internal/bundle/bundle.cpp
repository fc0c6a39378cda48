/*
 * Packs a repository's runbook manifests and the files they name into a gzip-compressed tar,
 * written to a temporary file and hashed with SHA-256. collector first turns each manifest's
 * entries, which are literal paths or globs, into items keyed by bundle path. Along the way it
 * rejects paths, symbolic links and parent directories that lead outside the root. Writer then
 * emits every item and each directory above one in sorted order through the lazily loaded
 * libarchive. A fixed mtime, owner 0, no gzip timestamp and files reopened by device and inode
 * keep the output tied to what was checked. Build runs the two in that order, calling optional
 * hooks between them.
 */
#include "cli/internal/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "cli/internal/archiveapi/archiveapi.h"
#include "cli/internal/bundle/glob.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/tempfile/tempfile.h"
#include "common/pkg/textfmt/textfmt.h"

namespace bundle {

namespace {

namespace fs = std::filesystem;

// Every entry's modification time: one second after the epoch.
constexpr time_t kMTime = 1;

// A relative path that stays below where it starts once cleaned.
bool isLocal(std::string_view p) {
  // Empty and absolute paths are never local; otherwise the cleaned path must not be ".." and must
  // not start with "../", so a path that climbs above its start is rejected.
  if (p.empty() || p[0] == '/') return false;
  const std::string c = textfmt::cleanPath(p);
  // rfind(prefix, 0) only matches at position 0, so this is a prefix test.
  return c != ".." && c.rfind("../", 0) != 0;
}

// Whether path (absolute, symbolic links resolved) lies in base or below it.
bool within(const std::string& base, const std::string& path) {
  // A root of "/" contains every absolute path.
  if (path == base || base == "/") return true;
  // The check on the character after base keeps "/repo2/x" from counting as inside "/repo".
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

std::string joinSlash(const std::string& dir, const std::string& name) {
  // An empty or "." directory means the root, so joinSlash("", "a") is "a" while joinSlash("x",
  // "a") is "x/a".
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}
std::string dirSlash(const std::string& p) {
  size_t slash = p.rfind('/');
  // A path without a slash has "." as its directory; the directory loop in write stops on that
  // value.
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool underGit(const std::string& bundlePath) {
  // Matches ".git" and everything below it, but not names such as ".gitignore" or ".github".
  return bundlePath == ".git" || bundlePath.rfind(".git/", 0) == 0;
}

errs::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  // The error is labelled "lstat" whatever part of the resolution failed.
  if (::realpath(path.c_str(), buf) == nullptr) return errs::PathError("lstat", path, errno);
  return std::string(buf);
}

// The names in dir, in ascending byte order.
errs::Result<std::vector<std::string>> readDir(const std::string& dir) {
  // closedir is the deleter, so the directory handle is closed on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return errs::PathError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return errs::PathError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Sorting makes the walk order, and so the order of matches and errors, independent of the file
  // system's own order.
  std::sort(names.begin(), names.end());
  return names;
}

// How an item is written: a file copied from disk, a symbolic link, or a manifest's own text.
enum class kind { kFile = 0, kLink = 1, kContent = 2 };

// One bundle entry; only the fields belonging to its kind are used.
struct item {
  bundle::kind kind = kind::kFile;
  bool exec = false;
  std::string target;  // a link's
  std::string disk;    // a file's path on disk
  std::string data;    // a manifest's content
  // Recorded at collection so the writer can refuse a different file that has since taken this
  // path.
  dev_t dev = 0;       // the file that passed the checks, to open that one only
  ino_t ino = 0;
};

// Gathers the items of all manifests into one map keyed by bundle path, checking each path against
// the literal root and its resolved form.
class collector {
 public:
  collector(std::string root, std::string resolved)
      : root_(std::move(root)), resolvedRoot_(std::move(resolved)) {}

  errs::Error addManifest(const Manifest& m) {
    // A manifest inside the root keeps its relative path; any other is placed by file name under
    // .tavrik/runbooks.
    const std::string bundlePath = manifestPath(m.Path);
    auto it = items_.find(bundlePath);
    // Two manifests landing on the same bundle path are an error only when their texts differ;
    // identical texts simply share one entry.
    if (it != items_.end() && it->second.kind == kind::kContent && it->second.data != m.Content) {
      return errs::New(m.Name + ": another manifest is also bundled as " + bundlePath);
    }
    item content;
    content.kind = kind::kContent;
    content.data = m.Content;
    // The manifest's text replaces any file item already collected at this path.
    items_[bundlePath] = std::move(content);
    for (const Entry& e : m.Entries) {
      auto count = addEntry(e);
      if (!count) return errs::Wrap(m.Name + ": " + e.What + ": ", count.error());
      // Every entry must add something; a literal path that does not exist returns 0 and ends here
      // with "matches nothing".
      if (*count == 0) return errs::New(m.Name + ": " + e.What + " matches nothing");
    }
    return {};
  }

  const std::map<std::string, item>& items() const { return items_; }

 private:
  std::string disk(const std::string& bundlePath) const {
    // The bundle path "." is the root itself.
    return bundlePath == "." ? root_ : root_ + "/" + bundlePath;
  }

  // The manifest's path relative to the root when it lies inside, else a
  // place of its own under .tavrik/runbooks.
  std::string manifestPath(const std::string& path) const {
    std::error_code ec;
    // Both sides are made absolute and normalised, so lexically_relative compares like with like.
    const fs::path abs = fs::absolute(path, ec).lexically_normal();
    const fs::path root = fs::absolute(root_, ec).lexically_normal();
    const std::string rel = abs.lexically_relative(root).generic_string();
    // For root /r, the manifest /r/ops/a.yaml gives "ops/a.yaml", while /x/a.yaml gives
    // "../x/a.yaml", which is not local and becomes ".tavrik/runbooks/a.yaml".
    if (!rel.empty() && isLocal(rel)) return textfmt::cleanPath(rel);
    return ".tavrik/runbooks/" + abs.filename().string();
  }

  static errs::Error checkPattern(const std::string& p) {
    if (p.empty() || p == ".") return errs::New("the path is empty");
    // Patterns are bundle paths, so absolute paths and backslash separators are refused before any
    // disk access.
    if (p[0] == '/' || p.find('\\') != std::string::npos) {
      return errs::New("the path must be relative to the repository root and use /");
    }
    if (!isLocal(p)) return errs::New("the path leaves the repository");
    return {};
  }

  errs::Result<int> addEntry(const Entry& e) {
    if (auto err = checkPattern(e.Pattern)) return err;
    // A literal entry, or a pattern with no glob characters, names one path; it may be missing and
    // then counts 0.
    if (e.Literal || e.Pattern.find_first_of("*?[{") == std::string::npos) {
      return addPath(textfmt::cleanPath(e.Pattern), true);
    }
    auto glob = Glob::compile(e.Pattern);
    if (!glob) return errs::New(textfmt::quote(e.Pattern) + " is not a valid glob");
    std::vector<std::string> matches;
    // The whole tree is walked before anything is added, so the matches of one glob are gathered
    // first.
    if (auto err = walkMatches(*glob, "", matches)) return err;
    int total = 0;
    for (const auto& m : matches) {
      // A glob match came from the walk, so a path that has gone missing by now is an error rather
      // than a count of 0.
      auto count = addPath(m, false);
      if (!count) return count.error();
      total += *count;
    }
    return total;
  }

  // The paths below dir (a bundle path, "" for the root) that the glob
  // matches, in walk order. A matching directory is taken whole; symbolic
  // links are not followed.
  errs::Error walkMatches(const Glob& glob, const std::string& dir,
                          std::vector<std::string>& matches) const {
    // The empty bundle path reads the root directory itself.
    auto names = readDir(dir.empty() ? root_ : disk(dir));
    if (!names) return names.error();
    for (const auto& name : *names) {
      const std::string bp = joinSlash(dir, name);
      struct stat st {};
      // lstat does not follow links, so a symbolic link to a directory is neither descended into
      // nor treated as a directory.
      if (::lstat(disk(bp).c_str(), &st) != 0) return errs::PathError("lstat", disk(bp), errno);
      // A matching directory is not walked further, because addPath adds all of it.
      if (glob.match(bp)) {
        matches.push_back(bp);
      } else if (S_ISDIR(st.st_mode)) {
        if (auto err = walkMatches(glob, bp, matches)) return err;
      }
    }
    return {};
  }

  errs::Result<int> addPath(const std::string& bundlePath, bool allowMissing) {
    // Anything under .git counts as one match but adds nothing, so an entry naming only .git does
    // not fail as matching nothing.
    if (underGit(bundlePath)) return 1;
    const std::string path = disk(bundlePath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing path is tolerated only for literal entries.
      if (errno == ENOENT && allowMissing) return 0;
      return errs::PathError("lstat", path, errno);
    }
    // A directory counts as one match however many files it holds.
    if (S_ISDIR(st.st_mode)) {
      if (auto err = addTree(bundlePath)) return err;
      return 1;
    }
    if (auto err = addOne(bundlePath, path, st)) return err;
    return 1;
  }

  // Everything below a directory, in lexical order; a .git at the top is left out.
  errs::Error addTree(const std::string& dir) {
    const std::string dirDisk = disk(dir);
    auto names = readDir(dirDisk);
    if (!names) return names.error();
    for (const auto& name : *names) {
      const std::string bp = joinSlash(dir, name);
      const std::string path = disk(bp);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return errs::PathError("lstat", path, errno);
      if (S_ISDIR(st.st_mode)) {
        // underGit tests the bundle path, so only a .git directly under the root is skipped;
        // deeper directories named .git are packed.
        if (underGit(bp)) continue;
        if (auto err = addTree(bp)) return err;
        continue;
      }
      if (auto err = addOne(bp, path, st)) return err;
    }
    return {};
  }

  errs::Error addOne(const std::string& bundlePath, const std::string& path,
                     const struct stat& st) {
    // Checked before any disk checks, so a manifest that sits under a globbed directory keeps its
    // own text.
    if (auto it = items_.find(bundlePath);
        it != items_.end() && it->second.kind == kind::kContent) {
      return {};  // the manifest's own text wins over the file on disk
    }
    // The directory part of the disk path is checked, and the result is cached per directory.
    if (auto err = checkParent(path.substr(0, path.rfind('/')))) {
      return errs::Wrap(bundlePath + ": ", err);
    }
    item found;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, PATH_MAX> buf{};
      // readlink does not add a terminating NUL, so the target is built from the returned length
      // n.
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return errs::PathError("readlink", path, errno);
      const std::string target(buf.data(), static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        return errs::New(bundlePath + " is a symlink with the absolute target " + target +
                         "; use a relative one inside the repository");
      }
      // The target is taken relative to the link's own directory: in "a/l", "../x" cleans to "x"
      // and is kept, while "../../x" cleans to "../x" and is refused.
      if (!isLocal(textfmt::cleanPath(joinSlash(dirSlash(bundlePath), target)))) {
        return errs::New(bundlePath + " is a symlink to " + target +
                         ", which is outside the repository");
      }
      // Follows the whole chain of links on disk as well; when it cannot be resolved, for example
      // because the target is missing, the link is kept on the strength of the lexical check
      // alone.
      if (auto resolved = realPath(path); resolved && !within(resolvedRoot_, *resolved)) {
        return errs::New(bundlePath + " is a symlink to " + target +
                         ", which leads outside the repository");
      }
      found.kind = kind::kLink;
      found.target = target;
    } else if (!S_ISREG(st.st_mode)) {
      return errs::New(bundlePath + " is not a regular file, directory or symlink");
    } else {
      found.kind = kind::kFile;
      found.disk = path;
      // Any execute bit makes the file 0755 in the archive; all other files become 0644.
      found.exec = (st.st_mode & 0111) != 0;
      found.dev = st.st_dev;
      found.ino = st.st_ino;
    }
    items_[bundlePath] = std::move(found);
    return {};
  }

  // A file's directory must resolve inside the repository.
  errs::Error checkParent(const std::string& dir) {
    if (checked_.count(dir) != 0) return {};
    auto resolved = realPath(dir);
    if (!resolved) return resolved.error();
    if (!within(resolvedRoot_, *resolved)) {
      return errs::New("its directory is a symlink that leaves the repository");
    }
    // Only directories that passed are cached, so a failing directory is checked again and
    // reported for each file in it.
    checked_.insert(dir);
    return {};
  }

  std::string root_;
  std::string resolvedRoot_;
  std::map<std::string, item> items_;  // by bundle path
  std::set<std::string> checked_;      // directories whose resolved place was checked
};

// Writes the archive to a temporary file, hashing what it writes.
class Writer {
 public:
  // Only a reference to the hooks is kept, so the hooks must outlive the Writer.
  explicit Writer(const BuildHooks& hooks) : hooks_(hooks) {}
  // Frees the archive writer, puts back the thread's previous locale and frees the digest,
  // whichever of them write got as far as creating.
  ~Writer() {
    if (archive_ != nullptr) api_->write_free(archive_);
    if (utf8_ != static_cast<locale_t>(nullptr)) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
    if (digest_ != nullptr) EVP_MD_CTX_free(digest_);
    // An unfinished bundle goes with temp_.
  }

  errs::Result<Result> write(const std::map<std::string, item>& items) {
    auto loaded = archiveapi::load();
    if (!loaded) return loaded.error();
    // The loader owns the Api, so the pointer stays valid for the Writer's lifetime.
    api_ = *loaded;
    // libarchive converts names through the thread's locale; in the C
    // locale it cannot hold a name that is not ASCII. Bundle paths are UTF-8.
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // When C.UTF-8 is not available, utf8_ stays null and header refuses any non-ASCII name
    // instead of letting libarchive mangle it.
    if (utf8_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8_);
    // The temporary file must exist before write_open, because onWrite writes into it.
    if (auto err = create()) return err;

    digest_ = EVP_MD_CTX_new();
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
      return errs::New("cannot start a SHA-256 digest");
    }
    archive_ = api_->write_new();
    if (archive_ == nullptr) return errs::New("cannot start the archive");
    if (api_->write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
        api_->write_add_filter_gzip(archive_) != ARCHIVE_OK ||
        // No time stamp in the gzip header, and no padding after the end blocks.
        api_->write_set_options(archive_, "gzip:!timestamp") != ARCHIVE_OK ||
        api_->write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        api_->write_open(archive_, this, nullptr, &Writer::onWrite, nullptr) != ARCHIVE_OK) {
      return failure();
    }

    // Every item and each directory above one, sorted by path.
    std::set<std::string> dirs;
    for (const auto& [path, packed] : items) {
      // Adds every ancestor directory of each item, so "a/b/c" adds "a/b" and "a".
      for (std::string d = dirSlash(path); d != "."; d = dirSlash(d)) dirs.insert(d);
    }
    // One sorted set of all paths, so every directory entry comes before the entries beneath it.
    std::set<std::string> all(dirs);
    for (const auto& [path, packed] : items) all.insert(path);

    int files = 0;
    for (const std::string& path : all) {
      errs::Error err;
      // A directory that is not itself an item is written with a trailing slash, mode 0755 and
      // size 0.
      if (dirs.count(path) != 0 && items.count(path) == 0) {
        err = header(path + "/", AE_IFDIR, 0755, 0, nullptr);
      } else {
        err = entry(path, items.at(path));
        // Files counts every item, including links and manifest texts, but not the added
        // directories.
        ++files;
      }
      if (err) return err;
    }
    // Closing flushes the last compressed block and the gzip trailer through onWrite, so the
    // digest is complete only after this call.
    if (api_->write_close(archive_) != ARCHIVE_OK) return failure();

    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(digest_, md.data(), &mdLen) != 1)
      return errs::New("cannot finish the SHA-256");
    Result r;
    // The digest bytes as lower-case hex, 64 characters for SHA-256.
    r.SHA256 = textfmt::lowerHex({reinterpret_cast<const char*>(md.data()), mdLen});
    struct stat st {};
    // The size is taken from the file after all writes, so it matches the bytes that were hashed.
    if (::fstat(temp_->fd(), &st) != 0) return errs::PathError("stat", temp_->path(), errno);
    r.Size = st.st_size;
    // The file is closed but not removed; ownership passes to the result through Temp, and the
    // file lives as long as that.
    if (temp_->file().close() != 0) return errs::PathError("close", temp_->path(), errno);
    r.File = temp_->path();
    r.Files = files;
    r.Temp = std::move(temp_);
    return r;
  }

 private:
  errs::Error create() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    // Falls back to /tmp when the system reports no temporary directory.
    if (ec) dir = "/tmp";
    const std::string prefix = (dir / "tavrik-bundle-").string();
    int err = 0;
    // The file is created with mode 0600 and the .tar.gz suffix after the random part of its name.
    auto made = tempfile::TempFile::create(prefix, 0600, &err, ".tar.gz");
    if (!made) {
      return errs::Wrap("create the bundle file: ",
                        errs::PathError("open", prefix + "XXXXXX.tar.gz", err));
    }
    temp_ = std::make_unique<tempfile::TempFile>(std::move(*made));
    return {};
  }

  // Receives every byte libarchive emits and hashes a block only after it has been written, so the
  // digest covers exactly the file's contents.
  static la_ssize_t onWrite(struct archive*, void* self, const void* buf, size_t len) {
    auto* w = static_cast<Writer*>(self);
    const int err =
        fd::writeAll(w->temp_->fd(), std::string_view(static_cast<const char*>(buf), len));
    if (err != 0) {
      w->ioErr_ = errs::PathError("write", w->temp_->path(), err);
      // Returning -1 makes libarchive fail the current call; ioErr_ keeps the real reason for
      // failure() to report.
      return -1;
    }
    EVP_DigestUpdate(w->digest_, buf, len);
    return static_cast<la_ssize_t>(len);
  }

  // What went wrong in the archive: our own write failure, else libarchive's.
  errs::Error failure() const {
    // A failed write to the file takes precedence over libarchive's own message, which would only
    // describe the symptom.
    if (ioErr_) return ioErr_;
    const char* why = archive_ != nullptr ? api_->error_string(archive_) : nullptr;
    return errs::New(why != nullptr ? why : "the archive could not be written");
  }

  errs::Error header(const std::string& name, unsigned int type, int perm, int64_t size,
                     const std::string* target) {
    // Without the UTF-8 locale, only names and link targets made entirely of ASCII bytes are
    // accepted.
    if (utf8_ == static_cast<locale_t>(nullptr) && !(ascii(name) && (!target || ascii(*target)))) {
      return errs::New("write " + name + ": names that are not ASCII need the C.UTF-8 locale");
    }
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(api_->entry_new(), api_->entry_free);
    if (!e) return errs::New("out of memory");
    api_->entry_update_pathname_utf8(e.get(), name.c_str());
    api_->entry_set_filetype(e.get(), type);
    api_->entry_set_perm(e.get(), static_cast<mode_t>(perm));
    api_->entry_set_size(e.get(), size);
    // A fixed mtime and owner 0 for every entry keep the archive identical for identical content.
    api_->entry_set_mtime(e.get(), kMTime, 0);
    api_->entry_set_uid(e.get(), 0);
    api_->entry_set_gid(e.get(), 0);
    if (target != nullptr) api_->entry_update_symlink_utf8(e.get(), target->c_str());
    // Warnings are accepted; only codes below ARCHIVE_WARN, that is failures, stop the build.
    if (api_->write_header(archive_, e.get()) < ARCHIVE_WARN) {
      std::string path = name;
      // Directory names carry a trailing slash, which is dropped for the message.
      if (!path.empty() && path.back() == '/') path.pop_back();
      return errs::Wrap("write " + path + ": ", failure());
    }
    return {};
  }

  errs::Error entry(const std::string& path, const item& packed) {
    switch (packed.kind) {
      case kind::kLink:
        // Links are written as 0777 with size 0; only the target matters.
        return header(path, AE_IFLNK, 0777, 0, &packed.target);
      case kind::kContent:
        if (auto err =
                header(path, AE_IFREG, 0644, static_cast<int64_t>(packed.data.size()), nullptr)) {
          return err;
        }
        return data(path, packed.data.data(), packed.data.size());
      case kind::kFile:
        break;
    }
    // The file that passed the checks, not whatever now stands at its path.
    const fd::Fd file(::open(packed.disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int fd = file.get();
    const errs::Error changed =
        errs::Wrap("write " + path + ": ", errs::New("the file changed while it was packaged"));
    if (fd < 0) return errno == ELOOP ? changed : errs::PathError("open", packed.disk, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errs::PathError("stat", packed.disk, errno);
    // A different device or inode, or a file that is no longer regular, means the path now holds
    // another file than the one collected.
    if (!S_ISREG(st.st_mode) || st.st_dev != packed.dev || st.st_ino != packed.ino) return changed;
    // The header size comes from the open file, so the copy below must supply exactly st_size
    // bytes.
    if (auto err = header(path, AE_IFREG, packed.exec ? 0755 : 0644, st.st_size, nullptr))
      return err;
    // Runs after the header and before any data is copied.
    if (hooks_.beforeCopy) hooks_.beforeCopy(path);
    std::array<char, 1 << 16> buf{};
    int64_t left = st.st_size;
    while (left > 0) {
      // Reads at most 64 KiB, and never past the size promised in the header.
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return errs::Wrap("write " + path + ": ", errs::PathError("read", packed.disk, errno));
      // End of file before st_size bytes means the file shrank after its header was written.
      if (n == 0) return changed;
      if (auto err = data(path, buf.data(), static_cast<size_t>(n))) return err;
      left -= n;
    }
    char extra = 0;
    ssize_t more = ::read(fd, &extra, 1);
    // A byte beyond st_size means the file grew; the header has already promised fewer bytes.
    if (more > 0) return errs::Wrap("write " + path + ": ", errs::New("write too long"));
    return {};
  }

  errs::Error data(const std::string& path, const char* p, size_t len) {
    while (len > 0) {
      la_ssize_t n = api_->write_data(archive_, p, len);
      // A short write advances and retries; zero or a negative result is an error.
      if (n <= 0) return errs::Wrap("write " + path + ": ", failure());
      p += n;
      len -= static_cast<size_t>(n);
    }
    return {};
  }

  static bool ascii(const std::string& s) {
    // A byte with its high bit set is non-ASCII; testing the bit works whether char is signed or
    // unsigned.
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  }

  const BuildHooks& hooks_;
  locale_t utf8_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
  const archiveapi::Api* api_ = nullptr;
  struct archive* archive_ = nullptr;
  EVP_MD_CTX* digest_ = nullptr;
  std::unique_ptr<tempfile::TempFile> temp_;
  errs::Error ioErr_;
};

}  // namespace

// files entries are globs (Literal false); input defaults are literal paths, each labelled for
// error messages.
std::vector<Entry> manifestEntries(const runbookmanifest::Manifest& parsed) {
  std::vector<Entry> out;
  for (const auto& f : parsed.Files)
    out.push_back(Entry{f, false, "files entry " + textfmt::quote(f)});
  for (const auto& [id, path] : parsed.DefaultFiles()) {
    out.push_back(
        Entry{path, true, "the default of input " + textfmt::quote(id) + " (" + path + ")"});
  }
  return out;
}

Manifest manifestOf(const std::string& path, std::string content,
                    const runbookmanifest::Manifest& parsed) {
  Manifest m;
  // The file name alone prefixes this manifest's error messages.
  m.Name = fs::path(path).filename().string();
  m.Path = path;
  m.Content = std::move(content);
  m.Entries = manifestEntries(parsed);
  return m;
}

errs::Result<Result> Build(const std::string& root, const std::vector<Manifest>& manifests) {
  return Build(root, manifests, BuildHooks{});
}

errs::Result<Result> Build(const std::string& root, const std::vector<Manifest>& manifests,
                           const BuildHooks& hooks) {
  // The root is resolved once, for the containment checks; disk paths are still built from the
  // root as given.
  auto resolved = realPath(root);
  if (!resolved) return errs::Wrap("resolve the repository root: ", resolved.error());
  collector c(root, *resolved);
  for (const auto& m : manifests) {
    if (auto err = c.addManifest(m)) return err;
  }
  // Runs after every path has been checked and before any byte is written.
  if (hooks.afterCollect) hooks.afterCollect();
  Writer w(hooks);
  // The Writer reads the items by reference, so the collector must outlive this call, which it
  // does as a local.
  return w.write(c.items());
}

}  // namespace bundle
