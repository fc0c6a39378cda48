#include "cli/internal/trustroots/trustroots.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/pkg/errs/errnotext.h"
#include "common/pkg/netport/netport.h"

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

constexpr const char* kNoRoots =
    "no trusted root certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system store)";

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
struct FreeCerts {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertsPtr = std::unique_ptr<STACK_OF(X509), FreeCerts>;
struct FreeNames {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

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

// A store that finds certificates in the folders by hashed name, reading a
// file only when a check asks for its subject.
StorePtr folderStore(const std::vector<std::string>& dirs) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return store;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return StorePtr(nullptr, X509_STORE_free);
  for (const auto& dir : dirs) {
    if (!dir.empty()) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  }
  return store;
}

// Adds every certificate of the PEM text in bio to store; blocks that do not
// parse are passed over. Returns how many were added.
int addPemCerts(BIO* bio, X509_STORE* store) {
  int added = 0;
  for (;;) {
    int before = BIO_tell(bio);
    ERR_clear_error();
    CertPtr cert(PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr), X509_free);
    if (cert) {
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (end || BIO_tell(bio) == before) break;
  }
  ERR_clear_error();
  return added;
}

// "01234abc.0": a certificate's name in a folder as `openssl rehash` makes it.
bool hashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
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

bool holdsHashedName(DIR* d) {
  while (struct dirent* e = readdir(d)) {
    if (hashedName(e->d_name)) return true;
  }
  return false;
}

// "host" of "host:port", "[v6]:port", "[v6]" or a bare name or address;
// what does not split stays whole, and matches no certificate.
std::string hostOf(std::string_view target) {
  auto split = netport::splitHostPort(target);
  return std::string(split ? split->host : target);
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  int len = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (len == 4) inet_ntop(AF_INET, data, buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

// Why leaf does not fit host: the DNS names (or, for an IP address, the IP
// addresses) it is valid for, or that it has none.
std::string hostMismatch(X509* leaf, const std::string& host, bool isIp) {
  std::unique_ptr<GENERAL_NAMES, FreeNames> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  std::string valid;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    std::string one;
    if (isIp && n->type == GEN_IPADD) one = ipText(n->d.iPAddress);
    if (!isIp && n->type == GEN_DNS) {
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                 static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    }
    if (one.empty()) continue;
    valid += (valid.empty() ? "" : ", ") + one;
  }
  if (valid.empty() && isIp) {
    return "x509: cannot validate certificate for " + host +
           " because it doesn't contain any IP SANs";
  }
  if (valid.empty()) {
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  }
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string rfc3339(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string nowRfc3339() {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_time_adj(nullptr, 0, nullptr),
                                                            ASN1_TIME_free);
  return rfc3339(now.get());
}

bool unknownAuthority(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

errs::Error failed(const std::string& why) {
  return errs::New("tls: failed to verify certificate: " + why);
}

// Why the check failed: an unknown authority, a name that does not fit and a
// certificate expired or not yet valid (times in UTC) in words of their own;
// any other code as "x509: " and OpenSSL's text.
std::string describe(int code, X509_STORE_CTX* ctx, X509* leaf, const std::string& host,
                     bool isIp) {
  if (unknownAuthority(code)) return "x509: certificate signed by unknown authority";
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return hostMismatch(leaf, host, isIp);
  }
  if (code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID) {
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr) cert = leaf;
    bool expired = code == X509_V_ERR_CERT_HAS_EXPIRED;
    return "x509: certificate has expired or is not yet valid: current time " + nowRfc3339() +
           (expired ? " is after " + rfc3339(X509_get0_notAfter(cert))
                    : " is before " + rfc3339(X509_get0_notBefore(cert)));
  }
  return std::string("x509: ") + X509_verify_cert_error_string(code);
}

// One check of the chain against store.
Roots::Outcome checkWith(X509_STORE* store, X509* leaf, STACK_OF(X509) * sent,
                         const std::string& host) {
  StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, sent) != 1) {
    ERR_clear_error();
    return {X509_V_ERR_OUT_OF_MEM, failed("cannot set up the check")};
  }
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the roots is an anchor, as for gRPC and libcurl.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  bool isIp = false;
  if (!host.empty()) {
    isIp = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!isIp) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
        ERR_clear_error();
        return {X509_V_ERR_HOSTNAME_MISMATCH,
                failed("x509: cannot check the certificate for host name " + host)};
      }
    }
  }
  int ok = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1 && code == X509_V_OK) return {};
  if (code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  return {code, failed(describe(code, ctx.get(), leaf, host, isIp))};
}

}  // namespace

struct Roots::Impl {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  StorePtr folders{nullptr, X509_STORE_free};

  // The folders and the file, made when the folders alone fail a check.
  std::once_flag fullOnce;
  StorePtr full{nullptr, X509_STORE_free};
  int fileCerts = 0;
  errs::Error fileErr;  // why the file could not be read, when not missing

  X509_STORE* fullStore() {
    std::call_once(fullOnce, [this] {
      full = folderStore(dirs);
      if (!full) return;
      for (const auto& path : files) {
        errno = 0;
        BioPtr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
        if (!bio) {
          int err = errno;
          ERR_clear_error();
          if (!fileErr && err != ENOENT && err != 0) {
            fileErr = errs::New("open " + path + ": " + errs::SystemText(err));
          }
          continue;
        }
        fileCerts = addPemCerts(bio.get(), full.get());
        break;
      }
    });
    return full.get();
  }

  // After a check found no trusted issuer: whether no root is to be had at
  // all, and why.
  errs::Error noRoots() {
    if (fileCerts > 0) return {};
    errs::Error firstErr = fileErr;
    for (const auto& dir : dirs) {
      if (dir.empty()) continue;
      Dir d(dir);
      if (d.d == nullptr) {
        if (!firstErr && errno != ENOENT) {
          firstErr = errs::New("open " + dir + ": " + errs::SystemText(errno));
        }
        continue;
      }
      if (holdsHashedName(d.d)) return {};
    }
    if (firstErr) return errs::Wrap("no trusted root certificates: ", firstErr);
    return errs::New(kNoRoots);
  }
};

Roots::Roots(std::vector<std::string> files, std::vector<std::string> dirs)
    : impl_(std::make_unique<Impl>()) {
  impl_->files = std::move(files);
  impl_->dirs = std::move(dirs);
  impl_->folders = folderStore(impl_->dirs);
}

Roots::~Roots() = default;

std::shared_ptr<const Roots> Roots::fromEnvironment() {
  std::vector<std::string> files;
  if (std::string f = envValue("SSL_CERT_FILE"); !f.empty()) {
    files.push_back(f);
  } else {
    files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  std::vector<std::string> dirs;
  if (std::string d = envValue("SSL_CERT_DIR"); !d.empty()) {
    dirs = splitColons(d);
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  return std::make_shared<const Roots>(std::move(files), std::move(dirs));
}

Roots::Outcome Roots::check(X509* leaf, STACK_OF(X509) * sent, std::string_view host) const {
  if (leaf == nullptr) return {X509_V_ERR_UNSPECIFIED, failed("the server sent no certificate")};
  if (!impl_->folders) return {X509_V_ERR_OUT_OF_MEM, failed("cannot set up the check")};
  std::string name = hostOf(host);
  Outcome out = checkWith(impl_->folders.get(), leaf, sent, name);
  // A chain the folders complete needs nothing of the file; nor does one
  // that failed on the host name, which no other root changes.
  if (out.code == X509_V_OK || out.code == X509_V_ERR_HOSTNAME_MISMATCH ||
      out.code == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return out;
  X509_STORE* full = impl_->fullStore();
  if (full == nullptr) return {X509_V_ERR_OUT_OF_MEM, failed("cannot set up the check")};
  out = checkWith(full, leaf, sent, name);
  if (unknownAuthority(out.code)) {
    if (errs::Error none = impl_->noRoots()) out.err = none;
  }
  return out;
}

errs::Error Roots::verify(X509* leaf, STACK_OF(X509) * sent, std::string_view host) const {
  return check(leaf, sent, host).err;
}

errs::Error Roots::verifyPem(std::string_view chainPem, std::string_view host) const {
  BioPtr bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), BIO_free);
  CertsPtr sent(sk_X509_new_null());
  if (!bio || !sent) return failed("cannot set up the check");
  CertPtr leaf(nullptr, X509_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!leaf) {
      leaf.reset(cert);
    } else if (sk_X509_push(sent.get(), cert) == 0) {
      X509_free(cert);
      return failed("cannot set up the check");
    }
  }
  ERR_clear_error();
  return verify(leaf.get(), sent.get(), host);
}

const std::shared_ptr<const Roots>& processRoots() {
  static const std::shared_ptr<const Roots> roots = Roots::fromEnvironment();
  return roots;
}

void checkChainsWith(SSL_CTX* ctx, const Roots& roots) {
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* sctx, void* arg) -> int {
        const auto* r = static_cast<const Roots*>(arg);
        Roots::Outcome out =
            r->check(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_untrusted(sctx), "");
        X509_STORE_CTX_set_error(sctx, out.code);
        return out.code == X509_V_OK ? 1 : 0;
      },
      const_cast<Roots*>(&roots));
}

}  // namespace trustroots
