#include "cli/internal/trustroots/trustroots.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "testing/scoped_env.h"
#include "testing/fakecloud.h"

namespace trustroots {
namespace {

using google::protobuf::StringValue;
namespace fs = std::filesystem;

// A fresh temporary directory, removed with the object.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trustroots-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

size_t certCount(const std::string& pem) {
  size_t n = 0;
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos;
       ++pos)
    ++n;
  return n;
}

grpc::Status callCloud(const testkit::FakeCloud& cloud, const std::string& roots) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = roots;
  auto ch = grpc::CreateChannel(cloud.address(), grpc::SslCredentials(opts));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::internal::RpcMethod m("/test.Ping/Ping", grpc::internal::RpcMethod::NORMAL_RPC);
  StringValue req, resp;
  return grpc::internal::BlockingUnaryCall(ch.get(), m, &ctx, req, &resp);
}

TEST(TrustRoots, DecideWhichServersAClientTrusts) {
  testkit::FakeCloud cloud;
  cloud.onUnary<StringValue, StringValue>(
      "/test.Ping/Ping",
      [](const StringValue&, StringValue*, const testkit::CallInfo&) { return grpc::Status::OK; });

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path& tmp = dir.path;
  const std::string emptyFile = (tmp / "empty.pem").string();
  writeFile(emptyFile, "");
  const fs::path emptyDir = tmp / "no-certs";
  fs::create_directory(emptyDir);
  writeFile(emptyDir / "README", "not a certificate\n");
  // A folder as c_rehash leaves it: the file, a hash-named link to it, and
  // the same certificate again inside a file with junk around it.
  const fs::path caDir = tmp / "certs";
  fs::create_directory(caDir);
  writeFile(caDir / "test-ca.pem", cloud.ca().caPem());
  fs::create_symlink("test-ca.pem", caDir / "0badc0de.0");
  writeFile(caDir / "bundle.crt",
            "# copy\n" + cloud.ca().caPem() +
                "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"
                // Base64 that is not one DER structure.
                "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n"
                "-----BEGIN CERTIFICATE-----\nMAUCAQE=\n-----END CERTIFICATE-----\n");

  enum class Want { kConnects, kHandshakeFails, kNoRoots };
  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    Want want;
    size_t wantCerts = 0;  // 0: not checked
  };
  const Case cases[] = {
      {"SSL_CERT_FILE names the test CA", cloud.caFile(), emptyDir.string(), Want::kConnects, 1},
      {"the test CA next to the system folders", cloud.caFile(), std::nullopt, Want::kConnects},
      {"a folder of SSL_CERT_DIR holds the CA", emptyFile, caDir.string(), Want::kConnects, 1},
      {"SSL_CERT_DIR lists several folders", emptyFile,
       emptyDir.string() + ":" + caDir.string() + ":" + (tmp / "missing").string(), Want::kConnects,
       1},
      {"an empty SSL_CERT_FILE with the system folders", emptyFile, std::nullopt,
       Want::kHandshakeFails},
      {"an empty SSL_CERT_FILE and no certificate folder", emptyFile, emptyDir.string(),
       Want::kNoRoots},
      {"SSL_CERT_FILE names no file", (tmp / "missing.pem").string(), emptyDir.string(),
       Want::kNoRoots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    env.set("SSL_CERT_FILE", c.certFile);
    env.set("SSL_CERT_DIR", c.certDir);
    // Never consulted, though these machines export it.
    env.set("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", cloud.caFile());

    auto roots = loadTrustRoots();
    if (c.want == Want::kNoRoots) {
      ASSERT_FALSE(roots.ok());
      EXPECT_EQ(roots.error().text(),
                "no trusted root certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system "
                "store)");
      continue;
    }
    ASSERT_TRUE(roots.ok()) << roots.error().text();
    if (c.wantCerts != 0) {
      EXPECT_EQ(certCount(*roots), c.wantCerts);
    }
    grpc::Status st = callCloud(cloud, *roots);
    if (c.want == Want::kConnects) {
      EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    }
  }
}

TEST(TrustRoots, AreReadOncePerProcess) {
  const auto& first = trustRoots();
  testkit::TestCA ca;
  testkit::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.caFile());
  env.set("SSL_CERT_DIR", ca.dir());
  const auto& second = trustRoots();
  EXPECT_EQ(&first, &second);
  if (second.ok()) {
    EXPECT_EQ(second->find(ca.caPem()), std::string::npos);
  }
}

}  // namespace
}  // namespace trustroots
