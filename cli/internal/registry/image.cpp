/*
 * Turns a saved image tarball into the blobs and the Docker schema 2 manifest that a push needs.
 * TarballReader reads the tarball twice through TarPass, a forward-only libarchive reader. The
 * first pass finds manifest.json and every link; the second copies the configuration and each
 * distinct layer. Layers pass through LayerWriter, which gzips them unless they already are and
 * hashes what it writes. The files land as config and layer-<n> in a private temporary folder that
 * LocalImage owns. readEngineImage asks the container engine, found from the Docker environment
 * variables, for the same kind of tarball over HTTP and feeds it to the same reader.
 */
#include "cli/internal/registry/image.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "cli/internal/archiveapi/archiveapi.h"
#include "cli/internal/registry/http.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/textfmt/textfmt.h"

namespace registry {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Read size for libarchive and for the copy buffers; buffers of this size live on the stack in
// readAll, pump and the layer copy loop.
constexpr size_t kChunk = 1 << 16;
// Both files are read whole into memory, so a larger one fails with "is too large" instead of
// growing without bound.
constexpr size_t kMaxSmallFile = 64 << 20;  // manifest.json and the configuration
// Bounds how many links resolve follows, so a cycle such as a → b → a ends; after 16 hops, the
// name reached is used as it stands.
constexpr int kMaxLinkHops = 16;

// Incremental SHA-256 through OpenSSL's EVP interface; it cannot be copied because it owns the EVP
// context that it frees.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalizes the context, so each caller takes the digest once, after the last update; the
  // 32-byte result becomes 64 lowercase hex digits after "sha256:".
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return "sha256:" + textfmt::lowerHex({reinterpret_cast<const char*>(md), len});
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A failed operation that names no file: "write layer: no space left on device".
errs::Error osError(const std::string& what, int err) {
  return errs::New(what + ": " + errs::ErrnoText(err));
}

// "./a//b/../c" → "a/c": names of a tarball compared as paths.
std::string cleanPath(std::string_view path) {
  // Splits on "/", drops empty and "." parts, and lets ".." remove the part before it; a ".." with
  // nothing before it is dropped, so "../x" becomes "x" and no name climbs above the tarball's
  // root.
  std::vector<std::string_view> parts;
  size_t from = 0;
  // The <= lets the part after the final slash be read: slash is then path.size(), and from ends
  // one past it.
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(from, slash - from);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Returns "" for a name at the top level; linkTarget then builds "/" + target, which cleanPath
// reduces to the target itself.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// One pass over a tarball's entries.
class TarPass {
 public:
  // The archive handle is freed through the library's read_free when the pass is destroyed,
  // including on every early return from open.
  TarPass(const archiveapi::Api& lib, archive* a) : lib_(lib), a_(a, lib.read_free) {}

  // Each call opens the file afresh, since libarchive reads a tarball forward only; a second pass
  // needs a second TarPass.
  static errs::Result<TarPass> open(const std::string& path) {
    auto loaded = archiveapi::load();
    if (!loaded) return loaded.error();
    const archiveapi::Api& lib = **loaded;
    TarPass pass(lib, lib.read_new());
    if (!pass.a_) return errs::New("out of memory");
    lib.read_support_format_tar(pass.a_.get());
    // Compressions libarchive reads itself: no outside program is started.
    lib.read_support_filter_gzip(pass.a_.get());
    lib.read_support_filter_bzip2(pass.a_.get());
    lib.read_support_filter_xz(pass.a_.get());
    lib.read_support_filter_zstd(pass.a_.get());
    // A file that cannot be opened or is not a tarball fails here with libarchive's own message,
    // as the tests show for a missing file.
    if (lib.read_open_filename(pass.a_.get(), path.c_str(), kChunk) != ARCHIVE_OK) {
      return pass.error();
    }
    return pass;
  }

  // The next entry; false at the end.
  errs::Result<bool> next() {
    // ARCHIVE_WARN still yields the entry; only worse codes end the pass with an error.
    int rc = lib_.read_next_header(a_.get(), &entry_);
    if (rc == ARCHIVE_EOF) return false;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return error();
    return true;
  }
  // Names are cleaned, so "./manifest.json" compares equal to "manifest.json" and to the names
  // listed inside manifest.json.
  std::string name() const {
    const char* n = lib_.entry_pathname(entry_);
    return n == nullptr ? "" : cleanPath(n);
  }
  bool regular() const { return lib_.entry_filetype(entry_) == AE_IFREG; }
  // The target of a symbolic or hard link, as a tarball name; "" for other entries.
  std::string linkTarget() const {
    // A hard link's target is already a tarball name. A symbolic one is relative to the link's
    // folder unless it starts with "/", so a link "blobs/x" pointing to "../y" resolves to "y".
    if (const char* hard = lib_.entry_hardlink(entry_)) return cleanPath(hard);
    if (lib_.entry_filetype(entry_) == AE_IFLNK) {
      const char* sym = lib_.entry_symlink(entry_);
      if (sym == nullptr) return "";
      if (sym[0] == '/') return cleanPath(sym);
      return cleanPath(dirOf(name()) + "/" + sym);
    }
    return "";
  }
  // Up to n bytes of the entry's data; 0 at its end.
  errs::Result<size_t> read(char* buf, size_t n) {
    la_ssize_t got = lib_.read_data(a_.get(), buf, n);
    if (got < 0) return error();
    return static_cast<size_t>(got);
  }
  // Reads the rest of the current entry into memory, failing as soon as the total would pass limit
  // rather than after reading everything.
  errs::Result<std::string> readAll(size_t limit) {
    std::string out;
    char buf[kChunk];
    while (true) {
      auto got = read(buf, sizeof buf);
      if (!got) return got.error();
      if (*got == 0) return out;
      if (out.size() + *got > limit) return errs::New(name() + " is too large");
      out.append(buf, *got);
    }
  }

 private:
  // libarchive's message goes through terminalSafe, because it can quote names taken from the
  // tarball.
  errs::Error error() const {
    const char* why = lib_.error_string(a_.get());
    return errs::New(why != nullptr ? textfmt::terminalSafe(why) : "cannot read the archive");
  }

  const archiveapi::Api& lib_;
  std::unique_ptr<archive, int (*)(archive*)> a_;
  // Set by next and read by name, regular and linkTarget; it describes only the current entry.
  archive_entry* entry_ = nullptr;
};

// Writes a layer's bytes to a file, gzip-compressing them unless they
// already are, and hashes what is written and what was read.
class LayerWriter {
 public:
  explicit LayerWriter(FILE* out) : out_(out) {}
  ~LayerWriter() {
    if (deflating_) deflateEnd(&zs_);
  }
  LayerWriter(const LayerWriter&) = delete;
  LayerWriter& operator=(const LayerWriter&) = delete;

  // The first non-empty chunk decides how the whole layer is handled, from its leading bytes. The
  // zstd signature fails; the gzip signature 1f 8b is copied unchanged; anything else is
  // compressed here.
  errs::Error write(const char* p, size_t n) {
    if (n == 0) return {};
    if (!started_) {
      started_ = true;
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      if (n >= 4 && b[0] == 0x28 && b[1] == 0xb5 && b[2] == 0x2f && b[3] == 0xfd) {
        return errs::New("zstd-compressed layers cannot be pushed as Docker image layers");
      }
      if (!(n >= 2 && b[0] == 0x1f && b[1] == 0x8b)) {
        // Window bits of 15 + 16 make zlib write a gzip header and trailer rather than a zlib
        // stream; Z_BEST_SPEED favours time over size.
        if (deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          return errs::New("cannot start gzip compression");
        }
        deflating_ = true;
      }
    }
    // Layers copied unchanged hash only what is written; raw_ is left untouched, and rawDigest is
    // not asked for them.
    if (!deflating_) return emit(p, n);
    // raw_ hashes the uncompressed bytes, which the reader later compares with the configuration's
    // diff_id.
    raw_.update(p, n);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs_.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }

  // Must follow the last write: it flushes zlib's buffered output and the gzip trailer, without
  // which the layer file would end short.
  errs::Error finish() {
    if (deflating_) return pump(Z_FINISH);
    return {};
  }

  // True when this writer compressed the layer, which is exactly when rawDigest holds a hash of
  // the uncompressed bytes.
  bool compressedHere() const { return deflating_; }
  std::string digest() { return written_.digest(); }
  std::string rawDigest() { return raw_.digest(); }
  int64_t size() const { return size_; }

 private:
  errs::Error emit(const char* p, size_t n) {
    // Every byte that reaches the file passes through here, so digest and size describe exactly
    // the file as pushed.
    if (std::fwrite(p, 1, n, out_) != n) return osError("write layer", errno);
    written_.update(p, n);
    size_ += static_cast<int64_t>(n);
    return {};
  }
  errs::Error pump(int flush) {
    char buf[kChunk];
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return errs::New("gzip compression failed");
      if (auto err = emit(buf, sizeof buf - zs_.avail_out)) return err;
      // With Z_NO_FLUSH, spare room left in the buffer shows that all the input was consumed. With
      // Z_FINISH, the loop goes on until the end of the stream, because the final output may need
      // several buffers.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return {};
    }
  }

  FILE* out_;
  bool started_ = false;
  bool deflating_ = false;
  z_stream zs_{};
  Sha256 written_;
  Sha256 raw_;
  int64_t size_ = 0;
};

// The one image that manifest.json lists: its configuration file and its layer files, in order, as
// cleaned tarball names.
struct Entry {
  std::string config;
  std::vector<std::string> layers;
};

errs::Result<Entry> parseTarManifest(const std::string& text) {
  // Passing false as the third argument makes nlohmann::json report bad JSON as a discarded value
  // instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return errs::New("manifest.json is not a list of images");
  }
  // Exactly one image is required; an empty list also fails here, as "holds 0 images".
  if (doc.size() != 1) {
    return errs::New("the tarball holds " + std::to_string(doc.size()) +
                     " images; save exactly one");
  }
  const auto& image = doc[0];
  if (!image.is_object() || !image.contains("Config") || !image["Config"].is_string() ||
      !image.contains("Layers") || !image["Layers"].is_array()) {
    return errs::New("manifest.json does not name the image's Config and Layers");
  }
  Entry e;
  e.config = cleanPath(image["Config"].get<std::string>());
  for (const auto& l : image["Layers"]) {
    if (!l.is_string()) return errs::New("manifest.json names a layer that is not a file name");
    e.layers.push_back(cleanPath(l.get<std::string>()));
  }
  return e;
}

// A new private folder for an image's files.
errs::Result<tempfile::TempDir> makeTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  int err = 0;
  // The folder is made under TMPDIR when that is set and not empty, else under /tmp, with the
  // prefix tavrik-image-; create reports its errno through err.
  auto dir = tempfile::TempDir::create(
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrik-image-", &err);
  if (!dir) return osError("create a temporary folder", err);
  return std::move(*dir);
}

}  // namespace

std::string sha256Digest(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.digest();
}

// Sums the sizes stored in the blobs, which are the sizes written into the manifest; the
// manifest's own length is not counted.
int64_t LocalImage::size() const {
  int64_t n = config_.size;
  for (const Blob& l : layers_) n += l.size;
  return n;
}

// As a friend of LocalImage, it fills the image's folder, blobs and manifest directly.
struct TarballReader {
  // Reads the tarball at path into image, whose folder holds the blobs.
  static errs::Error read(const std::string& path, LocalImage& image, const callctx::Context& ctx) {
    // First pass: manifest.json and the links, to learn which files to read.
    std::map<std::string, std::string> links;
    std::optional<std::string> manifestText;
    {
      auto pass = TarPass::open(path);
      if (!pass) return pass.error();
      while (true) {
        auto more = pass->next();
        if (!more) return more.error();
        if (!*more) break;
        const std::string name = pass->name();
        // A link is recorded but its data is not read; a later manifest.json entry replaces an
        // earlier one.
        if (std::string target = pass->linkTarget(); !target.empty()) {
          links[name] = target;
        } else if (name == "manifest.json" && pass->regular()) {
          auto text = pass->readAll(kMaxSmallFile);
          if (!text) return text.error();
          manifestText = std::move(*text);
        }
      }
    }
    if (!manifestText) return errs::New("file manifest.json not found in tar");
    auto entry = parseTarManifest(*manifestText);
    if (!entry) return entry.error();
    // Follows the chain of links to a regular entry's name: with the link layer.tar →
    // blobs/sha256/ab, resolve("layer.tar") gives "blobs/sha256/ab".
    auto resolve = [&](std::string name) {
      for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        auto it = links.find(name);
        if (it == links.end()) break;
        name = it->second;
      }
      return name;
    };
    const std::string configName = resolve(entry->config);
    // Gives each distinct resolved layer file a blob index in first-seen order: Layers ["a", "b",
    // "a"] gives a → 0 and b → 1, so a layer listed twice is read and stored once.
    std::map<std::string, size_t> layerIndex;  // file → index into blobs
    for (const std::string& l : entry->layers) {
      const std::string name = resolve(l);
      if (!layerIndex.count(name)) layerIndex.emplace(name, layerIndex.size());
    }

    // Second pass: the configuration and each distinct layer, once.
    std::optional<std::string> configText;
    // A slot stays empty until its file has been written; rawDigests[i] stays "" for layers that
    // were already gzip.
    std::vector<std::optional<Blob>> blobs(layerIndex.size());
    std::vector<std::string> rawDigests(layerIndex.size());
    {
      auto pass = TarPass::open(path);
      if (!pass) return pass.error();
      while (true) {
        auto more = pass->next();
        if (!more) return more.error();
        if (!*more) break;
        if (!pass->regular()) continue;
        const std::string name = pass->name();
        // Once configText is set, a later entry of the same name falls through to the layer lookup
        // instead.
        if (name == configName && !configText) {
          auto text = pass->readAll(kMaxSmallFile);
          if (!text) return text.error();
          configText = std::move(*text);
          continue;
        }
        auto it = layerIndex.find(name);
        // Skips files that no layer needs, and second copies of a layer already written.
        if (it == layerIndex.end() || blobs[it->second]) continue;
        // Files are named by blob index, so no name from the tarball becomes part of a path on
        // disk.
        const std::string out = image.dir_.path() + "/layer-" + std::to_string(it->second);
        File f(std::fopen(out.c_str(), "wbe"), std::fclose);
        if (!f) return errs::PathError("create", out, errno);
        LayerWriter w(f.get());
        char buf[kChunk];
        while (true) {
          // Checks for cancellation before each chunk, so a cancelled ctx stops even a large layer
          // within one read.
          if (auto err = ctx.err()) return err;
          auto got = pass->read(buf, sizeof buf);
          if (!got) return got.error();
          if (*got == 0) break;
          if (auto err = w.write(buf, *got)) return errs::Wrap(name + ": ", err);
        }
        if (auto err = w.finish()) return errs::Wrap(name + ": ", err);
        // fclose is checked because buffered data can fail to reach the disk at close; release
        // stops the deleter from closing the file a second time.
        if (std::fclose(f.release()) != 0) return errs::PathError("write", out, errno);
        Blob b;
        b.mediaType = kDockerLayerType;
        b.digest = w.digest();
        b.size = w.size();
        b.path = out;
        blobs[it->second] = std::move(b);
        if (w.compressedHere()) rawDigests[it->second] = w.rawDigest();
      }
    }
    if (!configText) return errs::New("file " + entry->config + " not found in tar");
    for (const auto& [name, index] : layerIndex) {
      if (!blobs[index]) return errs::New("file " + name + " not found in tar");
    }

    auto config = nlohmann::json::parse(*configText, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      return errs::New("the image configuration " + entry->config + " is not a JSON object");
    }
    std::vector<std::string> diffIDs;
    if (config.contains("rootfs") && config["rootfs"].is_object() &&
        config["rootfs"].contains("diff_ids") && config["rootfs"]["diff_ids"].is_array()) {
      for (const auto& d : config["rootfs"]["diff_ids"]) {
        // A diff_id that is not a string becomes "". It never equals a computed "sha256:" digest,
        // so a layer compressed here fails the check at that position.
        diffIDs.push_back(d.is_string() ? d.get<std::string>() : "");
      }
    }
    // Both lists are counted with duplicates, because diff_ids pair with manifest.json's Layers by
    // position.
    if (diffIDs.size() != entry->layers.size()) {
      return errs::New("the image configuration names " + std::to_string(diffIDs.size()) +
                       " layers, manifest.json " + std::to_string(entry->layers.size()));
    }

    image.config_.mediaType = kDockerConfigType;
    // The configuration is pushed byte for byte as read, so its digest covers the exact text and
    // not re-serialized JSON.
    image.config_.digest = sha256Digest(*configText);
    image.config_.size = static_cast<int64_t>(configText->size());
    image.config_.path = image.dir_.path() + "/config";
    {
      File f(std::fopen(image.config_.path.c_str(), "wbe"), std::fclose);
      if (!f ||
          std::fwrite(configText->data(), 1, configText->size(), f.get()) != configText->size()) {
        return errs::PathError("write", image.config_.path, errno);
      }
      if (std::fclose(f.release()) != 0) {
        return errs::PathError("write", image.config_.path, errno);
      }
    }
    // Walks the layers in manifest order, duplicates included; a file listed twice is appended
    // twice, both times as the same blob.
    for (size_t i = 0; i < entry->layers.size(); ++i) {
      const size_t index = layerIndex.at(resolve(entry->layers[i]));
      if (!rawDigests[index].empty() && rawDigests[index] != diffIDs[i]) {
        return errs::New("layer " + entry->layers[i] +
                         " does not match the image configuration's diff_id " +
                         textfmt::quote(diffIDs[i]));
      }
      image.layers_.push_back(*blobs[index]);
    }

    // ordered_json keeps keys in insertion order, so the same image always yields the same
    // manifest text.
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kDockerManifestType;
    m["config"] = {{"mediaType", image.config_.mediaType},
                   {"size", image.config_.size},
                   {"digest", image.config_.digest}};
    m["layers"] = nlohmann::ordered_json::array();
    for (const Blob& l : image.layers_) {
      m["layers"].push_back({{"mediaType", l.mediaType}, {"size", l.size}, {"digest", l.digest}});
    }
    image.manifest_ = m.dump();
    return {};
  }
};

// The image owns the temporary folder from the start; if reading fails, the unique_ptr is
// destroyed on return and the folder goes with it.
errs::Result<std::unique_ptr<LocalImage>> LocalImage::fromTarball(const std::string& path,
                                                                  const callctx::Context& ctx) {
  auto dir = makeTempFolder();
  if (!dir) return dir.error();
  std::unique_ptr<LocalImage> image(new LocalImage(std::move(*dir)));
  if (auto err = TarballReader::read(path, *image, ctx)) return err;
  return image;
}

namespace {

// Where the engine listens, as the Docker tools read DOCKER_HOST.
struct Engine {
  std::string host;  // as shown in messages
  std::string base;  // URL up to the API path
  HttpRequest request;
};

errs::Result<Engine> engineFromEnvironment() {
  Engine e;
  const char* env = std::getenv("DOCKER_HOST");
  e.host = env != nullptr && *env != '\0' ? env : "unix:///var/run/docker.sock";
  std::string_view h = e.host;
  if (h.substr(0, 7) == "unix://") {
    e.request.unixSocket = std::string(h.substr(7));
    e.base = "http://localhost";
  } else if (h.substr(0, 6) == "tcp://") {
    std::string_view addr = h.substr(6);
    addr = addr.substr(0, addr.find('/'));
    const char* verify = std::getenv("DOCKER_TLS_VERIFY");
    if (verify != nullptr && *verify != '\0') {
      std::string certs;
      if (const char* p = std::getenv("DOCKER_CERT_PATH"); p != nullptr && *p != '\0') {
        certs = p;
      } else if (const char* home = std::getenv("HOME")) {
        certs = std::string(home) + "/.docker";
      }
      e.base = "https://" + std::string(addr);
      e.request.caFile = certs + "/ca.pem";
      e.request.clientCert = certs + "/cert.pem";
      e.request.clientKey = certs + "/key.pem";
    } else {
      e.base = "http://" + std::string(addr);
      e.request.allowPlainHTTP = true;
    }
  } else {
    return errs::New("DOCKER_HOST " + textfmt::quote(e.host) +
                     ": only unix:// and tcp:// addresses are supported");
  }
  if (const char* v = std::getenv("DOCKER_API_VERSION"); v != nullptr && *v != '\0') {
    e.base += "/v" + std::string(v);
  }
  return e;
}

// The engine's message of a refused request ({"message": "..."}).
std::string engineMessage(const HttpResponse& r) {
  // Prefers the engine's JSON message; otherwise it uses up to 512 bytes of the raw body, trimmed,
  // and for an empty body only the bare status, such as "HTTP 500".
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
    return textfmt::terminalSafe(doc["message"].get<std::string>());
  }
  std::string body(textfmt::trimSpace(textfmt::prefixBytes(r.body, 512)));
  if (!body.empty()) return textfmt::terminalSafe(body);
  return "HTTP " + std::to_string(r.status);
}

}  // namespace

errs::Result<std::unique_ptr<LocalImage>> readEngineImage(const callctx::Context& ctx,
                                                          const std::string& reference) {
  auto engine = engineFromEnvironment();
  if (!engine) return engine.error();
  auto dir = makeTempFolder();
  if (!dir) return dir.error();
  std::unique_ptr<LocalImage> image(new LocalImage(std::move(*dir)));

  // The engine's save of this one image, as `docker save` writes it.
  HttpRequest req = engine->request;
  req.url = engine->base + "/images/get?names=" + queryEscape(reference);
  // The tarball is streamed into the image's own folder rather than held in memory, where maxBody
  // would cap it.
  req.saveTo = image->dir_.path() + "/image.tar";
  auto resp = send(ctx, req);
  if (!resp) {
    // Only a cancelled context keeps the transport's error; any other failure to get an answer is
    // worded the way the docker command words it.
    if (ctx.err()) return resp.error();
    return errs::New("Cannot connect to the Docker daemon at " + engine->host +
                     ". Is the docker daemon running?");
  }
  // A refusal's body was saved to the file as well, so its first 4096 bytes are read back to find
  // the engine's message.
  if (resp->status != 200) {
    std::string body;
    if (File f(std::fopen(req.saveTo.c_str(), "rbe"), std::fclose); f) {
      char buf[4096];
      body.assign(buf, std::fread(buf, 1, sizeof buf, f.get()));
    }
    resp->body = body;
    return errs::New("Error response from daemon: " + engineMessage(*resp));
  }
  // The saved tarball is deleted whether or not reading succeeded, leaving only the blobs in the
  // folder; a failure to delete it is ignored.
  errs::Error err = TarballReader::read(req.saveTo, *image, ctx);
  std::error_code ec;
  std::filesystem::remove(req.saveTo, ec);
  if (err) return err;
  return image;
}

}  // namespace registry
