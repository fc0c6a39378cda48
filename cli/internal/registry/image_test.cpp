/*
 * Checks LocalImage against tarballs built by testkit's DockerSave in each layout the engine
 * writes, and against tarballs that break the single-image rules. It also checks readEngineImage
 * against a fake engine that DOCKER_HOST points to. Each successful case compares what would be
 * pushed with what was saved: the layers after gunzip, the configuration's bytes and digest, and
 * the manifest's sizes. Failures are checked by their whole error text.
 */
#include "cli/internal/registry/image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/fake_docker.h"
#include "testing/fake_registry.h"
#include "testing/file_text.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace registry {
namespace {

using testkit::readFile;

// The layers of an image as pushed, decompressed.
std::vector<std::string> layerContents(const LocalImage& img) {
  // Checks each blob's stated digest, size and media type against its file, then returns the layer
  // decompressed. A layer compressed by the reader and one that was already gzip therefore compare
  // alike with the saved text.
  std::vector<std::string> out;
  for (const Blob& b : img.layers()) {
    const std::string bytes = readFile(b.path);
    EXPECT_EQ(sha256Digest(bytes), b.digest);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), b.size);
    EXPECT_EQ(b.mediaType, kDockerLayerType);
    out.push_back(testkit::gunzip(bytes));
  }
  return out;
}

TEST(LocalImage, ReadsWhatTheEngineSaves) {
  struct Case {
    std::string name;
    testkit::DockerSave save;
  } cases[] = {
      {"classic layout", {.layers = {"one", "two"}}},
      {"OCI layout", {.layers = {"one", "two"}, .ociLayout = true}},
      {"layers reached through links", {.layers = {"one", "two"}, .linkedLayers = true}},
      {"gzip-compressed layers", {.layers = {"one", "two"}, .gzipLayers = true}},
      {"one layer twice", {.layers = {"same", "same"}}},
      {"no layers", {.layers = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    c.save.write(dir.path() + "/image.tar");
    auto img = LocalImage::fromTarball(dir.path() + "/image.tar");
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(layerContents(**img), c.save.layers);
    EXPECT_EQ(readFile((*img)->config().path), c.save.config());
    EXPECT_EQ((*img)->config().digest, sha256Digest(c.save.config()));

    auto manifest = nlohmann::json::parse((*img)->manifest());
    EXPECT_EQ(manifest["mediaType"], kDockerManifestType);
    EXPECT_EQ(manifest["config"]["digest"], (*img)->config().digest);
    int64_t size = manifest["config"]["size"].get<int64_t>();
    for (const auto& l : manifest["layers"]) size += l["size"].get<int64_t>();
    // size() must equal the sum that the manifest text gives, configuration included.
    EXPECT_EQ((*img)->size(), size);
  }
}

TEST(LocalImage, AGzipLayerIsPushedAsItStands) {
  testing_support::TempDir dir;
  testkit::DockerSave save{.layers = {"already compressed"}, .gzipLayers = true};
  save.write(dir.path() + "/image.tar");
  auto img = LocalImage::fromTarball(dir.path() + "/image.tar");
  ASSERT_TRUE(img.ok()) << img.error().text();
  // The layer file must be byte-identical to testkit::gzip's output, which shows that an
  // already-compressed layer is copied and not compressed again.
  EXPECT_EQ(readFile((*img)->layers()[0].path), testkit::gzip("already compressed"));
}

TEST(LocalImage, TheFolderGoesWithTheImage) {
  testing_support::TempDir dir;
  testkit::DockerSave{}.write(dir.path() + "/image.tar");
  std::string folder;
  {
    auto img = LocalImage::fromTarball(dir.path() + "/image.tar");
    ASSERT_TRUE(img.ok()) << img.error().text();
    // The folder is taken from the configuration's path, which lies directly in the image's
    // temporary folder.
    folder = (*img)->config().path.substr(0, (*img)->config().path.rfind('/'));
    EXPECT_TRUE(std::ifstream(folder + "/config").good());
  }
  // Once the image is destroyed, the files in its folder must be gone.
  EXPECT_FALSE(std::ifstream(folder + "/config").good());
}

TEST(LocalImage, TarballsThatHoldNoSingleImage) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/x.tar";
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string err;
  } cases[] = {
      {"no manifest.json",
       [&] {
         testkit::writeTar(path, {{"layer.tar", "x"}});
       },
       "file manifest.json not found in tar"},
      {"two images",
       [&] {
         testkit::writeTar(path, {{"manifest.json", R"([{"Config":"c","Layers":[]},
                                                       {"Config":"c","Layers":[]}])"}});
       },
       "the tarball holds 2 images; save exactly one"},
      {"a missing layer",
       [&] {
         testkit::writeTar(path, {{"c", testkit::imageConfig({"x"}, "")},
                                  {"manifest.json", R"([{"Config":"c","Layers":["l.tar"]}])"}});
       },
       "file l.tar not found in tar"},
      {"a layer the configuration does not name",
       [&] { testkit::DockerSave{.layers = {"real"}, .diffIDLayers = {"claimed"}}.write(path); },
       "layer layer0/layer.tar does not match the image configuration's diff_id \"" +
           testkit::sha256Of("claimed") + "\""},
      {"a zstd layer",
       [&] {
         // The layer starts with the four zstd signature bytes that LayerWriter refuses; the
         // expected error carries the layer's name as a prefix.
         testkit::DockerSave{.layers = {std::string("\x28\xb5\x2f\xfd", 4) + "z"}}.write(path);
       },
       "layer0/layer.tar: zstd-compressed layers cannot be pushed as Docker image layers"},
      {"not a tarball", [&] { std::ofstream(path) << "plain text, long enough to be looked at"; },
       "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(LocalImage::fromTarball(path).error().text(), c.err);
  }
  // A missing file fails when libarchive opens it, with libarchive's message.
  EXPECT_EQ(LocalImage::fromTarball(dir.path() + "/missing.tar").error().text(),
            "Failed to open '" + dir.path() + "/missing.tar'");
}

class EngineImage : public ::testing::Test {
 protected:
  testkit::ScopedEnv env_;
  callctx::Context ctx_;
};

TEST_F(EngineImage, TheEngineSavesTheNamedImage) {
  testkit::FakeDockerEngine engine;
  testkit::DockerSave save{.layers = {"base", "app"}};
  engine.addImage("dut-tools:v3", save);
  env_.set("DOCKER_HOST", engine.dockerHost());
  // Unset so that the first request goes to the unversioned base and plain http is not replaced by
  // TLS.
  env_.unset("DOCKER_API_VERSION");
  env_.unset("DOCKER_TLS_VERIFY");

  auto img = readEngineImage(ctx_, "dut-tools:v3");
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(layerContents(**img), save.layers);

  // The second request goes through the /v1.43 base; the engine's refusal text must appear after
  // "Error response from daemon: ".
  env_.set("DOCKER_API_VERSION", "1.43");
  auto missing = readEngineImage(ctx_, "nope:latest");
  EXPECT_EQ(missing.error().text(),
            "Error response from daemon: reference does not exist: nope:latest");
  // The engine must have seen exactly one names query per call, in order.
  EXPECT_EQ(engine.requestedNames(), (std::vector<std::string>{"dut-tools:v3", "nope:latest"}));
}

TEST_F(EngineImage, AnEngineThatCannotBeReached) {
  testing_support::TempDir dir;
  struct Case {
    std::string host;
    std::string err;
  } cases[] = {
      {"unix://" + dir.path() + "/docker.sock", "Cannot connect to the Docker daemon at unix://" +
                                                    dir.path() +
                                                    "/docker.sock. Is the docker daemon running?"},
      {"tcp://127.0.0.1:1",
       "Cannot connect to the Docker daemon at tcp://127.0.0.1:1. Is the docker daemon running?"},
      {"ssh://builder",
       "DOCKER_HOST \"ssh://builder\": only unix:// and tcp:// addresses are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    env_.set("DOCKER_HOST", c.host);
    EXPECT_EQ(readEngineImage(ctx_, "x:latest").error().text(), c.err);
  }
}

}  // namespace
}  // namespace registry
