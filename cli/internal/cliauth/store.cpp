/*
 * Keeps the command line tool's sign-in state on disk: an accounts.yaml registry and an active
 * file in the configuration directory, and under accounts/<key> each account's tokens, lock file,
 * active Station, organisation override and a names/ cache. Every write goes through
 * writeFileAtomic (temporary file, fsync, rename) and every read goes through readFileIfExists,
 * which serves from the innermost ScopedReadCache when one exists; writes and removals update that
 * cache, and lockFile clears it because another process may have changed the files. Directories
 * are created 0700, and those under the configuration directory are opened relative to their
 * parent without following symbolic links. An account key names one token file, so accountKeyFor
 * and UpsertAccount keep each key tied to one server.
 */
#include "cli/internal/cliauth/store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

// ---- the run's read cache ----

namespace {
// Guards currentCache and every read or change of the current cache's maps; the ReadCacheAccess
// helpers take no lock themselves, so every caller holds this mutex.
std::mutex cacheMu;
// The innermost live cache; null means no caching, and every read then goes straight to disk.
ScopedReadCache* currentCache = nullptr;
}  // namespace

struct ReadCacheAccess {
  // Yields null when no cache is installed, so callers skip caching entirely.
  static std::map<std::string, std::optional<std::string>>* files() {
    return currentCache != nullptr ? &currentCache->files_ : nullptr;
  }
  static void countRead(const std::string& path) {
    // Counts disk reads per path so a caller can check how often a file was actually read during
    // the scope.
    if (currentCache != nullptr) ++currentCache->diskReads_[path];
  }
};

// Caches nest like a stack: the previous one is saved in outer_ and restored by the destructor, so
// scopes must end in the reverse order of their creation.
ScopedReadCache::ScopedReadCache() {
  std::lock_guard<std::mutex> lock(cacheMu);
  outer_ = currentCache;
  currentCache = this;
}

ScopedReadCache::~ScopedReadCache() {
  std::lock_guard<std::mutex> lock(cacheMu);
  currentCache = outer_;
}

// Returns a copy taken under the lock so the caller never reads the map while another thread
// updates it.
std::map<std::string, int> ScopedReadCache::diskReads() const {
  std::lock_guard<std::mutex> lock(cacheMu);
  return diskReads_;
}

namespace {

// Records what a path now holds (none: it does not exist).
void remember(const std::string& path, std::optional<std::string> content) {
  std::lock_guard<std::mutex> lock(cacheMu);
  // A nullopt entry records that the file is absent, so a later read of that missing file also
  // skips the disk.
  if (auto* files = ReadCacheAccess::files()) (*files)[path] = std::move(content);
}

// Forgets a path whose content is unknown.
void forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(cacheMu);
  // Used before a write or removal, so a change that fails halfway leaves the path unknown rather
  // than cached with stale content.
  if (auto* files = ReadCacheAccess::files()) files->erase(path);
}

void forgetAll() {
  std::lock_guard<std::mutex> lock(cacheMu);
  // Empties the whole cache, used when files may have changed outside this process or many files
  // were removed at once.
  if (auto* files = ReadCacheAccess::files()) files->clear();
}

errs::Result<std::optional<std::string>> readFromDisk(const std::string& path);

}  // namespace

namespace {

using Clock = std::chrono::system_clock;

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A file descriptor, closed when destroyed.
class Fd {
 public:
  // Moving leaves the source holding -1, so exactly one object closes each descriptor; the
  // user-declared move operations leave the class without copy operations.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

errs::Error symlinkError(const std::string& path) {
  // The text starts with "cliauth: " so isComplete passes it up without further wrapping.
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
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  // Changes the mode only when some group or other bit is set, and then to exactly 0700: 0750
  // becomes 0700, while 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return osError("chmod", path, errno);
  return {};
}

// Creates dir and its missing parents with mode 0700; what exists is left as it is.
errs::Error makeDirs(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a symbolic link to a directory counts as existing; an existing
  // non-directory is reported as ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return osError("mkdir", dir, ENOTDIR);
    return {};
  }
  std::filesystem::path p(dir);
  // Parents are created first, recursively; the recursion stops at a path with no parent or at the
  // root, whose parent is itself.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto err = makeDirs(p.parent_path().string())) return err;
  }
  // EEXIST is tolerated because another process may create the directory between the stat and this
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  // The umask may have taken bits we asked for; never more than 0700 though.
  return {};
}

// Opens the configuration directory, creating it when missing. tighten: take
// group and other access away when it existed, unless it is a symbolic link
// (its target is somewhere the user chose, not ours to change).
errs::Result<Fd> openConfigDir(const std::string& dir, bool tighten) {
  if (auto err = makeDirs(dir)) return err;
  struct stat st {};
  // When the path is not a link, O_NOFOLLOW makes the open fail if the path is replaced by a link
  // after this lstat; a link the user chose is opened through, and its target is never tightened.
  bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return osError("open", dir, errno);
  if (tighten && !link) {
    if (auto err = tightenDir(fd.get(), dir)) return err;
  }
  return fd;
}

// Opens the directory name inside the open directory parent (path is its
// whole path), creating it with mode 0700 when missing and taking group and
// other access away when it existed. A symbolic link there is refused, not
// followed, so nothing outside the configuration directory is touched.
errs::Result<Fd> openSubdir(int parent, const std::string& path, const std::string& name) {
  // Working relative to the parent descriptor keeps a directory that was renamed or replaced
  // higher up from redirecting the create or the open.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return osError("mkdir", path, errno);
  }
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    struct stat st {};
    // ELOOP is what O_NOFOLLOW gives for a link; the fstatat check also catches a link reported
    // with another errno.
    if (e == ELOOP ||
        (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      return symlinkError(path);
    }
    // ENOTDIR means a non-directory entry has the name, so creating the directory is what failed.
    return osError(e == ENOTDIR ? "mkdir" : "open", path, e);
  }
  if (auto err = tightenDir(fd.get(), path)) return err;
  return fd;
}

// The configuration directory's path and whether it is one this package
// named itself (and so may tighten); TAVRIK_CONFIG_DIR is the user's choice.
errs::Result<std::pair<std::string, bool>> configDirPath() {
  // The first non-empty choice wins: the override variable, then a subdirectory of
  // XDG_CONFIG_HOME, then one under $HOME/.config; only the last two may be tightened.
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

// Values that a YAML reader would take for something other than a string.
bool needsQuotes(const std::string& v) {
  // Matches whole values case-insensitively: "yes", "ON", "~", "-.inf", "443" and "1e3" match,
  // while "abc" does not.
  static const RE2 kAmbiguous(
      "(?i)(y|n|yes|no|on|off|true|false|null|~|[-+]?(\\.inf|\\.nan)|[-+0-9.][-+0-9a-fx._:]*)");
  return RE2::FullMatch(v, kAmbiguous);
}

// A scalar of the registry: a string, or nothing for a null.
errs::Error readScalar(const YAML::Node& entry, const char* key, std::string* out) {
  // An absent or null key leaves *out untouched; a mapping or sequence is an error whose line
  // number is made 1-based from the parser's 0-based mark.
  YAML::Node v = entry[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) {
    return errs::New("line " + std::to_string(v.Mark().line + 1) + ": " + key +
                     " is not a text value");
  }
  *out = v.Scalar();
  return {};
}

errs::Result<AccountRegistry> parseRegistry(const std::string& text) {
  YAML::Node root;
  try {
    // yaml-cpp reports malformed text by throwing, and the exception becomes an error here.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return errs::New(e.what());
  }
  AccountRegistry reg;
  // An empty file, a null root or a missing accounts key all give an empty registry instead of an
  // error.
  if (!root || root.IsNull()) return reg;
  if (!root.IsMap()) return errs::New("the file is not a YAML mapping with an accounts list");
  YAML::Node list = root["accounts"];
  if (!list || list.IsNull()) return reg;
  if (!list.IsSequence()) {
    return errs::New("line " + std::to_string(list.Mark().line + 1) + ": accounts is not a list");
  }
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap()) {
      return errs::New("line " + std::to_string(entry.Mark().line + 1) +
                       ": an account is not a mapping");
    }
    Account a;
    const std::pair<const char*, std::string*> fields[] = {{"name", &a.Name},
                                                           {"server", &a.Server},
                                                           {"issuer", &a.Issuer},
                                                           {"client_id", &a.ClientID},
                                                           {"display_name", &a.DisplayName},
                                                           {"email", &a.Email},
                                                           {"org_name", &a.OrgName},
                                                           {"org_id", &a.OrgID},
                                                           {"role", &a.Role}};
    // Keys not in this table are ignored, and the first field that is not a scalar stops the whole
    // parse.
    for (const auto& [key, out] : fields) {
      if (auto err = readScalar(entry, key, out)) return err;
    }
    reg.Accounts.push_back(std::move(a));
  }
  return reg;
}

std::string emitRegistry(const AccountRegistry& reg) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "accounts" << YAML::Value;
  // An empty list is written in flow style, so the file then reads "accounts: []".
  if (reg.Accounts.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    for (const Account& a : reg.Accounts) {
      out << YAML::BeginMap;
      // The four identity fields are always written, even when empty; the rest are written only
      // when non-empty. Ambiguous values are double-quoted so YAML readers take them as strings,
      // for example a name "no" rather than a boolean.
      auto put = [&](const char* key, const std::string& v, bool always) {
        if (v.empty() && !always) return;
        out << YAML::Key << key << YAML::Value;
        if (needsQuotes(v)) out << YAML::DoubleQuoted;
        out << v;
      };
      put("name", a.Name, true);
      put("server", a.Server, true);
      put("issuer", a.Issuer, true);
      put("client_id", a.ClientID, true);
      put("display_name", a.DisplayName, false);
      put("email", a.Email, false);
      put("org_name", a.OrgName, false);
      put("org_id", a.OrgID, false);
      put("role", a.Role, false);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  // The emitter's text has no final newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

// A JSON object's optional string member.
errs::Error jsonString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // A null member is treated like an absent one and leaves *out untouched.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return errs::New(std::string("field ") + key + " is not a string");
  *out = it->get<std::string>();
  return {};
}

errs::Result<nlohmann::json> parseJSON(const std::string& text) {
  try {
    // The parse throws on malformed text, including empty text, and the exception becomes an
    // error.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errs::New(e.what());
  }
}

std::string dumpJSON(const nlohmann::ordered_json& j, int indent = -1) {
  // indent -1 gives compact output; invalid UTF-8 is replaced with U+FFFD instead of making the
  // dump throw.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An id and name selection file: compact JSON, one newline.
std::string encodeSelection(const std::string& id, const std::string& name) {
  nlohmann::ordered_json j;
  j["id"] = id;
  // The name member is left out when empty, so the file then holds only {"id":...}.
  if (!name.empty()) j["name"] = name;
  return dumpJSON(j) + "\n";
}

errs::Result<std::pair<std::string, std::string>> decodeSelection(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed.ok()) return parsed.error();
  std::pair<std::string, std::string> sel;
  // A JSON null yields an empty id, which callers treat as no selection.
  if (parsed->is_null()) return sel;
  if (!parsed->is_object()) return errs::New("expected a JSON object with id and name");
  if (auto err = jsonString(*parsed, "id", &sel.first)) return err;
  if (auto err = jsonString(*parsed, "name", &sel.second)) return err;
  return sel;
}

errs::Error removeIfExists(const std::string& path) {
  // The cache entry is dropped first so a failed unlink leaves the path unknown; only after a
  // successful unlink, or when the file was already gone, is absence recorded.
  forget(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  remember(path, std::nullopt);
  return {};
}

// The port of a server (its scheme's default when none was given), as a
// part of an account key.
std::string serverPortMark(const std::string& server) {
  ServerAddress a = ParseServerAddress(server);
  // An address without a port gets 80 for http and 443 for any other scheme; characters other than
  // letters, digits, "." and "-" become "-".
  std::string port = a.port.empty() ? (a.scheme == "http" ? "80" : "443") : a.port;
  for (char& c : port) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '-';
  }
  return port;
}

// Eight hex digits of the SHA-256 of the server's address.
std::string serverDigest(const std::string& server) {
  std::string canonical = canonicalServer(server);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), md);
  // Only the first four bytes of the digest are kept, giving eight lowercase hex digits of the
  // canonical server form.
  return textfmt::lowerHex({reinterpret_cast<const char*>(md), 4});
}

errs::Error sharedKeyError(const std::string& key, const std::string& a, const std::string& b) {
  // Keeps ErrAccountKeyShared as the wrapped cause, so callers can test for it while the text
  // names the key and both servers.
  return errs::Wrap("cliauth: ", ErrAccountKeyShared(),
                    ": " + textfmt::quote(key) + " is used by " + a + " and " + b +
                        "; run 'tavrik auth login <server>' again for the one you use");
}

}  // namespace

const errs::Error& ErrNoActiveAccount() {
  // Each sentinel is built once and returned by reference, so every caller gets the same instance.
  static const errs::Error e = errs::New("no active account: run 'tavrik auth login <server>'");
  return e;
}

const errs::Error& ErrAccountNotFound() {
  static const errs::Error e = errs::New("account not found");
  return e;
}

const errs::Error& ErrAccountKeyShared() {
  static const errs::Error e = errs::New("account key shared by more than one server");
  return e;
}

// ---- files ----

errs::Error osError(const std::string& op, const std::string& path, int err) {
  // strerror text gets a lowercase first letter so messages read like "open P: no such file or
  // directory".
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return errs::New(op + " " + path + ": " + reason);
}

errs::Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(cacheMu);
    // A cache hit returns the stored value, including a recorded absence, without touching the
    // disk.
    if (auto* files = ReadCacheAccess::files()) {
      auto it = files->find(path);
      if (it != files->end()) return it->second;
    }
  }
  // The lock is released during the disk read so other threads are not held up; two threads
  // missing at once may both read the same file.
  auto content = readFromDisk(path);
  {
    std::lock_guard<std::mutex> lock(cacheMu);
    // Every disk read is counted, even one that fails, but only a successful read is cached.
    ReadCacheAccess::countRead(path);
  }
  if (content.ok()) remember(path, *content);
  return content;
}

namespace {

errs::Result<std::optional<std::string>> readFromDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file yields an empty optional, which callers tell apart from an existing empty
    // file (an empty string); other open errors such as a denied permission are reported.
    if (errno == ENOENT) return std::optional<std::string>();
    return osError("open", path, errno);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Reads interrupted by a signal are retried; the loop ends only at end of file or on a real
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

errs::Error writeFileAtomic(const std::string& path, std::string_view data) {
  forget(path);
  // The cache forgets the path first, so a failed write never leaves the old content cached as
  // current.
  std::filesystem::path p(path);
  // The temporary file sits in the destination's directory, so the rename stays within one
  // filesystem and readers see either the whole old content or the whole new content.
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return osError("open", path, errno);
  // Every failure after the temporary file exists closes it and deletes it, so no partial
  // temporary file is left behind.
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, path, e);
  };
  // Loops over short writes; a signal interruption retries the same offset.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  // fchmod makes the mode exactly 0600 whatever mkostemp and the umask produced, and fsync makes
  // the content durable before the rename can make it visible.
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
  // The cache records the new content only after the rename has succeeded.
  remember(path, std::string(data));
  return {};
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

errs::Result<std::unique_ptr<FileLock>> lockFile(const callctx::Context& ctx,
                                                 const std::string& path,
                                                 std::chrono::milliseconds maxWait) {
  // The lock file is created 0600 if missing, and a symbolic link at its path makes the open fail.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("open", path, errno);
  // Files read before taking the lock may have been changed by the process that held it, so the
  // whole cache is dropped.
  forgetAll();
  // The FileLock owns the descriptor from here on, so every return below, error or success, closes
  // it or hands it to the caller.
  auto lock = std::make_unique<FileLock>(fd);
  auto giveUp = std::chrono::steady_clock::now() + maxWait;
  for (;;) {
    // A non-blocking attempt is polled every 20 ms until it succeeds, the context ends or maxWait
    // passes; even a zero maxWait tries once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    // EINTR is retried like ordinary contention; any other failure stops at once.
    if (errno != EWOULDBLOCK && errno != EINTR) return osError("lock", path, errno);
    if (auto err = ctx.err()) return err;
    if (std::chrono::steady_clock::now() >= giveUp) {
      return errs::New("lock " + path + ": still held by another tavrik process after " +
                       textfmt::formatDuration(maxWait));
    }
    ctx.waitFor(std::chrono::milliseconds(20));
  }
}

// ---- paths ----

namespace {

// The configuration directory's path, and the directory opened.
errs::Result<std::pair<std::string, Fd>> openConfig() {
  // Only a directory this package named itself gets tightened; the user's chosen directory keeps
  // its mode.
  auto where = configDirPath();
  if (!where.ok()) return where.error();
  const auto& [dir, ours] = *where;
  auto fd = openConfigDir(dir, ours);
  if (!fd.ok()) return errs::Wrap("cliauth: create config directory " + dir + ": ", fd.error());
  return std::pair{dir, std::move(*fd)};
}

// The account directory's path, and the directory opened; it and accounts/
// are created (0700) when missing, and neither may be a symbolic link.
errs::Result<std::pair<std::string, Fd>> openAccountDir(const std::string& key) {
  // The key is checked before any path is built, so "", ".", ".." or "a/b" never reach the
  // filesystem.
  if (!IsSafeAccountKey(key)) return unsafeKeyError(key);
  auto cfg = openConfig();
  if (!cfg.ok()) return cfg.error();
  std::string accounts = cfg->first + "/accounts";
  std::string dir = accounts + "/" + key;
  auto fail = [&](const errs::Error& err) {
    return isComplete(err) ? err : errs::Wrap("cliauth: create account dir " + dir + ": ", err);
  };
  // Each call opens, and tightens when needed, the config directory, accounts/ and the account
  // directory again; the account directory's descriptor is returned for callers that create
  // children in it.
  auto accountsFd = openSubdir(cfg->second.get(), accounts, "accounts");
  if (!accountsFd.ok()) return fail(accountsFd.error());
  auto dirFd = openSubdir(accountsFd->get(), dir, key);
  if (!dirFd.ok()) return fail(dirFd.error());
  return std::pair{dir, std::move(*dirFd)};
}

}  // namespace

errs::Result<std::string> ConfigDir() {
  // Computing the path also creates the configuration directory when it is missing.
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
  // A key must be one non-empty path component with no NUL byte: "ops@host" passes, while "a/b",
  // "." and ".." fail.
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

errs::Result<std::string> accountDir(const std::string& key) {
  // Only the path is returned, but the account directory is created or tightened as a side effect,
  // so each path helper below does the same.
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
  // The names/ directory is opened relative to the account directory, so it gets the same refusal
  // of symbolic links.
  if (auto fd = openSubdir(dir->second.get(), names, "names"); !fd.ok()) {
    if (isComplete(fd.error())) return fd.error();
    return errs::Wrap("cliauth: create name cache dir " + names + ": ", fd.error());
  }
  static const RE2 kUnsafe("[^A-Za-z0-9._-]");
  std::string file = stationID + "-" + group;
  // Characters outside letters, digits, ".", "_" and "-" become "_": station "st 1" with group
  // "a/b" gives "st_1-a_b.json".
  RE2::GlobalReplace(&file, kUnsafe, "_");
  return names + "/" + file + ".json";
}

// ---- registry ----

errs::Result<AccountRegistry> LoadAccountRegistry() {
  auto path = accountsFilePath();
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read accounts " + *path + ": ", text.error());
  // A missing accounts.yaml is an empty registry, not an error.
  if (!*text) return AccountRegistry{};
  auto reg = parseRegistry(**text);
  if (!reg.ok()) return errs::Wrap("cliauth: parse accounts " + *path + ": ", reg.error());
  return reg;
}

errs::Error SaveAccountRegistry(const AccountRegistry& registry) {
  auto path = accountsFilePath();
  if (!path.ok()) return path.error();
  std::string text;
  // The emitter may throw on bad input, and that exception becomes an error before anything is
  // written.
  try {
    text = emitRegistry(registry);
  } catch (const YAML::Exception& e) {
    return errs::Wrap("cliauth: marshal accounts: ", errs::New(e.what()));
  }
  return writeFileAtomic(*path, text);
}

errs::Result<std::string> ActiveAccountName() {
  auto path = activeFilePath();
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read active account: ", text.error());
  // A missing active file gives an empty name, which ActiveAccount turns into ErrNoActiveAccount;
  // surrounding whitespace and the newline SetActiveAccount writes are trimmed.
  if (!*text) return std::string();
  return std::string(textfmt::trimSpace(**text));
}

errs::Error SetActiveAccount(const std::string& key) {
  auto path = activeFilePath();
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, key + "\n");
}

errs::Result<Account> ActiveAccount() {
  auto key = ActiveAccountName();
  if (!key.ok()) return key.error();
  if (key->empty()) return ErrNoActiveAccount();
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  const Account* found = nullptr;
  // Every entry with the key is scanned: more entries on the same server are tolerated and the
  // first one wins, while entries on two servers make the key ambiguous.
  for (const Account& a : reg->Accounts) {
    if (a.Name != *key) continue;
    if (found == nullptr) {
      found = &a;
    } else if (!SameServer(found->Server, a.Server)) {
      // One token file for two servers: whose tokens it holds is unknown.
      return sharedKeyError(*key, found->Server, a.Server);
    }
  }
  if (found != nullptr) return *found;
  return errs::New("cliauth: active account " + textfmt::quote(*key) + " not found in registry");
}

std::string accountKeyFor(const AccountRegistry& registry, const std::string& proposed,
                          const std::string& server) {
  // A key is taken when any entry on a different server already uses it.
  auto heldElsewhere = [&](const std::string& key) {
    return std::any_of(registry.Accounts.begin(), registry.Accounts.end(), [&](const Account& a) {
      return a.Name == key && !SameServer(a.Server, server);
    });
  };
  // Candidates run from short to unique: for a proposed "ops@host" on port 8443 they are
  // "ops@host", "ops@host_8443" and "ops@host_8443_" plus eight hex digits of the server digest.
  std::string withPort = proposed + "_" + serverPortMark(server);
  const std::string candidates[] = {proposed, withPort, withPort + "_" + serverDigest(server)};
  // The entry this sign-in replaces keeps its key when that is one of ours.
  for (const Account& a : registry.Accounts) {
    if (!SameServer(a.Server, server)) continue;
    for (const std::string& c : candidates) {
      if (a.Name == c && !heldElsewhere(c)) return c;
    }
    break;
  }
  // Otherwise the first candidate that no other server holds is chosen.
  for (const std::string& c : candidates) {
    if (!heldElsewhere(c)) return c;
  }
  return candidates[2];  // only a hand-made registry gets here; UpsertAccount refuses it
}

errs::Result<std::string> AccountNameFor(const std::string& label, const std::string& server) {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  return accountKeyFor(*reg, GenerateAccountName(label, server), server);
}

errs::Error UpsertAccount(const Account& account) {
  // Both checks run before the registry is read, so an invalid account never touches the file.
  if (account.Server.empty()) {
    return errs::New("cliauth: refusing to save an account with no server address");
  }
  if (!IsSafeAccountKey(account.Name)) {
    return errs::New("cliauth: refusing to save an account whose key " +
                     textfmt::quote(account.Name) + " cannot name a directory");
  }
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  // A key names one token file, so it belongs to one server only.
  for (const Account& a : reg->Accounts) {
    if (a.Name == account.Name && !SameServer(a.Server, account.Server)) {
      return errs::New("cliauth: refusing to save the account " + textfmt::quote(account.Name) +
                       " of " + account.Server + ": that key belongs to the account of " +
                       a.Server);
    }
  }
  // The entry of the same server is replaced in place; no other entry keeps the key.
  AccountRegistry next;
  std::optional<std::string> replacedKey;
  // The first entry on the same server is replaced in place and keeps its position; later entries
  // with the new key are dropped, and every other entry is kept.
  for (const Account& a : reg->Accounts) {
    if (!replacedKey && SameServer(a.Server, account.Server)) {
      replacedKey = a.Name;
      next.Accounts.push_back(account);
    } else if (a.Name != account.Name) {
      next.Accounts.push_back(a);
    }
  }
  // With no entry on this server, the account is appended at the end.
  if (!replacedKey) next.Accounts.push_back(account);
  // A key the replaced entry shared with another server's account (as older
  // versions wrote) holds tokens of either server: the one left must sign in again.
  if (replacedKey && *replacedKey != account.Name && IsSafeAccountKey(*replacedKey) &&
      std::any_of(next.Accounts.begin(), next.Accounts.end(), [&](const Account& a) {
        return a.Name == *replacedKey && !SameServer(a.Server, account.Server);
      })) {
    // Tokens are cleared before the registry is saved; a failure here returns early and leaves the
    // registry file unchanged.
    if (auto err = ClearAccountTokens(*replacedKey)) return err;
  }
  if (auto err = SaveAccountRegistry(next)) return err;
  // Every upsert also makes the saved account the active one.
  return SetActiveAccount(account.Name);
}

errs::Error ForgetAccount(const std::string& key) {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  AccountRegistry kept;
  for (const Account& a : reg->Accounts) {
    // Every entry with the key is removed; when nothing was removed the result is
    // ErrAccountNotFound and nothing is written.
    if (a.Name != key) kept.Accounts.push_back(a);
  }
  if (kept.Accounts.size() == reg->Accounts.size()) return ErrAccountNotFound();
  if (auto err = SaveAccountRegistry(kept)) return err;
  // The active file is removed only when it names this key; a failure to read or locate it is
  // ignored.
  if (auto active = ActiveAccountName(); active.ok() && *active == key) {
    if (auto path = activeFilePath(); path.ok()) {
      if (auto err = removeIfExists(*path)) return err;
    }
  }
  // Only a key that is one path component names a directory under
  // accounts/, and only a real accounts/ directory is entered.
  if (!IsSafeAccountKey(key)) return {};
  auto cfg = ConfigDir();
  if (!cfg.ok()) return {};
  std::string accounts = *cfg + "/accounts";
  struct stat st {};
  // lstat makes sure accounts/ is a real directory, not a link, before anything is deleted under
  // it.
  if (::lstat(accounts.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  // Removal is best effort: its error code is discarded, and the cache is emptied afterwards since
  // many files may be gone.
  std::filesystem::remove_all(accounts + "/" + key, ec);
  forgetAll();
  return {};
}

errs::Result<std::vector<std::string>> PruneMalformedAccounts() {
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return reg.error();
  std::vector<std::string> keys;
  for (const Account& a : reg->Accounts) {
    // An entry with no server cannot be used; its key is collected for removal.
    if (a.Server.empty()) keys.push_back(a.Name);
  }
  for (const std::string& key : keys) {
    // One key may appear more than once; after the first removal takes every entry with it, a
    // later ErrAccountNotFound for that key is ignored.
    if (auto err = ForgetAccount(key); err && !errs::Is(err, ErrAccountNotFound())) return err;
  }
  return keys;
}

std::string GenerateAccountName(const std::string& label, const std::string& server) {
  std::string host = ParseServerAddress(server).host;
  // An empty label gives the bare host as the account name.
  if (label.empty()) return host;
  // Lower case by character, then anything but an ASCII letter, digit, "_" or
  // "-" becomes "-" (an invalid byte too).
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  for (size_t i = 0; i < label.size();) {
    utf8proc_int32_t r = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(label.size() - i), &r);
    // An invalid byte is consumed on its own and becomes "-" like any other rejected character.
    if (n <= 0) {
      n = 1;
      r = -1;
    }
    // Lowercasing happens before the ASCII test, so "Ops Team" gives "ops-team@host", while "É"
    // lowercases to "é", which is not ASCII and becomes "-".
    if (r >= 0) r = utf8proc_tolower(r);
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
    out += keep ? static_cast<char>(r) : '-';
    i += static_cast<size_t>(n);
  }
  return out + "@" + host;
}

// ---- tokens ----

bool CachedTokens::IsAccessTokenExpired() const {
  // A zero expiry means unknown and counts as expired; otherwise a 30-second margin applies, so a
  // token with 20 seconds left is already treated as expired.
  if (ExpiresAt == Clock::time_point{}) return true;
  return Clock::now() + std::chrono::seconds(30) > ExpiresAt;
}

std::string formatExpiry(Clock::time_point t) {
  // The zero time is written as this fixed text, which parseExpiry reads back as the zero time
  // because its year is before 1900.
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a negative time is normalised: -0.5 s becomes second -1
  // plus 500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return textfmt::formatRFC3339Nano(secs, static_cast<int32_t>(frac), false);
}

errs::Result<Clock::time_point> parseExpiry(const std::string& text) {
  static const RE2 kRFC3339(
      "(\\d{4})-(\\d{2})-(\\d{2})[Tt](\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,9}))?"
      "(?:([Zz])|([+-])(\\d{2}):(\\d{2}))");
  int year, month, day, hour, minute, second;
  std::string frac, z, sign, offHText, offMText;
  bool ok = RE2::FullMatch(text, kRFC3339, &year, &month, &day, &hour, &minute, &second, &frac, &z,
                           &sign, &offHText, &offMText);
  // Offsets are converted only after a match, so stoi never sees text the pattern rejected.
  int offH = ok && !offHText.empty() ? std::stoi(offHText) : 0;
  int offM = ok && !offMText.empty() ? std::stoi(offMText) : 0;
  // A leap second (60) is accepted, and timegm normalises the fields, so an out-of-range day such
  // as the 31st of a 30-day month rolls into the next month.
  if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || offH > 23 || offM > 59) {
    return errs::New("parsing time " + textfmt::quote(text) + ": not an RFC 3339 date-time");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t secs = static_cast<int64_t>(::timegm(&tm));
  // A "+02:00" offset subtracts 7200 seconds to reach UTC, while "-02:00" adds them.
  int64_t offset = (offH * 3600 + offM * 60) * (sign == "-" ? -1 : 1);
  secs -= offset;
  // Outside what the clock holds (the zero time among them): unset.
  constexpr int64_t kLimit = 9000000000;  // about the years 1685 to 2255
  // Times before the limit, and any year before 1900, become the zero time (unknown); times past
  // the upper limit are clamped to it.
  if (secs <= -kLimit || year < 1900) return Clock::time_point{};
  if (secs >= kLimit) secs = kLimit;
  int64_t nanos = 0;
  if (!frac.empty()) {
    // The fraction is padded to nine digits, so ".5" becomes 500000000 ns.
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string encodeTokens(const CachedTokens& t) {
  // ordered_json keeps the keys in the order they are set; empty refresh and ID tokens are left
  // out, and the output is indented by two spaces.
  nlohmann::ordered_json j;
  j["access_token"] = t.AccessToken;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  if (!t.IDToken.empty()) j["id_token"] = t.IDToken;
  j["token_type"] = t.TokenType;
  j["expires_at"] = formatExpiry(t.ExpiresAt);
  return dumpJSON(j, 2);
}

errs::Result<CachedTokens> decodeTokens(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return errs::New("expected a JSON object");
  CachedTokens t;
  const std::pair<const char*, std::string*> fields[] = {{"access_token", &t.AccessToken},
                                                         {"refresh_token", &t.RefreshToken},
                                                         {"id_token", &t.IDToken},
                                                         {"token_type", &t.TokenType}};
  for (const auto& [key, out] : fields) {
    if (auto err = jsonString(*parsed, key, out)) return err;
  }
  std::string expires;
  if (auto err = jsonString(*parsed, "expires_at", &expires)) return err;
  // A missing or null expires_at leaves the zero time, which IsAccessTokenExpired treats as
  // expired.
  if (!expires.empty()) {
    auto at = parseExpiry(expires);
    if (!at.ok()) return at.error();
    t.ExpiresAt = *at;
  }
  return t;
}

errs::Error SaveAccountTokens(const std::string& key, const CachedTokens& tokens) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, encodeTokens(tokens));
}

errs::Result<std::optional<CachedTokens>> LoadAccountTokens(const std::string& key) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read tokens for " + key + ": ", text.error());
  // No token file yields an empty optional rather than an error.
  if (!*text) return std::optional<CachedTokens>();
  auto tokens = decodeTokens(**text);
  if (!tokens.ok()) {
    return errs::Wrap("cliauth: parse tokens for " + key + ": ", tokens.error());
  }
  return std::optional<CachedTokens>(std::move(*tokens));
}

errs::Error ClearAccountTokens(const std::string& key) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  if (auto err = removeIfExists(*path))
    return errs::Wrap("cliauth: remove tokens for " + key + ": ", err);
  return {};
}

// ---- active Station and organisation override ----

errs::Result<std::optional<StationSelection>> ActiveStation(const std::string& key) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read active station for " + key + ": ", text.error());
  if (!*text) return std::optional<StationSelection>();
  std::string body(textfmt::trimSpace(**text));
  if (body.empty()) return std::optional<StationSelection>();
  // A body that does not start with "{" is taken as a bare Station id with no name.
  if (body.front() != '{') return std::optional<StationSelection>(StationSelection{body, ""});
  auto sel = decodeSelection(body);
  if (!sel.ok()) {
    return errs::Wrap("cliauth: parse active station for " + key + ": ", sel.error());
  }
  // A JSON selection whose id is empty counts as no selection.
  if (sel->first.empty()) return std::optional<StationSelection>();
  return std::optional<StationSelection>(StationSelection{sel->first, sel->second});
}

errs::Error SetActiveStation(const std::string& key, const std::string& id,
                             const std::string& name) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, encodeSelection(id, name));
}

errs::Error ClearActiveStation(const std::string& key) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  if (auto err = removeIfExists(*path)) {
    return errs::Wrap("cliauth: clear active station for " + key + ": ", err);
  }
  return {};
}

errs::Result<std::optional<OrgSelection>> ActiveOrgOverride(const std::string& key) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read org override for " + key + ": ", text.error());
  if (!*text) return std::optional<OrgSelection>();
  std::string body(textfmt::trimSpace(**text));
  // Unlike the Station file, the override is read only as a JSON selection; a bare id is a parse
  // error.
  if (body.empty()) return std::optional<OrgSelection>();
  auto sel = decodeSelection(body);
  if (!sel.ok()) {
    return errs::Wrap("cliauth: parse org override for " + key + ": ", sel.error());
  }
  if (sel->first.empty()) return std::optional<OrgSelection>();
  return std::optional<OrgSelection>(OrgSelection{sel->first, sel->second});
}

errs::Error SetOrgOverride(const std::string& key, const std::string& id, const std::string& name) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, encodeSelection(id, name));
}

errs::Error ClearOrgOverride(const std::string& key) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  if (auto err = removeIfExists(*path)) {
    return errs::Wrap("cliauth: clear org override for " + key + ": ", err);
  }
  return {};
}

// ---- peripheral-name cache ----

errs::Result<std::vector<NameCacheEntry>> LoadNameCache(const std::string& key,
                                                        const std::string& stationID,
                                                        const std::string& group) {
  auto path = nameCachePath(key, stationID, group);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read name cache: ", text.error());
  std::vector<NameCacheEntry> entries;
  // A missing cache file yields an empty list.
  if (!*text) return entries;
  auto fail = [&](errs::Error cause) {
    return errs::Wrap("cliauth: parse name cache " + *path + ": ", cause);
  };
  auto parsed = parseJSON(**text);
  if (!parsed.ok()) return fail(parsed.error());
  // A JSON null reads as an empty cache; any other non-array value, or an entry that is not an
  // object, fails the whole load.
  if (parsed->is_null()) return entries;
  if (!parsed->is_array()) return fail(errs::New("expected a JSON array"));
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail(errs::New("an entry is not a JSON object"));
    NameCacheEntry e;
    if (auto err = jsonString(item, "name", &e.Name)) return fail(err);
    if (auto err = jsonString(item, "location", &e.Location)) return fail(err);
    entries.push_back(std::move(e));
  }
  return entries;
}

errs::Error SaveNameCache(const std::string& key, const std::string& stationID,
                          const std::string& group, const std::vector<NameCacheEntry>& entries) {
  auto path = nameCachePath(key, stationID, group);
  if (!path.ok()) return path.error();
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const NameCacheEntry& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.Name;
    // Both members are always written, even when empty, and the array is stored compact.
    j["location"] = e.Location;
    arr.push_back(std::move(j));
  }
  if (auto err = writeFileAtomic(*path, dumpJSON(arr))) {
    return errs::Wrap("cliauth: write name cache: ", err);
  }
  return {};
}

}  // namespace cliauth
