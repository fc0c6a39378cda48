/*
 * Runs the registry client against an in-process fake registry and fake cloud. It covers paged
 * listings, manifest digests, removing a tag and pruning the image left untagged, turning
 * arguments into repository and tag, status errors, the token exchange, and a push read back. Most
 * tests build a Client from the fake's port and token, act, and then compare three things: the
 * result, the fake's stored state and the exact sequence of requests the fake logged. Table cases
 * undo any fake setting they change, except RemovingATag, which builds a fresh fake per case.
 */
#include "cli/internal/registry/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "testing/fake_docker.h"
#include "testing/fake_registry.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace registry {
namespace {

using Strings = std::vector<std::string>;

// The registry's requests as "METHOD target" lines.
Strings requestLines(const testkit::FakeRegistry& reg, size_t from = 0) {
  // The log is copied once, and the first `from` entries are skipped so a test can check only the
  // requests made after a point it recorded.
  Strings out;
  const auto all = reg.requests();
  for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
  return out;
}

class RegistryClientTest : public ::testing::Test {
 protected:
  RegistryClientTest() {
    // The trust roots are read once per process: always the shared test CA.
    env_.set("SSL_CERT_FILE", testkit::TestCA::shared().caFile());
  }

  // A new client is built on each call with the fake's token at that moment, so a later change of
  // the fake's token makes an already built client get refused.
  Client client(const std::string& org = "acme") const {
    return Client("localhost:" + std::to_string(reg_.port()), org, reg_.token());
  }
  // An image of one layer; its manifest's digest.
  std::string image(const std::string& repo, const std::string& tag, const std::string& layer) {
    // The layer text feeds both the configuration and the single layer, so images with different
    // texts get different manifest digests. The empty second argument leaves "created" out, as the
    // undated case further down relies on.
    return reg_.putImage(repo, tag, testkit::imageConfig({layer}, ""), {layer});
  }

  testkit::ScopedEnv env_;
  testkit::FakeRegistry reg_;
  callctx::Context ctx_;
};

// With a page size of 2, the three repositories take two catalogue pages and the four tags take
// two tag pages. The first request of each listing has no query, and the next continues after the
// last entry seen: acme/a and acme/b, then last=acme/b. other/c is listed too, so the catalogue is
// not filtered by the client's organisation.
TEST_F(RegistryClientTest, ListingsFollowTheRegistrysPages) {
  for (const char* repo : {"acme/a", "acme/b", "other/c"}) image(repo, "v1", repo);
  for (const char* tag : {"v2", "v3", "v4"}) image("acme/a", tag, tag);
  reg_.setPageSize(2);

  auto repos = client().catalog(ctx_);
  ASSERT_TRUE(repos.ok()) << repos.error().text();
  EXPECT_EQ(*repos, (Strings{"acme/a", "acme/b", "other/c"}));
  auto tags = client().tags(ctx_, "acme/a");
  ASSERT_TRUE(tags.ok()) << tags.error().text();
  EXPECT_EQ(*tags, (Strings{"v1", "v2", "v3", "v4"}));
  EXPECT_EQ(requestLines(reg_), (Strings{
                                    "GET /v2/_catalog",
                                    "GET /v2/_catalog?last=acme/b&n=2",
                                    "GET /v2/acme/a/tags/list",
                                    "GET /v2/acme/a/tags/list?last=v2&n=2",
                                }));
}

// failNext makes only the next matching request fail, so each case spoils exactly one call. The
// HTML body yields the JSON parser's own message behind "parse catalog", and the 500 body "
// oops\n" is trimmed to "oops" before it is appended.
TEST_F(RegistryClientTest, ListingFailures) {
  struct Case {
    std::string name;
    std::string method, path;
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {"refused catalogue", "GET", "/v2/_catalog", 403, "",
       "list images: not authorized (HTTP 403)"},
      {"catalogue that is not JSON", "GET", "/v2/_catalog", 200, "<html>",
       "parse catalog: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"tags with a server error", "GET", "/v2/acme/a/tags/list", 500, "  oops\n",
       "list tags for acme/a: registry returned HTTP 500: oops"},
  };
  image("acme/a", "v1", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.failNext(c.method, c.path, c.status, c.body);
    // The case's path picks which listing to call, and each listing prefixes its errors with its
    // own operation name.
    errs::Error err = c.path == "/v2/_catalog" ? client().catalog(ctx_).error()
                                               : client().tags(ctx_, "acme/a").error();
    EXPECT_EQ(err.text(), c.err);
  }
  // A repository the registry does not know has no tags.
  auto none = client().tags(ctx_, "acme/gone");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
  // A repository name with a ".." segment is refused with the name quoted, rather than listed as
  // empty like an unknown repository.
  EXPECT_EQ(client().tags(ctx_, "acme/../a").error().text(),
            "list tags for acme/../a: invalid repository name \"acme/../a\"");
}

TEST_F(RegistryClientTest, ManifestDigests) {
  const std::string digest = image("acme/a", "v1", "x");
  // want holds the digest on success or the error text on failure, so both outcomes compare as one
  // string at the end.
  struct Case {
    std::string name;
    std::string ref;
    std::function<void()> arrange = [] {};
    std::string want;  // the digest, or the error
  } cases[] = {
      {"a tag", "v1", [] {}, digest},
      {"a digest", digest, [] {}, digest},
      {"a tag the registry lacks", "v9", [] {}, "image acme/a:v9 not found"},
      {"no digest header", "v1", [this] { reg_.omitDigestHeader(true); },
       "registry did not return a content digest for acme/a:v1"},
      {"refused", "v1", [this] { reg_.setToken("other"); },
       "resolve acme/a:v1: not authorized (HTTP 401)"},
      {"a tag that would leave the path", "v1/../../x", [] {},
       "resolve acme/a:v1/../../x: invalid tag or digest \"v1/../../x\""},
  };
  // Saved so the refused case's token change can be undone after its call.
  const std::string token = reg_.token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client cl = client();
    // arrange runs after the client is built, so in the refused case the client still carries the
    // old token while the fake expects "other", which gives 401.
    c.arrange();
    auto got = cl.manifestDigest(ctx_, "acme/a", c.ref);
    // Both fake settings are reset after every call so a case's setting cannot leak into the next
    // case.
    reg_.omitDigestHeader(false);
    reg_.setToken(token);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  }
}

// The expected request lists trace the removal: GET the tag's manifest, DELETE by tag, list the
// tags, GET each remaining tag's manifest, and DELETE by digest only when no tag resolves to the
// same digest. With tags same and v1, "same" returns the shared digest and the image stays. With
// other and v1, "other" differs, so the image is deleted. A listing that still shows v1 is not
// checked against itself, and a 404 listing counts as no tags.
TEST_F(RegistryClientTest, RemovingATag) {
  struct Case {
    std::string name;
    Strings tags;  // of acme/a before; v1 and those named "same" share one image
    std::function<void(testkit::FakeRegistry&, const std::string& digest)> arrange = [](auto&,
                                                                                        auto&) {};
    std::string err;
    Strings tagsAfter;
    bool imageKept;
    Strings requests;
  } cases[] = {
      {.name = "another tag keeps the image",
       .tags = {"same", "v1"},
       .tagsAfter = {"same"},
       .imageKept = true,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "GET /v2/acme/a/manifests/same"}},
      {.name = "the last tag takes the image with it",
       .tags = {"other", "v1"},
       .tagsAfter = {"other"},
       .imageKept = false,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "GET /v2/acme/a/manifests/other",
                    "DELETE /v2/acme/a/manifests/<digest>"}},
      {.name = "a tag on a later page keeps the image",
       .tags = {"a", "b", "same", "v1"},
       .arrange = [](auto& reg, auto&) { reg.setPageSize(1); },
       .tagsAfter = {"a", "b", "same"},
       .imageKept = true,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "GET /v2/acme/a/tags/list?last=a&n=1",
                    "GET /v2/acme/a/tags/list?last=b&n=1", "GET /v2/acme/a/manifests/a",
                    "GET /v2/acme/a/manifests/b", "GET /v2/acme/a/manifests/same"}},
      {.name = "a listing that still shows the removed tag",
       .tags = {"v1"},
       .arrange =
           [](auto& reg, auto&) {
             reg.failNext("GET", "/v2/acme/a/tags/list", 200, R"({"tags":["v1"]})");
           },
       .tagsAfter = {},
       .imageKept = false,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "DELETE /v2/acme/a/manifests/<digest>"}},
      {.name = "a repository the registry forgot with its last tag",
       .tags = {"v1"},
       .arrange = [](auto& reg, auto&) { reg.failNext("GET", "/v2/acme/a/tags/list", 404); },
       .tagsAfter = {},
       .imageKept = false,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "DELETE /v2/acme/a/manifests/<digest>"}},
      {.name = "a missing tag deletes nothing",
       .tags = {"v2"},
       .err = "image acme/a:v1 not found",
       .tagsAfter = {"v2"},
       .imageKept = true,
       .requests = {"GET /v2/acme/a/manifests/v1"}},
      {.name = "a refused deletion",
       .tags = {"v1"},
       .arrange = [](auto& reg, auto&) { reg.failNext("DELETE", "/v2/acme/a/manifests/v1", 405); },
       .err = "could not remove acme/a:v1 (HTTP 405)",
       .tagsAfter = {"v1"},
       .imageKept = true,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1"}},
      {.name = "a failed prune",
       .tags = {"v1"},
       .arrange =
           [](auto& reg, auto& digest) {
             reg.failNext("DELETE", "/v2/acme/a/manifests/" + digest, 500);
           },
       .err = "removed acme/a:v1, but could not prune its image: could not remove "
              "acme/a:<digest> (HTTP 500)",
       .tagsAfter = {},
       .imageKept = true,
       .requests = {"GET /v2/acme/a/manifests/v1", "DELETE /v2/acme/a/manifests/v1",
                    "GET /v2/acme/a/tags/list", "DELETE /v2/acme/a/manifests/<digest>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeRegistry reg;
    // The shared image is put without a tag and then tagged per case, so its digest is known
    // before any tag exists and "same" and "v1" both point at it.
    const std::string digest = reg.putImage("acme/a", "", testkit::imageConfig({"x"}, ""), {"x"});
    for (const auto& t : c.tags) {
      // Only "same" and "v1" share the image; every other name gets an image built from its own
      // text, so its digest differs.
      if (t == "same" || t == "v1") {
        reg.tag("acme/a", t, digest);
      } else {
        reg.putImage("acme/a", t, testkit::imageConfig({t}, ""), {t});
      }
    }
    // The digest is passed in so the failed-prune case can target the DELETE by digest.
    c.arrange(reg, digest);
    Client cl("localhost:" + std::to_string(reg.port()), "acme", reg.token());
    errs::Error err = cl.removeTag(ctx_, "acme/a", "v1");
    // Replaces every "<digest>" placeholder with the shared image's digest; 8 is the placeholder's
    // length.
    auto subst = [&](std::string s) {
      for (size_t at; (at = s.find("<digest>")) != std::string::npos;) s.replace(at, 8, digest);
      return s;
    };
    EXPECT_EQ(err.text(), subst(c.err));
    EXPECT_EQ(reg.tags("acme/a"), c.tagsAfter);
    // Checks whether the shared image survived, which is the prune decision under test.
    EXPECT_EQ(reg.hasManifest("acme/a", digest), c.imageKept);
    Strings want;
    for (const auto& r : c.requests) want.push_back(subst(r));
    EXPECT_EQ(requestLines(reg), want);
  }
}

// Removing by digest takes both v1 and v2 with a single DELETE, and the request log shows no tag
// listing or prune step after it.
TEST_F(RegistryClientTest, RemovingByDigestTakesEveryTag) {
  const std::string digest = image("acme/a", "v1", "x");
  reg_.tag("acme/a", "v2", digest);
  ASSERT_FALSE(client().removeTag(ctx_, "acme/a", digest));
  EXPECT_EQ(reg_.tags("acme/a"), Strings{});
  EXPECT_FALSE(reg_.hasManifest("acme/a", digest));
  EXPECT_EQ(requestLines(reg_), (Strings{"GET /v2/acme/a/manifests/" + digest,
                                         "DELETE /v2/acme/a/manifests/" + digest}));
}

// A leading host with a port is dropped from the argument. The organisation is put in front only
// when the argument names no namespace, and nothing is put in front when the organisation is
// empty. A digest after "@" comes back in the tag's place.
TEST_F(RegistryClientTest, ArgumentsToRepositoryAndTag) {
  struct Case {
    std::string org;
    std::string arg;
    std::string repo, tag;
  } cases[] = {
      {"acme", "dut-tools:v3", "acme/dut-tools", "v3"},
      {"acme", "dut-tools", "acme/dut-tools", "latest"},
      {"acme", "registry.x.io:8443/acme/dut-tools:v3", "acme/dut-tools", "v3"},
      {"acme", "registry.x.io:8443/dut-tools", "acme/dut-tools", "latest"},
      {"acme", "other/dut-tools:v3", "other/dut-tools", "v3"},
      {"acme", "dut-tools@sha256:abc", "acme/dut-tools", "sha256:abc"},
      {"", "dut-tools:v3", "dut-tools", "v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Client cl("registry.x.io:8443", c.org, "t");
    EXPECT_EQ(cl.resolveRepoTag(c.arg), std::make_pair(c.repo, c.tag));
  }
  EXPECT_EQ(Client("registry.x.io:8443", "acme", "t").fullRef("acme/a:v1"),
            "registry.x.io:8443/acme/a:v1");
}

// For 401 and 403 the body is ignored. Other statuses append the body trimmed of surrounding
// whitespace, with an escape byte shown as the text \x1b and at most 512 bytes, so 600 x's come
// back as 512. A body of only whitespace adds nothing, not even the ": ".
TEST(RegistryStatusError, NamesTheOperationAndTheRegistrysWords) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, "denied", "list images: not authorized (HTTP 401)"},
      {403, "", "list images: not authorized (HTTP 403)"},
      {502, " \n", "list images: registry returned HTTP 502"},
      {500, "\tbad \x1b[31mthing\n", "list images: registry returned HTTP 500: bad \\x1b[31mthing"},
      {500, std::string(600, 'x'),
       "list images: registry returned HTTP 500: " + std::string(512, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(registryStatusError("list images", r).text(), c.want);
  }
}

class RegistryToken : public RegistryClientTest {
 protected:
  // Replaces the fake cloud's token handler, so each call decides what the next token request
  // gets.
  void answer(int status, const std::string& body) {
    cloud_.onHttp("POST", "/api/v1/registry/token",
                  [status, body](const httplib::Request&, httplib::Response& res) {
                    res.status = status;
                    res.set_content(body, "application/json");
                  });
  }
  testkit::FakeCloud cloud_;
};

// The path after the server's host is ignored, and the client's organisation comes from the
// answer's "org", not from the override header sent. The credential travels as a bearer token with
// an empty request body.
TEST_F(RegistryToken, ExchangesTheCloudCredential) {
  answer(200, R"({"token":"reg-tok","expires_in":300,"org":"acme"})");
  auto c =
      newRegistryClient(ctx_, "https://" + cloud_.address() + "/ignored", "cloud-tok", "org-9");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->host(), "registry.0.0.1:" + std::to_string(cloud_.port()));
  EXPECT_EQ(c->org(), "acme");
  const auto reqs = cloud_.httpRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/registry/token");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer cloud-tok");
  EXPECT_EQ(reqs[0].header("X-Tavrik-Org-Override"), "org-9");
  EXPECT_EQ(reqs[0].body, "");

  // A server given without a scheme is also accepted, and an empty override reads back as an empty
  // header value.
  ASSERT_TRUE(newRegistryClient(ctx_, cloud_.address(), "cloud-tok", "").ok());
  EXPECT_EQ(cloud_.httpRequests()[1].header("X-Tavrik-Org-Override"), "");
}

// The cases cover a refused status, a body that is not JSON, JSON with the wrong types, an empty
// token, and a line break in either the returned token or the caller's credential. A server host
// the registry host cannot be derived from is also refused. The credential's error names the
// request-building step.
TEST_F(RegistryToken, Failures) {
  const std::string server = cloud_.address();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string server;
    std::string cloudToken = "cloud-tok";
    std::string err;
  } cases[] = {
      {"signed out", 401, "", server, "cloud-tok",
       "registry token request failed (HTTP 401) — try 'tavrik auth login' again"},
      {"not JSON", 200, "token", server, "cloud-tok",
       "parse registry token response: parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'to'"},
      {"wrong types", 200, R"({"token":5})", server, "cloud-tok",
       "parse registry token response: token and org must be texts, expires_in a whole number"},
      {"an empty token", 200, R"({"token":"","org":"acme"})", server, "cloud-tok",
       "the Cloud API returned an empty registry token"},
      {"a token that would break a header", 200, "{\"token\":\"t\\r\\nX-Evil: 1\",\"org\":\"a\"}",
       server, "cloud-tok",
       "the Cloud API returned a registry token that cannot be sent in a header"},
      {"a credential that would break a header", 200, "{}", server, "tok\nX-Evil: 1",
       "build registry token request: the credential holds a line break"},
      {"no registry host", 200, "{}", "localhost:8443", "cloud-tok",
       "cannot derive registry host from server \"localhost:8443\" (expected api.<domain>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    EXPECT_EQ(newRegistryClient(ctx_, c.server, c.cloudToken, "").error().text(), c.err);
  }
}

TEST_F(RegistryToken, AnUnreachableCloudIsNamedAsConfigured) {
  // Nothing listens on port 1.
  const std::string server = "https://127.0.0.1:1/";
  // Only the start of the message is compared, through rfind at position 0, because the
  // transport's own message follows it.
  auto err = newRegistryClient(ctx_, server, "tok", "").error().text();
  EXPECT_EQ(err.rfind("could not reach the Cloud API at https://127.0.0.1:1/: Post "
                      "\"https://127.0.0.1:1/api/v1/registry/token\": ",
                      0),
            0u)
      << err;
}

TEST_F(RegistryClientTest, PushesAnImageAndReadsItBack) {
  testing_support::TempDir dir;
  // Writes a docker-save style tarball of two layers that LocalImage::fromTarball reads back.
  testkit::DockerSave save;
  save.layers = {"first layer", "second layer"};
  save.write(dir.path() + "/image.tar");
  auto img = LocalImage::fromTarball(dir.path() + "/image.tar");
  ASSERT_TRUE(img.ok()) << img.error().text();

  // After the push, the stored manifest must equal the local one byte for byte, each layer blob
  // must gunzip to its text, and the config blob must equal the saved config.
  ASSERT_FALSE(client().push(ctx_, "acme/tool", "v1", **img));
  EXPECT_EQ(reg_.tags("acme/tool"), Strings{"v1"});
  EXPECT_EQ(reg_.manifest("acme/tool", "v1"), (*img)->manifest());
  for (size_t i = 0; i < save.layers.size(); ++i) {
    auto blob = reg_.blob("acme/tool", (*img)->layers()[i].digest);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(testkit::gunzip(*blob), save.layers[i]);
  }
  EXPECT_EQ(reg_.blob("acme/tool", (*img)->config().digest), save.config());

  // A second push under another tag sends no blob again.
  const size_t before = reg_.requests().size();
  ASSERT_FALSE(client().push(ctx_, "acme/tool", "v2", **img));
  for (const auto& line : requestLines(reg_, before)) {
    EXPECT_EQ(line.find("/blobs/uploads/"), std::string::npos) << line;
  }

  auto m = client().fetchManifest(ctx_, "acme/tool", "v2");
  ASSERT_TRUE(m.ok()) << m.error().text();
  // The fetched manifest's digest must equal the sha256 of the local manifest, and its size the
  // local image's size.
  auto remote = parseImageManifest(*m);
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  EXPECT_EQ(remote->digest, sha256Digest((*img)->manifest()));
  EXPECT_EQ(remote->size, (*img)->size());
  auto created = client().readCreated(ctx_, "acme/tool", *remote);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(*created, 1772600767);  // 2026-03-04T05:06:07Z
}

TEST_F(RegistryClientTest, ReadingImagesOfIndexesAndOddConfigurations) {
  // The indexes list the arm64 child before the amd64 one, so picking the amd64 child depends on
  // the platform and not on position.
  const std::string amd = image("acme/tool", "amd", "amd layer");
  const std::string arm = image("acme/tool", "arm", "arm layer");
  // Builds an index body that lists each child by digest under a linux platform with the given
  // architecture.
  auto index = [](const std::vector<std::pair<std::string, std::string>>& children) {
    nlohmann::json m = {{"schemaVersion", 2},
                        {"mediaType", "application/vnd.oci.image.index.v1+json"},
                        {"manifests", nlohmann::json::array()}};
    for (const auto& [arch, digest] : children) {
      m["manifests"].push_back({{"digest", digest},
                                {"size", 1},
                                {"platform", {{"os", "linux"}, {"architecture", arch}}}});
    }
    return m.dump();
  };
  reg_.putManifest("acme/tool", "multi", "application/vnd.oci.image.index.v1+json",
                   index({{"arm64", arm}, {"amd64", amd}}));
  reg_.putManifest("acme/tool", "armonly", "application/vnd.oci.image.index.v1+json",
                   index({{"arm64", arm}}));
  auto m = client().fetchManifest(ctx_, "acme/tool", "multi");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->digest, amd);
  EXPECT_EQ(client().fetchManifest(ctx_, "acme/tool", "armonly").error().text(),
            "no child with platform linux/amd64 in index acme/tool:armonly");
  // A missing reference returns the raw 404 error, naming the method and the full URL, unlike
  // manifestDigest's "not found" message.
  EXPECT_EQ(client().fetchManifest(ctx_, "acme/tool", "gone").error().text(),
            "GET https://localhost:" + std::to_string(reg_.port()) +
                "/v2/acme/tool/manifests/gone: registry returned HTTP 404: "
                "{\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\",\"message\":\"manifest unknown\"}]}");

  // A configuration without a creation time reads as the zero time.
  reg_.putImage("acme/tool", "undated", testkit::imageConfig({"l"}, ""), {"l"});
  auto undated = parseImageManifest(*client().fetchManifest(ctx_, "acme/tool", "undated"));
  ASSERT_TRUE(undated.ok());
  EXPECT_EQ(*client().readCreated(ctx_, "acme/tool", *undated), kZeroTime);

  // The forms image tools write the creation time in; the fraction is dropped.
  struct Created {
    std::string text;
    std::optional<int64_t> want;  // none: refused
  };
  // An offset is applied to reach UTC. Lower-case t and z and a space separator are accepted, and
  // second 60 rolls into the next minute, 53 seconds past 05:06:07. Half a second before 1970
  // reads as -1, so the fraction is dropped toward the earlier second rather than toward zero. A
  // time without a zone, an impossible day and free text are refused.
  const Created created[] = {
      {"2026-03-04T05:06:07Z", 1772600767},
      {"2026-03-04T07:06:07.999999999+02:00", 1772600767},
      {"2026-03-04t05:06:07.1234567890123z", 1772600767},
      {"2026-03-04 05:06:07Z", 1772600767},
      {"2026-03-04T05:06:60Z", 1772600820},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2026-03-04T05:06:07", std::nullopt},
      {"2026-02-30T05:06:07Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : created) {
    SCOPED_TRACE(c.text);
    // Each case stores a new configuration under the same tag "dated", so the fetch sees this
    // case's configuration.
    reg_.putImage("acme/tool", "dated", testkit::imageConfig({"l"}, c.text), {"l"});
    auto dated = parseImageManifest(*client().fetchManifest(ctx_, "acme/tool", "dated"));
    ASSERT_TRUE(dated.ok());
    auto got = client().readCreated(ctx_, "acme/tool", *dated);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text(), "created is not an RFC 3339 time");
    }
  }

  // A manifest without a configuration is refused by parseImageManifest alone, with no request
  // made.
  EXPECT_EQ(parseImageManifest({"{}", "d"}).error().text(),
            "the manifest names no image configuration");
}

}  // namespace
}  // namespace registry
