#include "cli/internal/repoctx/repoctx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "testing/eventually.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace repoctx {
namespace {

using testing_support::TempDir;

Getenv vars(std::map<std::string, std::string> m) {
  return [m](const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

const std::string kNoOwner = "the origin remote has no owner/repo: pass --source";
const std::string kUnreadable = "cannot read the origin remote URL: pass --source";
const std::string kBadSegment = "cannot read owner/repo from the origin remote: pass --source";

TEST(SourceFromRemote, Addresses) {
  struct Case {
    std::string remote;
    std::string source;
    std::string err;
  } cases[] = {
      {"github.com:acme/firmware.git", "acme/firmware", ""},
      {"git@github.com:acme/firmware.git", "acme/firmware", ""},
      {"  git@github.com:acme/firmware\n", "acme/firmware", ""},
      {"ssh://git@github.com:22/acme/firmware", "acme/firmware", ""},
      {"https://github.com/acme/firmware.git/", "acme/firmware", ""},
      {"HTTPS://github.com/acme/firmware", "acme/firmware", ""},
      {"git://example.org/acme/firmware", "acme/firmware", ""},
      {"https://gitlab.example/acme/group/firmware", "acme/group/firmware", ""},
      {"https://user:tok@example.org/acme/fw", "acme/fw", ""},
      {"host:firmware", "firmware", ""},
      {"https://example.org/acme/%66w", "acme/fw", ""},
      {"/srv/git/firmware.git", "", kNoOwner},
      {"firmware", "", kNoOwner},
      {"/srv/a:b", "", kNoOwner},
      {"ftp://example.org/acme/firmware", "", kNoOwner},
      {"file:///srv/acme/firmware", "", kUnreadable},
      {"https:///acme/firmware", "", kUnreadable},
      {"https://exa mple.org/acme/firmware", "", kUnreadable},
      {"ssh://host:port/acme/fw", "", kUnreadable},
      {"https://example.org/acme/%zz", "", kUnreadable},
      {"https://example.org/acme/fir%20mware", "", kBadSegment},
      {"host:acme/fir mware", "", kBadSegment},
      {"https://example.org/.git", "", kBadSegment},
      {"https://example.org", "", kBadSegment},
      {"host:acme//fw", "", kBadSegment},
  };
  for (const auto& c : cases) {
    auto s = SourceFromRemote(c.remote);
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << c.remote << ": " << s.error().text();
      EXPECT_EQ(*s, c.source) << c.remote;
    } else {
      ASSERT_FALSE(s.ok()) << c.remote << " gave " << *s;
      EXPECT_EQ(s.error().text(), c.err) << c.remote;
    }
  }
}

TEST(ResolveSource, FlagThenRepository) {
  Info outside;
  Info repo;
  repo.InGit = true;
  repo.Source = "acme/firmware";
  Info badRemote;
  badRemote.InGit = true;
  badRemote.SourceErr = errs::New(kNoOwner);
  struct Case {
    std::string name;
    Info info;
    std::string flag;
    std::string source;
    std::string problem;
    std::string err;
  } cases[] = {
      {"the flag as it stands", outside, "acme/firmware", "acme/firmware"},
      {"the flag unchecked", outside, "not a source", "not a source"},
      {"an scp-like flag", outside, "git@github.com:acme/firmware.git", "acme/firmware"},
      {"a flag with @ but no colon", repo, "user@host", "", "", "--source: " + kNoOwner},
      {"the repository's", repo, "", "acme/firmware"},
      {"outside Git", outside, "", "", "this is not a Git repository: pass --source <owner/repo>"},
      {"an unusable origin", badRemote, "", "", kNoOwner + ": pass --source <owner/repo>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveSource(c.info, c.flag);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_TRUE(r.error().isUser());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->problem, c.problem);
  }
}

TEST(Detect, OutsideARepository) {
  TempDir dir;
  auto info = Detect({}, dir.path(), vars({}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_FALSE(info->InGit);
  EXPECT_EQ(info->Root, "");
  EXPECT_FALSE(info->SourceErr);
  EXPECT_FALSE(info->VersionErr);
}

TEST(Detect, WithoutGit) {
  TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path());
  testkit::GitRepo repo;
  auto info = Detect({}, repo.path(), vars({}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_FALSE(info->InGit);
}

TEST(Detect, ACleanCheckout) {
  testkit::GitRepo repo;
  repo.write("README", "hello\n");
  const std::string commit = repo.commitAll();
  repo.git({"remote", "add", "origin", "git@github.com:acme/firmware.git"});
  repo.git({"checkout", "-q", "-b", "feature/x"});
  std::filesystem::create_directories(repo.path() + "/sub/dir");

  auto info = Detect({}, repo.path() + "/sub/dir", vars({}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(info->InGit);
  EXPECT_EQ(info->Root, std::filesystem::canonical(repo.path()).string());
  EXPECT_EQ(info->Source, "acme/firmware");
  EXPECT_FALSE(info->SourceErr);
  EXPECT_EQ(info->Version, "feature/x");
  EXPECT_EQ(info->Commit, commit);
  EXPECT_EQ(info->Commit.size(), 40u);
  EXPECT_FALSE(info->Dirty);
}

TEST(Detect, RecordedProblems) {
  struct Case {
    std::string name;
    std::function<void(const testkit::GitRepo&)> setUp;
    std::map<std::string, std::string> env;
    std::string source, sourceErr, version, versionErr;
    bool commit = true;
    bool dirty = false;
  } cases[] = {
      {.name = "no origin",
       .setUp = [](const auto&) {},
       .sourceErr = "the repository has no remote named origin",
       .version = "main"},
      {.name = "an origin without owner/repo",
       .setUp =
           [](const auto& r) {
             r.git({"remote", "add", "origin", "/srv/git/fw.git"});
           },
       .sourceErr = kNoOwner,
       .version = "main"},
      {.name = "detached in a tag build",
       .setUp =
           [](const auto& r) {
             r.git({"checkout", "-q", "--detach"});
           },
       .env = {{"GITHUB_REF_TYPE", "tag"}, {"GITHUB_REF_NAME", "v1.2"}},
       .sourceErr = "the repository has no remote named origin",
       .version = "v1.2"},
      {.name = "detached in a pull request build",
       .setUp =
           [](const auto& r) {
             r.git({"checkout", "-q", "--detach"});
           },
       .env = {{"GITHUB_REF_TYPE", "pull"}, {"GITHUB_REF_NAME", "7/merge"}},
       .sourceErr = "the repository has no remote named origin",
       .versionErr = "HEAD is detached and no CI environment names a branch or tag"},
      {.name = "detached with a type but no name",
       .setUp =
           [](const auto& r) {
             r.git({"checkout", "-q", "--detach"});
           },
       .env = {{"GITHUB_REF_TYPE", "branch"}},
       .sourceErr = "the repository has no remote named origin",
       .versionErr = "HEAD is detached and no CI environment names a branch or tag"},
      {.name = "untracked files only",
       .setUp = [](const auto& r) { r.write("new.txt", "x"); },
       .sourceErr = "the repository has no remote named origin",
       .version = "main",
       .dirty = true},
      {.name = "a changed tracked file",
       .setUp = [](const auto& r) { r.write("README", "changed\n"); },
       .sourceErr = "the repository has no remote named origin",
       .version = "main",
       .dirty = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::GitRepo repo;
    repo.write("README", "hello\n");
    repo.commitAll();
    c.setUp(repo);
    auto info = Detect({}, repo.path(), vars(c.env));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->Source, c.source);
    EXPECT_EQ(info->SourceErr ? info->SourceErr.text() : "", c.sourceErr);
    EXPECT_EQ(info->Version, c.version);
    EXPECT_EQ(info->VersionErr ? info->VersionErr.text() : "", c.versionErr);
    EXPECT_EQ(info->Commit.empty(), !c.commit);
    EXPECT_EQ(info->Dirty, c.dirty);
  }
}

TEST(Detect, BeforeTheFirstCommit) {
  testkit::GitRepo repo;
  auto info = Detect({}, repo.path(), vars({}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(info->InGit);
  EXPECT_EQ(info->Commit, "");
  EXPECT_EQ(info->Version, "main");
  EXPECT_FALSE(info->Dirty);
}

// The directory reaches git as one argument: no shell reads it.
TEST(Detect, DirectoryNamesAreNotCommands) {
  TempDir parent;
  const std::string dir = parent.path() + "/a b;$(touch pwned)`touch pwned2`";
  std::filesystem::create_directories(dir);
  testing_support::ProcessOptions opts;
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", parent.path()}};
  ASSERT_EQ(testing_support::runProcess("/usr/bin/git", {"init", "-q", dir}, opts).exitCode, 0);

  auto info = Detect({}, dir, vars({}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Root, dir);
  EXPECT_FALSE(std::filesystem::exists(parent.path() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST(Detect, AMissingDirectoryFails) {
  TempDir parent;
  auto info = Detect({}, parent.path() + "/gone", vars({}));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text().rfind("git rev-parse: exit status 128: fatal: cannot change to", 0),
            0u)
      << info.error().text();
}

// A git that does not end by itself is stopped when the context is cancelled.
TEST(Git, CancellingStopsIt) {
  TempDir bin;
  const std::string fake = bin.path() + "/git";
  const std::string running = bin.path() + "/running";
  std::ofstream(fake) << "#!/bin/sh\n: > '" + running + "'\nexec sleep 60\n";
  ::chmod(fake.c_str(), 0755);
  testkit::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");

  auto [ctx, cancel] = callctx::Context().withCancel();
  // Cancelled once git runs: a context cancelled sooner keeps it from starting.
  std::thread canceller([cancel = cancel, running] {
    testkit::eventually([&] { return std::filesystem::exists(running); });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = git(ctx, bin.path(), {"status"});
  canceller.join();
  EXPECT_TRUE(std::filesystem::exists(running)) << "git never ran";
  // Well below the minute the fake takes to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "git status: context canceled");
}

TEST(Git, FailureTexts) {
  testkit::GitRepo repo;
  auto out = git({}, repo.path(), {"rev-parse", "--verify", "-q", "nope"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "git rev-parse: exit status 1: ");

  TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path());
  out = git({}, repo.path(), {"status"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(isNotFound(out.error()));
  EXPECT_EQ(out.error().text(), "git status: exec: \"git\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace repoctx
