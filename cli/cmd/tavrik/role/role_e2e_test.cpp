// What only the built program shows: exit statuses, and the delete question
// at a real terminal against none without one. The verbs' behaviour is
// tested in-process in role_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_admin.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

// Each test gets its own temporary home, fake cloud and fake admin on that cloud, and SetUp seeds
// Observer and Auditors, with Auditors inheriting Observer, so each run of the built program
// starts from those two roles.
class RoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_.addRole(testkit::roleSpec("Observer", {"controller.read"}));
    admin_.addRole(testkit::roleSpec("Auditors", {"audit.read"}, {}, {"Observer"}));
  }

  // Built again on each call from the temporary home and the fake cloud, so every spawned process
  // talks to this test's cloud.
  std::map<std::string, std::string> env() const { return testkit::cloudEnv(home_.path(), cloud_); }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeAdmin admin_{cloud_};
};

TEST_F(RoleProgram, ExitStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"created",
       {"role", "create", "Leads", "--permission", "audit.read"},
       "Created role Leads.\n"},
      {"nothing to change",
       {"role", "edit", "Leads"},
       "",
       "tavrik: nothing to change — pass a flag such as --add-permission (see 'tavrik role edit "
       "--help')\n",
       1},
      {"a missing role",
       {"role", "show", "Nite"},
       "",
       "tavrik: no role named \"Nite\" — run 'tavrik role list' to see the roles\n",
       1},
      {"no terminal to confirm a delete",
       {"role", "delete", "Leads"},
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
       "without it\n",
       1},
      {"deleted with --force", {"roles", "rm", "Leads", "--force"}, "Deleted role Leads.\n"},
  };
  // The cases share one fake admin and run in order: Leads, made by the first case, is what the
  // edit, the refused delete and the forced rm act on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Only the seeded roles remain, because the delete without a terminal left Leads and the forced
  // rm removed it.
  EXPECT_EQ(admin_.roleNames(), (std::vector<std::string>{"Observer", "Auditors"}));
}

// At a terminal the question is asked; only yes deletes, and a declined
// deletion still ends with 0.
TEST_F(RoleProgram, DeleteAsksAtATerminal) {
  struct Case {
    std::string answer;
    bool deletes;
  } cases[] = {{"n\n", false}, {"\n", false}, {"Yes\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new process for each answer, run on a pseudo-terminal so that stdin is a terminal and the
    // question is asked.
    testkit::PtyRun pty(TAVRIK_BINARY, {"role", "delete", "Auditors"}, env(), 80);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil("Delete role \"Auditors\"? [y/N] ")) << pty.output();
    pty.type(c.answer);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    // The two declines come first, so Auditors still exists when the last case deletes it.
    EXPECT_EQ(admin_.role("Auditors").has_value(), !c.deletes);
    EXPECT_EQ(pty.output().find("Aborted.") != std::string::npos, !c.deletes) << pty.output();
    EXPECT_EQ(pty.output().find("Deleted role Auditors.") != std::string::npos, c.deletes)
        << pty.output();
  }
}

}  // namespace
}  // namespace tavrik
