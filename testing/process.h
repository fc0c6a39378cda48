// Runs a program as a test would from a shell: given arguments, environment
// and standard input, capturing standard output, standard error and the status.
#pragma once

#include <sys/types.h>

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

// Runs program as runProcess does, its standard input read from inputPath
// (such as /dev/zero) and its address space held to limitMiB: a program
// that reads an endless input to its end aborts instead of filling memory.
ProcessResult runHeldToMemory(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options, const std::string& inputPath,
                              int limitMiB = 512);

// A program left running in the background, its standard output and error
// going to one log file; stopped (SIGTERM, then SIGKILL after 3 s) and
// reaped on destruction.
class BackgroundProcess {
 public:
  // Starts program with args and exactly the environment env. inChild, when
  // given, runs in the child just before exec (async-signal-safe calls
  // only); a non-zero result ends the child with that status instead.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& logFile,
                    int (*inChild)() = nullptr);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it is still running (reaps it when not).
  bool running();
  // The exit status once it has ended, else -1.
  int exitCode() const { return exitCode_; }
  // What it has written so far.
  std::string log() const;
  // Waits until the log holds needle; false when the program ends first or
  // on time-out.
  bool waitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Stops it and waits for it to end.
  void stop();

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::string logFile_;
};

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
