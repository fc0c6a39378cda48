#include "cli/internal/trustroots/trustroots.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace trustroots {
namespace {

// Where Linux distributions keep their bundle, in the order tried.
const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Certificates in order of first appearance, each once.
class Bundle {
 public:
  // Adds every parsable CERTIFICATE block of text; others are skipped.
  void addPem(std::string_view text) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
      size_t end = text.find(kEnd, pos);
      if (end == std::string_view::npos) break;
      end += kEnd.size();
      addBlock(text.substr(pos, end - pos));
      pos = end;
    }
  }

  bool empty() const { return pem_.empty(); }
  std::string take() { return std::move(pem_); }

 private:
  // The same certificate often comes from several files; the base64 body
  // without line breaks is its key. A block is kept when its body decodes
  // to one DER SEQUENCE of the right length: parsing each certificate fully
  // costs more than the whole TLS handshake.
  void addBlock(std::string_view block) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view body = block.substr(kBegin.size(), block.size() - kBegin.size() - kEnd.size());
    // The body less white space, copied without branches.
    key_.resize(body.size());
    char* out = key_.data();
    for (char ch : body) {
      *out = ch;
      out += ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t';
    }
    key_.resize(static_cast<size_t>(out - key_.data()));
    if (key_.empty() || seen_.count(key_) != 0 || !looksLikeDer(key_)) return;
    seen_.insert(key_);
    pem_.append(block);
    pem_.push_back('\n');
  }

  static bool looksLikeDer(const std::string& b64) {
    if (b64.size() % 4 != 0) return false;
    std::string der(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    if (b64.size() >= 1 && b64.back() == '=') --len;
    if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
    const auto* d = reinterpret_cast<const unsigned char*>(der.data());
    if (len < 2 || d[0] != 0x30) return false;
    size_t header = 2, content = d[1];
    if (d[1] & 0x80) {
      size_t bytes = d[1] & 0x7f;
      if (bytes == 0 || bytes > 4 || len < 2 + bytes) return false;
      content = 0;
      for (size_t i = 0; i < bytes; ++i) content = (content << 8) | d[2 + i];
      header += bytes;
    }
    return header + content == len;
  }

  std::unordered_set<std::string> seen_;
  std::string key_;
  std::string pem_;
};

// A file descriptor closed with the object.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Files already read, by device and inode: a second name for one of them
// (a link, or the bundle inside a certificate folder) adds nothing.
class ReadFiles {
 public:
  bool contains(const struct stat& st) const { return ids_.count({st.st_dev, st.st_ino}) != 0; }
  void add(const struct stat& st) { ids_.insert({st.st_dev, st.st_ino}); }

 private:
  std::set<std::pair<dev_t, ino_t>> ids_;
};

enum class Read { kOk, kFailed, kSkipped };

// Reads the file at path (relative to dirfd) into *out unless it is a
// folder or a file already read; on failure the errno value is in *err.
Read readFile(int dirfd, const char* path, ReadFiles& seen, std::string* out, int* err) {
  Fd f(openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    *err = errno;
    return Read::kFailed;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return Read::kFailed;
  }
  if (seen.contains(st)) return Read::kSkipped;
  // Sized to hold a regular file and still see its end in one more read.
  out->resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 65536);
  size_t used = 0;
  for (;;) {
    if (used == out->size()) out->resize(out->size() * 2);
    ssize_t n = read(f.fd, out->data() + used, out->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return Read::kFailed;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out->resize(used);
  seen.add(st);
  return Read::kOk;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> splitColons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    out.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// An open folder, closed with the object.
struct Dir {
  DIR* d;
  explicit Dir(const std::string& path) : d(opendir(path.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d != nullptr) closedir(d);
  }
};

// The names in the folder, sorted, less the symbolic links to another entry
// of the same folder (the hash names c_rehash makes), which would add their
// target a second time.
bool listFolder(DIR* d, std::vector<std::string>* names, int* err) {
  int fd = dirfd(d);
  char target[PATH_MAX];
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno == 0) break;
      *err = errno;
      return false;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      link = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    if (link) {
      ssize_t n = readlinkat(fd, e->d_name, target, sizeof target);
      if (n >= 0 && std::memchr(target, '/', static_cast<size_t>(n)) == nullptr) continue;
    }
    names->emplace_back(name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

errs::Result<std::string> loadTrustRoots() {
  Bundle bundle;
  ReadFiles seen;
  errs::Error firstErr;
  auto noteError = [&](const std::string& path, int err) {
    if (!firstErr && err != ENOENT)
      firstErr = errs::New("open " + path + ": " + std::strerror(err));
  };

  std::vector<std::string> files;
  if (std::string f = envValue("SSL_CERT_FILE"); !f.empty()) {
    files.push_back(f);
  } else {
    files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  std::string text;
  for (const auto& path : files) {
    int err = 0;
    if (readFile(AT_FDCWD, path.c_str(), seen, &text, &err) == Read::kOk) {
      bundle.addPem(text);
      break;
    }
    noteError(path, err);
  }

  std::vector<std::string> dirs;
  if (std::string d = envValue("SSL_CERT_DIR"); !d.empty()) {
    dirs = splitColons(d);
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  for (const auto& dir : dirs) {
    Dir d(dir);
    std::vector<std::string> names;
    int err = 0;
    if (d.d == nullptr) err = errno;
    if (d.d == nullptr || !listFolder(d.d, &names, &err)) {
      noteError(dir, err);
      continue;
    }
    // Entries that are folders or cannot be read are passed over.
    for (const auto& name : names) {
      if (readFile(dirfd(d.d), name.c_str(), seen, &text, &err) == Read::kOk) bundle.addPem(text);
    }
  }

  if (!bundle.empty()) return bundle.take();
  if (firstErr) return errs::Wrap("no trusted root certificates: ", firstErr);
  return errs::New(
      "no trusted root certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system store)");
}

const errs::Result<std::string>& trustRoots() {
  static const errs::Result<std::string> roots = loadTrustRoots();
  return roots;
}

}  // namespace trustroots
