// The organisation's container registry: a short-lived registry token in
// exchange for the cloud credential, the OCI distribution requests for
// listing, resolving and deleting images, pushing a local image and reading
// a remote one.
//
//   auto reg = registry::newRegistryClient(ctx, server, cloudToken, orgOverride);
//   auto [repo, tag] = reg->resolveRepoTag("dut-tools:v3");  // "acme/dut-tools", "v3"
//   if (auto err = reg->removeTag(ctx, repo, tag)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/registry/http.h"
#include "cli/internal/registry/image.h"
#include "common/pkg/errs/errs.h"

namespace registry {

// Every request of the client but a push or an image read.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// An image manifest as the registry serves it.
struct RemoteManifest {
  std::string body;
  std::string digest;  // "sha256:<hex>" of the body
};

// What an image manifest says of its image.
struct RemoteImage {
  std::string digest;  // of the manifest
  int64_t size = 0;    // the configuration's size plus the layers' sizes
  std::string configDigest;
};

// Reads an image manifest (Docker schema 2 or OCI).
errs::Result<RemoteImage> parseImageManifest(const RemoteManifest& m);

// The zero time of an image configuration without "created": 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroTime = -62135596800;

class Client {
 public:
  // host: the registry host with its port, if any; org: the namespace the
  // token names; token: the registry token, kept in memory only.
  Client(std::string host, std::string org, std::string token);

  const std::string& host() const { return host_; }
  const std::string& org() const { return org_; }

  // One request to https://<host><path> with the registry token; accept, when
  // not empty, as the Accept header. Answers of any status come back.
  errs::Result<HttpResponse> request(const callctx::Context& ctx, const std::string& method,
                                     const std::string& path, const std::string& accept) const;

  // Every repository of the catalogue, page after page, in the registry's order.
  errs::Result<std::vector<std::string>> catalog(const callctx::Context& ctx) const;
  // Every tag of the repository, page after page, in the registry's order;
  // none for a repository the registry does not know.
  errs::Result<std::vector<std::string>> tags(const callctx::Context& ctx,
                                              const std::string& repo) const;
  // The manifest digest of a tag or digest: "image %s:%s not found" when the
  // registry has none.
  errs::Result<std::string> manifestDigest(const callctx::Context& ctx, const std::string& repo,
                                           const std::string& ref) const;
  [[nodiscard]] errs::Error deleteManifest(const callctx::Context& ctx, const std::string& repo,
                                           const std::string& ref) const;
  // Deletes the tag, then the image behind it when no other tag of the
  // repository still names it. A digest in place of the tag deletes the
  // image with all its tags.
  [[nodiscard]] errs::Error removeTag(const callctx::Context& ctx, const std::string& repo,
                                      const std::string& tag) const;
  // Deletes the manifest digest unless a tag of the repository other than
  // removedTag resolves to it.
  [[nodiscard]] errs::Error pruneUntagged(const callctx::Context& ctx, const std::string& repo,
                                          const std::string& digest,
                                          const std::string& removedTag) const;

  // The user's image argument as repository (with the organisation's
  // namespace in front when it names none) and tag ("latest" when none).
  std::pair<std::string, std::string> resolveRepoTag(std::string_view arg) const;
  // host "/" repoTag.
  std::string fullRef(std::string_view repoTag) const { return host_ + "/" + std::string(repoTag); }

  // Uploads the image's blobs the repository lacks, then its manifest under tag.
  [[nodiscard]] errs::Error push(const callctx::Context& ctx, const std::string& repo,
                                 const std::string& tag, const LocalImage& image) const;
  // The manifest of the image a tag or digest names (for an index, its
  // linux/amd64 image's), with no time-out of its own.
  errs::Result<RemoteManifest> fetchManifest(const callctx::Context& ctx, const std::string& repo,
                                             const std::string& ref) const;
  // The creation time of the image's configuration, in seconds since 1970
  // UTC; kZeroTime when it names none.
  errs::Result<int64_t> readCreated(const callctx::Context& ctx, const std::string& repo,
                                    const RemoteImage& image) const;

 private:
  HttpRequest prepare(const std::string& method, const std::string& url) const;
  errs::Result<std::vector<std::string>> listPages(const callctx::Context& ctx,
                                                   const std::string& path, const char* key,
                                                   const std::string& op,
                                                   const std::string& parseOp,
                                                   bool missingIsEmpty = false) const;
  struct Digest {
    std::string digest;
    bool found = false;
  };
  errs::Result<Digest> lookupDigest(const callctx::Context& ctx, const std::string& repo,
                                    const std::string& ref) const;
  errs::Error pushBlob(const callctx::Context& ctx, const std::string& repo,
                       const Blob& blob) const;

  std::string host_;
  std::string org_;
  std::string token_;
};

// Exchanges the cloud credential for a registry token: POST
// https://<server host>/api/v1/registry/token with the bearer token and,
// when not empty, the organisation override header.
errs::Result<Client> newRegistryClient(const callctx::Context& ctx, const std::string& server,
                                       const std::string& cloudToken,
                                       const std::string& orgOverride);

// A refused answer: "%s: not authorized (HTTP %d)" for 401 and 403, else
// "%s: registry returned HTTP %d" with up to 512 bytes of the body after ": ".
errs::Error registryStatusError(std::string_view op, const HttpResponse& r);

}  // namespace registry
