// The runbook image verbs in-process: the fake cloud for the registry token,
// the usage index and the quota, a loopback registry over TLS for the
// images, and a loopback container engine for pushes of local images.
#include "cli/internal/registry/image.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/cmd/tavrik/runbook/image_usage.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/registry/http.h"
#include "tavrik/appliance/v1/peripheral.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/eventually.h"
#include "testing/fake_docker.h"
#include "testing/fake_registry.h"
#include "testing/fakecloud.h"
#include "testing/loopback_tcp.h"
#include "testing/process.h"
#include "testing/signalled_program.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
namespace av1 = tavrik::appliance::v1;
using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

// The gRPC method paths that the fake cloud answers, used both to register handlers and to count
// the calls made to each.
constexpr char kListRunbooksMethod[] = "/tavrik.v1.AdminService/ListRunbooks";
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kListPeripherals[] = "/tavrik.appliance.v1.PeripheralService/ListPeripherals";
constexpr char kCheckQuota[] = "/tavrik.v1.AdminService/CheckImageQuota";

// Builds the command tree the tests run under, "runbook image …", with the image group as the only
// child.
void addRunbook(cmdline::Command& root) {
  auto runbook = std::make_unique<cmdline::Command>("runbook", "Runbooks", "");
  runbook->add(newRunbookImageCommand());
  root.add(std::move(runbook));
}

// ---- The usage index on its own

TEST(ImageUsage, IndexAndDescription) {
  // The input includes a duplicate runbook entry, a runbook with no image, an untagged image, and
  // a duplicate Station entry, to show how the index merges and skips them.
  const usageIndex index = buildUsageIndex(
      {{"reg/acme/a:1", "flash"},
       {"reg/acme/a:1", "flash"},
       {"", "no-image"},
       {"reg/acme/a:1", "burn-in"},
       {"reg/acme/b", "soak"}},
      {{"reg/acme/a:1", "lab-3"}, {"reg/acme/a:1", "lab-3"}, {"reg/acme/b:latest", "lab-7"}});
  // Three keys: a:1, b:latest, where the untagged runbook image is merged with the Station's
  // tagged one, and nothing for the empty image.
  ASSERT_EQ(index.size(), 3u);
  // Duplicates are dropped, and names keep the order they were first seen in rather than being
  // sorted.
  EXPECT_EQ(index.at("reg/acme/a:1").Runbooks, (Strings{"flash", "burn-in"}));
  EXPECT_EQ(index.at("reg/acme/a:1").Stations, Strings{"lab-3"});
  EXPECT_FALSE(index.count(""));

  struct Case {
    std::string repo, tag;
    std::string described;
  } cases[] = {
      {"reg/acme/a", "1", "runbook(s) flash, burn-in and station(es) lab-3"},
      {"reg/acme/b", "latest", "runbook(s) soak and station(es) lab-7"},
      {"reg/acme/b", "2", "another resource"},
      {"reg/acme/c", "latest", "another resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + ":" + c.tag);
    const imageUsage u = usageOf(index, c.repo, c.tag);
    EXPECT_EQ(describeUsage(&u), c.described);
    EXPECT_EQ(u.used(), c.described != "another resource");
  }
  // A null usage gets the same fallback wording as an unused one.
  EXPECT_EQ(describeUsage(nullptr), "another resource");

  const std::string digest = "sha256:" + std::string(64, 'f');
  // A runbook pinned by digest is keyed with '@', and matches only when the digest itself is asked
  // for, never a tag of that image.
  const usageIndex byDigest = buildUsageIndex({{"reg/acme/a@" + digest, "pinned"}}, {});
  EXPECT_EQ(usageOf(byDigest, "reg/acme/a", digest).Runbooks, Strings{"pinned"});
  EXPECT_FALSE(usageOf(byDigest, "reg/acme/a", "latest").used());
}

// ---- The verbs

struct StationSpec {
  std::string id;
  std::string name;
  bool connected;
  // An empty entry makes the fake return UNAVAILABLE for that Station's peripherals, to exercise
  // the warning path.
  Strings softwareImages;  // "" for a Station whose peripherals cannot be read
};

class RunbookImage : public ::testing::Test {
 protected:
  // Every test's registry is served under the host name given here.
  RunbookImage() : reg_({"registry.0.0.1"}) {}

  void SetUp() override {
    cli_.useCloud(cloud_);
    reg_.issueTokensFrom(cloud_, "acme");
    // The host name gets a port so the reference looks like a real one; connectHostTo then sends
    // that host to the fake registry's real address.
    host_ = "registry.0.0.1:" + std::to_string(cloud_.port());
    registry::connectHostTo(host_, reg_.address());
    // By default nothing is in use and the quota allows every push, so each test only sets up what
    // it checks.
    serveUsage({}, {});
    serveQuota(true);
  }
  // Clears the mapping so a later test does not reach this test's registry.
  void TearDown() override { registry::connectHostTo(host_, ""); }

  testkit::CliResult run(const Args& args) { return cli_.run(addRunbook, args); }

  // Runbooks (name, image) two a page, and the Stations with their software peripherals.
  void serveUsage(std::vector<std::pair<std::string, std::string>> runbooks,
                  std::vector<StationSpec> stations) {
    cloud_.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
        kListRunbooksMethod, [runbooks](const auto& req, auto* resp, const auto&) {
          // The page token is the index of the next runbook: with three runbooks, the first page
          // returns 0 and 1 with token "2", and the second returns 2 with no token.
          size_t from = req.page().page_token().empty() ? 0 : std::stoul(req.page().page_token());
          for (size_t i = from; i < runbooks.size() && i < from + 2; ++i) {
            auto* rb = resp->add_runbooks();
            rb->set_name(runbooks[i].first);
            rb->set_image(runbooks[i].second);
          }
          if (from + 2 < runbooks.size()) {
            resp->mutable_page()->set_next_page_token(std::to_string(from + 2));
          }
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [stations](const auto&, auto* resp, const auto&) {
          for (const auto& s : stations) {
            auto* c = resp->add_controllers();
            c->set_controller_id(s.id);
            c->set_name(s.name);
            c->set_connected(s.connected);
          }
          return grpc::Status::OK;
        });
    cloud_.onUnary<av1::ListPeripheralsRequest, av1::ListPeripheralsResponse>(
        kListPeripherals, [stations](const auto&, auto* resp, const testkit::CallInfo& call) {
          for (const auto& s : stations) {
            // The CLI names the Station in the x-appliance-id metadata, and only that Station's
            // peripherals are returned.
            if (s.id != call.meta("x-appliance-id")) continue;
            for (const auto& image : s.softwareImages) {
              // Fails the call at the first empty entry, even after earlier peripherals have been
              // added.
              if (image.empty())
                return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected");
              auto* p = resp->add_peripherals();
              p->mutable_interface()->set_type(av1::PROTOCOL_TYPE_SOFTWARE);
              p->set_hardware_location(image);
            }
            // A peripheral of another kind names no image.
            auto* gpio = resp->add_peripherals();
            gpio->mutable_interface()->set_type(av1::PROTOCOL_TYPE_GPIO);
            gpio->set_hardware_location("gpiochip0");
          }
          return grpc::Status::OK;
        });
  }
  // The used and quota byte counts appear only in the over-quota error message.
  void serveQuota(bool allowed, int64_t used = 0, int64_t quota = 0) {
    cloud_.onUnary<v1::CheckImageQuotaRequest, v1::CheckImageQuotaResponse>(
        kCheckQuota, [allowed, used, quota](const auto&, auto* resp, const auto&) {
          resp->set_allowed(allowed);
          resp->set_usage_bytes(used);
          resp->set_quota_bytes(quota);
          return grpc::Status::OK;
        });
  }

  // The registry's requests from the one numbered from on, as "METHOD target".
  Strings registryRequests(size_t from = 0) const {
    Strings out;
    const auto all = reg_.requests();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
    return out;
  }
  // Counts every DELETE the fake registry has seen, so a case can tell whether its own run deleted
  // anything.
  size_t deletes() const {
    size_t n = 0;
    for (const auto& r : reg_.requests()) n += r.method == "DELETE";
    return n;
  }
  // Returns the digest that putImage gives, which the tests reuse to tag the image again and to
  // check its manifest.
  std::string image(const std::string& repo, const std::string& tag, const std::string& layer,
                    const std::string& created = "") {
    return reg_.putImage(repo, tag, testkit::imageConfig({layer}, created), {layer});
  }
  // An account that is the active one, with role; the API key stays the credential.
  void activeAccount(const std::string& role) {
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    a.Role = role;
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
  }

  testkit::FakeCloud cloud_;
  testkit::FakeRegistry reg_;
  testkit::CliEnv cli_;
  std::string host_;
};

TEST_F(RunbookImage, List) {
  // The images are spread over two organizations, and "soak" is reachable only on the second page
  // of runbooks.
  image("acme/dut-tools", "v3", "a");
  image("acme/dut-tools", "v4", "b");
  image("acme/flasher", "latest", "c");
  image("other/base", "1", "d");
  image("acme/soak", "2", "e");
  serveUsage({{"flash", host_ + "/acme/dut-tools:v3"},
              {"no image", ""},
              {"soak on a later page", host_ + "/acme/soak:2"}},
             {{"st-3", "lab-3", true, {host_ + "/acme/flasher"}},
              {"st-7", "lab-7", false, {host_ + "/other/base:1"}}});
  // One item per page makes the CLI follow pagination for both the catalog and the tag lists.
  reg_.setPageSize(1);

  auto text = run({"runbook", "image", "list"});
  // The expected rows follow the catalog order with no sorting, and the other organization's
  // repository keeps its prefix.
  EXPECT_EQ(text.out,
            "NAME                              TAG               STATUS\n"
            "dut-tools                         v3                in use\n"
            "dut-tools                         v4                unused\n"
            "flasher                           latest            in use\n"
            "soak                              2                 in use\n"
            "other/base                        1                 unused\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.status, 0);
  // Only the connected Station was asked for its peripherals.
  ASSERT_EQ(cloud_.callsTo(kListPeripherals).size(), 1u);
  EXPECT_EQ(cloud_.callsTo(kListPeripherals)[0].info.meta("x-appliance-id"), "st-3");
  EXPECT_EQ(cloud_.callsTo(kListPeripherals)[0].info.meta("authorization"), "Bearer test-key");

  auto json = run({"runbook", "image", "ls", "--format", "json"});
  auto row = [](bool used, const std::string& name, const std::string& tag) {
    return "  {\n    \"name\": \"" + name + "\",\n    \"tag\": \"" + tag +
           "\",\n    \"in_use\": " + (used ? "true" : "false") + "\n  }";
  };
  // ordered_json keeps the fields in the order name, tag, in_use.
  EXPECT_EQ(json.out, "[\n" + row(true, "dut-tools", "v3") + ",\n" + row(false, "dut-tools", "v4") +
                          ",\n" + row(true, "flasher", "latest") + ",\n" + row(true, "soak", "2") +
                          ",\n" + row(false, "other/base", "1") + "\n]\n");
  EXPECT_EQ(json.status, 0);

  // The registry token went with the organization override of no one, and
  // the registry saw the registry token only.
  for (const auto& r : reg_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + reg_.token());
    EXPECT_EQ(r.header("X-Tavrik-Org-Override"), "");
  }
  const auto token = cloud_.httpRequests();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token[0].header("Authorization"), "Bearer test-key");
}

TEST_F(RunbookImage, ListEdges) {
  struct Case {
    std::string name;
    std::function<void()> arrange = [] {};
    Args args;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {"an empty registry", [] {}, {"runbook", "image", "list"}, "No images in the registry.\n"},
      {"an empty registry as JSON",
       [] {},
       {"runbook", "image", "list", "--format", "json"},
       "[]\n"},
      {"a Station that cannot say",
       [this] {
         image("acme/x", "1", "x");
         // The peripheral read fails for lab-9, so the listing goes on with a warning and shows
         // the image as unused.
         serveUsage({}, {{"st-9", "lab-9", true, {""}}});
       },
       {"runbook", "image", "list"},
       "NAME                              TAG               STATUS\n"
       "x                                 1                 unused\n",
       "warning: could not read peripherals from station \"lab-9\"; its images may show as "
       "unused: rpc error: code = Unavailable desc = not connected\n"},
      {"a format checked before the token",
       [] {},
       {"runbook", "image", "list", "--format", "yaml"},
       "",
       "tavrik: unknown --format \"yaml\" (want text or json)\n",
       1},
      {"a refused token",
       [this] {
         // Replaces the token endpoint so every exchange from here on is refused with 401.
         cloud_.onHttp("POST", "/api/v1/registry/token",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
       },
       {"runbook", "image", "list"},
       "",
       "tavrik: registry token request failed (HTTP 401) — try 'tavrik auth login' again\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // Five runs, one of which stops at the format check, give four token requests; the refused one
  // still counts as a request.
  EXPECT_EQ(cloud_.httpRequests().size(), 4u);  // no token for the refused format
}

TEST_F(RunbookImage, Remove) {
  // Tagging the same image as "stable" keeps its manifest alive after v3 is removed, which the
  // final checks test.
  const std::string shared = image("acme/dut-tools", "v3", "a");
  reg_.tag("acme/dut-tools", "stable", shared);
  const std::string alone = image("acme/dut-tools", "v4", "b");
  image("other/base", "1", "c");
  image("acme/flasher", "latest", "d");
  serveUsage({{"flash", host_ + "/acme/flasher"}}, {});
  struct Case {
    std::string name;
    Args args;
    bool terminal = false;
    std::string answer;
    std::string out;
    std::string err;
    int status = 0;
    // An empty value means the case must have issued no DELETE at all.
    std::string gone;  // repo:tag removed
  } cases[] = {
      {.name = "confirmed; the image stays under its other tag",
       .args = {"runbook", "image", "rm", "dut-tools:v3"},
       .terminal = true,
       .answer = "y\n",
       .out = "Removed acme/dut-tools:v3\n",
       .err = "Remove dut-tools:v3? [y/N] ",
       .gone = "acme/dut-tools:v3"},
      {.name = "declined",
       .args = {"runbook", "image", "rm", "dut-tools:v4"},
       .terminal = true,
       .answer = "n\n",
       .err = "Remove dut-tools:v4? [y/N] Aborted.\n"},
      {.name = "nobody to ask",
       .args = {"runbook", "image", "rm", "dut-tools:v4"},
       .err = "tavrik: this needs confirmation and stdin is not a terminal: pass --force to "
              "proceed without it\n",
       .status = 1},
      {.name = "forced, named with the registry host, as JSON",
       .args = {"runbook", "image", "delete", host_ + "/acme/dut-tools:v4", "--force", "--format",
                "json"},
       .out = "{\n  \"name\": \"dut-tools\",\n  \"removed\": true,\n  \"tag\": \"v4\"\n}\n",
       .gone = "acme/dut-tools:v4"},
      {.name = "another organization's repository",
       .args = {"runbook", "image", "rm", "other/base:1", "--force"},
       .out = "Removed other/base:1\n",
       .gone = "other/base:1"},
      {.name = "a tag the registry lacks, after the question",
       .args = {"runbook", "image", "rm", "dut-tools"},
       .terminal = true,
       .answer = "y\n",
       .err = "Remove dut-tools:latest? [y/N] tavrik: image acme/dut-tools:latest not found\n",
       .status = 1},
      {.name = "in use",
       .args = {"runbook", "image", "rm", "flasher"},
       .err = "tavrik: cannot remove flasher:latest: it is in use by runbook(s) flash\n(a system "
              "admin can remove it anyway with --force)\n",
       .status = 1},
      {.name = "in use, forced without an account",
       .args = {"runbook", "image", "rm", "flasher:latest", "--force"},
       .err = "tavrik: forcing removal of an in-use image: not configured: run 'tavrik auth "
              "login <server>' first\n",
       .status = 1},
      {.name = "a name that is no image reference",
       .args = {"runbook", "image", "rm", "../../v2/x:y", "--force"},
       .err = "tavrik: invalid image reference \"" + host_ +
              "/../../v2/x:y\": could not parse "
              "reference: " +
              host_ + "/../../v2/x:y\n",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = deletes();
    cli_.stdinIsTerminal = c.terminal;
    cli_.input = c.answer;
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.gone.empty()) {
      EXPECT_EQ(deletes(), before);
    } else {
      // Splits at the first ':', which is enough for the repo:tag values used here.
      const std::string repo = c.gone.substr(0, c.gone.find(':'));
      const std::string tag = c.gone.substr(c.gone.find(':') + 1);
      const auto tags = reg_.tags(repo);
      EXPECT_EQ(std::find(tags.begin(), tags.end(), tag), tags.end());
    }
  }
  // v3 is gone but "stable" still points to the shared manifest, while v4 was the only tag of its
  // image, so its manifest went with it.
  EXPECT_TRUE(reg_.hasManifest("acme/dut-tools", shared));
  EXPECT_FALSE(reg_.hasManifest("acme/dut-tools", alone));
}

TEST_F(RunbookImage, RemovingByDigest) {
  const std::string digest = image("acme/tool", "v1", "x");
  reg_.tag("acme/tool", "v2", digest);
  serveUsage({{"pinned", host_ + "/acme/tool@" + digest}}, {});
  // A runbook pinned by digest blocks removal by that digest; the message shows the digest after a
  // ':'.
  auto refused = run({"runbook", "image", "rm", "tool@" + digest});
  EXPECT_EQ(refused.err, "tavrik: cannot remove tool:" + digest +
                             ": it is in use by runbook(s) pinned\n(a system admin can remove it "
                             "anyway with --force)\n");

  // With nothing in use, --force needs no role, and deleting by digest drops the manifest and
  // therefore both tags.
  serveUsage({}, {});
  auto r = run({"runbook", "image", "rm", "tool@" + digest, "--force"});
  EXPECT_EQ(r.out, "Removed acme/tool:" + digest + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(reg_.tags("acme/tool"), Strings{});
  EXPECT_FALSE(reg_.hasManifest("acme/tool", digest));
}

TEST_F(RunbookImage, ASystemAdminForcesRemovalOfAnImageInUse) {
  image("acme/flasher", "v1", "d");
  // The Station name holds angle brackets to show they reach the warning unchanged.
  serveUsage({{"flash", host_ + "/acme/flasher:v1"}},
             {{"st-3", "lab-<3>", true, {host_ + "/acme/flasher:v1"}}});
  activeAccount("org_admin");
  // A role other than system_admin is refused, and the tag stays.
  auto refused = run({"runbook", "image", "rm", "flasher:v1", "--force"});
  EXPECT_EQ(refused.err,
            "tavrik: forcing removal of an in-use image: this command requires the system_admin "
            "role (current role: org_admin)\n");
  EXPECT_EQ(reg_.tags("acme/flasher"), Strings{"v1"});

  activeAccount("system_admin");
  auto r = run({"runbook", "image", "rm", "flasher:v1", "--force"});
  EXPECT_EQ(r.err,
            "warning: flasher:v1 is in use by runbook(s) flash and station(es) lab-<3> — removing "
            "anyway (--force)\n");
  EXPECT_EQ(r.out, "Removed acme/flasher:v1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(reg_.tags("acme/flasher"), Strings{});
}

TEST_F(RunbookImage, Info) {
  // The build time carries a +01:00 offset and a fraction of a second; the output shows it moved
  // to UTC with the fraction dropped.
  const std::string config = testkit::imageConfig({"layer bytes"}, "2026-03-04T05:06:07.123+01:00");
  const std::string digest = reg_.putImage("acme/dut-tools", "v3", config, {"layer bytes"});
  // The expected size is the config's bytes plus the layer's bytes.
  const int64_t size = static_cast<int64_t>(config.size() + std::string("layer bytes").size());
  image("acme/undated", "1", "x");
  serveUsage(
      {{"flash", host_ + "/acme/dut-tools:v3"}, {"<soak> & co", host_ + "/acme/dut-tools:v3"}},
      {{"st-3", "lab-3", true, {host_ + "/acme/dut-tools:v3"}}});

  auto text = run({"runbook", "image", "info", "dut-tools:v3"});
  EXPECT_EQ(text.out,
            "Image:    dut-tools:v3\n"
            "Digest:   " +
                digest +
                "\n"
                "Size:     " +
                imageref::humanizeBytes(size) +
                "\n"
                "Created:  2026-03-04 04:06:07 UTC (image build time)\n"
                "Used by:\n"
                "  Runbooks: flash, <soak> & co\n"
                "  Stations:  lab-3\n");
  EXPECT_EQ(text.status, 0);

  auto json = run({"runbook", "image", "info", "dut-tools:v3", "--format", "json"});
  EXPECT_EQ(json.out, "{\n  \"image\": \"" + host_ + "/acme/dut-tools:v3\",\n  \"digest\": \"" +
                          digest + "\",\n  \"size_bytes\": " + std::to_string(size) +
                          ",\n  \"created\": \"2026-03-04 04:06:07 UTC\",\n  \"runbooks\": [\n"
                          "    \"flash\",\n    \"\\u003csoak\\u003e \\u0026 co\"\n  ],\n"
                          "  \"stations\": [\n    \"lab-3\"\n  ],\n  \"in_use\": true\n}\n");

  auto undated = run({"runbook", "image", "info", "undated:1", "--format", "json"});
  // An image whose config has no creation time still prints a year 0001 "created", and empty usage
  // comes out as null.
  EXPECT_NE(undated.out.find("\"created\": \"0001-01-01 00:00:00 UTC\",\n  \"runbooks\": null,\n"
                             "  \"stations\": null,\n  \"in_use\": false\n}\n"),
            std::string::npos)
      << undated.out;

  auto unused = run({"runbook", "image", "info", "undated:1"});
  EXPECT_NE(unused.out.find("Used by:  (nothing — this image is unused)\n"), std::string::npos);

  auto missing = run({"runbook", "image", "info", "nope:1"});
  // The not-found message wraps the registry's own 404 response, with its request line and body.
  EXPECT_EQ(missing.err, "tavrik: image " + host_ +
                             "/acme/nope:1 not found in the registry (or not authorized): GET "
                             "https://" +
                             host_ +
                             "/v2/acme/nope/manifests/1: registry returned "
                             "HTTP 404: {\"errors\":[{\"code\":\"MANIFEST_UNKNOWN\",\"message\":"
                             "\"manifest unknown\"}]}\n");
  EXPECT_EQ(missing.status, 1);
}

class RunbookImagePush : public RunbookImage {
 protected:
  // Writes a two-layer docker-save tarball and takes its size from LocalImage, so the expected
  // quota request matches what the CLI sends.
  void SetUp() override {
    RunbookImage::SetUp();
    save_.layers = {"base layer", "app layer"};
    tarball_ = dir_.path() + "/image.tar";
    save_.write(tarball_);
    auto img = registry::LocalImage::fromTarball(tarball_);
    ASSERT_TRUE(img.ok());
    size_ = (*img)->size();
    // Points the engine client at the fake engine and unsets the API version and TLS variables so
    // settings from the outer environment cannot change the connection.
    cli_.vars().set("DOCKER_HOST", engine_.dockerHost());
    cli_.vars().unset("DOCKER_API_VERSION");
    cli_.vars().unset("DOCKER_TLS_VERIFY");
  }
  // The layers pushed under repo:tag, decompressed.
  Strings pushedLayers(const std::string& repo, const std::string& tag) {
    Strings out;
    auto m = reg_.manifest(repo, tag);
    if (!m) return out;
    const auto manifest = nlohmann::json::parse(*m);
    for (const auto& l : manifest["layers"]) {
      out.push_back(testkit::gunzip(*reg_.blob(repo, l["digest"].get<std::string>())));
    }
    return out;
  }

  testing_support::TempDir dir_;
  testkit::DockerSave save_;
  testkit::FakeDockerEngine engine_;
  std::string tarball_;
  int64_t size_ = 0;
};

TEST_F(RunbookImagePush, FromATarballOrTheEngine) {
  // The engine holds the same saved image under two names, one with a registry path and one
  // untagged as latest.
  engine_.addImage("ghcr.io/acme/tools/dut-tools:v3", save_);
  engine_.addImage("dut-tools:latest", save_);
  struct Case {
    std::string name;
    Args args;
    std::string repo, tag;  // where it lands
    std::string out;
    std::string engineAsked;
  } cases[] = {
      {"a tarball as name:tag",
       {"runbook", "image", "push", tarball_, "--as", "tools:v1"},
       "acme/tools",
       "v1",
       "Pushed tools:v1\nReference it in a runbook manifest with:  container.image: " + host_ +
           "/acme/tools:v1\n"},
      {"a tarball named without a tag or path",
       {"runbook", "image", "push", tarball_, "--as", "x/y/tools"},
       "acme/tools",
       "latest",
       "Pushed tools:latest\nReference it in a runbook manifest with:  container.image: " + host_ +
           "/acme/tools:latest\n"},
      {"a local image, as JSON",
       {"runbook", "image", "push", "ghcr.io/acme/tools/dut-tools:v3", "--format", "json"},
       "acme/dut-tools",
       "v3",
       "{\n  \"name\": \"dut-tools\",\n  \"reference\": \"" + host_ +
           "/acme/dut-tools:v3\",\n  \"tag\": \"v3\"\n}\n",
       "ghcr.io/acme/tools/dut-tools:v3"},
      {"a local image without a tag",
       {"runbook", "image", "push", "dut-tools"},
       "acme/dut-tools",
       "latest",
       "Pushed dut-tools:latest\nReference it in a runbook manifest with:  container.image: " +
           host_ + "/acme/dut-tools:latest\n",
       "dut-tools:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t quotas = cloud_.callsTo(kCheckQuota).size();
    const size_t asked = engine_.requestedNames().size();
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    // The progress line shows only the last segment of the repository and the tag.
    EXPECT_EQ(r.err, "Pushing " + c.repo.substr(c.repo.rfind('/') + 1) + ":" + c.tag + " ...\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pushedLayers(c.repo, c.tag), save_.layers);
    const auto checks = cloud_.callsTo(kCheckQuota);
    // Each successful push makes exactly one quota check, with the organization and the image
    // size.
    ASSERT_EQ(checks.size(), quotas + 1);
    EXPECT_EQ(testkit::callText(checks.back()),
              "CheckImageQuota org_id: \"acme\" size_bytes: " + std::to_string(size_));
    const auto names = engine_.requestedNames();
    // Tarball cases must not ask the engine; an untagged local image is requested with ":latest"
    // added.
    EXPECT_EQ(names.size(), asked + (c.engineAsked.empty() ? 0 : 1));
    if (!c.engineAsked.empty()) {
      EXPECT_EQ(names.back(), c.engineAsked);
    }
  }
}

TEST_F(RunbookImagePush, Refusals) {
  // A valid-looking digest, so the source reference parses and the failure comes from the
  // destination text.
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string name;
    std::function<void()> arrange = [] {};
    Args args;
    std::string err;
    bool quotaAsked = false;
  } cases[] = {
      {"a tarball without --as",
       [] {},
       {"runbook", "image", "push", tarball_},
       "tavrik: --as <name[:tag]> is required when pushing a tarball\n"},
      {"a local image by digest",
       [] {},
       {"runbook", "image", "push", "tool@" + digest},
       "tavrik: invalid destination image reference: could not parse reference: " + host_ +
           "/acme/tool:" + digest + "\n"},
      {"neither file nor reference",
       [] {},
       {"runbook", "image", "push", "No Such Image"},
       "tavrik: \"No Such Image\" is neither an existing file nor a valid image reference: could "
       "not parse reference: No Such Image\n"},
      {"an image the engine lacks",
       [] {},
       {"runbook", "image", "push", "gone:v1"},
       "tavrik: read \"gone:v1\" from the local Docker daemon: Error response from daemon: "
       "reference does not exist: gone:v1\n"},
      {"a tarball that is not one",
       [this] { std::ofstream(dir_.path() + "/junk.tar") << "junk"; },
       {"runbook", "image", "push", dir_.path() + "/junk.tar", "--as", "x:1"},
       "tavrik: read image tarball " + dir_.path() + "/junk.tar: Unrecognized archive format\n"},
      {"over the quota",
       [this] { serveQuota(false, 900 << 20, 1 << 30); },
       {"runbook", "image", "push", tarball_, "--as", "x:1"},
       "tavrik: push would exceed your org's storage quota: 900.0 MB used + " +
           imageref::humanizeBytes(size_) +
           " image > 1.0 GB quota\nRemove unused images with 'tavrik runbook image rm', drop a "
           "runbook's default\nfile, or ask an admin to raise the quota.\n",
       true},
      {"a token without an organization",
       [this] { reg_.issueTokensFrom(cloud_, ""); },
       {"runbook", "image", "push", tarball_, "--as", "x:1"},
       "tavrik: registry token did not include an org; cannot determine your image namespace\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t quotas = cloud_.callsTo(kCheckQuota).size();
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Only the over-quota case gets far enough to check the quota; every other refusal happens
    // before it.
    EXPECT_EQ(cloud_.callsTo(kCheckQuota).size(), quotas + (c.quotaAsked ? 1 : 0));
  }
  // None of the refusals left any repository in the registry.
  EXPECT_TRUE(reg_.repositories().empty());
}

TEST_F(RunbookImagePush, AQuotaThatCannotBeCheckedLetsThePushGoOn) {
  // The quota service fails, so the CLI only warns and goes on with the push.
  cloud_.onUnary<v1::CheckImageQuotaRequest, v1::CheckImageQuotaResponse>(
      kCheckQuota, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "quota service down");
      });
  auto r = run({"runbook", "image", "push", tarball_, "--as", "tools:v1"});
  EXPECT_EQ(r.err,
            "warning: could not verify the storage quota (proceeding): rpc error: code = "
            "Unavailable desc = quota service down\nPushing tools:v1 ...\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pushedLayers("acme/tools", "v1"), save_.layers);
}

TEST_F(RunbookImagePush, AnInterruptEndsThePushAndLeavesNoFiles) {
  testing_support::TempDir tmp;
  cli_.vars().set("TMPDIR", tmp.path());
  // The interrupt is already pending when the run starts, so reading the tarball fails at once as
  // canceled.
  cli_.interrupt();
  auto r = run({"runbook", "image", "push", tarball_, "--as", "tools:v1"});
  EXPECT_EQ(r.err, "tavrik: read image tarball " + tarball_ + ": context canceled\n");
  EXPECT_EQ(r.status, 1);
  // TMPDIR points at a fresh folder so the test can check that no temporary files were left
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(reg_.repositories().empty());
}

TEST_F(RunbookImagePush, ARefusedUpload) {
  // Only the manifest upload fails, after the layers were sent, and the error names the manifest
  // step with the registry's body.
  reg_.failNext("PUT", "/v2/acme/tools/manifests/v1", 400,
                R"({"errors":[{"code":"MANIFEST_INVALID"}]})");
  auto r = run({"runbook", "image", "push", tarball_, "--as", "tools:v1"});
  EXPECT_EQ(r.err,
            "Pushing tools:v1 ...\ntavrik: push failed: upload the manifest of "
            "acme/tools:v1: registry returned HTTP 400: "
            "{\"errors\":[{\"code\":\"MANIFEST_INVALID\"}]}\n");
  EXPECT_EQ(r.status, 1);
}

// Runs the built binary, so the exit status and stderr come from the real main.
TEST(RunbookImageProgram, ExitStatuses) {
  testkit::FakeCloud cloud;
  testkit::FakeRegistry reg({"registry.0.0.1"});
  reg.issueTokensFrom(cloud, "acme");
  testing_support::TempDir home;
  testkit::DockerSave{}.write(home.path() + "/image.tar");
  testing_support::ProcessOptions opts;
  opts.env = {{"HOME", home.path()},       {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
              {"PATH", "/usr/bin:/bin"},   {"SSL_CERT_FILE", cloud.caFile()},
              {"TAVRIK_API_KEY", "key-1"}, {"TAVRIK_SERVER", cloud.address()}};
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"runbook", "image", "push", home.path() + "/image.tar"},
       "tavrik: --as <name[:tag]> is required when pushing a tarball\n"},
      {{"runbook", "image", "info", "x", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Only the push gets a token: info fails at the format check before opening the registry, and
  // push fails at --as after opening it.
  EXPECT_EQ(cloud.httpRequests().size(), 1u);  // the token of the push
}

// An engine that takes the request for the image and never answers: the
// program ends as each signal ends it, the image's folder gone with it.
TEST(RunbookImageProgram, ASignalWhileTheEngineHoldsTheImageLeavesNoFolder) {
  testkit::FakeCloud cloud;
  testkit::FakeRegistry reg({"registry.0.0.1"});
  reg.issueTokensFrom(cloud, "acme");
  std::atomic<int> asked{0};
  // The fake engine accepts the connection and reads until the client closes it, never replying,
  // so the push stays inside the image read.
  testkit::TcpServer engine([&asked](int fd) {
    ++asked;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  testing_support::TempDir home;
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()},
      {"TMPDIR", home.path()},
      {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
      {"PATH", "/usr/bin:/bin"},
      {"SSL_CERT_FILE", cloud.caFile()},
      {"TAVRIK_API_KEY", "key-1"},
      {"TAVRIK_SERVER", cloud.address()},
      {"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(engine.port())}};
  const auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      // Image reads use folders named "tavrik-image-…" under TMPDIR, which here is the home
      // folder.
      if (e.path().filename().string().rfind("tavrik-image-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  struct Case {
    int sig;
    bool handled;  // the push's own Ctrl+C and SIGTERM: it ends with status 1
  } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    const int before = asked.load();
    testkit::SignalledProgram push(TAVRIK_BINARY, {"runbook", "image", "push", "dut-tools:v3"},
                                   env, home.path());
    ASSERT_TRUE(push.started());
    // Waits up to a minute for the engine connection, then checks that exactly one image folder
    // exists before sending the signal.
    ASSERT_TRUE(testkit::eventually([&] { return asked.load() > before; },
                                    std::chrono::seconds(60)))
        << "the engine was never asked";
    ASSERT_EQ(folders().size(), 1u);
    const int status = push.signal(c.sig);
    if (c.handled) {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
    }
    EXPECT_EQ(folders(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tavrik
