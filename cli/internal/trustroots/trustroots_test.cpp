/*
 * Tests Roots end to end through gRPC calls to a FakeCloud server over channelCredentials, and
 * directly through verifyPem. Roots come from the environment or from given files and folders.
 * Each environment case sets SSL_CERT_FILE, SSL_CERT_DIR and GRPC_DEFAULT_SSL_ROOTS_FILE_PATH in a
 * ScopedEnv, so a channel that fell back to gRPC's own roots would wrongly connect. Folders are
 * laid out as `openssl rehash` leaves them, using the hashed-name symlinks addHashed writes. A
 * refused server must give UNAVAILABLE with the verifier's message inside the status text. Later
 * tests show that the bundle file is read only once the folders cannot complete a chain, and that
 * processRoots keeps the roots of its first call.
 */
#include "cli/internal/trustroots/trustroots.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakecloud.h"
#include "testing/scoped_env.h"

namespace trustroots {
namespace {

using google::protobuf::StringValue;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts must match what trustroots.cpp produces, kNoRoots word for word.
constexpr const char* kUnknownAuthority =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";
constexpr const char* kNoRoots =
    "no trusted root certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system store)";

// A fresh temporary directory, removed with the object.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trustroots-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer. On failure path is left
    // empty, and each test asserts against that before using it.
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, even when path is empty.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before anything reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// Writes the certificate under its file name in dir and links the hashed
// name OpenSSL looks for ("<subject hash>.N") to it, as `openssl rehash`.
void addHashed(const fs::path& dir, const std::string& fileName, const std::string& pem) {
  writeFile(dir / fileName, pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  // ASSERT in a void helper returns from addHashed only, leaving the calling test to run on.
  ASSERT_TRUE(cert);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert.get()));
  // n counts up past names already taken, so two certificates with the same subject get .0 and .1.
  // symlink_status counts even a dangling link as taken. The link target is the relative fileName,
  // which resolves inside dir.
  for (int n = 0;; ++n) {
    fs::path link = dir / (std::string(hash) + "." + std::to_string(n));
    if (fs::exists(fs::symlink_status(link))) continue;
    fs::create_symlink(fileName, link);
    return;
  }
}

void servePing(testkit::FakeCloud& cloud) {
  // The handler ignores the request; only whether the call gets through matters.
  cloud.onUnary<StringValue, StringValue>(
      "/test.Ping/Ping",
      [](const StringValue&, StringValue*, const testkit::CallInfo&) { return grpc::Status::OK; });
}

grpc::Status callCloud(const std::string& target, std::shared_ptr<const Roots> roots) {
  // A new channel per call, so each case handshakes with the roots it is given.
  auto ch = grpc::CreateChannel(target, channelCredentials(std::move(roots)));
  grpc::ClientContext ctx;
  // The deadline bounds a call whose handshake never completes.
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::internal::RpcMethod m("/test.Ping/Ping", grpc::internal::RpcMethod::NORMAL_RPC);
  StringValue req, resp;
  // Calls the method without a generated stub, sending an empty StringValue.
  return grpc::internal::BlockingUnaryCall(ch.get(), m, &ctx, req, &resp);
}

TEST(TrustRoots, TheEnvironmentNamesTheRoots) {
  testkit::FakeCloud cloud;
  servePing(cloud);
  testkit::TestCA other;

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path& tmp = dir.path;
  const std::string emptyFile = (tmp / "empty.pem").string();
  writeFile(emptyFile, "");
  const fs::path emptyDir = tmp / "no-certs";
  fs::create_directory(emptyDir);
  writeFile(emptyDir / "README", "not a certificate\n");
  // A folder as `openssl rehash` leaves it, another CA's certificate next to
  // the test CA's under the same subject name.
  const fs::path hashedDir = tmp / "certs";
  fs::create_directory(hashedDir);
  addHashed(hashedDir, "other-ca.pem", other.caPem());
  addHashed(hashedDir, "test-ca.pem", cloud.ca().caPem());
  // The test CA under a plain name only: OpenSSL looks up hashed names alone.
  const fs::path unhashedDir = tmp / "unhashed";
  fs::create_directory(unhashedDir);
  writeFile(unhashedDir / "test-ca.pem", cloud.ca().caPem());
  // A bundle with broken blocks around the test CA.
  const std::string junkFile = (tmp / "junk.pem").string();
  // The first block's base64 does not decode, the second decodes to bytes that are not a
  // certificate, and the last block has no end line; addPemCerts must pass over all three and
  // still add the test CA.
  writeFile(junkFile,
            "# bundle\n-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"
            // Base64 that is not a certificate.
            "-----BEGIN CERTIFICATE-----\nMAUCAQE=\n-----END CERTIFICATE-----\n" +
                cloud.ca().caPem() + "-----BEGIN CERTIFICATE-----\nQUJDRA==\n");

  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    std::string wantErr;  // "": connects
  };
  // In the several-folders case, the empty entry between "::" and the missing folder must not stop
  // the hashed folder from being searched. The plain-name folder gives kNoRoots because the folder
  // holds no hashed name and the file no certificate. With the system folders, the same empty file
  // gives an unknown authority instead, as those folders hold hashed names.
  const Case cases[] = {
      {"SSL_CERT_FILE names the test CA", cloud.caFile(), emptyDir.string(), ""},
      {"the test CA next to the system folders", cloud.caFile(), std::nullopt, ""},
      {"a bundle with broken blocks", junkFile, emptyDir.string(), ""},
      {"a folder of SSL_CERT_DIR holds the CA", emptyFile, hashedDir.string(), ""},
      {"SSL_CERT_DIR lists several folders", emptyFile,
       emptyDir.string() + "::" + hashedDir.string() + ":" + (tmp / "missing").string(), ""},
      {"the CA in a folder under a plain name only", emptyFile, unhashedDir.string(), kNoRoots},
      {"an empty SSL_CERT_FILE with the system folders", emptyFile, std::nullopt,
       kUnknownAuthority},
      {"another CA", other.caFile(), emptyDir.string(), kUnknownAuthority},
      {"an empty SSL_CERT_FILE and no certificate folder", emptyFile, emptyDir.string(), kNoRoots},
      {"SSL_CERT_FILE names no file", (tmp / "missing.pem").string(), emptyDir.string(), kNoRoots},
      {"SSL_CERT_FILE names a folder", emptyDir.string(), unhashedDir.string(), kNoRoots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    env.set("SSL_CERT_FILE", c.certFile);
    env.set("SSL_CERT_DIR", c.certDir);
    // Trusts the test CA: a channel that fell back to it would connect.
    env.set("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", cloud.caFile());

    // Read fresh for each case, after the environment is set, unlike processRoots.
    grpc::Status st = callCloud(cloud.address(), Roots::fromEnvironment());
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    } else {
      // A refused certificate fails the connection, so the call reports UNAVAILABLE rather than
      // the verifier's own UNAUTHENTICATED.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_THAT(st.error_message(), HasSubstr(c.wantErr));
    }
  }
}

TEST(TrustRoots, ServersThatFailTheCheckAreRefused) {
  testkit::TestCA root;
  testkit::TestCA intermediate(&root);
  testkit::TestCA other;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Only the root is in the folder; the intermediate must come from the server.
  addHashed(dir.path, "root.pem", root.caPem());

  // gRPC has no roots of its own to fall back on.
  testkit::ScopedEnv env("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir.path / "bogus.pem").string());
  writeFile(dir.path / "bogus.pem", "not a certificate\n");

  struct Case {
    std::string name;
    const testkit::TestCA& ca;
    testkit::ServerTls tls;
    std::string host;     // dialled as host:port
    std::string wantErr;  // "": connects
  };
  const Case cases[] = {
      {"a good server", root, {}, "127.0.0.1", ""},
      {"a good server by name", root, {}, "localhost", ""},
      {"an intermediate sent with the certificate", intermediate, {}, "127.0.0.1", ""},
      {"another CA", other, {}, "127.0.0.1", kUnknownAuthority},
      {"the intermediate not sent",
       intermediate,
       {.sendChain = false},
       "127.0.0.1",
       kUnknownAuthority},
      {"a certificate for another address",
       root,
       {.cert = root.issue({"other.test"}, {"127.0.0.2"})},
       "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate is valid for 127.0.0.2, not "
       "127.0.0.1"},
      {"a certificate with no address",
       root,
       {.cert = root.issue({"localhost"})},
       "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"a certificate for another name",
       root,
       {.cert = root.issue({"other.test", "*.local"})},
       "localhost",
       "x509: certificate is valid for other.test, *.local, not localhost"},
      {"an expired certificate",
       root,
       {.cert = root.issue({"localhost"}, {"127.0.0.1"}, {-48h, -24h})},
       "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: "
       "current time "},
      {"a certificate not yet valid",
       root,
       {.cert = root.issue({"localhost"}, {"127.0.0.1"}, {24h, 48h})},
       "127.0.0.1",
       "x509: certificate has expired or is not yet valid: "},
  };
  // One Roots reads the root from a file with no folders and the other from the hashed folder with
  // no file, so every case passes through both the folder check and the file check.
  const std::map<std::string, std::shared_ptr<const Roots>> rootsBy = {
      {"SSL_CERT_FILE",
       std::make_shared<const Roots>(std::vector{root.caFile()}, std::vector<std::string>{})},
      {"SSL_CERT_DIR",
       std::make_shared<const Roots>(std::vector<std::string>{}, std::vector{dir.path.string()})},
  };
  for (const auto& c : cases) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      // A copy, so maxVersion can change per run without touching the const table.
      testkit::ServerTls tls = c.tls;
      tls.maxVersion = version;
      // A new server for each case and version, since its certificate and TLS settings are fixed
      // when it is made; both Roots then dial the same server.
      testkit::FakeCloud cloud(c.ca, tls);
      servePing(cloud);
      for (const auto& [how, roots] : rootsBy) {
        SCOPED_TRACE(c.name + ", TLS " + (version == TLS1_2_VERSION ? "1.2" : "1.3") + ", " + how);
        // The host part of this target is the name the certificate is checked against, as hostOf
        // drops the port.
        grpc::Status st = callCloud(c.host + ":" + std::to_string(cloud.port()), roots);
        if (c.wantErr.empty()) {
          EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
        } else {
          EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
          EXPECT_THAT(st.error_message(), HasSubstr(c.wantErr));
        }
      }
    }
  }
}

TEST(TrustRoots, TheFileIsReadWhenTheFoldersFallShort) {
  testkit::TestCA inFolder;
  testkit::TestCA inFile;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  addHashed(dir.path, "ca.pem", inFolder.caPem());
  const fs::path file = dir.path / "bundle.pem";
  // The file does not exist yet; it is written only after the first check.
  Roots roots({file.string()}, {dir.path.string()});

  // The folder completes this chain: the file, not written yet, is not needed.
  EXPECT_FALSE(roots.verifyPem(inFolder.server().certPem, "localhost"));
  // It is read on the first chain the folder cannot complete.
  writeFile(file, inFile.caPem());
  // This miss in the folder makes the store read the file now, so the chain from the file's CA
  // passes.
  EXPECT_FALSE(roots.verifyPem(inFile.server().certPem, "127.0.0.1"));
  EXPECT_FALSE(roots.verifyPem(inFolder.server().certPem, "localhost"));

  testkit::TestCA unknown;
  // The file held a certificate, so noRoots finds roots and the plain unknown-authority text
  // stays.
  EXPECT_EQ(roots.verifyPem(unknown.server().certPem, "localhost").text(), kUnknownAuthority);
  // Empty PEM yields no leaf, so check refuses it before any store is used.
  EXPECT_EQ(roots.verifyPem("", "localhost").text(),
            "tls: failed to verify certificate: the server sent no certificate");
}

TEST(TrustRoots, AreReadOncePerProcess) {
  // The first call builds the process roots from the environment as it stands now.
  const auto& first = processRoots();
  testkit::TestCA ca;
  testkit::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.caFile());
  env.set("SSL_CERT_DIR", ca.dir());
  const auto& second = processRoots();
  EXPECT_EQ(first.get(), second.get());
  // A set error means the check failed: the CA named by the new environment is not trusted, which
  // shows the later environment was never read.
  EXPECT_TRUE(second->verifyPem(ca.server().certPem, "localhost"));
}

}  // namespace
}  // namespace trustroots
