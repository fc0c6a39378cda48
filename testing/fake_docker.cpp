/*
 * Builds `docker save`-style image tarballs and serves them from a loopback HTTP endpoint shaped
 * like the Docker Engine image export. DockerSave::write collects the tar members in order: each
 * layer, an optional symlink to it, the config named by its sha256, manifest.json, and the OCI
 * layout files. It then hands them to writeTar. bytes() writes to a temporary directory and reads
 * the file back. FakeDockerEngine runs an httplib server on its own thread, and addImage and every
 * /images/get request share one mutex over the stored tarballs and the log of requested names.
 */
#include "testing/fake_docker.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/fake_registry.h"
#include "testing/process.h"

namespace testkit {

namespace {

using json = nlohmann::json;

// Strips the algorithm prefix: "sha256:ab12" gives "ab12". With no colon, find returns npos, npos
// + 1 wraps to 0, and the whole string comes back.
std::string hexOf(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

}  // namespace

// windowBits 15 + 16 asks zlib for a gzip header and trailer instead of a zlib wrapper. The output
// buffer is sized from deflateBound plus slack so that one deflate(Z_FINISH) call can finish, and
// it is then cut to total_out.
std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates in 4096-byte chunks, appending what each call produced, until inflate returns anything
// but Z_OK. Only Z_STREAM_END counts as a whole stream. Any other end, such as truncated or bad
// input, records a non-fatal test failure but still returns the bytes decoded so far.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) ADD_FAILURE() << "gunzip: not a whole gzip stream";
  return out;
}

// ASSERT_ macros return from this void function at the first failure, so later members are not
// written. The unique_ptr deleters still free the archive and the current entry on that early
// return.
void writeTar(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& files) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    // "->target" marks a symbolic link.
    if (data.rfind("->", 0) == 0) {
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), data.substr(2).c_str());
      archive_entry_set_perm(e.get(), 0777);
      // A link member has no body, so its header alone completes it.
      ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
      continue;
    }
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The size goes into the header before it is written. archive_write_data must then take
    // exactly that many bytes.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a.get(), data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Passes diffIDLayers to imageConfig when it is non-empty, otherwise the real layers, together
// with created.
std::string DockerSave::config() const {
  return imageConfig(diffIDLayers.empty() ? layers : diffIDLayers, created);
}

void DockerSave::write(const std::string& path) const {
  const std::string cfg = config();
  std::vector<std::pair<std::string, std::string>> files;
  json layerNames = json::array();
  for (size_t i = 0; i < layers.size(); ++i) {
    // Compression comes before naming, so in the OCI layout a layer's blob name is the sha256 of
    // the bytes as stored, compressed or not.
    const std::string data = gzipLayers ? gzip(layers[i]) : layers[i];
    // In the legacy layout, layer 1 becomes "layer1/layer.tar".
    std::string name = ociLayout ? "blobs/sha256/" + hexOf(sha256Of(data))
                                 : "layer" + std::to_string(i) + "/layer.tar";
    files.emplace_back(name, data);
    // The real member goes into the tar first. The manifest then names "linkedN/layer.tar", a
    // symlink whose target is "../" plus the real name, so a reader has to follow the link to
    // reach the layer.
    if (linkedLayers) {
      const std::string link = "linked" + std::to_string(i) + "/layer.tar";
      files.emplace_back(link, "->../" + name);
      name = link;
    }
    layerNames.push_back(name);
  }
  // The config is named by the hex of its own sha256, with ".json" appended in the legacy layout.
  const std::string configName =
      ociLayout ? "blobs/sha256/" + hexOf(sha256Of(cfg)) : hexOf(sha256Of(cfg)) + ".json";
  files.emplace_back(configName, cfg);
  // manifest.json is a one-element array, and it is written in both layouts.
  json manifest =
      json::array({{{"Config", configName}, {"RepoTags", repoTags}, {"Layers", layerNames}}});
  files.emplace_back("manifest.json", manifest.dump());
  // The OCI index.json lists no manifests, so manifest.json remains the only description of the
  // image.
  if (ociLayout) {
    files.emplace_back("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    files.emplace_back("index.json", R"({"schemaVersion":2,"manifests":[]})");
  }
  writeTar(path, files);
}

// The tarball is read back whole from a file under a fresh TempDir.
std::string DockerSave::bytes() const {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/image.tar";
  write(path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// images maps a name to its tarball bytes. names logs every requested name, including unknown
// ones. mu guards both, since handlers run on the server thread while the test calls addImage and
// requestedNames.
struct FakeDockerEngine::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::string> images;  // name → tarball
  std::vector<std::string> names;
};

FakeDockerEngine::FakeDockerEngine() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The pattern accepts both a versioned path such as "/v1.43/images/get" and bare "/images/get".
  // The name is recorded before the lookup, so a request that gets a 404 still shows up in
  // requestedNames.
  im->server.Get(R"((/v[0-9.]+)?/images/get)",
                 [im](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard<std::mutex> l(im->mu);
                   const std::string name = req.get_param_value("names");
                   im->names.push_back(name);
                   auto it = im->images.find(name);
                   if (it == im->images.end()) {
                     res.status = 404;
                     res.set_content(json{{"message", "reference does not exist: " + name}}.dump(),
                                     "application/json");
                     return;
                   }
                   res.set_content(it->second, "application/x-tar");
                 });
  // Binding before the thread starts makes the port known inside the constructor. On failure no
  // thread is started, and the destructor joins only a joinable thread.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) {
    ADD_FAILURE() << "fake docker engine: cannot listen";
    return;
  }
  // The constructor spins until the listener is running, so requests made right after construction
  // are served.
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop makes listen_after_bind return on the server thread, which can then be joined.
FakeDockerEngine::~FakeDockerEngine() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeDockerEngine::dockerHost() const {
  return "tcp://127.0.0.1:" + std::to_string(impl_->port);
}

// The tarball is built outside the lock. A later addImage under the same name replaces the earlier
// one.
void FakeDockerEngine::addImage(const std::string& name, const DockerSave& image) {
  std::string tar = image.bytes();
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->images[name] = std::move(tar);
}

// Returns a copy taken under the lock.
std::vector<std::string> FakeDockerEngine::requestedNames() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->names;
}

}  // namespace testkit
