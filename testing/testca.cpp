/*
 * Builds a test certificate authority with OpenSSL: a self-signed root, or an intermediate signed
 * by a parent TestCA. Each CA owns a fresh temporary directory holding ca.pem and the files of
 * every leaf it issues, removed on destruction. Leaves get a new P-256 key, names as subject
 * alternative names and files numbered by issued_; the chain file appends chainPem_, the CA's
 * intermediates, to the leaf certificate. Any OpenSSL or file failure aborts the process.
 */
#include "testing/testca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Prints OpenSSL's error queue with what, then aborts, so no caller ever sees a half-built key or
// certificate.
[[noreturn]] void caDie(const std::string& what) {
  std::fprintf(stderr, "testca: %s: ", what.c_str());
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) caDie(what);
}

KeyPtr newKey() {
  // Every call makes a new EC P-256 key.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "EC key generation");
  return key;
}

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // ctx supplies the subject and issuer certificates that values such as "hash" and "keyid:always"
  // are computed from; X509_add_ext keeps its own copy, so ext is freed here.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by issuerKey (self-signed when
// issuer is null); extensions as name/value pairs.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::pair<int, std::string>>& exts, Validity validity = {}) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  // Version is zero-based: 2 marks an X.509 v3 certificate, needed for extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 63 random bits keep the serial positive and below 2^63.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial number");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  // Both bounds are offsets from now, taken as seconds by X509_gmtime_adj.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBefore.count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfter.count());
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tavrik tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and it signs
  // with its own key.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // Extensions come after the public key is set, since a subject key identifier of "hash" is
  // derived from it.
  for (const auto& [nid, value] : exts) addExt(cert.get(), &ctx, nid, value);
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data is not NUL-terminated, so exactly n bytes are copied before the BIO is
  // freed.
  return std::string(data, n);
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // The key is written unencrypted: no cipher and no pass phrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  return bioText(bio.get());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream is checked after close so a failed final flush also aborts.
  if (!out) caDie("writing " + path);
}

}  // namespace

// The CA's key and certificate; a child CA signs with its parent's through parent->keys_.
struct TestCA::Keys {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

namespace {

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-testca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, giving each CA a directory of its own.
  if (mkdtemp(tmpl.data()) == nullptr) caDie("creating a temporary directory");
  return tmpl;
}

}  // namespace

TestCA::TestCA(const TestCA* parent) : keys_(std::make_unique<Keys>()) {
  dir_ = makeTempDir();
  keys_->key = newKey();
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
      {NID_subject_key_identifier, "hash"}};
  if (parent == nullptr) {
    keys_->cert = makeCert(keys_->key.get(), "tavrik test CA", nullptr, nullptr, exts);
  } else {
    exts.emplace_back(NID_authority_key_identifier, "keyid:always");
    // dir_ in the name keeps intermediates apart from one another.
    keys_->cert = makeCert(keys_->key.get(), "tavrik test intermediate CA " + dir_,
                           parent->keys_->cert.get(), parent->keys_->key.get(), exts);
  }
  caPem_ = certPem(keys_->cert.get());
  // A root leaves chainPem_ empty; an intermediate under the root holds only its own certificate,
  // and one under that intermediate holds its own followed by its parent's, so the root never
  // enters a chain.
  if (parent != nullptr) chainPem_ = caPem_ + parent->chainPem_;
  caFile_ = dir_ + "/ca.pem";
  writeFile(caFile_, caPem_);
  // Issued last because issue needs keys_ and chainPem_ set; as the first leaf it uses the file
  // numbers 0.
  server_ = issue({"localhost"}, {"127.0.0.1"});
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

const TestCA& TestCA::shared() {
  // A root CA created on first call and kept until the program ends.
  static const TestCA ca;
  return ca;
}

Leaf TestCA::issue(const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, Validity validity) const {
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  // The common name is the first DNS name, else the first address, else "leaf".
  std::string cn = !dnsNames.empty() ? dnsNames[0] : !ipAddresses.empty() ? ipAddresses[0] : "leaf";

  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature"},
                                                   {NID_ext_key_usage, "serverAuth,clientAuth"},
                                                   {NID_subject_key_identifier, "hash"},
                                                   {NID_authority_key_identifier, "keyid:always"}};
  // With no names at all the leaf has no subjectAltName extension.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);

  KeyPtr key = newKey();
  CertPtr cert = makeCert(key.get(), cn, keys_->cert.get(), keys_->key.get(), exts, validity);
  Leaf leaf;
  leaf.certPem = certPem(cert.get());
  leaf.keyPem = keyPem(key.get());
  // Each leaf takes the next number, so its three files never overwrite an earlier leaf's.
  int n = issued_++;
  leaf.certFile = dir_ + "/leaf-" + std::to_string(n) + "-cert.pem";
  leaf.keyFile = dir_ + "/leaf-" + std::to_string(n) + "-key.pem";
  leaf.chainFile = dir_ + "/leaf-" + std::to_string(n) + "-chain.pem";
  writeFile(leaf.certFile, leaf.certPem);
  writeFile(leaf.keyFile, leaf.keyPem);
  writeFile(leaf.chainFile, leaf.certPem + chainPem_);
  return leaf;
}

}  // namespace testkit
