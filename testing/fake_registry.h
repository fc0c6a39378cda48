// A loopback OCI distribution registry over HTTPS, for the registry client
// and the `runbook image` verbs: bearer-token auth, repositories with tags
// and manifests, blob uploads, catalogue and tag listings (in pages with
// Link headers when asked), manifest deletion by tag or digest. Every
// request is recorded; the next answers of a route can be scripted.
//
//   testkit::FakeRegistry reg({"registry.0.0.1"});
//   reg.issueTokensFrom(cloud, "acme");          // POST /api/v1/registry/token
//   registry::connectHostTo("registry.0.0.1:" + std::to_string(cloud.port()), reg.address());
//   std::string digest = reg.putImage("acme/dut-tools", "v3", testkit::imageConfig(...),
//   {"layer"});
//   ... the client removes acme/dut-tools:v3 ...
//   EXPECT_EQ(reg.tags("acme/dut-tools"), std::vector<std::string>{});
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakecloud.h"
#include "testing/testca.h"

namespace testkit {

// One request as the registry saw it.
struct RegistryRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  size_t bodySize = 0;

  std::string header(const std::string& name) const;
};

class FakeRegistry {
 public:
  // Serves on 127.0.0.1 with a certificate of ca for names and 127.0.0.1.
  explicit FakeRegistry(const std::vector<std::string>& names = {"localhost"},
                        const TestCA& ca = TestCA::shared());
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  int port() const;

  // The token every request must carry ("Authorization: Bearer <token>");
  // without it the answer is 401 with a Bearer challenge.
  void setToken(const std::string& token);
  const std::string& token() const;
  // Scripts the cloud's POST /api/v1/registry/token to hand out this
  // registry's token for the organization org.
  void issueTokensFrom(FakeCloud& cloud, const std::string& org);

  // Stores an image: its configuration and layers as blobs and a Docker
  // schema 2 manifest naming them, tagged tag (untagged when empty). Gives
  // the manifest's digest.
  std::string putImage(const std::string& repo, const std::string& tag, const std::string& config,
                       const std::vector<std::string>& layers);
  // Stores a manifest as it stands (an index, say) under tag (untagged when
  // empty); gives its digest.
  std::string putManifest(const std::string& repo, const std::string& tag,
                          const std::string& mediaType, const std::string& body);
  // Points tag at a manifest already stored.
  void tag(const std::string& repo, const std::string& tag, const std::string& digest);

  std::vector<std::string> repositories() const;
  std::vector<std::string> tags(const std::string& repo) const;
  bool hasManifest(const std::string& repo, const std::string& digest) const;
  // The manifest a tag or digest names, or none.
  std::optional<std::string> manifest(const std::string& repo, const std::string& ref) const;
  std::optional<std::string> blob(const std::string& repo, const std::string& digest) const;

  // Listings answer n entries a page (0: all), linking the next page.
  void setPageSize(int n);
  // Manifest answers leave out Docker-Content-Digest.
  void omitDigestHeader(bool omit);
  // The next `times` requests whose method and path match (RE2, whole path)
  // are answered with status and body instead.
  void failNext(const std::string& method, const std::string& pathPattern, int status,
                const std::string& body = "", int times = 1);

  std::vector<RegistryRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An image configuration with the layers' diff_ids and a creation time
// (RFC 3339; empty leaves "created" out).
std::string imageConfig(const std::vector<std::string>& layers, const std::string& created);

// "sha256:<hex>" of data.
std::string sha256Of(const std::string& data);

}  // namespace testkit
