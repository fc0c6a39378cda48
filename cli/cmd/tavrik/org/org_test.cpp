// The org verbs in-process against the fake cloud: the role check on the
// signed-in account before any call, then the listing and the creation.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/admin_runs.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_admin.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {

namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Method path used to replace the fake's ListOrgs handler in single cases.
constexpr char kListOrgs[] = "/tavrik.v1.AdminService/ListOrgs";

using testkit::tableRule;

// Passing std::nullopt leaves created_at unset, so that row's CREATED cell stays empty.
v1::Organization org(const std::string& id, const std::string& name, const std::string& domain,
                     const std::string& state, std::optional<int64_t> created) {
  v1::Organization o;
  o.set_org_id(id);
  o.set_name(name);
  o.set_primary_domain(domain);
  o.set_state(state);
  if (created) o.mutable_created_at()->set_seconds(*created);
  return o;
}

// calls holds each cloud call rendered as text, in order; an empty list means the run made none.
struct Case {
  std::string name;
  std::optional<std::string> role;  // none: no account signed in
  std::function<void(testkit::FakeCloud&, testkit::FakeAdmin&)> setup;
  Args args;
  Calls calls;
  std::string out;
  std::string err;
  int status = 0;
};

class OrgTest : public testkit::TimeZoneTest {
 protected:
  // A zone ahead of UTC: a late creation time falls on the next local day.
  void SetUp() override { zone("Asia/Kolkata"); }

  void expectRuns(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + textfmt::join(c.args, " "));
      // A fresh cloud and admin for each case keep calls and created organisations from carrying
      // over.
      testkit::FakeCloud cloud;
      testkit::FakeAdmin admin(cloud);
      // 2026-01-01 and 2026-03-05 23:30 UTC.
      admin.putOrg(org("org-a", "Acme", "acme.example", "STATE_ACTIVE", testkit::kFakeAdminNow));
      // 1772753400 is 23:30 UTC, which is already 05:00 on 2026-03-06 in Kolkata (UTC+5:30). The
      // table showing 2026-03-05 proves the date is in UTC.
      admin.putOrg(org("org-b", "Beta\x1b[2J", "", "STATE_SUSPENDED", 1772753400));
      // A state without the STATE_ prefix is shown as is, and a bare "STATE_" stays unchanged,
      // while STATE_ACTIVE shows as ACTIVE.
      admin.putOrg(org("org-c", "Gamma", "gamma.example", "active", std::nullopt));
      admin.putOrg(org("org-d", "Delta", "", "STATE_", std::nullopt));
      if (c.setup) c.setup(cloud, admin);
      testkit::CliEnv cli;
      cli.useCloud(cloud);
      // With no role, no account is stored, and the run reports not configured.
      if (c.role) {
        cliauth::Account a;
        a.Name = "acct";
        a.Server = cloud.address();
        a.Role = *c.role;
        ASSERT_FALSE(cliauth::UpsertAccount(a));
        ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
      }
      auto r = cli.run([](cmdline::Command& root) { root.add(newOrgCommand()); }, c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      Calls calls;
      for (const auto& call : cloud.calls()) calls.push_back(testkit::callText(call));
      EXPECT_EQ(calls, c.calls);
    }
  }
};

TEST_F(OrgTest, OnlyForSystemAdministrators) {
  const std::string notConfigured =
      "tavrik: not configured: run 'tavrik auth login <server>' first\n";
  auto refused = [](const std::string& role) {
    return "tavrik: this command requires the system_admin role (current role: " + role + ")\n";
  };
  std::vector<Case> cases;
  // Every refusal below expects no calls: both verbs stop before reaching the cloud.
  for (const Args& args : std::vector<Args>{{"org", "list"}, {"org", "add", "Zeta"}}) {
    // An API key in the environment does not stand in for an account.
    cases.push_back({.name = "nobody signed in", .args = args, .err = notConfigured, .status = 1});
    cases.push_back({.name = "an organisation administrator",
                     .role = "org_admin",
                     .args = args,
                     .err = refused("org_admin"),
                     .status = 1});
    // The role must match exactly, including case.
    cases.push_back({.name = "the role in another case",
                     .role = "System_Admin",
                     .args = args,
                     .err = refused("System_Admin"),
                     .status = 1});
    cases.push_back(
        {.name = "no role stored", .role = "", .args = args, .err = refused(""), .status = 1});
  }
  // No account is signed in, yet the error is about the arguments, so the count is checked before
  // the role.
  cases.push_back({.name = "an argument count is checked first",
                   .args = {"org", "add", "Zeta", "Eta"},
                   .err = "tavrik: accepts 1 arg(s), received 2\n",
                   .status = 1});
  expectRuns(cases);
}

TEST_F(OrgTest, List) {
  // Each column is padded to its widest cell. The escaped name "Beta\x1b[2J" is the widest NAME
  // cell once escaped, and tableRule(59) spans the whole row.
  const std::string table = " NAME         DOMAIN         STATE      CREATED     ORG ID \n" +
                            tableRule(59) +
                            " Acme         acme.example   ACTIVE     2026-01-01  org-a  \n"
                            " Beta\\x1b[2J                 SUSPENDED  2026-03-05  org-b  \n"
                            " Gamma        gamma.example  active                 org-c  \n"
                            " Delta                       STATE_                 org-d  \n";
  // With a page size of 3, the four organisations take two ListOrgs calls, and the second sends
  // the token "3".
  expectRuns({
      {.name = "the table; creation dates in UTC",
       .role = "system_admin",
       .args = {"org", "list"},
       .calls = {"ListOrgs"},
       .out = table},
      {.name = "stray words are ignored",
       .role = "system_admin",
       .args = {"org", "list", "all", "of", "them"},
       .calls = {"ListOrgs"},
       .out = table},
      {.name = "every page",
       .role = "system_admin",
       .setup = [](auto&, auto& admin) { admin.setPageSize(3); },
       .args = {"org", "list"},
       .calls = {"ListOrgs", R"(ListOrgs page { page_token: "3" })"},
       .out = table},
      {.name = "none",
       .role = "system_admin",
       .setup =
           [](auto& cloud, auto&) {
             // The handler returns OK with an empty response, so the listing is empty and the
             // message replaces the table.
             cloud.template onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
                 kListOrgs, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
           },
       .args = {"org", "list"},
       .calls = {"ListOrgs"},
       .out = "No organizations found.\n"},
      {.name = "the cloud's own check",
       .role = "system_admin",
       .setup =
           [](auto& cloud, auto&) {
             cloud.template onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
                 kListOrgs, [](const auto&, auto*, const auto&) {
                   // The local role check passes, and the cloud's own PERMISSION_DENIED is turned
                   // into the general not-authorized sentence.
                   return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "system admins only");
                 });
           },
       .args = {"org", "list"},
       .calls = {"ListOrgs"},
       .err = "tavrik: not authorized — ask an Admin of your organization for access\n",
       .status = 1},
  });
}

TEST_F(OrgTest, Add) {
  expectRuns({
      {.name = "the name the cloud answers, quoted",
       .role = "system_admin",
       .setup =
           [](auto& cloud, auto&) {
             // The reply's name differs from the request's, which shows that the output prints the
             // cloud's name with its quotes and newline escaped.
             cloud.template onUnary<v1::CreateOrgRequest, v1::CreateOrgResponse>(
                 "/tavrik.v1.AdminService/CreateOrg", [](const auto& req, auto* resp, const auto&) {
                   *resp->mutable_org() =
                       org("org-9", req.name() + " \"R&D\"\n", "", "STATE_ACTIVE", std::nullopt);
                   return grpc::Status::OK;
                 });
           },
       .args = {"org", "add", "Zeta"},
       .calls = {R"(CreateOrg name: "Zeta")"},
       .out = "Organization \"Zeta \\\"R&D\\\"\\n\" created (ID: org-9)\n"},
      {.name = "a name in use",
       .role = "system_admin",
       .args = {"org", "add", "Acme"},
       .calls = {R"(CreateOrg name: "Acme")"},
       .err = "tavrik: an organization named \"Acme\" exists\n",
       .status = 1},
  });
}

}  // namespace
}  // namespace tavrik
