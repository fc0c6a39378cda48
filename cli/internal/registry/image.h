// Images on this machine, ready to push: read from a tarball of the
// container engine's save command or from the local container engine
// itself, their layers gzip-compressed into a temporary folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/tempfile/tempfile.h"

namespace registry {

inline constexpr char kDockerManifestType[] =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kDockerManifestListType[] =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kOCIManifestType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kOCIIndexType[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kDockerConfigType[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kDockerLayerType[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";

// One blob of an image, held in a file.
struct Blob {
  std::string mediaType;
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;
  std::string path;
};

class LocalImage {
 public:
  // The image of a tarball written by `docker save` (classic or OCI layout,
  // the tarball itself plain or compressed), which must hold exactly one
  // image. Layers that are not gzip-compressed are compressed here; an
  // uncompressed layer whose digest differs from the configuration's
  // diff_id fails, as it would break the image. A cancelled ctx stops the
  // reading.
  static errs::Result<std::unique_ptr<LocalImage>> fromTarball(const std::string& path,
                                                               const callctx::Context& ctx = {});

  // The temporary folder goes with it.
  LocalImage(const LocalImage&) = delete;
  LocalImage& operator=(const LocalImage&) = delete;

  const Blob& config() const { return config_; }
  const std::vector<Blob>& layers() const { return layers_; }
  // The Docker image manifest (schema 2) naming them, as pushed.
  const std::string& manifest() const { return manifest_; }
  // The configuration's size plus the layers' sizes, as the manifest gives them.
  int64_t size() const;

 private:
  explicit LocalImage(tempfile::TempDir dir) : dir_(std::move(dir)) {}
  friend struct TarballReader;
  friend errs::Result<std::unique_ptr<LocalImage>> readEngineImage(const callctx::Context& ctx,
                                                                   const std::string& reference);

  tempfile::TempDir dir_;
  Blob config_;
  std::vector<Blob> layers_;
  std::string manifest_;
};

// The named image ("dut-tools:v3") of the local container engine, which is
// found as the Docker tools find it: DOCKER_HOST (unix:// or tcp://, the
// default unix:///var/run/docker.sock), DOCKER_TLS_VERIFY and
// DOCKER_CERT_PATH, DOCKER_API_VERSION.
errs::Result<std::unique_ptr<LocalImage>> readEngineImage(const callctx::Context& ctx,
                                                          const std::string& reference);

// The SHA-256 of data as "sha256:<hex>".
std::string sha256Digest(std::string_view data);

}  // namespace registry
