// Running verbs in-process: captured streams, a fake clock, a temporary
// configuration directory and a signal context the test cancels.
//
//   testkit::CliEnv cli;
//   cli.useCloud(cloud);
//   auto r = cli.run(testkit::addGroup<tavrik::newGpioCommand>, {"gpio", "list"});
//   EXPECT_EQ(r.out, "...");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "cli/internal/cmdutil/env.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace testkit {

class FakeCloud;

// Wall time that moves only when told: sleep() returns at once and moves
// the time on, unless the context is done first. Every sleep is recorded.
class FakeClock final : public tavrik::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  std::chrono::system_clock::time_point now() const override { return now_; }
  errs::Error sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) override;
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }
  // Runs before each sleep returns (to change the world between attempts).
  std::function<void()> onSleep;

 private:
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct CliResult {
  std::string out;
  std::string err;
  int status = 0;
};

// Adds the groups under test to a root.
using AddGroups = std::function<void(cmdline::Command& root)>;

// Adds the group that newGroup() makes.
template <auto newGroup>
void addGroup(cmdline::Command& root) {
  root.add(newGroup());
}

// Adds the group that newGroup(bench) makes, and the "bench" group that its
// bench verbs join.
template <auto newGroup>
void addGroupWithBench(cmdline::Command& root) {
  cmdline::Command& bench = root.add(std::make_unique<cmdline::Command>("bench"));
  root.add(newGroup(bench));
}

class CliEnv {
 public:
  // A fresh configuration directory in TAVRIK_CONFIG_DIR; TAVRIK_API_KEY,
  // TAVRIK_SERVER, TAVRIK_ENDPOINT and TAVRIK_DEBUG unset.
  CliEnv();
  ~CliEnv();

  // Runs with an API key against the fake cloud (TAVRIK_SERVER,
  // TAVRIK_API_KEY, SSL_CERT_FILE). SSL_CERT_DIR names an empty folder: the
  // roots are the fake's CA alone, and no channel parses the system's store.
  void useCloud(const FakeCloud& cloud, const std::string& apiKey = "test-key");

  const std::string& configDir() const { return dir_.path(); }
  ScopedEnv& vars() { return vars_; }
  FakeClock& clock() { return clock_; }
  // The clock the next runs see instead of the fake one (one that several
  // threads may share).
  void useClock(tavrik::Clock& clock) { clockInUse_ = &clock; }

  // What the next runs see.
  std::string input;
  // The input's descriptor, for verbs that read a terminal themselves.
  int inFd = -1;
  tavrik::TerminalInfo term;
  bool stdinIsTerminal = false;

  // Called on the command's thread with all its standard output so far
  // each time the command flushes it: a test interrupts a stream here once
  // the lines it waits for are out.
  std::function<void(const std::string& out)> onFlush;

  // Cancels the signal context of the current or next run, as Ctrl+C would.
  void interrupt();

  // Runs the words on a root ("tavrik" with --debug) holding the groups.
  CliResult run(const AddGroups& groups, const std::vector<std::string>& args);
  // Runs the words with a runner that builds its own tree (the whole program).
  CliResult runWith(const std::function<int(const std::vector<std::string>&, tavrik::Env&)>& runner,
                    const std::vector<std::string>& args);

 private:
  testing_support::TempDir dir_;
  testing_support::TempDir certDir_;
  ScopedEnv vars_;
  FakeClock clock_;
  tavrik::Clock* clockInUse_ = &clock_;
  callctx::Context signals_;
  std::function<void()> cancel_;
};

}  // namespace testkit
