/*
 * A client for a registry's HTTP v2 API. It lists the catalog and tags across pages linked by Link
 * headers, resolves tags to digests, deletes manifests and prunes images left untagged, pushes
 * blobs and manifests, fetches manifests (stepping from an index to its linux/amd64 child), and
 * reads an image's creation time. newRegistryClient builds a Client by trading a Cloud API
 * credential for a registry token and organization. prepare attaches that token only to URLs whose
 * host and port match the registry's. Repository names and refs are validated before they are put
 * into a URL path, and non-success statuses become errors through registryStatusError.
 */
#include "cli/internal/registry/client.h"

#include <nlohmann/json.hpp>
#include <set>

#include "cli/internal/imageref/imageref.h"
#include "cli/internal/registry/reference.h"
#include "common/pkg/jsonread/jsonread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace registry {

namespace {

// Offers the OCI and Docker forms of both single manifests and indexes, so the registry may answer
// with whichever it stores.
constexpr char kManifestAccept[] =
    "application/vnd.oci.image.manifest.v1+json,application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json";

// The text of a JSON parse failure, without the library's prefix.
std::string jsonFailure(const std::string& text) {
  // Called after a non-throwing parse has already failed. Parsing again with exceptions yields the
  // parser's message, which is then made terminal-safe. If this parse somehow succeeds, a generic
  // text is returned.
  try {
    auto doc = nlohmann::json::parse(text);
    (void)doc;
  } catch (const nlohmann::json::exception& e) {
    return textfmt::terminalSafe(jsonread::parserMessage(e));
  }
  return "unexpected JSON";
}

// True for an empty p. A prefix longer than s compares the whole of s and fails.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The host and port of an https URL, the default port filled in.
std::string httpsHostPort(std::string_view url) {
  url.remove_prefix(8);
  url = url.substr(0, url.find_first_of("/?#"));
  // A colon counts as a port separator only after the last ']'. So "h:5000/v2" gives "h:5000",
  // "h/v2" gives "h:443", and "[::1]/x" gives "[::1]:443".
  const size_t colon = url.rfind(':');
  const size_t bracket = url.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return std::string(url);
  }
  return std::string(url) + ":443";
}

// Normalizes a bare registry host, so "h" and "h:443" compare equal with a URL's host and port.
std::string withPort(const std::string& host) { return httpsHostPort("https://" + host); }

// The path of a Link header's rel="next" target, on host; "" when there is none.
errs::Result<std::string> nextLink(const std::string& link, const std::string& host) {
  // Walks the header's <target>; params entries, each ending at the next ',' after its '>'. The
  // first entry marked rel="next" or rel=next decides the result. For
  // `</v2/_catalog?n=100&last=x>; rel="next"` this returns "/v2/_catalog?n=100&last=x".
  if (link.empty()) return std::string();
  size_t from = 0;
  while (from < link.size()) {
    const size_t open = link.find('<', from);
    if (open == std::string::npos) break;
    const size_t close = link.find('>', open);
    if (close == std::string::npos) break;
    size_t end = link.find(',', close);
    if (end == std::string::npos) end = link.size();
    const std::string params = link.substr(close + 1, end - close - 1);
    std::string target = link.substr(open + 1, close - open - 1);
    from = end + 1;
    if (params.find("rel=\"next\"") == std::string::npos &&
        params.find("rel=next") == std::string::npos) {
      continue;
    }
    // A path-only target is fetched from the registry host itself.
    if (hasPrefix(target, "/")) return target;
    // The token goes nowhere but the registry.
    if (hasPrefix(target, "https://") && httpsHostPort(target) == withPort(host)) {
      // An absolute URL on the same host and port is reduced to its path, or "/" when it has none.
      // That path is then requested on host_, where the token is sent.
      const size_t path = target.find('/', 8);
      return path == std::string::npos ? std::string("/") : target.substr(path);
    }
    // A rel=next on any other host stops the listing with an error instead of being skipped.
    return errs::New("the registry's next page is not on " + host);
  }
  return std::string();
}

// Both checks run before the value is placed in a URL path, so nothing unvalidated reaches a
// request.
errs::Error checkRepo(const std::string& repo) {
  if (validRepository(repo)) return {};
  return errs::New("invalid repository name " + textfmt::quote(repo));
}

errs::Error checkRef(const std::string& ref) {
  if (validTag(ref) || validDigest(ref)) return {};
  return errs::New("invalid tag or digest " + textfmt::quote(ref));
}

bool isIndex(const std::string& mediaType) {
  return mediaType == kOCIIndexType || mediaType == kDockerManifestListType;
}

}  // namespace

// For 401 and 403 only the status is reported. Any other status includes up to the first 512 bytes
// of the body, trimmed and made terminal-safe, when anything remains after trimming.
errs::Error registryStatusError(std::string_view op, const HttpResponse& r) {
  const std::string prefix(op);
  if (r.status == 401 || r.status == 403) {
    return errs::New(prefix + ": not authorized (HTTP " + std::to_string(r.status) + ")");
  }
  const std::string body(textfmt::trimSpace(textfmt::prefixBytes(r.body, 512)));
  std::string text = prefix + ": registry returned HTTP " + std::to_string(r.status);
  if (!body.empty()) text += ": " + textfmt::terminalSafe(body);
  return errs::New(text);
}

// Requires a JSON object whose "config" object has a valid digest and an integer size. The total
// size is the config's size plus each layer's, so a config of 100 and layers of 200 and 300 give
// 600. Having no "layers" key is allowed. A layer without an integer size fails the whole parse.
errs::Result<RemoteImage> parseImageManifest(const RemoteManifest& m) {
  // The non-throwing parse returns a discarded value on bad JSON, and jsonFailure then recovers
  // the message.
  auto doc = nlohmann::json::parse(m.body, nullptr, false);
  if (doc.is_discarded()) return errs::New(jsonFailure(m.body));
  if (!doc.is_object() || !doc.contains("config") || !doc["config"].is_object()) {
    return errs::New("the manifest names no image configuration");
  }
  RemoteImage img;
  img.digest = m.digest;
  const auto& config = doc["config"];
  if (!config.contains("digest") || !config["digest"].is_string() ||
      !validDigest(config["digest"].get<std::string>())) {
    return errs::New("the manifest's configuration has no valid digest");
  }
  img.configDigest = config["digest"].get<std::string>();
  auto sizeOf = [](const nlohmann::json& d) -> std::optional<int64_t> {
    if (!d.is_object() || !d.contains("size") || !d["size"].is_number_integer()) {
      return std::nullopt;
    }
    return d["size"].get<int64_t>();
  };
  auto configSize = sizeOf(config);
  if (!configSize) return errs::New("the manifest's configuration has no size");
  img.size = *configSize;
  if (doc.contains("layers")) {
    if (!doc["layers"].is_array()) return errs::New("the manifest's layers are not a list");
    for (const auto& l : doc["layers"]) {
      auto n = sizeOf(l);
      if (!n) return errs::New("a layer of the manifest has no size");
      img.size += *n;
    }
  }
  return img;
}

Client::Client(std::string host, std::string org, std::string token)
    : host_(std::move(host)), org_(std::move(org)), token_(std::move(token)) {}

HttpRequest Client::prepare(const std::string& method, const std::string& url) const {
  HttpRequest req;
  req.method = method;
  req.url = url;
  // The registry token goes to the registry host alone.
  if (hasPrefix(url, "https://") && httpsHostPort(url) == withPort(host_)) {
    req.headers.push_back("Authorization: Bearer " + token_);
  }
  return req;
}

errs::Result<HttpResponse> Client::request(const callctx::Context& ctx, const std::string& method,
                                           const std::string& path,
                                           const std::string& accept) const {
  // path is appended to the host as it stands, so callers pass it starting with '/'.
  HttpRequest req = prepare(method, "https://" + host_ + path);
  if (!accept.empty()) req.headers.push_back("Accept: " + accept);
  req.timeout = kRequestTimeout;
  return send(ctx, req);
}

// Follows next links until one is empty. The seen set ends the loop when a page links to a path
// already fetched, so a cycle returns what was gathered so far. A page whose key is absent or null
// adds nothing. Any transport, status, JSON or link error discards items already collected.
errs::Result<std::vector<std::string>> Client::listPages(const callctx::Context& ctx,
                                                         const std::string& path, const char* key,
                                                         const std::string& op,
                                                         const std::string& parseOp,
                                                         bool missingIsEmpty) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string next = path;
  while (!next.empty() && seen.insert(next).second) {
    auto resp = request(ctx, "GET", next, "");
    if (!resp) return errs::Wrap(op + ": ", resp.error());
    // When missingIsEmpty is set, a 404 yields an empty list only while nothing has been collected
    // yet. A 404 after items were gathered is reported as an error.
    if (resp->status == 404 && missingIsEmpty && out.empty()) return out;
    if (resp->status != 200) return registryStatusError(op, *resp);
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (doc.is_discarded()) {
      return errs::Wrap(parseOp + ": ", errs::New(jsonFailure(resp->body)));
    }
    if (!doc.is_object()) return errs::Wrap(parseOp + ": ", errs::New("not a JSON object"));
    if (doc.contains(key) && !doc[key].is_null()) {
      if (!doc[key].is_array()) {
        return errs::Wrap(parseOp + ": ", errs::New(std::string(key) + " is not a list"));
      }
      for (const auto& item : doc[key]) {
        if (!item.is_string()) {
          return errs::Wrap(parseOp + ": ", errs::New(std::string(key) + " holds a non-text item"));
        }
        out.push_back(item.get<std::string>());
      }
    }
    auto link = nextLink(resp->header("Link"), host_);
    if (!link) return errs::Wrap(op + ": ", link.error());
    next = *link;
  }
  return out;
}

errs::Result<std::vector<std::string>> Client::catalog(const callctx::Context& ctx) const {
  // missingIsEmpty is left unset here, so a 404 from the catalog is an error.
  return listPages(ctx, "/v2/_catalog", "repositories", "list images", "parse catalog");
}

errs::Result<std::vector<std::string>> Client::tags(const callctx::Context& ctx,
                                                    const std::string& repo) const {
  if (auto err = checkRepo(repo)) return errs::Wrap("list tags for " + repo + ": ", err);
  // A repository whose last tag went may be unknown to the listing.
  return listPages(ctx, "/v2/" + repo + "/tags/list", "tags", "list tags for " + repo,
                   "parse tags for " + repo, /*missingIsEmpty=*/true);
}

// A 404 is not an error here: it returns a Digest with found unset, so callers can tell a missing
// image from a failed request. A 200 must carry a valid Docker-Content-Digest header.
errs::Result<Client::Digest> Client::lookupDigest(const callctx::Context& ctx,
                                                  const std::string& repo,
                                                  const std::string& ref) const {
  const std::string named = repo + ":" + ref;
  if (auto err = checkRepo(repo)) return errs::Wrap("resolve " + named + ": ", err);
  if (auto err = checkRef(ref)) return errs::Wrap("resolve " + named + ": ", err);
  auto resp = request(ctx, "GET", "/v2/" + repo + "/manifests/" + ref, kManifestAccept);
  if (!resp) return errs::Wrap("resolve " + named + ": ", resp.error());
  if (resp->status == 404) return Digest{};
  if (resp->status != 200) return registryStatusError("resolve " + named, *resp);
  std::string digest = resp->header("Docker-Content-Digest");
  if (digest.empty()) {
    return errs::New("registry did not return a content digest for " + named);
  }
  // It names the image in later requests' paths.
  if (!validDigest(digest)) {
    return errs::New("registry returned an invalid content digest for " + named + ": " +
                     textfmt::quote(digest));
  }
  return Digest{std::move(digest), true};
}

errs::Result<std::string> Client::manifestDigest(const callctx::Context& ctx,
                                                 const std::string& repo,
                                                 const std::string& ref) const {
  // The strict form of lookupDigest, where a missing image is an error.
  auto d = lookupDigest(ctx, repo, ref);
  if (!d) return d.error();
  if (!d->found) return errs::New("image " + repo + ":" + ref + " not found");
  return d->digest;
}

errs::Error Client::deleteManifest(const callctx::Context& ctx, const std::string& repo,
                                   const std::string& ref) const {
  const std::string named = repo + ":" + ref;
  if (auto err = checkRepo(repo)) return errs::Wrap("delete " + named + ": ", err);
  if (auto err = checkRef(ref)) return errs::Wrap("delete " + named + ": ", err);
  auto resp = request(ctx, "DELETE", "/v2/" + repo + "/manifests/" + ref, "");
  if (!resp) return errs::Wrap("delete " + named + ": ", resp.error());
  // Only 200 and 202 count as success. Every other status, 404 included, is reported with its code
  // alone and no body.
  if (resp->status == 200 || resp->status == 202) return {};
  return errs::New("could not remove " + named + " (HTTP " + std::to_string(resp->status) + ")");
}

// The digest is resolved before the delete because the tag cannot be looked up afterwards. When
// the tag was the image's last, pruning then deletes the image by that digest. Errors from
// resolving or deleting are returned unwrapped.
errs::Error Client::removeTag(const callctx::Context& ctx, const std::string& repo,
                              const std::string& tag) const {
  auto digest = manifestDigest(ctx, repo, tag);
  if (!digest) return digest.error();
  if (auto err = deleteManifest(ctx, repo, tag)) return err;
  // Deleted by its digest, the image is gone with every tag.
  if (validDigest(tag)) return {};
  // The tag is already gone at this point, so a pruning failure is reported as partial success.
  if (auto err = pruneUntagged(ctx, repo, *digest, tag)) {
    return errs::Wrap("removed " + repo + ":" + tag + ", but could not prune its image: ", err);
  }
  return {};
}

// Keeps the image if any other listed tag still resolves to the same digest. Otherwise it deletes
// the manifest by digest. Each remaining tag costs one GET, and a failed lookup aborts before
// anything is deleted.
errs::Error Client::pruneUntagged(const callctx::Context& ctx, const std::string& repo,
                                  const std::string& digest, const std::string& removedTag) const {
  auto remaining = tags(ctx, repo);
  if (!remaining) return remaining.error();
  for (const std::string& t : *remaining) {
    // A listing may still show the tag just deleted, or one deleted since.
    if (t == removedTag) continue;
    auto d = lookupDigest(ctx, repo, t);
    if (!d) return d.error();
    if (d->found && d->digest == digest) return {};
  }
  return deleteManifest(ctx, repo, digest);
}

// Strips a leading "<host>/" so a fully qualified reference works too. A repository with no '/' is
// placed under the organization, unless the organization is empty.
std::pair<std::string, std::string> Client::resolveRepoTag(std::string_view arg) const {
  const std::string prefix = host_ + "/";
  if (hasPrefix(arg, prefix)) arg.remove_prefix(prefix.size());
  auto [repo, tag] = imageref::splitImageRef(arg);
  if (repo.find('/') == std::string::npos && !org_.empty()) repo = org_ + "/" + repo;
  return {repo, tag};
}

// A HEAD returning 200 means the blob is already present and is skipped, and any status other than
// 404 is an error. Otherwise the upload is started with a POST that must return 202, then the
// whole file is sent in one PUT to the returned Location with the digest as a query parameter.
errs::Error Client::pushBlob(const callctx::Context& ctx, const std::string& repo,
                             const Blob& blob) const {
  const std::string base = "https://" + host_ + "/v2/" + repo + "/blobs/";
  HttpRequest head = prepare("HEAD", base + blob.digest);
  auto exists = send(ctx, head);
  if (!exists) return exists.error();
  if (exists->status == 200) return {};
  if (exists->status != 404) return registryStatusError("check blob " + blob.digest, *exists);

  auto started = send(ctx, prepare("POST", base + "uploads/"));
  if (!started) return started.error();
  if (started->status != 202)
    return registryStatusError("start upload of " + blob.digest, *started);
  std::string location = started->header("Location");
  // A relative Location is made absolute on the registry host, so prepare attaches the token. An
  // absolute https Location on another host gets no token, and anything else is refused.
  if (hasPrefix(location, "/")) {
    location = "https://" + host_ + location;
  } else if (!hasPrefix(location, "https://")) {
    return errs::New("start upload of " + blob.digest +
                     ": the registry gave no https:// upload location");
  }
  // Adds the digest as a new query parameter or appends it to an existing query, depending on
  // whether the Location already has one.
  location += (location.find('?') == std::string::npos ? "?" : "&");
  location += "digest=" + queryEscape(blob.digest);
  HttpRequest put = prepare("PUT", location);
  put.headers.push_back("Content-Type: application/octet-stream");
  put.bodyFile = blob.path;
  auto done = send(ctx, put);
  if (!done) return done.error();
  if (done->status != 201 && done->status != 200 && done->status != 204) {
    return registryStatusError("upload " + blob.digest, *done);
  }
  return {};
}

// Layers and then the config are uploaded before the manifest that refers to them. The first
// failing blob stops the push.
errs::Error Client::push(const callctx::Context& ctx, const std::string& repo,
                         const std::string& tag, const LocalImage& image) const {
  if (auto err = checkRepo(repo)) return err;
  if (auto err = checkRef(tag)) return err;
  for (const Blob& layer : image.layers()) {
    if (auto err = pushBlob(ctx, repo, layer)) return err;
  }
  if (auto err = pushBlob(ctx, repo, image.config())) return err;
  HttpRequest put = prepare("PUT", "https://" + host_ + "/v2/" + repo + "/manifests/" + tag);
  put.headers.push_back(std::string("Content-Type: ") + kDockerManifestType);
  put.body = image.manifest();
  auto resp = send(ctx, put);
  if (!resp) return resp.error();
  if (resp->status != 201 && resp->status != 200 && resp->status != 202) {
    return registryStatusError("upload the manifest of " + repo + ":" + tag, *resp);
  }
  return {};
}

// Fetches the manifest at ref. If it is an index, fetches the first linux/amd64 child instead, so
// at most two requests are made. Whenever the requested ref is a digest, the body's sha256 must
// equal it. A "mediaType" string in the body takes precedence over the Content-Type header.
errs::Result<RemoteManifest> Client::fetchManifest(const callctx::Context& ctx,
                                                   const std::string& repo,
                                                   const std::string& ref) const {
  if (auto err = checkRepo(repo)) return err;
  if (auto err = checkRef(ref)) return err;
  std::string current = ref;
  // An index leads to one image manifest; that one is not an index again.
  for (int depth = 0; depth < 2; ++depth) {
    const std::string url = "https://" + host_ + "/v2/" + repo + "/manifests/" + current;
    HttpRequest req = prepare("GET", url);
    req.headers.push_back(std::string("Accept: ") + kManifestAccept);
    auto resp = send(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 200) return registryStatusError("GET " + url, *resp);
    RemoteManifest m{resp->body, sha256Digest(resp->body)};
    // A tag names no digest, so a tag's manifest cannot be checked this way. A child reached
    // through an index is always checked, since its ref is a digest.
    if (validDigest(current) && m.digest != current) {
      return errs::New("the manifest of " + repo + "@" + current + " has the digest " + m.digest);
    }
    auto doc = nlohmann::json::parse(m.body, nullptr, false);
    std::string mediaType = resp->header("Content-Type");
    if (doc.is_object() && doc.contains("mediaType") && doc["mediaType"].is_string()) {
      mediaType = doc["mediaType"].get<std::string>();
    }
    if (!isIndex(mediaType)) return m;
    std::string child;
    if (doc.is_object() && doc.contains("manifests") && doc["manifests"].is_array()) {
      for (const auto& d : doc["manifests"]) {
        if (!d.is_object() || !d.contains("platform") || !d["platform"].is_object()) continue;
        const auto& p = d["platform"];
        if (p.value("os", "") == "linux" && p.value("architecture", "") == "amd64" &&
            d.contains("digest") && d["digest"].is_string()) {
          child = d["digest"].get<std::string>();
          break;
        }
      }
    }
    // Also fails when no entry matched, since child then stays empty.
    if (!validDigest(child)) {
      return errs::New("no child with platform linux/amd64 in index " + repo + ":" + ref);
    }
    current = child;
  }
  // Reached only when the linux/amd64 child was itself an index.
  return errs::New("the index of " + repo + ":" + ref + " names another index");
}

// Fetches the config blob and checks that its sha256 equals configDigest before trusting its
// contents. An absent or null "created" returns kZeroTime. Otherwise the RFC 3339 parse is lenient
// about case, a space separator, leap seconds and long fractions.
errs::Result<int64_t> Client::readCreated(const callctx::Context& ctx, const std::string& repo,
                                          const RemoteImage& image) const {
  const std::string url = "https://" + host_ + "/v2/" + repo + "/blobs/" + image.configDigest;
  HttpRequest req = prepare("GET", url);
  // Blobs may be served from storage elsewhere; the token stays here.
  req.followRedirects = true;
  // The token is only in the first request's headers, since prepare added it for the registry URL
  // alone.
  auto resp = send(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return registryStatusError("GET " + url, *resp);
  if (sha256Digest(resp->body) != image.configDigest) {
    return errs::New("the configuration does not match its digest");
  }
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (!doc.is_object()) return errs::New("the configuration is not a JSON object");
  if (!doc.contains("created") || doc["created"].is_null()) return kZeroTime;
  if (!doc["created"].is_string()) return errs::New("created is not a time");
  // Image tools write it in more forms than the strict one.
  auto t = textfmt::parseRFC3339(
      doc["created"].get<std::string>(),
      {.lowerCase = true, .spaceSeparator = true, .leapSecond = true, .longFraction = true});
  if (!t) return errs::New("created is not an RFC 3339 time");
  return t->seconds;
}

// The token is requested from the server's own host and port, while the Client targets the
// registry host derived from the server. Both values are checked before being written into
// headers. The reply's expires_in is only type-checked, and an empty org is accepted and stored.
errs::Result<Client> newRegistryClient(const callctx::Context& ctx, const std::string& server,
                                       const std::string& cloudToken,
                                       const std::string& orgOverride) {
  auto host = imageref::registryHostFromServer(server);
  if (!host) return host.error();
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + imageref::serverHostPort(server) + "/api/v1/registry/token";
  req.timeout = kRequestTimeout;
  // Checked here so that a value never reaches a header it could break.
  if (auto err = callctx::checkMetadataValue(cloudToken)) {
    return errs::Wrap("build registry token request: the credential ", err);
  }
  req.headers.push_back("Authorization: Bearer " + cloudToken);
  if (!orgOverride.empty()) {
    if (auto err = callctx::checkMetadataValue(orgOverride)) {
      return errs::Wrap("build registry token request: the organization override ", err);
    }
    req.headers.push_back("X-Tavrik-Org-Override: " + orgOverride);
  }
  auto resp = send(ctx, req);
  if (!resp) return errs::Wrap("could not reach the Cloud API at " + server + ": ", resp.error());
  if (resp->status != 200) {
    return errs::New("registry token request failed (HTTP " + std::to_string(resp->status) +
                     ") — try 'tavrik auth login' again");
  }
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) {
    return errs::Wrap("parse registry token response: ", errs::New(jsonFailure(resp->body)));
  }
  // Returns an empty text for a key that is absent or null, and nullopt for a non-text value. A
  // non-object document also gives empty texts here, but the next check rejects it.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) return std::string();
    if (!doc[key].is_string()) return std::nullopt;
    return doc[key].get<std::string>();
  };
  auto token = text("token");
  auto org = text("org");
  if (!doc.is_object() || !token || !org ||
      (doc.contains("expires_in") && !doc["expires_in"].is_null() &&
       !doc["expires_in"].is_number_integer())) {
    return errs::Wrap("parse registry token response: ",
                      errs::New("token and org must be texts, expires_in a whole number"));
  }
  if (token->empty()) return errs::New("the Cloud API returned an empty registry token");
  // The token ends up in every registry request's Authorization header, so it must pass the same
  // header check as the credential.
  if (callctx::checkMetadataValue(*token)) {
    return errs::New("the Cloud API returned a registry token that cannot be sent in a header");
  }
  return Client(std::move(*host), std::move(*org), std::move(*token));
}

}  // namespace registry
