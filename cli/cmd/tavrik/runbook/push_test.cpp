// runbook push in-process against the fake cloud and file store, from real
// Git repositories made in temporary directories.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/eventually.h"
#include "testing/fake_filestore.h"
#include "testing/fakecloud.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/quick_clock.h"
#include "testing/scoped_cwd.h"
#include "testing/sha256_hex.h"
#include "testing/signalled_program.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using testing_support::TempDir;

// The gRPC method the fake cloud answers; callsTo(kPush) counts how often the command reached it.
constexpr char kPush[] = "/tavrik.v1.AdminService/PushRunbooks";

const std::string kFlash =
    "name: Flash firmware\n"
    "inputs:\n"
    "  IMAGE: {type: file, default: fw/app.bin}\n"
    "files: [scripts/*.sh]\n"
    "command: ./scripts/flash.sh\n";
// The smallest manifest the parser takes: a command and nothing else.
const std::string kNightly = "command: make test\n";

using testing_support::sha256Hex;

// The size text the command is expected to print for the small bundles here, e.g. 812 becomes "812
// B".
std::string humanSize(size_t n) { return std::to_string(n) + " B"; }

// One per-runbook answer from the cloud. The flags choose the action printed: version_created
// gives "created", pointer_unchanged gives "unchanged", neither gives "moved", and production
// appends "(production)".
v1::RunbookPushResult result(const std::string& slug, bool created, bool unchanged,
                             bool production) {
  v1::RunbookPushResult r;
  r.set_slug(slug);
  r.set_version_created(created);
  r.set_pointer_unchanged(unchanged);
  r.set_production(production);
  return r;
}

// Runs "runbook push" in-process against a fake cloud and file store. Each PushRunbooks request is
// recorded under mu_ and answered with answer_ and refusal_, so a test sets those before it
// pushes.
class PushTest : public ::testing::Test {
 protected:
  // TMPDIR points at tmp_ so leftovers() can see the bundle files the command creates there.
  void SetUp() override {
    cli_.useCloud(cloud_);
    cli_.useClock(clock_);
    cli_.vars().set("TMPDIR", tmp_.path());
    // The CI variables are cleared so the version comes from the checked-out branch unless a test
    // sets them.
    cli_.vars().unset("GITHUB_REF_TYPE");
    cli_.vars().unset("GITHUB_REF_NAME");
    // "push-7" is the push_id the JSON output is expected to carry.
    answer_.set_push_id("push-7");
    // The handler runs on the fake cloud's thread, hence the lock; it reads answer_ and refusal_
    // at call time, so changes between pushes apply to later calls.
    cloud_.onUnary<v1::PushRunbooksRequest, v1::PushRunbooksResponse>(
        kPush, [this](const auto& req, auto* resp, const auto&) {
          std::lock_guard<std::mutex> l(mu_);
          pushes_.push_back(req);
          *resp = answer_;
          // A default grpc::Status is OK, so the push succeeds unless a test sets refusal_.
          return refusal_;
        });
  }

  // Two manifests and the files they list, committed, with an origin.
  void repository() {
    // README.md sits in the manifest directory to show that files without a .yaml or .yml
    // extension are skipped.
    repo_.write(".tavrik/runbooks/flash.yaml", kFlash);
    repo_.write(".tavrik/runbooks/nightly.yml", kNightly);
    repo_.write(".tavrik/runbooks/README.md", "not a manifest\n");
    // Mode 0755 makes the script executable.
    repo_.write("scripts/flash.sh", "#!/bin/sh\n", 0755);
    repo_.write("fw/app.bin", "firmware");
    // The origin remote is where the source owner/repo is read from.
    repo_.git({"remote", "add", "origin", "git@github.com:acme/firmware.git"});
    // Kept to compare with the commit the request reports.
    commit_ = repo_.commitAll();
  }

  // Runs in the repository root unless cwd is given; ScopedCwd puts the working directory back
  // when the run returns.
  testkit::CliResult push(const Args& args, const std::string& cwd = "") {
    testkit::ScopedCwd in(cwd.empty() ? repo_.path() : cwd);
    Args words = {"runbook", "push"};
    words.insert(words.end(), args.begin(), args.end());
    return cli_.run(testkit::addGroup<newRunbookCommand>, words);
  }

  // A copy taken under the lock, so a test reads a fixed snapshot.
  std::vector<v1::PushRunbooksRequest> pushes() {
    std::lock_guard<std::mutex> l(mu_);
    return pushes_;
  }
  // The bundle the store holds for the last push.
  std::string bundle() {
    // Empty when nothing was pushed or when the store holds no bundle under the last request's
    // hash.
    auto all = pushes();
    if (all.empty()) return "";
    return store_.stored("runbook-bundles", all.back().bundle_sha256()).value_or("");
  }
  // Bundle files left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      // rfind with position 0 tests only for the prefix "tavrik-bundle-".
      if (e.path().filename().string().rfind("tavrik-bundle-", 0) == 0)
        out.push_back(e.path().filename());
    }
    return out;
  }

  testkit::FakeCloud cloud_;
  // Built from cloud_, which must come first among the members so it exists when store_ is
  // constructed.
  testkit::FakeFileStore store_{cloud_};
  testkit::QuickClock clock_;
  testkit::CliEnv cli_;
  testkit::GitRepo repo_;
  TempDir tmp_;
  std::string commit_;
  std::mutex mu_;
  v1::PushRunbooksResponse answer_;
  // Default OK; tests that refuse set it and put it back.
  grpc::Status refusal_;
  std::vector<v1::PushRunbooksRequest> pushes_;
};

TEST_F(PushTest, EveryManifestOfTheRepository) {
  repository();
  *answer_.add_results() = result("flash", true, false, true);
  *answer_.add_results() = result("nightly", false, true, false);
  answer_.add_warnings("runbook \"old\" is no longer in the repository");

  // No argument: every manifest in .tavrik/runbooks goes in one push.
  auto r = push({});
  // On failure the command's stderr explains why no request arrived.
  ASSERT_EQ(pushes().size(), 1u) << r.err;
  const auto req = pushes()[0];
  const std::string stored = bundle();
  ASSERT_FALSE(stored.empty());
  // The hash of the bytes the store holds must equal the request's bundle_sha256, so the command
  // names exactly what it uploaded.
  const std::string sha = sha256Hex(stored);
  // The version is "main", the checked-out branch, and the summary shows the first 12 hex
  // characters of the bundle hash.
  EXPECT_EQ(r.out,
            "created   acme/firmware/flash@main (production)\n"
            "unchanged acme/firmware/nightly@main\n"
            "Bundle " +
                sha.substr(0, 12) + ": 4 files, " + humanSize(stored.size()) + "\n");
  // Progress goes to stderr, followed by each warning from the cloud with a "warning: " prefix.
  EXPECT_EQ(r.err, "  bundle.tar.gz: sending 100% (" + humanSize(stored.size()) + " of " +
                       humanSize(stored.size()) +
                       ")\n"
                       "warning: runbook \"old\" is no longer in the repository\n");
  EXPECT_EQ(r.status, 0);

  // With no organization override the request leaves org_id empty.
  EXPECT_EQ(req.org_id(), "");
  EXPECT_EQ(req.source(), "acme/firmware");
  EXPECT_EQ(req.version(), "main");
  // No --production flag leaves the field absent, not false.
  EXPECT_FALSE(req.has_production());
  EXPECT_EQ(req.commit(), commit_);
  EXPECT_FALSE(req.dirty());
  EXPECT_EQ(req.bundle_sha256(), sha);
  ASSERT_EQ(req.manifests_size(), 2);
  // Manifests arrive sorted by file name.
  EXPECT_EQ(req.manifests(0).filename(), "flash.yaml");
  EXPECT_EQ(req.manifests(0).content(), kFlash);
  EXPECT_EQ(req.manifests(1).filename(), "nightly.yml");
  EXPECT_EQ(req.manifests(1).content(), kNightly);
  auto calls = cloud_.callsTo(kPush);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
  // The bundle file is removed after a successful push.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Whether production is sent follows whether the flag was given; a dirty tree warns only when it
// is being promoted.
TEST_F(PushTest, ProductionAndTheWorkingTree) {
  repository();
  const std::string warning =
      "warning: the working tree has uncommitted changes; the bundle holds them and the commit "
      "does not\n";
  struct Case {
    std::string name;
    Args args;
    bool dirty;
    std::optional<bool> production;
    bool warns;
  } cases[] = {
      {"no flag leaves the mark alone", {}, false, std::nullopt, false},
      {"--production=false demotes", {"--production=false"}, false, false, false},
      {"--production", {"--production"}, false, true, false},
      {"a dirty tree without --production", {}, true, std::nullopt, false},
      {"a dirty tree with --production", {"--production"}, true, true, true},
      {"a dirty tree with --production=false", {"--production=false"}, true, false, false},
  };
  // The cases share the repository; each writes notes.txt when dirty and removes it at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An untracked file is enough to make the tree dirty.
    if (c.dirty) repo_.write("notes.txt", "untracked\n");
    const size_t before = pushes().size();
    auto r = push(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(pushes().size(), before + 1);
    const auto req = pushes().back();
    EXPECT_EQ(req.has_production(), c.production.has_value());
    if (c.production) {
      EXPECT_EQ(req.production(), *c.production);
    }
    EXPECT_EQ(req.dirty(), c.dirty);
    // The warning, when given, must be the very first thing on stderr.
    EXPECT_EQ(r.err.rfind(warning, 0) == 0, c.warns) << r.err;
    fs::remove(repo_.path() + "/notes.txt");
  }
}

// The first push gets an answer with no results or warnings, so both arrays print empty.
TEST_F(PushTest, AsJSON) {
  repository();
  auto r = push({"--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sha = pushes().at(0).bundle_sha256();
  EXPECT_EQ(r.out,
            "{\n"
            "  \"push_id\": \"push-7\",\n"
            "  \"source\": \"acme/firmware\",\n"
            "  \"version\": \"main\",\n"
            "  \"bundle_sha256\": \"" +
                sha +
                "\",\n"
                "  \"bundle_unchanged\": false,\n"
                "  \"runbooks\": [],\n"
                "  \"warnings\": []\n"
                "}\n");

  // Text from the cloud is escaped on a terminal and exact in JSON.
  *answer_.add_results() = result("fl\x1b[2Jash", false, false, false);
  answer_.add_warnings("be\x07ware");
  // The cloud reports the bundle unchanged, which text output prints instead of the file count.
  answer_.set_bundle_unchanged(true);
  r = push({"--format", "json"});
  EXPECT_NE(r.out.find("  \"runbooks\": [\n"
                       "    {\n"
                       "      \"runbook\": \"acme/firmware/fl\\u001b[2Jash@main\",\n"
                       "      \"action\": \"moved\",\n"
                       "      \"production\": false\n"
                       "    }\n"
                       "  ],\n"
                       "  \"warnings\": [\n"
                       "    \"be\\u0007ware\"\n"
                       "  ]\n"),
            std::string::npos)
      << r.out;
  // Text output: the escape byte shows as \x1b and the bell as \a. stderr has no progress line
  // because the store already holds this bundle.
  r = push({});
  EXPECT_EQ(r.out,
            "moved     acme/firmware/fl\\x1b[2Jash@main\n"
            "The bundle was unchanged (" +
                sha.substr(0, 12) + ")\n");
  EXPECT_EQ(r.err, "warning: be\\aware\n");
}

// The same tree builds the same bundle, so the second push only asks the store whether it has that
// hash.
TEST_F(PushTest, AnUnchangedBundleIsNotSentAgain) {
  repository();
  ASSERT_EQ(push({}).status, 0);
  const size_t before = store_.requests().size();
  auto r = push({});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = store_.requests();
  ASSERT_EQ(all.size(), before + 1);
  // One HEAD request and no part uploads; stderr stays empty because nothing is sent.
  EXPECT_EQ(all.back().rfind("HEAD /api/v1/runbook-bundles/", 0), 0u);
  EXPECT_EQ(pushes().at(0).bundle_sha256(), pushes().at(1).bundle_sha256());
  EXPECT_EQ(r.err, "");
}

TEST_F(PushTest, OneManifest) {
  repository();
  // The working directory for the third case, so its relative path is resolved from sub.
  fs::create_directories(repo_.path() + "/sub");
  // A manifest outside .tavrik/runbooks, reachable only by path.
  repo_.write("elsewhere/ci.yaml", "files: [fw/app.bin]\ncommand: ci\n");
  struct Case {
    std::string name;
    Args args;
    std::string cwd;  // under the repository
    std::string filename;
  } cases[] = {
      {"by its short slug", {"nightly"}, "", "nightly.yml"},
      {"by its path", {".tavrik/runbooks/flash.yaml"}, "", "flash.yaml"},
      {"by a path from the working directory", {"../elsewhere/ci.yaml"}, "sub", "ci.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty cwd runs in the repository root.
    auto r = push(c.args, repo_.path() + "/" + c.cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto req = pushes().back();
    ASSERT_EQ(req.manifests_size(), 1);
    EXPECT_EQ(req.manifests(0).filename(), c.filename);
  }
}

TEST_F(PushTest, OutsideGitAndInCI) {
  // A plain directory with a manifest but no Git.
  TempDir plain;
  fs::create_directories(plain.path() + "/.tavrik/runbooks");
  std::ofstream(plain.path() + "/.tavrik/runbooks/smoke.yaml") << "command: smoke\n";
  // The flags give source and version; the remote URL is reduced to owner/repo.
  auto r = push({"--source", "git@github.com:acme/lab.git", "--version", "latest"}, plain.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = pushes().back();
  EXPECT_EQ(req.source(), "acme/lab");
  EXPECT_EQ(req.version(), "latest");
  // Outside Git there is no commit and the tree is never dirty.
  EXPECT_EQ(req.commit(), "");
  EXPECT_FALSE(req.dirty());

  repository();
  // A detached HEAD names no branch, so the version comes from the CI tag variables instead.
  repo_.git({"checkout", "-q", "--detach"});
  cli_.vars().set("GITHUB_REF_TYPE", "tag");
  cli_.vars().set("GITHUB_REF_NAME", "v2.1");
  *answer_.add_results() = result("flash", true, false, false);
  r = push({"flash"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pushes().back().version(), "v2.1");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "created   acme/firmware/flash@v2.1");
}

// Everything refused is refused before anything is uploaded or asked.
TEST_F(PushTest, RefusedBeforeAnythingLeaves) {
  const std::string kNoManifests =
      "tavrik: no manifests found in .tavrik/runbooks: add a manifest there or pass the path of "
      "one\n";
  struct Case {
    std::string name;
    std::function<void(const testkit::GitRepo&)> setUp;
    Args args;
    std::string err;
    bool outside = false;  // run in a directory outside Git
  } cases[] = {
      {"a sub-directory and a README only",
       [](const auto& r) {
         // A manifest inside a sub-directory is not discovered.
         r.write(".tavrik/runbooks/old/flash.yaml", "command: x\n");
         r.write(".tavrik/runbooks/README", "x\n");
       },
       {},
       kNoManifests},
      {"no manifest directory", [](const auto&) {}, {}, kNoManifests},
      {"a file name that is a path, not a slug",
       [](const auto& r) { r.write(".tavrik/runbooks/flash.yaml", "command: x\n"); },
       {"flash.yaml"},
       "tavrik: flash.yaml is not a manifest file\n"},
      {"a directory named as a manifest",
       [](const auto& r) { r.write("dir.yaml/x", "x"); },
       {"dir.yaml"},
       "tavrik: dir.yaml is not a manifest file\n"},
      {"a slug that names nothing",
       [](const auto& r) { r.write(".tavrik/runbooks/flash.yaml", "command: x\n"); },
       {"nightly"},
       "tavrik: no manifest named \"nightly\" in .tavrik/runbooks: pass its path to push one from "
       "elsewhere\n"},
      {"one slug, two files, named",
       [](const auto& r) {
         r.write(".tavrik/runbooks/flash.yaml", "command: x\n");
         r.write(".tavrik/runbooks/flash.yml", "command: y\n");
       },
       {"flash"},
       "tavrik: flash.yaml and flash.yml both resolve to the Runbook \"flash\": remove one\n"},
      {"one slug, two files, found",
       [](const auto& r) {
         r.write(".tavrik/runbooks/flash.yaml", "command: x\n");
         r.write(".tavrik/runbooks/flash.yml", "command: y\n");
       },
       {},
       "tavrik: flash.yaml and flash.yml both resolve to the Runbook \"flash\": remove one\n"},
      {"a file name that cannot be a slug",
       [](const auto& r) { r.write(".tavrik/runbooks/-flash.yaml", "command: x\n"); },
       {},
       "tavrik: -flash.yaml: \"-flash\" cannot be a Runbook slug: use letters, digits, '.', '_' "
       "and '-', starting with a letter or digit, up to 100 characters\n"},
      {"every problem of every manifest",
       [](const auto& r) {
         // All three manifests are checked and every problem listed, even though b.yaml is fine;
         // the escape byte in c.yaml's key is printed escaped.
         r.write(".tavrik/runbooks/a.yaml", "name: 5\n");
         r.write(".tavrik/runbooks/b.yaml", "command: ok\n");
         r.write(".tavrik/runbooks/c.yaml", "secrets: [PATH]\nx-\x1b: 1\ncommand: go\n");
       },
       {},
       "tavrik: the push was refused before anything was uploaded:\n"
       "  a.yaml: line 1: name: must be a string\n"
       "  a.yaml: line 1: command: required: say how the Runbook runs\n"
       "  c.yaml: line 2: x-\\x1b: unknown key; the keys here are name, description, labels, "
       "container, secrets, requires, inputs, files, command\n"
       "  c.yaml: line 1: secrets[0]: secret \"PATH\": the name is a well-known environment "
       "variable that the shell or libc reads\n"},
      {"outside Git without --source and --version",
       [](const auto&) {},
       {"./m.yaml"},
       "tavrik: cannot tell where this push comes from:\n"
       "  this is not a Git repository: pass --source <owner/repo>\n"
       "  this is not a Git repository: pass --version <name>\n",
       true},
      {"a detached HEAD and an origin without owner",
       [](const auto& r) {
         // The origin is a local path with no owner/repo, and HEAD is detached, so source and
         // version are both reported.
         r.write(".tavrik/runbooks/m.yaml", "command: x\n");
         r.commitAll();
         r.git({"remote", "add", "origin", "/srv/git/fw.git"});
         r.git({"checkout", "-q", "--detach"});
       },
       {},
       "tavrik: cannot tell where this push comes from:\n"
       "  the origin remote has no owner/repo: pass --source: pass --source <owner/repo>\n"
       "  HEAD is detached and no CI environment names a branch or tag: pass --version <name>\n"},
      {"a --source that does not read",
       [](const auto& r) { r.write(".tavrik/runbooks/m.yaml", "command: x\n"); },
       {"--source", "user@host"},
       "tavrik: --source: the origin remote has no owner/repo: pass --source\n"},
      {"a file the manifest lists is missing",
       [](const auto& r) { r.write(".tavrik/runbooks/m.yaml", "files: [fw/*.bin]\ncommand: x\n"); },
       {"--source", "acme/fw"},
       "tavrik: the push was refused before anything was uploaded: m.yaml: files entry "
       "\"fw/*.bin\" matches nothing\n"},
      {"a link out of the repository",
       [](const auto& r) {
         r.write(".tavrik/runbooks/m.yaml", "files: [etc]\ncommand: x\n");
         // A symlink with an absolute target is refused even though the path it names exists.
         fs::create_symlink("/etc/passwd", r.path() + "/etc");
       },
       {"--source", "acme/fw"},
       "tavrik: the push was refused before anything was uploaded: m.yaml: files entry \"etc\": "
       "etc is a symlink with the absolute target /etc/passwd; use a relative one inside the "
       "repository\n"},
      {"an unknown format",
       [](const auto&) {},
       {"--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {"two arguments",
       [](const auto&) {},
       {"a", "b"},
       "tavrik: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitRepo repo;
    c.setUp(repo);
    TempDir outside;
    // The m.yaml that the "outside Git" case names as ./m.yaml.
    std::ofstream(outside.path() + "/m.yaml") << "command: x\n";
    // The count before, so only requests this case makes are compared.
    const size_t httpBefore = cloud_.httpRequests().size();
    auto r = push(c.args, c.outside ? outside.path() : repo.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(cloud_.calls().empty());
    EXPECT_EQ(cloud_.httpRequests().size(), httpBefore);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A manifest goes out whole in the one push call, so one past what a call
// carries is refused unread, whether found or named.
TEST_F(PushTest, AManifestPast4MiBIsRefused) {
  repository();
  const std::string big = ".tavrik/runbooks/big.yaml";
  // 11 bytes of command, 1 for '#', 4194292 spaces and a newline make 4194305 bytes: one past 4
  // MiB.
  repo_.write(big, "command: x\n#" + std::string((4 << 20) - 12, ' ') + "\n");
  // Refused alike whether discovered or named by path.
  for (const Args& args : {Args{}, Args{big}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = push(args);
    EXPECT_EQ(r.err, "tavrik: read " + repo_.path() + "/" + big + ": longer than 4 MiB\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(cloud_.calls().empty());
  }
}

// Failures after the bundle is built still remove it.
TEST_F(PushTest, FailuresAfterTheBundle) {
  repository();
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string err;
    size_t pushCalls;
  } cases[] = {
      {"no credential", [this] { cli_.vars().unset("TAVRIK_API_KEY"); },
       "tavrik: not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run "
       "without a sign-in\n",
       0},
      {"the store refuses", [this] { store_.configure([](auto& o) { o.unavailable = true; }); },
       "tavrik: upload the bundle: this deployment stores no Runbook files, so it cannot take "
       "bundles or input files\n",
       0},
      {"a part that never goes",
       [this] {
         // Every part upload answers 500, so the upload fails and no push call follows.
         store_.configure([](auto& o) { o.putStatus = [](int64_t, int) { return 500; }; });
       },
       "tavrik: upload the bundle: part 1: the store answered 500\n", 0},
      {"the cloud refuses the push",
       [this] {
         // A refusal after the upload: the request reaches the cloud once and its message is shown
         // as given.
         refusal_ = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "flash: no such image");
       },
       "tavrik: flash: no such image\n", 1},
      {"the push needs a permission",
       [this] { refusal_ = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"); },
       "tavrik: not authorized — ask an Admin of your organization for access\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const size_t before = cloud_.callsTo(kPush).size();
    auto r = push({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Progress of an upload that went through comes first.
    std::string err = r.err;
    while (err.rfind("  bundle.tar.gz: sending ", 0) == 0) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(cloud_.callsTo(kPush).size(), before + c.pushCalls);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The key, store and refusal are restored because the cases share the fixture.
    cli_.vars().set("TAVRIK_API_KEY", "test-key");
    store_.configure([](auto& o) { o = testkit::FileStoreOptions{}; });
    refusal_ = grpc::Status::OK;
  }
}

// The built program's environment: this cloud, bundles in tmp_.
std::map<std::string, std::string> programEnv(const testkit::FakeCloud& cloud,
                                              const std::string& tmp) {
  // An empty certificate directory, so SSL_CERT_FILE, the fake cloud's CA, is the certificates
  // OpenSSL looks at.
  fs::create_directories(tmp + "/no-certs");
  // HOME and the config directory lie inside tmp so no user configuration is read; TZ is fixed.
  return {{"HOME", tmp},
          {"PATH", "/usr/bin:/bin"},
          {"TMPDIR", tmp},
          {"TAVRIK_CONFIG_DIR", tmp + "/config"},
          {"TAVRIK_SERVER", cloud.address()},
          {"TAVRIK_API_KEY", "key-1"},
          {"SSL_CERT_FILE", cloud.caFile()},
          {"SSL_CERT_DIR", tmp + "/no-certs"},
          {"TZ", "UTC"}};
}

// The built program: its exit status, and no bundle left behind.
TEST_F(PushTest, TheProgram) {
  // The built binary as a separate process, with the fake cloud reached over TLS.
  repository();
  testing_support::ProcessOptions opts;
  opts.env = programEnv(cloud_, tmp_.path());
  opts.workDir = repo_.path();
  *answer_.add_results() = result("flash", true, false, false);
  auto r = testing_support::runProcess(TAVRIK_BINARY, {"runbook", "push", "flash"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "created   acme/firmware/flash@main");
  EXPECT_EQ(pushes().back().manifests_size(), 1);
  EXPECT_EQ(cloud_.callsTo(kPush).back().info.meta("authorization"), "Bearer key-1");

  // A failed run exits 1 and still leaves no bundle.
  r = testing_support::runProcess(TAVRIK_BINARY, {"runbook", "push", "nope"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tavrik: no manifest named \"nope\" in .tavrik/runbooks: pass its path to push one "
            "from elsewhere\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Ctrl+C, SIGTERM or a closed terminal while the store holds the upload:
// the program ends as the signal ends it, and its bundle goes with it.
TEST_F(PushTest, ASignalWhileTheUploadWaitsLeavesNoBundle) {
  repository();
  // Every part upload is held, so the program waits in the upload when it is signalled.
  store_.configure([](auto& o) { o.block = [](int64_t) { return true; }; });
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const size_t before = store_.puts().size();
    testkit::SignalledProgram push(TAVRIK_BINARY, {"runbook", "push", "flash"},
                                   programEnv(cloud_, tmp_.path()), repo_.path());
    ASSERT_TRUE(push.started());
    // Waits up to 60 seconds for a part to reach the store, at which point exactly one bundle file
    // exists.
    ASSERT_TRUE(testkit::eventually([&] { return store_.puts().size() > before; },
                                    std::chrono::seconds(60)))
        << "the upload never reached the store";
    ASSERT_EQ(leftovers().size(), 1u);
    const int status = push.signal(sig);
    // The program must die by the same signal it was sent, not exit with a status, and its bundle
    // file must be gone.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tavrik
