#include "testing/fake_registry.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/pkg/textfmt/textfmt.h"

namespace testkit {

namespace {

using json = nlohmann::json;

constexpr char kDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";

// Setup failures print a message to stderr and abort the process.
[[noreturn]] void registryDie(const std::string& what) {
  std::fprintf(stderr, "fake registry: %s\n", what.c_str());
  std::abort();
}

std::string errorBody(const std::string& code, const std::string& message) {
  // The registry error body: {"errors":[{"code":...,"message":...}]}.
  return json{{"errors", json::array({{{"code", code}, {"message", message}}})}}.dump();
}

// A reference starting with "sha256:" is treated as a digest; anything else is a tag.
bool isDigest(const std::string& ref) { return ref.rfind("sha256:", 0) == 0; }

}  // namespace

// Hashes the bytes with OpenSSL and returns "sha256:" followed by lowercase hex, the form used for
// every digest here.
std::string sha256Of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return "sha256:" + textfmt::lowerHex({reinterpret_cast<const char*>(md), len});
}

// An image config whose diff_ids are the digests of the layers as given, in order. created is
// written only when it is non-empty.
std::string imageConfig(const std::vector<std::string>& layers, const std::string& created) {
  json diffIDs = json::array();
  for (const auto& l : layers) diffIDs.push_back(sha256Of(l));
  json config = {{"architecture", "amd64"},
                 {"os", "linux"},
                 {"config", {{"Cmd", {"/bin/sh"}}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
  if (!created.empty()) config["created"] = created;
  return config.dump();
}

// Lowercases the name because preroute stores header keys lowercased, so the lookup ignores case.
// A missing header gives an empty string.
std::string RegistryRequest::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

struct FakeRegistry::Impl {
  struct Manifest {
    std::string mediaType;
    std::string body;
  };
  struct Repo {
    std::map<std::string, std::string> tags;  // tag → digest
    // Keyed by digest.
    std::map<std::string, Manifest> manifests;
    // Blob contents keyed by digest.
    std::map<std::string, std::string> blobs;
    std::map<std::string, std::string> uploads;  // id → "" until finished
  };
  // A scripted reply for requests whose method equals method and whose whole path matches path.
  // times counts the replies left.
  struct Failure {
    std::string method;
    std::unique_ptr<RE2> path;
    int status;
    std::string body;
    int times;
  };

  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  Leaf leaf;

  mutable std::mutex mu;
  std::string token = "registry-token";
  std::map<std::string, Repo> repos;
  int pageSize = 0;
  bool omitDigest = false;
  std::vector<Failure> failures;
  // Every request received, including those refused for their token.
  std::vector<RegistryRequest> requests;
  std::atomic<int> uploadIDs{0};

  std::string storeManifest(Repo& r, const std::string& mediaType, const std::string& body) {
    std::string digest = sha256Of(body);
    r.manifests[digest] = Manifest{mediaType, body};
    return digest;
  }

  // A page of a sorted listing after `last`, with its Link header.
  void page(const httplib::Request& req, httplib::Response& res, const std::string& path,
            const std::vector<std::string>& all, std::vector<std::string>& shown) {
    // An n in the query overrides pageSize, and an n of 0 or less lists everything after last.
    // last is exclusive: upper_bound skips past it even when it is not itself in the list.
    std::string last = req.has_param("last") ? req.get_param_value("last") : "";
    int n = req.has_param("n") ? std::atoi(req.get_param_value("n").c_str()) : pageSize;
    auto it = last.empty() ? all.begin() : std::upper_bound(all.begin(), all.end(), last);
    for (; it != all.end() && (n <= 0 || static_cast<int>(shown.size()) < n); ++it) {
      shown.push_back(*it);
    }
    // A Link header is set only when entries remain. With all = a, b, c and n = 2, the reply lists
    // a and b with ?last=b&n=2. Following that link, upper_bound starts at c, and the reply lists
    // c with no Link.
    if (n > 0 && it != all.end()) {
      res.set_header("Link", "<" + path + "?last=" + shown.back() + "&n=" + std::to_string(n) +
                                 ">; rel=\"next\"");
    }
  }

  void catalog(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> all;
    // repos is a std::map, so the listing is sorted. A repository with neither tags nor manifests,
    // such as one that has only received an upload, is left out.
    for (const auto& [name, r] : repos) {
      if (!r.tags.empty() || !r.manifests.empty()) all.push_back(name);
    }
    std::vector<std::string> shown;
    page(req, res, "/v2/_catalog", all, shown);
    res.set_content(json{{"repositories", shown}}.dump(), "application/json");
  }

  void tagList(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    const std::string name = req.matches[1];
    auto it = repos.find(name);
    // Only a repository that was never created is unknown; one without tags answers an empty list.
    if (it == repos.end()) {
      res.status = 404;
      res.set_content(errorBody("NAME_UNKNOWN", "repository name not known to registry"),
                      "application/json");
      return;
    }
    std::vector<std::string> all;
    for (const auto& [t, d] : it->second.tags) all.push_back(t);
    std::vector<std::string> shown;
    page(req, res, "/v2/" + name + "/tags/list", all, shown);
    res.set_content(json{{"name", name}, {"tags", shown}}.dump(), "application/json");
  }

  const Manifest* find(const std::string& repo, const std::string& ref, std::string* digest) {
    auto r = repos.find(repo);
    if (r == repos.end()) return nullptr;
    std::string d = ref;
    // A tag is resolved through the tag map. A tag pointing to a digest with no stored manifest
    // counts as not found.
    if (!isDigest(ref)) {
      auto t = r->second.tags.find(ref);
      if (t == r->second.tags.end()) return nullptr;
      d = t->second;
    }
    auto m = r->second.manifests.find(d);
    if (m == r->second.manifests.end()) return nullptr;
    *digest = d;
    return &m->second;
  }

  void getManifest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    std::string digest;
    const Manifest* m = find(req.matches[1], req.matches[2], &digest);
    if (m == nullptr) {
      res.status = 404;
      res.set_content(errorBody("MANIFEST_UNKNOWN", "manifest unknown"), "application/json");
      return;
    }
    // The stored media type becomes the reply's Content-Type.
    if (!omitDigest) res.set_header("Docker-Content-Digest", digest);
    res.set_content(m->body, m->mediaType.c_str());
  }

  void putManifest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    // Indexing creates the repository even when the manifest is then refused.
    Repo& r = repos[req.matches[1]];
    auto doc = json::parse(req.body, nullptr, false);
    if (!doc.is_object()) {
      res.status = 400;
      res.set_content(errorBody("MANIFEST_INVALID", "manifest invalid"), "application/json");
      return;
    }
    // The config digest and every layer digest must name blobs already in this repository. An
    // entry without a digest yields an empty string, which never matches.
    std::vector<std::string> needed;
    if (doc.contains("config")) needed.push_back(doc["config"].value("digest", ""));
    for (const auto& layer : doc.value("layers", json::array())) {
      needed.push_back(layer.value("digest", ""));
    }
    for (const auto& d : needed) {
      if (!r.blobs.count(d)) {
        res.status = 400;
        res.set_content(errorBody("MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + d),
                        "application/json");
        return;
      }
    }
    // Stored under the digest of the exact body bytes, with the request's Content-Type as its
    // media type. A digest reference in the path is not compared with that digest.
    std::string digest = storeManifest(r, req.get_header_value("Content-Type"), req.body);
    const std::string ref = req.matches[2];
    if (!isDigest(ref)) r.tags[ref] = digest;
    res.status = 201;
    res.set_header("Docker-Content-Digest", digest);
  }

  void deleteManifest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    const std::string ref = req.matches[2];
    auto r = repos.find(req.matches[1]);
    bool gone = false;
    if (r != repos.end()) {
      // Deleting by digest drops the manifest and every tag pointing to it. Deleting by tag drops
      // only the tag and leaves the manifest stored.
      if (isDigest(ref)) {
        gone = r->second.manifests.erase(ref) > 0;
        for (auto t = r->second.tags.begin(); t != r->second.tags.end();) {
          t = t->second == ref ? r->second.tags.erase(t) : std::next(t);
        }
      } else {
        gone = r->second.tags.erase(ref) > 0;
      }
    }
    if (!gone) {
      res.status = 404;
      res.set_content(errorBody("MANIFEST_UNKNOWN", "manifest unknown"), "application/json");
      return;
    }
    res.status = 202;
  }

  void getBlob(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    auto r = repos.find(req.matches[1]);
    const std::string digest = req.matches[2];
    if (r == repos.end() || !r->second.blobs.count(digest)) {
      res.status = 404;
      res.set_content(errorBody("BLOB_UNKNOWN", "blob unknown to registry"), "application/json");
      return;
    }
    res.set_header("Docker-Content-Digest", digest);
    res.set_content(r->second.blobs[digest], "application/octet-stream");
  }

  void startUpload(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    const std::string name = req.matches[1];
    // Upload ids count up across all repositories. The Location carries state=s1, which
    // finishUpload requires.
    std::string id = "upload-" + std::to_string(++uploadIDs);
    repos[name].uploads[id] = "";
    res.status = 202;
    res.set_header("Location", "/v2/" + name + "/blobs/uploads/" + id + "?state=s1");
  }

  void finishUpload(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    Repo& r = repos[req.matches[1]];
    const std::string id = req.matches[2];
    const std::string digest = req.get_param_value("digest");
    // Only the upload id and the s1 state are checked. The whole blob is taken from this PUT's
    // body in one piece.
    if (!r.uploads.count(id) || req.get_param_value("state") != "s1") {
      res.status = 404;
      res.set_content(errorBody("BLOB_UPLOAD_UNKNOWN", "blob upload unknown"), "application/json");
      return;
    }
    // A digest mismatch leaves the upload open, so the same id can be finished later.
    if (sha256Of(req.body) != digest) {
      res.status = 400;
      res.set_content(errorBody("DIGEST_INVALID", "provided digest did not match uploaded content"),
                      "application/json");
      return;
    }
    r.uploads.erase(id);
    r.blobs[digest] = req.body;
    res.status = 201;
    res.set_header("Location", "/v2/" + std::string(req.matches[1]) + "/blobs/" + digest);
  }

  // Records the request, then answers it when the token is missing or a
  // scripted failure applies.
  httplib::Server::HandlerResponse preroute(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    RegistryRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // Header names are stored lowercased to match RegistryRequest::header.
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      rec.headers.emplace(lower, v);
    }
    rec.bodySize = req.body.size();
    requests.push_back(std::move(rec));
    // The request is recorded before the token check, so refused requests still appear in
    // requests(). Every path, /v2/ included, needs the exact Bearer token.
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer realm=\"https://localhost/token\"");
      res.set_content(errorBody("UNAUTHORIZED", "authentication required"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Failures are tried in the order they were added, and the first match wins; req.path has no
    // query string. Each use decrements times, and the failure is removed at zero or below, so a
    // times of 0 or less still applies once.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->method == req.method && RE2::FullMatch(req.path, *it->path)) {
        res.status = it->status;
        if (!it->body.empty()) res.set_content(it->body, "application/json");
        if (--it->times <= 0) failures.erase(it);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
};

FakeRegistry::FakeRegistry(const std::vector<std::string>& names, const TestCA& ca)
    : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The server certificate covers the given names and the IP 127.0.0.1.
  im->leaf = ca.issue(names, {"127.0.0.1"});
  im->server =
      std::make_unique<httplib::SSLServer>(im->leaf.chainFile.c_str(), im->leaf.keyFile.c_str());
  if (!im->server->is_valid()) registryDie("cannot load the server certificate");
  im->server->set_tcp_nodelay(true);
  // The pre-routing handler runs before any route, so a request it handles never reaches them.
  im->server->set_pre_routing_handler(
      [im](const httplib::Request& req, httplib::Response& res) { return im->preroute(req, res); });
  using R = const httplib::Request&;
  using W = httplib::Response&;
  // The version check answers an empty JSON object once the token passes.
  im->server->Get("/v2/", [](R, W res) { res.set_content("{}", "application/json"); });
  im->server->Get("/v2/_catalog", [im](R req, W res) { im->catalog(req, res); });
  im->server->Get(R"(/v2/(.+)/tags/list)", [im](R req, W res) { im->tagList(req, res); });
  im->server->Get(R"(/v2/(.+)/manifests/([^/]+))",
                  [im](R req, W res) { im->getManifest(req, res); });
  im->server->Put(R"(/v2/(.+)/manifests/([^/]+))",
                  [im](R req, W res) { im->putManifest(req, res); });
  im->server->Delete(R"(/v2/(.+)/manifests/([^/]+))",
                     [im](R req, W res) { im->deleteManifest(req, res); });
  // Blob reads need a full 64-hex sha256 digest in the path; any other digest matches no route.
  im->server->Get(R"(/v2/(.+)/blobs/(sha256:[0-9a-f]{64}))",
                  [im](R req, W res) { im->getBlob(req, res); });
  im->server->Post(R"(/v2/(.+)/blobs/uploads/)", [im](R req, W res) { im->startUpload(req, res); });
  im->server->Put(R"(/v2/(.+)/blobs/uploads/([^/]+))",
                  [im](R req, W res) { im->finishUpload(req, res); });
  // Binds to a free port chosen by the system. Listening runs on its own thread, and the
  // constructor waits until the server is running, so a test can connect as soon as it returns.
  im->port = im->server->bind_to_any_port("127.0.0.1");
  if (im->port <= 0) registryDie("cannot listen on 127.0.0.1");
  im->thread = std::thread([im] { im->server->listen_after_bind(); });
  while (!im->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop makes listen_after_bind return, which lets the join finish.
FakeRegistry::~FakeRegistry() {
  impl_->server->stop();
  impl_->thread.join();
}

std::string FakeRegistry::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int FakeRegistry::port() const { return impl_->port; }

void FakeRegistry::setToken(const std::string& token) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->token = token;
}

const std::string& FakeRegistry::token() const { return impl_->token; }

// The token is read under the lock on each request, so a later setToken changes what the cloud
// hands out.
void FakeRegistry::issueTokensFrom(FakeCloud& cloud, const std::string& org) {
  Impl* im = impl_.get();
  cloud.onHttp(
      "POST", "/api/v1/registry/token", [im, org](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> l(im->mu);
        res.set_content(json{{"token", im->token}, {"expires_in", 300}, {"org", org}}.dump(),
                        "application/json");
      });
}

std::string FakeRegistry::putImage(const std::string& repo, const std::string& tag,
                                   const std::string& config,
                                   const std::vector<std::string>& layers) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Impl::Repo& r = impl_->repos[repo];
  // Builds a schema-2 Docker manifest that refers to the config and each layer by size and digest.
  // Those bodies are stored as blobs, so the manifest would also pass putManifest's blob check.
  json m = {{"schemaVersion", 2},
            {"mediaType", kDockerManifest},
            {"config",
             {{"mediaType", "application/vnd.docker.container.image.v1+json"},
              {"size", config.size()},
              {"digest", sha256Of(config)}}},
            {"layers", json::array()}};
  r.blobs[sha256Of(config)] = config;
  for (const auto& layer : layers) {
    r.blobs[sha256Of(layer)] = layer;
    m["layers"].push_back({{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                           {"size", layer.size()},
                           {"digest", sha256Of(layer)}});
  }
  std::string digest = impl_->storeManifest(r, kDockerManifest, m.dump());
  // With an empty tag, the manifest can be reached only by its digest.
  if (!tag.empty()) r.tags[tag] = digest;
  return digest;
}

// Stores any body under any media type without checking its blobs, unlike a PUT over HTTP.
std::string FakeRegistry::putManifest(const std::string& repo, const std::string& tag,
                                      const std::string& mediaType, const std::string& body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Impl::Repo& r = impl_->repos[repo];
  std::string digest = impl_->storeManifest(r, mediaType, body);
  if (!tag.empty()) r.tags[tag] = digest;
  return digest;
}

// The digest is not checked. A tag to an unknown digest is listed but resolves to no manifest.
void FakeRegistry::tag(const std::string& repo, const std::string& tag, const std::string& digest) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->repos[repo].tags[tag] = digest;
}

// Lists every repository ever created, including the empty ones that the catalog endpoint leaves
// out.
std::vector<std::string> FakeRegistry::repositories() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, r] : impl_->repos) out.push_back(name);
  return out;
}

std::vector<std::string> FakeRegistry::tags(const std::string& repo) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<std::string> out;
  auto it = impl_->repos.find(repo);
  if (it == impl_->repos.end()) return out;
  for (const auto& [t, d] : it->second.tags) out.push_back(t);
  return out;
}

bool FakeRegistry::hasManifest(const std::string& repo, const std::string& digest) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->repos.find(repo);
  return it != impl_->repos.end() && it->second.manifests.count(digest) > 0;
}

// ref may be a tag or a digest, resolved the same way as for a GET.
std::optional<std::string> FakeRegistry::manifest(const std::string& repo,
                                                  const std::string& ref) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::string digest;
  const Impl::Manifest* m = impl_->find(repo, ref, &digest);
  if (m == nullptr) return std::nullopt;
  return m->body;
}

std::optional<std::string> FakeRegistry::blob(const std::string& repo,
                                              const std::string& digest) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->repos.find(repo);
  if (it == impl_->repos.end()) return std::nullopt;
  auto b = it->second.blobs.find(digest);
  if (b == it->second.blobs.end()) return std::nullopt;
  return b->second;
}

void FakeRegistry::setPageSize(int n) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->pageSize = n;
}

void FakeRegistry::omitDigestHeader(bool omit) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->omitDigest = omit;
}

// pathPattern is matched against the whole request path; preroute counts times down.
void FakeRegistry::failNext(const std::string& method, const std::string& pathPattern, int status,
                            const std::string& body, int times) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->failures.push_back(
      Impl::Failure{method, std::make_unique<RE2>(pathPattern), status, body, times});
}

std::vector<RegistryRequest> FakeRegistry::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

}  // namespace testkit
