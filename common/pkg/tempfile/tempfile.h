// Temporary files that stand in for a file until they are renamed over it,
// or that a command makes for its own use, and temporary folders. One that
// SIGINT, SIGTERM or SIGHUP would leave behind, when the signal would end
// the process, is removed before the process ends (a folder with what it
// holds).
//
//   int err = 0;
//   auto temp = tempfile::TempFile::create(dir + "/.name.tmp-", 0600, &err);
//   if (!temp) return errs::PathError("create", dir, err);
//   ... write temp->fd() ...
//   if (int e = temp->commit(dir + "/name")) return errs::PathError("rename", ..., e);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "common/pkg/fd/fd.h"

namespace tempfile {

class TempFile {
 public:
  // A new file named prefix, six random letters or digits and suffix,
  // opened for writing with mode (less the umask) and close-on-exec. Its
  // name is noted for the signals before the file exists. None when it
  // cannot be made, with open's errno in *err.
  static std::optional<TempFile> create(const std::string& prefix, mode_t mode, int* err,
                                        const std::string& suffix = "");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and removes it, unless it was committed.
  ~TempFile();

  int fd() const { return file_.get(); }
  // The descriptor, for closing it before commit to see close's result.
  fd::Fd& file() { return file_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor if still open and renames the file to target:
  // 0, or rename's errno (the file is then removed with the guard).
  int commit(const std::string& target);

 private:
  TempFile(std::string path, fd::Fd file, int slot);

  std::string path_;
  fd::Fd file_;
  int slot_ = -1;  // the signals' note of the path; -1 for none
  bool committed_ = false;
};

// A folder a command fills for its own use, removed with all it holds when
// the TempDir goes.
class TempDir {
 public:
  // A new folder named prefix and six random letters or digits, mode 0700,
  // noted for the signals before it exists. None when it cannot be made,
  // with mkdir's errno in *err.
  static std::optional<TempDir> create(const std::string& prefix, int* err);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  TempDir(std::string path, int slot) : path_(std::move(path)), slot_(slot) {}

  std::string path_;
  int slot_ = -1;
};

// Removes the files in dir whose names are namePrefix and six letters or
// digits, as TempFile::create names them: what a process killed outright
// (SIGKILL, a crash) left behind. Returns how many went.
int removeLeftovers(const std::string& dir, const std::string& namePrefix);

}  // namespace tempfile
