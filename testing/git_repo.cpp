/*
 * Drives the git program against a repository kept in a temporary directory, with a home directory
 * of its own. The constructor initialises the repository, and write and commitAll build on git.
 * Each command gets a fixed environment, so author, committer and dates are the same every run.
 */
#include "testing/git_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace testkit {

GitRepo::GitRepo() { git({"init", "-q", "-b", "main"}); }

std::string GitRepo::git(const std::vector<std::string>& args) const {
  testing_support::ProcessOptions opts;
  // HOME points at the repository's own empty temporary home and GIT_CONFIG_NOSYSTEM skips system
  // configuration, so no outside settings reach these commands; LC_ALL=C keeps git's messages in
  // one language.
  opts.env = {{"HOME", home_.path()},
              {"PATH", "/usr/bin:/bin"},
              {"LC_ALL", "C"},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_AUTHOR_NAME", "Test"},
              {"GIT_AUTHOR_EMAIL", "test@example.com"},
              {"GIT_COMMITTER_NAME", "Test"},
              {"GIT_COMMITTER_EMAIL", "test@example.com"},
              {"GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z"},
              {"GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z"}};
  // "-C" makes git act on the repository whatever the test's working directory is.
  std::vector<std::string> all = {"-C", dir_.path()};
  all.insert(all.end(), args.begin(), args.end());
  auto r = testing_support::runProcess("/usr/bin/git", all, opts);
  // A failure is recorded but the output is still returned; args.at(0) throws on an empty argument
  // list.
  EXPECT_EQ(r.exitCode, 0) << "git " << args.at(0) << ": " << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  // Trailing newlines are stripped, so rev-parse yields a bare commit id.
  return r.out;
}

void GitRepo::write(const std::string& relPath, const std::string& content, int mode) const {
  const std::filesystem::path file = std::filesystem::path(dir_.path()) / relPath;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

std::string GitRepo::commitAll(const std::string& message) const {
  git({"add", "-A"});
  // With --allow-empty, commitAll makes a new commit even when nothing changed since the last one.
  git({"commit", "-q", "--allow-empty", "-m", message});
  return git({"rev-parse", "HEAD"});
}

}  // namespace testkit
