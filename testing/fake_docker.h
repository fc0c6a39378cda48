// The local container engine as the image push sees it: `docker save`
// tarballs written at test time, and a loopback Docker Engine API (plain
// HTTP, for DOCKER_HOST=tcp://...) that serves them.
//
//   testkit::DockerSave save;
//   save.layers = {"layer one", "layer two"};
//   save.write(dir + "/image.tar");
//   testkit::FakeDockerEngine engine;
//   engine.addImage("dut-tools:v3", save);
//   setenv("DOCKER_HOST", engine.dockerHost().c_str(), 1);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

// One image as `docker save` writes it.
struct DockerSave {
  std::vector<std::string> layers = {"layer one"};  // each layer's tar bytes, uncompressed
  std::string created = "2026-03-04T05:06:07.5Z";   // "" leaves it out of the configuration
  std::vector<std::string> repoTags = {"dut-tools:v3"};
  // The newer layout: blobs/sha256/<hex> files, index.json and oci-layout.
  bool ociLayout = false;
  // Each layer also reached through a symbolic link, as older engines
  // write repeated layers.
  bool linkedLayers = false;
  // Layers gzip-compressed inside the tarball.
  bool gzipLayers = false;
  // The configuration's diff_ids are those of these layers instead.
  std::vector<std::string> diffIDLayers;

  // The image's configuration file.
  std::string config() const;
  // Writes the tarball; a failure fails the test.
  void write(const std::string& path) const;
  // The tarball's bytes.
  std::string bytes() const;
};

// Writes a tar holding files (name → bytes) in the order given.
void writeTar(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& files);

// gzip of data, and data from gzip.
std::string gzip(const std::string& data);
std::string gunzip(const std::string& data);

class FakeDockerEngine {
 public:
  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // "tcp://127.0.0.1:<port>".
  std::string dockerHost() const;
  // GET /images/get?names=<name> answers the image's tarball.
  void addImage(const std::string& name, const DockerSave& image);
  // The names asked for, in order.
  std::vector<std::string> requestedNames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
