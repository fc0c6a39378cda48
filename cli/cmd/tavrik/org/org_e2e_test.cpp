// What only the built program shows: the org group revealed at start-up to
// system administrators alone, and the exit statuses. The verbs' behaviour
// is tested in-process in org_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "testing/fake_admin.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/scoped_env.h"

namespace tavrik {
namespace {

class OrgProgram : public ::testing::Test {
 protected:
  // The active account, with the role given; the calls go with an API key.
  void signIn(const std::string& role) {
    testkit::ScopedEnv dir("TAVRIK_CONFIG_DIR", home_.path() + "/config");
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    a.Role = role;
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
  }

  testing_support::ProcessResult run(const std::vector<std::string>& args) {
    testing_support::ProcessOptions opts;
    opts.env = testkit::cloudEnv(home_.path(), cloud_);
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeAdmin admin_{cloud_};
};

TEST_F(OrgProgram, ShownToSystemAdministratorsOnly) {
  const std::string listed = "\n  org         Manage organizations (system_admin only)\n";
  struct Case {
    std::string role;
    bool shown;
  } cases[] = {{"org_user", false}, {"System_Admin", false}, {"system_admin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    signIn(c.role);
    auto r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(listed) != std::string::npos, c.shown) << r.out;
  }
}

TEST_F(OrgProgram, ExitStatuses) {
  admin_.addOrg("Acme", "acme.example");
  struct Case {
    std::string role;
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
  } cases[] = {
      // A hidden group still runs when named, and refuses.
      {"org_user",
       {"org", "list"},
       "",
       "tavrik: this command requires the system_admin role (current role: org_user)\n",
       1},
      {"system_admin", {"org", "add", "Beta"}, "Organization \"Beta\" created (ID: org-2)\n"},
      {"system_admin",
       {"org", "add", "Beta"},
       "",
       "tavrik: an organization named \"Beta\" exists\n",
       1},
      {"system_admin",
       {"org", "list"},
       " NAME  DOMAIN        STATE   CREATED     ORG ID \n"
       "────────────────────────────────────────────────\n"
       " Acme  acme.example  ACTIVE  2026-01-01  org-1  \n"
       " Beta                ACTIVE  2026-01-01  org-2  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.args[1]);
    signIn(c.role);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tavrik
