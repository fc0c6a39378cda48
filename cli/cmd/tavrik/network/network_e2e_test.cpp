// network exec on the built program inside a real network namespace, which
// the test makes with ip-netns: the command sees that namespace's
// interfaces only, and its exit status is the program's. Needs root (as CI
// runs) and ip(8); skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/process.h"

namespace tavrik {
namespace {

using testing_support::ProcessOptions;
using testing_support::runProcess;

// The interfaces a process sees, from its /proc/self/net/dev.
std::set<std::string> interfacesIn(const std::string& procNetDev) {
  // Header lines of /proc/net/dev contain '|' and are skipped, and so is any line without a colon.
  // The set drops duplicate names.
  std::istringstream in(procNetDev);
  std::string line;
  std::set<std::string> names;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
    // The name runs from the first non-space to the colon. For "  eth0: 0 0", start is 2 and colon
    // is 6, which gives "eth0".
    const size_t start = line.find_first_not_of(' ');
    names.insert(line.substr(start, colon - start));
  }
  return names;
}

class NetworkExecProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // `command -v` exits non-zero when ip is not on PATH, so the test is skipped without root or
    // without ip.
    if (geteuid() != 0 || system("command -v ip >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "making a network namespace needs root and ip(8)";
    }
    // The name carries the process id, so test processes running at the same time each get their
    // own namespace.
    ns_ = "tavrik-test-" + std::to_string(getpid());
    // Both ends of a veth pair live in the namespace and nowhere else.
    ends_ = {"tvka" + std::to_string(getpid() % 100000),
             "tvkb" + std::to_string(getpid() % 100000)};
    ASSERT_EQ(ip("netns add " + ns_), 0);
    // made_ is set as soon as the namespace exists. A failed ASSERT_EQ on the next line returns
    // from SetUp, and TearDown still deletes the namespace.
    made_ = true;
    // With -n, the veth pair is created inside the namespace, so neither end ever appears among
    // the host's interfaces.
    ASSERT_EQ(ip("-n " + ns_ + " link add " + ends_[0] + " type veth peer name " + ends_[1]), 0);
  }
  void TearDown() override {
    if (made_) (void)ip("netns delete " + ns_);
  }
  static int ip(const std::string& args) {
    // Output is discarded. The caller only compares system()'s status with 0.
    return system(("ip " + args + " >/dev/null 2>&1").c_str());
  }
  testing_support::ProcessResult exec(const std::vector<std::string>& args) {
    ProcessOptions opts;
    // The child gets only this PATH and HOME, so what it finds does not depend on the test
    // runner's environment.
    opts.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/"}};
    std::vector<std::string> words = {"network", "exec"};
    words.insert(words.end(), args.begin(), args.end());
    return runProcess(TAVRIK_BINARY, words, opts);
  }

  std::string ns_;
  std::vector<std::string> ends_;
  bool made_ = false;
};

TEST_F(NetworkExecProgram, TheCommandSeesOnlyTheNamespacesInterfaces) {
  // The test's own view comes first: it must lack the veth end, or the later check would not show
  // any isolation.
  std::ifstream hostFile("/proc/self/net/dev");
  std::stringstream host;
  host << hostFile.rdbuf();
  const auto hostNames = interfacesIn(host.str());
  ASSERT_FALSE(hostNames.count(ends_[0]));

  auto r = exec({ns_, "--", "cat", "/proc/self/net/dev"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A new namespace has only loopback, so exactly lo and the two ends added in SetUp must appear.
  EXPECT_EQ(interfacesIn(r.out), (std::set<std::string>{"lo", ends_[0], ends_[1]}));
}

// The statuses follow shell conventions. 127 means the command was not found, 126 means it was
// found but cannot run, 1 means the namespace is missing, and otherwise it is the command's own
// status.
TEST_F(NetworkExecProgram, ExitStatuses) {
  testing_support::TempDir dir;
  const std::string text = dir.path() + "/notes.txt";
  // The file is written without any execute bit, so running it gives Permission denied and status
  // 126.
  std::ofstream(text) << "not a program\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{ns_, "--", "sh", "-c", "echo out; exit 7"}, 7, ""},
      {{ns_, "--", "tavrik-no-such-program", "--flag"},
       127,
       "tavrik: tavrik-no-such-program: command not found\n"},
      {{ns_, "--", text}, 126, "tavrik: " + text + ": Permission denied\n"},
      {{ns_ + "-gone", "--", "true"},
       1,
       "tavrik: no network namespace \"" + ns_ +
           "-gone\" on this station; 'tavrik peripheral info --format json' shows an "
           "interface's networkNamespace\n"},
  };
  for (const auto& c : cases) {
    // args[2] is the word after the namespace and "--", which tells the failing case apart.
    SCOPED_TRACE(c.args[2]);
    auto r = exec(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // The command's stdout passes through unchanged as well.
  EXPECT_EQ(exec({ns_, "--", "sh", "-c", "echo out; exit 7"}).out, "out\n");
}

}  // namespace
}  // namespace tavrik
