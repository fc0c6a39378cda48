#include "cli/internal/trustroots/trustroots.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// The base64 bodies of a PEM text's certificate blocks, in order.
std::vector<std::string> certBodies(const std::string& pem) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> bodies;
  for (size_t pos = 0; (pos = pem.find(kBegin, pos)) != std::string::npos;) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    std::string body;
    for (size_t i = pos + kBegin.size(); i < end; ++i)
      if (!std::isspace(static_cast<unsigned char>(pem[i]))) body += pem[i];
    bodies.push_back(body);
    pos = end;
  }
  return bodies;
}

TEST(TrustRoots, EachCertificateOnceWhateverTheDuplicates) {
  testkit::TestCA ca;
  std::map<char, std::string> certs;
  std::map<std::string, char> byBody;
  for (char name : std::string("ABCDE")) {
    certs[name] = ca.issue({std::string(1, name) + ".test"}).certPem;
    byBody[certBodies(certs[name]).at(0)] = name;
  }
  auto crlf = [](const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path& tmp = dir.path;
  const fs::path bundle = tmp / "bundle.pem";
  writeFile(bundle, certs['A'] + certs['B']);
  fs::create_directory(tmp / "outside");
  writeFile(tmp / "outside" / "d.pem", certs['D']);
  fs::create_directory(tmp / "empty");

  // A folder laid out as a system store: the bundle linked in, hash-named
  // links, a hard link, and certificates found only here.
  const fs::path store = tmp / "certs";
  fs::create_directory(store);
  fs::create_symlink(bundle, store / "ca-certificates.crt");
  writeFile(store / "a.pem", certs['A']);
  writeFile(store / "c.pem", certs['C']);
  fs::create_symlink("c.pem", store / "1234abcd.0");
  fs::create_hard_link(store / "c.pem", store / "c-hard.pem");
  fs::create_symlink("./c.pem", store / "c-dot.pem");
  fs::create_symlink("../outside/d.pem", store / "d.pem");
  fs::create_directory(store / "sub");
  writeFile(store / "sub" / "e.pem", certs['E']);  // folders are not walked
  fs::create_symlink(store / "sub", store / "sub-link");
  fs::create_symlink("missing.pem", store / "dangling.0");
  writeFile(store / "README", "not a certificate\n");

  // The same certificate with other line breaks is still the same one.
  const fs::path other = tmp / "certs2";
  fs::create_directory(other);
  writeFile(other / "b-crlf.pem", crlf(certs['B']) + certs['C']);

  struct Case {
    std::string name;
    std::string certFile;
    std::string certDir;
    std::string want;
  };
  const Case cases[] = {
      {"bundle and folder", bundle.string(), store.string(), "ABCD"},
      {"bundle inside the folder", (store / "ca-certificates.crt").string(), store.string(),
       "ABCD"},
      {"a folder listed twice", bundle.string(),
       store.string() + ":" + store.string() + ":" + other.string(), "ABCD"},
      {"no bundle", (tmp / "missing.pem").string(), other.string(), "BC"},
      {"bundle only", bundle.string(), (tmp / "empty").string(), "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    env.set("SSL_CERT_FILE", c.certFile);
    env.set("SSL_CERT_DIR", c.certDir);
    auto roots = loadTrustRoots();
    ASSERT_TRUE(roots.ok()) << roots.error().text();

    // The certificates by name, sorted: a duplicate shows twice, one not
    // issued here as "?".
    std::string got;
    for (const auto& body : certBodies(*roots)) got += byBody.count(body) ? byBody[body] : '?';
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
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
