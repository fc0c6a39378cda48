/*
 * Each test runs in a fresh folder under /tmp that SetUp makes with mkdtemp and TearDown removes,
 * and checks its result by listing that folder. The tests cover commit and removal of files and
 * removal of folders with nested content. They also run signal cleanup in forked children that
 * either die by the signal or ignore it, and check which names removeLeftovers takes.
 */
#include "common/pkg/tempfile/tempfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_text.h"

namespace tempfile {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tempfile_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const { return testkit::entries(dir_); }

  std::string dir_;
};

TEST_F(TempFileTest, CommitReplacesTheTargetAndAnUncommittedFileGoes) {
  testkit::writeFile(dir_ + "/state", "old");
  {
    int err = 0;
    auto temp = TempFile::create(dir_ + "/.state.tmp-", 0600, &err);
    ASSERT_TRUE(temp) << err;
    // The name adds exactly six random characters to the prefix; the empty default suffix adds
    // nothing.
    EXPECT_EQ(temp->path().size(), (dir_ + "/.state.tmp-").size() + 6);
    ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
    struct stat st {};
    ASSERT_EQ(::stat(temp->path().c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(temp->commit(dir_ + "/state"), 0);
  }
  EXPECT_EQ(testkit::readFile(dir_ + "/state"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"state"});

  {
    int err = 0;
    auto temp = TempFile::create(dir_ + "/.state.tmp-", 0600, &err);
    ASSERT_TRUE(temp);
    // The uncommitted temporary stands beside state until the end of the block destroys it.
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"state"});

  // A rename that fails leaves nothing either.
  {
    int err = 0;
    auto temp = TempFile::create(dir_ + "/.x.tmp-", 0600, &err);
    ASSERT_TRUE(temp);
    // rename fails because the target's folder is missing, and commit hands back that errno.
    EXPECT_EQ(temp->commit(dir_ + "/no/such/folder"), ENOENT);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"state"});

  int err = 0;
  // ENOENT is not EEXIST, so create gives up on the first attempt and reports it.
  EXPECT_FALSE(TempFile::create(dir_ + "/no/such/folder/.x.tmp-", 0600, &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(TempFileTest, AFolderGoesWithAllItHolds) {
  std::string path;
  {
    int err = 0;
    auto dir = TempDir::create(dir_ + "/tavrik-image-", &err);
    ASSERT_TRUE(dir) << err;
    path = dir->path();
    EXPECT_EQ(path.size(), (dir_ + "/tavrik-image-").size() + 6);
    // Mode 0700 means owner read, write and execute, and nothing for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    testkit::writeFile(path + "/layer-0", "layer");
    fs::create_directories(path + "/blobs/sha256");
    testkit::writeFile(path + "/blobs/sha256/ab", "blob");
    // The moved-from TempDir clears its path, so only moved removes the folder, at the end of the
    // block.
    auto moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(names(), std::vector<std::string>{});

  int err = 0;
  EXPECT_FALSE(TempDir::create(dir_ + "/no/such/folder/x-", &err));
  EXPECT_EQ(err, ENOENT);
}

// A child makes temporary files and a folder full of files, and is sent a
// signal while they stand: all are gone and the child ended by that
// signal, as it would have.
TEST_F(TempFileTest, ASignalThatEndsTheProcessRemovesTheFilesAndFolders) {
  // Each signal gets a new child, since the child ends by it.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int err = 0;
      auto a = TempFile::create(dir_ + "/.a.tmp-", 0600, &err);
      auto b = TempFile::create(dir_ + "/tavrik-bundle-", 0600, &err, ".tar.gz");
      auto folder = TempDir::create(dir_ + "/tavrik-image-", &err);
      // Exit code 3 marks a failed set-up and 4 a signal that did not end the child, so the
      // parent's assertion shows which one happened.
      if (!a || !b || !folder) std::_Exit(3);
      // More names than one read of the folder returns, and a folder within.
      for (int i = 0; i < 300; ++i) {
        testkit::writeFile(folder->path() + "/layer-" + std::to_string(i), "x");
      }
      fs::create_directories(folder->path() + "/blobs/sha256");
      testkit::writeFile(folder->path() + "/blobs/sha256/ab", "blob");
      ::kill(::getpid(), sig);
      std::_Exit(4);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    // An empty listing means both files went, and so did the folder with its 300 files and nested
    // blobs folder.
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// A process that handles the signal itself goes on; its file stays until
// the process is done with it.
TEST_F(TempFileTest, ASignalTheProcessHandlesLeavesTheFileToIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGTERM, SIG_IGN);
    int err = 0;
    auto a = TempFile::create(dir_ + "/.a.tmp-", 0600, &err);
    if (!a) std::_Exit(3);
    ::kill(::getpid(), SIGTERM);
    struct stat st {};
    // Exits with 0 only if the file still exists after the signal; the parent checks that code.
    std::_Exit(::stat(a->path().c_str(), &st) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TempFileTest, LeftoversAreOnlyNamesAsCreateMakesThem) {
  // Only the first two are the prefix plus six letters or digits; the rest are too short, too
  // long, hold a dot, lack the prefix or carry another one.
  for (const char* name : {".auth.json.tmp-Ab3xYz", ".auth.json.tmp-000000", ".auth.json.tmp-abc",
                           ".auth.json.tmp-abcdefg", ".auth.json.tmp-ab.cde", "auth.json",
                           ".other.tmp-Ab3xYz"}) {
    testkit::writeFile(dir_ + "/" + name, "x");
  }
  // This folder's name passes the name check, so only the lstat test keeps it.
  fs::create_directory(dir_ + "/.auth.json.tmp-folder");
  EXPECT_EQ(removeLeftovers(dir_, ".auth.json.tmp-"), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{".auth.json.tmp-ab.cde", ".auth.json.tmp-abc",
                                               ".auth.json.tmp-abcdefg", ".auth.json.tmp-folder",
                                               ".other.tmp-Ab3xYz", "auth.json"}));
  // A missing folder makes opendir fail, which counts as nothing removed.
  EXPECT_EQ(removeLeftovers(dir_ + "/none", ".auth.json.tmp-"), 0);
}

}  // namespace
}  // namespace tempfile
