/*
 * Tests TestCA in two ways: its certificates are checked with OpenSSL's own verifier against one
 * CA for given names and addresses, and an issued leaf serves a loopback httplib TLS server that
 * curl reaches while trusting only the CA file. verifies() builds a store holding just the given
 * CA, so any other trust root never comes into play.
 */
#include "testing/testca.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <thread>

namespace testkit {
namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Yields a null pointer when the text holds no PEM certificate; the BIO only reads pem's buffer,
// which outlives it.
CertPtr parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// Whether leaf verifies as a TLS server certificate for host (a DNS name or
// an IP address) under the given CA alone.
bool verifies(const std::string& caPem, const std::string& leafPem, const std::string& host,
              bool isIp) {
  CertPtr ca = parse(caPem), leaf = parse(leafPem);
  // A PEM that does not parse counts as a failed verification rather than an error.
  if (!ca || !leaf) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store holds this CA alone, so a leaf of another CA has no path to a trusted root.
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Also checks the leaf's key usage and extended key usage for a TLS server.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (isIp) {
    // An address is matched only against IP subject alternative names, a name only against DNS
    // ones.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // Returns 1 only on success; 0 and negative values both mean failure.
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestCA, CertificatesVerifyForTheirNamesOnly) {
  const TestCA& ca = TestCA::shared();
  TestCA other;
  Leaf idp = ca.issue({"idp.localhost"});
  Leaf v6 = ca.issue({}, {"::1"});
  struct Case {
    std::string name;
    const std::string& caPem;
    const Leaf& leaf;
    std::string host;
    bool isIp;
    bool want;
  };
  // Cases hold references to ca, other, idp and v6, which all outlive the array.
  const Case cases[] = {
      {"server as localhost", ca.caPem(), ca.server(), "localhost", false, true},
      {"server as 127.0.0.1", ca.caPem(), ca.server(), "127.0.0.1", true, true},
      {"server as another name", ca.caPem(), ca.server(), "example.com", false, false},
      {"server under another CA", other.caPem(), ca.server(), "localhost", false, false},
      {"issued leaf as its name", ca.caPem(), idp, "idp.localhost", false, true},
      {"issued leaf as localhost", ca.caPem(), idp, "localhost", false, false},
      {"issued leaf as an IPv6 address", ca.caPem(), v6, "::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifies(c.caPem, c.leaf.certPem, c.host, c.isIp), c.want);
  }
  // Each issue writes its own files rather than reusing one name.
  EXPECT_NE(idp.certFile, v6.certFile);
}

// curl aborts the transfer with a write error if this returns anything but size * n.
size_t appendReply(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

TEST(TestCA, IssuedLeafServesAnotherLoopbackServer) {
  const TestCA& ca = TestCA::shared();
  Leaf leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  httplib::SSLServer server(leaf.certFile.c_str(), leaf.keyFile.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/.well-known/openid-configuration",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_content("{}", "application/json");
             });
  // Binds a free port; a failure gives a non-positive value.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The thread borrows server by reference, so it must be joined before server goes out of scope.
  std::thread serving([&] { server.listen_after_bind(); });

  std::string body;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string url =
      "https://localhost:" + std::to_string(port) + "/.well-known/openid-configuration";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.caFile().c_str());
  // With no CA directory, only the test CA in CAINFO is trusted.
  curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendReply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  CURLcode code = curl_easy_perform(curl.get());
  curl.reset();  // closes the kept-alive connection, else stop() waits for it
  server.stop();
  serving.join();
  // Checked only after join: an assertion that returned earlier would destroy a joinable thread
  // and end the program.
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(body, "{}");
}

}  // namespace
}  // namespace testkit
