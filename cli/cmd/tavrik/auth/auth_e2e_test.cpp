// The auth commands as the built binary runs them: its exit statuses, its
// standard streams, and a browser started from the process with the
// process's environment and output pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/internal/cmdutil/output.h"
#include "common/pkg/textfmt/textfmt.h"
#include "testing/fakecloud.h"
#include "testing/fakeoidc.h"
#include "testing/file_text.h"
#include "testing/process.h"

namespace tavrik {
namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;

using testkit::readFile;

class AuthBinary : public ::testing::Test {
 protected:
  void SetUp() override { cloud_.setCliConfig(idp_.cliConfigJSON()); }

  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.env = {{"HOME", home_.path()},
                {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
                {"PATH", "/usr/bin:/bin"},
                {"SSL_CERT_FILE", cloud_.caFile()},
                {"BROWSER", std::string(FAKE_BROWSER) + " --log " + visitLog()}};
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }
  std::string visitLog() const { return home_.path() + "/visit.txt"; }
  // The callback page as the browser wrote it down: the sign-in ends once
  // the callback has its answer, maybe before the browser has read it.
  std::string awaitVisit() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string page = readFile(visitLog());
    while (page.empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      page = readFile(visitLog());
    }
    return page;
  }

  TempDir home_;
  testkit::FakeOIDC idp_;
  testkit::FakeCloud cloud_;
};

TEST_F(AuthBinary, ExitStatusesAndStreams) {
  const std::string server = cloud_.address();
  const std::string signedIn = "Logged in successfully.\n\n" +
                               renderKV({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                                         {"Organization", "Acme Corp"}}) +
                               "\n";

  // The browser's visit completes while the login waits, and its output
  // stays out of the program's.
  auto r = run({"auth", "login", server});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("Waiting for authentication to complete...\n" + signedIn)) << r.out;
  const std::string page = awaitVisit();
  EXPECT_EQ(page.rfind("200\n", 0), 0u) << page;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outStart;  // "": nothing on standard output
    std::string err;
  } cases[] = {
      {{"auth", "status"}, 0, "\nAuthentication status:\n", ""},
      {{"auth", "switch", "a", "b"}, 1, "", "tavrik: accepts at most 1 arg(s), received 2\n"},
      {{"auth", "login", "status"},
       1,
       "",
       "tavrik: auth login: \"status\" does not look like an API server address (expected "
       "host:port or hostname with a dot)\nDid you mean: tavrik auth status\n"},
      {{"auth", "logout"}, 0, "Logged out of acme-corp@127.0.0.1. Credentials cleared.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textfmt::join(c.args, " "));
    r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.outStart.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tavrik
