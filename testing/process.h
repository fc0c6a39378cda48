// Runs a program as a test would from a shell: given arguments, environment
// and standard input, capturing standard output, standard error and the status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or the time-out
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcessOptions {
  // The whole environment of the child (nothing is inherited).
  std::map<std::string, std::string> env;
  std::string stdinData;
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> workDir;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options);

// A temporary directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_support
