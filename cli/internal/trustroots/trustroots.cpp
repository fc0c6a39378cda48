#include "cli/internal/trustroots/trustroots.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace trustroots {
namespace {

namespace fs = std::filesystem;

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
    std::string key;
    std::string_view body = block.substr(kBegin.size(), block.size() - kBegin.size() - kEnd.size());
    key.reserve(body.size());
    for (char ch : body)
      if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') key.push_back(ch);
    if (key.empty() || seen_.count(key) != 0 || !looksLikeDer(key)) return;
    seen_.insert(std::move(key));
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

  std::set<std::string> seen_;
  std::string pem_;
};

// The file's contents, or false with the errno value in *err.
bool readFile(const std::string& path, std::string* out, int* err) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  } f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    *err = errno;
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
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

// A symbolic link to another entry of the same folder (the hash names
// c_rehash makes) would add its target a second time.
bool isSameDirLink(const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_symlink(ec)) return false;
  fs::path target = fs::read_symlink(e.path(), ec);
  return !ec && target.string().find('/') == std::string::npos;
}

}  // namespace

errs::Result<std::string> loadTrustRoots() {
  Bundle bundle;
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
  for (const auto& path : files) {
    std::string text;
    int err = 0;
    if (readFile(path, &text, &err)) {
      bundle.addPem(text);
      break;
    }
    noteError(path, err);
  }

  std::vector<std::string> dirs;
  if (std::string d = envValue("SSL_CERT_DIR"); !d.empty()) {
    dirs = splitColons(d);
  } else {
    // The system's certificate folders hold the certificates of its bundle
    // file one by one; reading the bundle is much cheaper than the folder.
    bool bundled = false;
    for (const char* path : kCertFiles) {
      std::string text;
      int err = 0;
      if (readFile(path, &text, &err)) {
        bundle.addPem(text);
        bundled = true;
        break;
      }
    }
    if (!bundled) dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    if (ec) {
      noteError(dir, ec.value());
      continue;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      if (isSameDirLink(e) || e.is_directory(ec)) continue;
      std::string text;
      int err = 0;
      if (readFile(e.path().string(), &text, &err)) bundle.addPem(text);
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
