// A Git repository made by a test in a temporary directory, with the `git`
// program: files written, committed, remotes set, HEAD detached. Commands
// run with an environment of their own (no user or system configuration).
//
//   testkit::GitRepo repo;
//   repo.write(".tavrik/runbooks/flash.yaml", "command: run\n");
//   repo.commitAll();
//   repo.git({"remote", "add", "origin", "git@github.com:acme/fw.git"});
#pragma once

#include <string>
#include <vector>

#include "testing/process.h"

namespace testkit {

class GitRepo {
 public:
  // An empty repository whose first branch is main.
  GitRepo();

  const std::string& path() const { return dir_.path(); }

  // Runs git in the repository; a failure fails the test. Its output.
  std::string git(const std::vector<std::string>& args) const;
  // Writes a file (parents made), with the given permission bits.
  void write(const std::string& relPath, const std::string& content, int mode = 0644) const;
  // Stages everything and commits; the new commit's id.
  std::string commitAll(const std::string& message = "change") const;

 private:
  testing_support::TempDir dir_;
  testing_support::TempDir home_;
};

}  // namespace testkit
