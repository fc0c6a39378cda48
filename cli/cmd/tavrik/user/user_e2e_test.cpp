// What only the built program shows: exit statuses, and a minted key's
// secret on standard output apart from the notice on standard error. The
// verbs' behaviour is tested in-process in user_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_admin.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"

namespace tavrik {
namespace {

class UserProgram : public ::testing::Test {
 protected:
  testing_support::ProcessResult run(const std::vector<std::string>& args) {
    testing_support::ProcessOptions opts;
    opts.env = testkit::cloudEnv(home_.path(), cloud_);
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeAdmin admin_{cloud_};
};

TEST_F(UserProgram, ExitStatuses) {
  admin_.addPerson("Ana Lima", "ana@example.com");
  auto ci = admin_.addApiUser("ci-bot");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"disabled",
       {"user", "disable", "ana@example.com"},
       "Disabled Ana Lima. Its identity, grants and history are kept.\n"},
      {"nobody by that reference",
       {"user", "enable", "bo@example.com"},
       "",
       "tavrik: no user matches \"bo@example.com\" in your organization\n",
       1},
      {"a person holds no keys",
       {"user", "key", "list", "Ana Lima"},
       "",
       "tavrik: \"Ana Lima\" signs in with a password, so it holds no API keys\n",
       1},
      {"a format mistake mints nothing",
       {"user", "key", "create", "ci-bot", "--format", "yml"},
       "",
       "tavrik: unknown --format \"yml\" (want text or json)\n",
       1},
      {"no keys yet", {"user", "key", "list", "ci-bot"}, "ci-bot holds no keys.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(admin_.keys(ci.user_id()).empty());
}

// A script captures the secret from standard output; the notice about it
// goes to standard error, and JSON output is the answer alone.
TEST_F(UserProgram, TheSecretOnStandardOutput) {
  auto ci = admin_.addApiUser("ci-bot");
  auto r = run({"user", "key", "create", "ci-bot"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            " \x1b[1mAPI user\x1b[0m  ci-bot \n"
            " \x1b[1mKey ID\x1b[0m    key-2  \n"
            " \x1b[1mExpires\x1b[0m   never  \n"
            "tvk_key-2_s3cr3t\n");
  EXPECT_EQ(r.err,
            "\nThis is the only time the key is shown. Store it now.\n"
            "Set TAVRIK_API_KEY in the environment that runs tavrik.\n"
            "To capture it in a script, use --format json.\n");

  r = run({"user", "key", "create", "ci-bot", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"secret\": \"tvk_key-3_s3cr3t\""), std::string::npos) << r.out;
  EXPECT_EQ(admin_.keys(ci.user_id()).size(), 2u);
}

}  // namespace
}  // namespace tavrik
