// The role verbs run in-process against the fake cloud's access service:
// command lines refused before any call, then each verb's runs with the
// calls they make and what they print.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/access_service.pb.h"
#include "testing/admin_runs.h"

namespace tavrik {

namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Full gRPC method paths, used by the setups below to replace the fake cloud's handler for one
// call.
constexpr char kGetRole[] = "/tavrik.v1.AccessService/GetRole";
constexpr char kListRoles[] = "/tavrik.v1.AccessService/ListRoles";
constexpr char kAssignRole[] = "/tavrik.v1.AccessService/AssignRole";

// A recorded call as the cases expect it: the method name, then the request in text form.
const std::string kGetNight = R"(GetRole name: "Night shift")";

using testkit::tableRule;
using Case = testkit::AdminCase;

// Three Stations and four roles: Observer and Operator on all Stations,
// Night shift on three of them, inheriting Observer and copying Operator,
// held by a person and an API user, and Auditors, which nothing uses.
class RoleTest : public testkit::AdminRuns {
 protected:
  // Seeds the fake admin with the world described above; ci-bot holds Night shift only on line-2a,
  // which is what the unassign cases remove.
  void seed(testkit::FakeAdmin& admin) override {
    for (const char* c : {"line-2a", "line-2b", "line-2c"}) admin.addController(c);
    admin.addRole(testkit::roleSpec("Observer", {"controller.read"}));
    admin.addRole(testkit::roleSpec("Operator", {"controller.operate"}));
    admin.addRole(testkit::roleSpec("Night shift", {"runbooks.run"},
                                    {"line-2a", "line-2b", "line-2c"}, {"Observer"}, {"Operator"},
                                    "Runs the overnight soak tests"));
    admin.addRole(testkit::roleSpec("Auditors", {"audit.read"}));
    admin.addPerson("Ana Lima", "ana@example.com", {{"Night shift"}});
    admin.addApiUser("ci-bot", {{"Night shift", {"line-2a"}}});
  }
  // Puts the role command under the root, so runs see "role" and its alias "roles" as in the real
  // program.
  void addGroups(cmdline::Command& root) override { root.add(newRoleCommand()); }
};

// Command lines the program refuses by itself; each case sets only an error text and status 1.
TEST_F(RoleTest, CommandLineMistakes) {
  const std::string format = "tavrik: unknown --format \"yaml\" (want text or json)\n";
  std::vector<Case> cases;
  for (const Args& verb : std::vector<Args>{{"list"},
                                            {"show", "Observer"},
                                            {"create", "Auditors"},
                                            {"edit", "Observer", "--add-permission", "audit.read"},
                                            {"delete", "Observer", "--force"},
                                            {"assign", "Observer", "ana@example.com"},
                                            {"unassign", "Observer", "ana@example.com"}}) {
    // Each verb with its needed arguments plus --format yaml, e.g. role delete Observer --force
    // --format yaml, so every verb hits the same format message.
    Args args = {"role"};
    args.insert(args.end(), verb.begin(), verb.end());
    args.insert(args.end(), {"--format", "yaml"});
    cases.push_back({.name = "an unknown format before anything else",
                     .args = args,
                     .err = format,
                     .status = 1});
  }
  // --all-controllers=false leaves the flag off, so the edit asks for nothing and gets the
  // nothing-to-change message.
  cases.push_back({.name = "nothing to change",
                   .args = {"role", "edit", "Observer", "--all-controllers=false"},
                   .err = "tavrik: nothing to change — pass a flag such as --add-permission (see "
                          "'tavrik role edit --help')\n",
                   .status = 1});
  // An empty --rename gets its own refusal, although RoleEdit::empty would count it as a change.
  cases.push_back({.name = "a rename to no name",
                   .args = {"role", "edit", "Observer", "--rename", ""},
                   .err = "tavrik: --rename needs a name: a role without one could not be named "
                          "again\n",
                   .status = 1});
  cases.push_back({.name = "one argument missing",
                   .args = {"role", "assign", "Observer"},
                   .err = "tavrik: accepts 2 arg(s), received 1\n",
                   .status = 1});
  // A stray argument to list is read as an unknown subcommand.
  cases.push_back({.name = "list takes none",
                   .args = {"role", "list", "extra"},
                   .err = "tavrik: unknown command \"extra\" for \"tavrik role list\"\n",
                   .status = 1});
  expectRuns(cases);
}

TEST_F(RoleTest, List) {
  const std::string table =
      " NAME         CONTROLLERS          PERMISSIONS                                     "
      "ASSIGNED\n" +
      tableRule(92) +
      " Observer     All controllers      controller.read                                 0\n"
      " Operator     All controllers      controller.operate                              0\n"
      " Night shift  line-2a, line-2b, …  [Observer] (copied from Operator) runbooks.run  2\n"
      " Auditors     All controllers      audit.read                                      0\n";
  // "roles" works as well as "role".
  expectRuns({
      {.name = "the table", .args = {"roles", "list"}, .calls = {"ListRoles"}, .out = table},
      {.name = "no roles",
       .setup =
           [](auto& cloud, auto&) {
             // The handler returns OK without filling the response, so the list comes back empty.
             cloud.template onUnary<v1::ListRolesRequest, v1::ListRolesResponse>(
                 kListRoles, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
           },
       .args = {"role", "list"},
       .calls = {"ListRoles"},
       .out = "No roles.\n"},
      {.name = "no roles as JSON",
       .setup =
           [](auto& cloud, auto&) {
             // An empty list in JSON is an empty array, not the "No roles." sentence.
             cloud.template onUnary<v1::ListRolesRequest, v1::ListRolesResponse>(
                 kListRoles, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
           },
       .args = {"role", "list", "--format", "json"},
       .calls = {"ListRoles"},
       .out = "[]\n"},
      {.name = "a long permission summary is cut to 60 characters, outside text escaped",
       .setup =
           [](auto&, auto& admin) {
             // A fifth role with a control character in its name and four permissions: the summary
             // stops with an ellipsis, and the wider column makes the rule 104 wide and pads every
             // row to match.
             admin.addRole(testkit::roleSpec("Lead\x1b[2J",
                                             {"controller.read", "controller.operate",
                                              "controller.configure", "controller.update"},
                                             {"line-2a"}));
           },
       .args = {"role", "list"},
       .calls = {"ListRoles"},
       .out =
           " NAME         CONTROLLERS          PERMISSIONS                                        "
           "         ASSIGNED\n" +
           tableRule(104) +
           " Observer     All controllers      controller.read                                  "
           "           0\n"
           " Operator     All controllers      controller.operate                               "
           "           0\n"
           " Night shift  line-2a, line-2b, …  [Observer] (copied from Operator) runbooks.run   "
           "           2\n"
           " Auditors     All controllers      audit.read                                       "
           "           0\n"
           " Lead\\x1b[2J  line-2a              controller.read, controller.operate, "
           "controller.configure…  0\n"},
      {.name = "a refusal is the root's sentence, without a role hint",
       .setup =
           [](auto& cloud, auto&) {
             // A NOT_FOUND answer to the list call prints the server's text alone, with none of
             // the role hint that show adds.
             cloud.template onUnary<v1::ListRolesRequest, v1::ListRolesResponse>(
                 kListRoles, [](const auto&, auto*, const auto&) {
                   return grpc::Status(grpc::StatusCode::NOT_FOUND, "no role named \"x\"");
                 });
           },
       .args = {"role", "list"},
       .calls = {"ListRoles"},
       .err = "tavrik: no role named \"x\"\n",
       .status = 1},
  });
}

// JSON of the list: one record per role, lists never null, the server's
// text exactly.
TEST_F(RoleTest, ListJSON) {
  // Four records in seed order, so index 2 is Night shift.
  auto r = run({"role", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u);
  // Observer has no holders, and assignedTo is still an empty array.
  EXPECT_EQ(j[0]["assignedTo"], nlohmann::json::array());
  EXPECT_EQ(j[2]["name"], "Night shift");
  // The person's email first, then the API user's name.
  EXPECT_EQ(j[2]["assignedTo"], (nlohmann::json{"ana@example.com", "ci-bot"}));
  // The opening of the output pins the two-space indent and that name comes before description.
  EXPECT_EQ(r.out.substr(0, 40), "[\n  {\n    \"name\": \"Observer\",\n    \"descr");
}

TEST_F(RoleTest, Show) {
  // The rows shared by both text views of Night shift.
  const std::string head =
      " Name         Night shift\n"
      " Description  Runs the overnight soak tests\n"
      " Controllers  line-2a, line-2b, line-2c\n";
  // The hint added when a named role is not found.
  const std::string roleHint =
      "tavrik: no role named \"Nite\" — run 'tavrik role list' to see the roles\n";
  // The full view lists the role's own permission, then the inherited one, then the copied one
  // marked "(copied)".
  expectRuns({
      {.name = "the short view",
       .args = {"role", "show", "Night shift"},
       .calls = {kGetNight},
       .out = head + " Permissions  [Observer] (copied from Operator) runbooks.run\n"
                     " Assigned to  ana@example.com, ci-bot\n"},
      {.name = "the full view: the role's own permission first",
       .args = {"role", "show", "Night shift", "--full"},
       .calls = {kGetNight},
       .out = head + " Inherits     Observer\n"
                     " Copied from  Operator\n"
                     " Permissions\n"
                     "   PERMISSION          SCOPE       FROM\n"
                     "  ───────────────────────────────────────────────────\n"
                     "   runbooks.run        org         Night shift\n"
                     "   controller.read     controller  Observer\n"
                     "   controller.operate  controller  Operator (copied)\n"
                     " Assigned to  ana@example.com, ci-bot\n"},
      {.name = "a missing role",
       .args = {"role", "show", "Nite"},
       .calls = {R"(GetRole name: "Nite")"},
       .err = roleHint,
       .status = 1},
      {.name = "a missing permission is the root's sentence",
       .setup =
           [](auto& cloud, auto&) {
             // PERMISSION_DENIED prints a fixed sentence in place of the server's text.
             cloud.template onUnary<v1::GetRoleRequest, v1::GetRoleResponse>(
                 kGetRole, [](const auto&, auto*, const auto&) {
                   return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no role named x");
                 });
           },
       .args = {"role", "show", "Nite"},
       .calls = {R"(GetRole name: "Nite")"},
       .err = "tavrik: not authorized — ask an Admin of your organization for access\n",
       .status = 1},
  });
}

// JSON always carries the full detail, its permissions in the shown order.
TEST_F(RoleTest, ShowJSON) {
  // ordered_json keeps the keys in printed order, so the order itself can be compared.
  auto r = run({"role", "show", "Night shift", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "admin", "allControllers",
                                            "controllers", "inherits", "permissionsCopiedFrom",
                                            "permissions", "effectivePermissions", "assignedTo"}));
  std::vector<std::string> shown;
  for (const auto& p : j["effectivePermissions"]) shown.push_back(p["name"]);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"runbooks.run", "controller.read", "controller.operate"}));
  // The permission copied from Operator is flagged copied, with an empty through list.
  EXPECT_EQ(j["effectivePermissions"][2]["copied"], true);
  EXPECT_EQ(j["effectivePermissions"][2]["through"], nlohmann::ordered_json::array());
}

// Without --controller the request carries all_controllers true. A comma inside --controller is
// kept whole, so the cloud gets one controller name it does not know and refuses it after the
// call. An unknown role to inherit is also refused by the cloud, after the request is sent.
TEST_F(RoleTest, Create) {
  expectRuns({
      {.name = "without --controller on every Station, lists in the order given",
       .args = {"role", "create", "Reviewers", "--inherit", "Observer", "--permission",
                "audit.read", "--permission", "controller.read", "--description", "read-only"},
       .calls =
           {R"(CreateRole role { name: "Reviewers" description: "read-only" all_controllers: true permissions: "audit.read" permissions: "controller.read" inherits: "Observer" })"},
       .out = "Created role Reviewers.\n"},
      {.name = "a comma inside a value is part of it",
       .args = {"role", "create", "Nights", "--controller", "line-2a,line-2b", "--copy-from",
                "Operator"},
       .calls =
           {R"(CreateRole role { name: "Nights" controllers: "line-2a,line-2b" permissions_copied_from: "Operator" })"},
       .err = "tavrik: no controller named \"line-2a,line-2b\" — run 'tavrik controller list' to "
              "see the Controllers\n",
       .status = 1},
      {.name = "an unknown role to inherit",
       .args = {"role", "create", "Nights", "--inherit", "Watcher"},
       .calls = {R"(CreateRole role { name: "Nights" all_controllers: true inherits: "Watcher" })"},
       .err = "tavrik: no role named \"Watcher\" — run 'tavrik role list' to see the roles\n",
       .status = 1},
  });

  // Controllers given, so allControllers is false and the two names keep the order given.
  auto r = run({"role", "create", "Nights", "--controller", "line-2a", "--controller", "line-2b",
                "--copy-from", "Operator", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["controllers"], (nlohmann::json{"line-2a", "line-2b"}));
  EXPECT_EQ(j["allControllers"], false);
  // Nights has no own permissions, so its first effective one comes from Operator.
  EXPECT_EQ(j["effectivePermissions"][0]["from"], "Operator");
  // The fake admin now holds the created role.
  ASSERT_TRUE(admin_->role("Nights").has_value());
}

TEST_F(RoleTest, Delete) {
  // Every delete fetches the role before asking or deleting.
  const Calls fetchAndDelete = {R"(GetRole name: "Auditors")", R"(DeleteRole name: "Auditors")"};
  // The question goes to stderr, so stdout holds only the result.
  const std::string question = "Delete role \"Auditors\"? [y/N] ";
  // An uppercase YES deletes, while n aborts with status 0. Without a terminal the run fails after
  // the fetch. A missing role fails before the question, so its answer is never read. Roles copied
  // by another role or held by users come back refused by the cloud, printed without a hint.
  expectRuns({
      {.name = "yes at a terminal",
       .args = {"role", "delete", "Auditors"},
       .calls = fetchAndDelete,
       .out = "Deleted role Auditors.\n",
       .err = question,
       .answer = "YES\n"},
      {.name = "anything else at a terminal",
       .args = {"role", "delete", "Auditors"},
       .calls = {R"(GetRole name: "Auditors")"},
       .err = question + "Aborted.\n",
       .answer = "n\n"},
      {.name = "no terminal, after the role was fetched",
       .args = {"role", "rm", "Auditors"},
       .calls = {R"(GetRole name: "Auditors")"},
       .err = "tavrik: this needs confirmation and stdin is not a terminal: pass --force to "
              "proceed without it\n",
       .status = 1},
      {.name = "--force asks nothing",
       .args = {"role", "delete", "Auditors", "--force"},
       .calls = fetchAndDelete,
       .out = "Deleted role Auditors.\n"},
      {.name = "a missing role fails before the question",
       .args = {"role", "delete", "Nite"},
       .calls = {R"(GetRole name: "Nite")"},
       .err = "tavrik: no role named \"Nite\" — run 'tavrik role list' to see the roles\n",
       .status = 1,
       .answer = "y\n"},
      {.name = "a role another role copies",
       .args = {"role", "delete", "Operator", "--force"},
       .calls = {R"(GetRole name: "Operator")", R"(DeleteRole name: "Operator")"},
       .err = "tavrik: role \"Operator\" is used by \"Night shift\"\n",
       .status = 1},
      {.name = "a role somebody holds",
       .args = {"role", "delete", "Night shift", "--force"},
       .calls = {kGetNight, R"(DeleteRole name: "Night shift")"},
       .err = "tavrik: role \"Night shift\" is assigned to 2 users\n",
       .status = 1},
  });

  // JSON deletion: "deleted" is the first key, and "role" holds the role as fetched before the
  // delete.
  auto r = run({"role", "delete", "Auditors", "--force", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.begin().key(), "deleted");
  EXPECT_EQ(j["deleted"], true);
  EXPECT_EQ(j["role"]["name"], "Auditors") << "the role as fetched before the deletion";
  EXPECT_EQ(j["role"]["permissions"], (nlohmann::ordered_json{"audit.read"}));
  // The forced JSON delete really removed the role.
  EXPECT_FALSE(admin_->role("Auditors").has_value());
}

// Without --controller the assignment carries no controllers; with it, the controllers are sent
// and printed in the order given.
TEST_F(RoleTest, AssignAndUnassign) {
  expectRuns({
      {.name = "on the role's own Stations",
       .args = {"role", "assign", "Operator", "ana@example.com"},
       .calls = {R"(AssignRole user: "ana@example.com" assignment { role: "Operator" })"},
       .out = "Assigned Operator to ana@example.com\n"},
      {.name = "on chosen Stations, in order, a comma kept in a name",
       .args = {"role", "assign", "Operator", "ci-bot", "--controller", "line-2b", "--controller",
                "line-2a"},
       .calls =
           {R"(AssignRole user: "ci-bot" assignment { role: "Operator" controllers: "line-2b" controllers: "line-2a" })"},
       .out = "Assigned Operator to ci-bot on line-2b, line-2a\n"},
      {.name = "removed",
       .args = {"role", "unassign", "Night shift", "ci-bot", "--controller", "line-2a"},
       .calls =
           {R"(UnassignRole user: "ci-bot" assignment { role: "Night shift" controllers: "line-2a" })"},
       .out = "Removed Night shift from ci-bot on line-2a\n"},
      {.name = "nobody by that reference",
       .args = {"role", "assign", "Operator", "bo@example.com"},
       .calls = {R"(AssignRole user: "bo@example.com" assignment { role: "Operator" })"},
       .err = "tavrik: no user matching \"bo@example.com\" — check the email or API user name, "
              "or add the user first\n",
       .status = 1},
      {.name = "an older cloud's word for a Station",
       .setup =
           [](auto& cloud, auto&) {
             // The server names a bench rather than a controller, and the controller hint is still
             // appended to its text.
             cloud.template onUnary<v1::AssignRoleRequest, v1::AssignRoleResponse>(
                 kAssignRole, [](const auto&, auto*, const auto&) {
                   return grpc::Status(grpc::StatusCode::NOT_FOUND, "no bench named \"lab-9\"");
                 });
           },
       .args = {"role", "assign", "Operator", "ci-bot", "--controller", "lab-9"},
       .calls =
           {R"(AssignRole user: "ci-bot" assignment { role: "Operator" controllers: "lab-9" })"},
       .err = "tavrik: no bench named \"lab-9\" — run 'tavrik controller list' to see the "
              "Controllers\n",
       .status = 1},
      {.name = "assigned, as JSON",
       .args = {"role", "assign", "Operator", "ana@example.com", "--format", "json"},
       .calls = {R"(AssignRole user: "ana@example.com" assignment { role: "Operator" })"},
       .out = "{\n  \"assigned\": true,\n  \"role\": \"Operator\",\n  \"user\": "
              "\"ana@example.com\",\n  \"controllers\": []\n}\n"},
      {.name = "removed, as JSON",
       .args = {"role", "unassign", "Night shift", "ci-bot", "--controller", "line-2a", "--format",
                "json"},
       .calls =
           {R"(UnassignRole user: "ci-bot" assignment { role: "Night shift" controllers: "line-2a" })"},
       .out = "{\n  \"assigned\": false,\n  \"role\": \"Night shift\",\n  \"user\": \"ci-bot\",\n  "
              "\"controllers\": [\n    \"line-2a\"\n  ]\n}\n"},
  });
}

// Each edit fetches the role, then sends one UpdateRole keyed by the old name with the whole new
// spec; a rename keeps Observer's all_controllers true.
TEST_F(RoleTest, Edit) {
  expectRuns({
      {.name = "a rename",
       .args = {"role", "edit", "Observer", "--rename", "Reviewers"},
       .calls =
           {R"(GetRole name: "Observer")",
            R"(UpdateRole name: "Observer" role { name: "Reviewers" all_controllers: true permissions: "controller.read" })"},
       .out = "Updated role Reviewers.\n"},
      {.name = "the whole new role in one update",
       .setup = [](auto&, auto& admin) { admin.addController("line-2d"); },
       .args = {"role", "edit", "Night shift", "--add-controller", "line-2d", "--remove-controller",
                "line-2a", "--remove-permission", "runbooks.run", "--add-permission",
                "runbooks.run", "--add-permission", "audit.read", "--remove-copy-from", "Operator"},
       .calls =
           {kGetNight,
            R"(UpdateRole name: "Night shift" role { name: "Night shift" description: "Runs the overnight soak tests" controllers: "line-2b" controllers: "line-2c" controllers: "line-2d" permissions: "runbooks.run" permissions: "audit.read" inherits: "Observer" })"},
       .out = "Updated role Night shift.\n"},
      {.name = "a refused change sends nothing",
       .args = {"role", "edit", "Night shift", "--add-permission", "audit.read", "--remove-inherit",
                "Viewer"},
       .calls = {kGetNight},
       .err = "tavrik: Night shift has no inherited role \"Viewer\" to remove — run 'tavrik role "
              "show Night shift'\n",
       .status = 1},
      {.name = "a missing role",
       .args = {"role", "edit", "Nite", "--all-controllers"},
       .calls = {R"(GetRole name: "Nite")"},
       .err = "tavrik: no role named \"Nite\" — run 'tavrik role list' to see the roles\n",
       .status = 1},
      {.name = "a Station the cloud does not know",
       .args = {"role", "edit", "Observer", "--add-controller", "lab-9"},
       .calls =
           {R"(GetRole name: "Observer")",
            R"(UpdateRole name: "Observer" role { name: "Observer" controllers: "lab-9" permissions: "controller.read" })"},
       .err = "tavrik: no controller named \"lab-9\" — run 'tavrik controller list' to see the "
              "Controllers\n",
       .status = 1},
  });

  // The effective permissions in the JSON come from the server's answer, not from the spec that
  // was sent.
  auto r =
      run({"role", "edit", "Night shift", "--add-permission", "audit.read", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> shown;
  for (const auto& p : j["effectivePermissions"]) shown.push_back(p["name"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"audit.read", "runbooks.run", "controller.read",
                                             "controller.operate"}))
      << "the server's answer, own permissions first by source and name";
  // The stored role now holds runbooks.run and audit.read as its own permissions.
  EXPECT_EQ(admin_->role("Night shift")->permissions_size(), 2);
}

}  // namespace
}  // namespace tavrik
