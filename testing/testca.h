// A certificate authority made at test time, for loopback TLS servers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

// A certificate with its private key, as PEM text and as files.
struct Leaf {
  std::string certPem;
  std::string keyPem;  // PKCS#8
  std::string certFile;
  std::string keyFile;
  // The certificate followed by the intermediates that issued it, as a
  // server sends them; the same as certFile for a leaf of a root CA.
  std::string chainFile;
};

// When a certificate is valid, from now.
struct Validity {
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{30L * 24 * 3600};
};

// A fresh CA (EC P-256) with a server certificate for "localhost" and
// 127.0.0.1. Everything lives in a temporary directory removed with the
// object. Set-up failures abort the test program with a message.
class TestCA {
 public:
  // With a parent: an intermediate CA that parent signs, which the
  // chainFile of its leaves carries.
  explicit TestCA(const TestCA* parent = nullptr);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA of this test program, made on first use; fakes share it so one
  // SSL_CERT_FILE trusts them all.
  static const TestCA& shared();

  const std::string& caPem() const { return caPem_; }
  // The CA certificate as a PEM file (for SSL_CERT_FILE or CURLOPT_CAINFO).
  const std::string& caFile() const { return caFile_; }
  // The temporary directory holding the files.
  const std::string& dir() const { return dir_; }
  // The server certificate for "localhost" and 127.0.0.1.
  const Leaf& server() const { return server_; }

  // A new leaf certificate signed by this CA, valid for server and client
  // use, with the given DNS names and IP addresses as subject alternative
  // names; its files are written to dir().
  Leaf issue(const std::vector<std::string>& dnsNames,
             const std::vector<std::string>& ipAddresses = {}, Validity validity = {}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;  // CA key and certificate
  std::string dir_;
  std::string caPem_;
  std::string caFile_;
  std::string chainPem_;  // this CA and the intermediates above it; "" for a root
  Leaf server_;
  mutable std::atomic<int> issued_{0};
};

}  // namespace testkit
