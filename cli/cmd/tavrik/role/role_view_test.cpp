// A role's summaries, the order of its effective permissions, its views
// and JSON, and the hints of not-found answers.
#include "cli/cmd/tavrik/role/role_view.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/output.h"
#include "testing/admin_runs.h"

namespace tavrik {

namespace {

using Names = std::vector<std::string>;

// Builds an effective permission that defaults to org scope, not copied and no through roles.
v1::EffectivePermission perm(const std::string& name, const std::string& from,
                             const Names& through = {}, bool copied = false,
                             v1::PermissionScope scope = v1::PERMISSION_SCOPE_ORG) {
  v1::EffectivePermission p;
  p.set_name(name);
  p.set_from(from);
  for (const auto& t : through) p.add_through(t);
  p.set_copied(copied);
  p.set_scope(scope);
  return p;
}

// Arguments in order: name, all-controllers flag, controllers, own permissions, inherited roles,
// copied-from roles.
v1::Role role(const std::string& name, bool all, const Names& controllers,
              const Names& permissions = {}, const Names& inherits = {}, const Names& copied = {}) {
  v1::Role r;
  r.set_name(name);
  r.set_all_controllers(all);
  for (const auto& c : controllers) r.add_controllers(c);
  for (const auto& p : permissions) r.add_permissions(p);
  for (const auto& i : inherits) r.add_inherits(i);
  for (const auto& c : copied) r.add_permissions_copied_from(c);
  return r;
}

using testkit::boldKey;
using testkit::trimLines;
using testkit::withoutBold;

// The first case has a listed controller that all_controllers overrides, and the last shows limit
// 0 listing all names.
TEST(RoleSummaries, Controllers) {
  struct Case {
    v1::Role role;
    int limit;
    std::string want;
  } cases[] = {
      {role("r", true, {"a"}), 2, "All controllers"},
      {role("r", false, {}), 2, "No controllers"},
      {role("r", false, {"a", "b", "c"}), 2, "a, b, …"},
      {role("r", false, {"a", "b"}), 2, "a, b"},
      {role("r", false, {"a", "b", "c"}), 0, "a, b, c"},
  };
  for (const auto& c : cases) {
    // Prints the role on failure, since several cases differ only in their lists.
    EXPECT_EQ(controllersSummary(c.role, c.limit), c.want) << c.role.ShortDebugString();
  }
}

TEST(RoleSummaries, Permissions) {
  struct Case {
    v1::Role role;
    std::string want;
  } cases[] = {
      {role("r", true, {}, {"audit.read"}, {"Observer"}, {"Operator"}),
       "[Observer] (copied from Operator) audit.read"},
      {role("r", true, {}, {"a.b", "c.d"}, {"X", "Y"}), "[X, Y] a.b, c.d"},
      {role("r", true, {}, {}, {}, {"Operator"}), "(copied from Operator)"},
      {role("r", true, {}), "No permissions"},
  };
  // The third case has only a copied source, which shows that empty parts leave no stray brackets
  // or spaces.
  for (const auto& c : cases) EXPECT_EQ(permissionsSummary(c.role), c.want);
}

TEST(RoleSummaries, Truncate) {
  // Sixty one-byte characters: exactly at the limit, so the first case returns the text untouched.
  const std::string sixty(60, 'x');
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {sixty, 60, sixty},
      {sixty + "y", 60, std::string(59, 'x') + "…"},
      // Blanks and commas where the cut falls go before the ellipsis.
      {std::string(56, 'x') + ", , yz", 60, std::string(56, 'x') + "…"},
      // Characters, not bytes: "é" is one.
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "éééé…"},
  };
  // One more character than n drops two, for example 61 characters at n = 60 keep 59 plus "…".
  for (const auto& c : cases) EXPECT_EQ(truncateText(c.text, c.n), c.want) << c.text;
}

TEST(RoleSummaries, Assigned) {
  // The last name has no @, so the summary treats names as plain text.
  const Names five = {"a@x", "b@x", "c@x", "d@x", "ci-bot"};
  struct Case {
    Names names;
    int limit;
    std::string want;
  } cases[] = {
      {{}, 2, "Nobody"},
      {five, 2, "a@x, b@x, +3 more"},
      {five, 0, "a@x, b@x, c@x, d@x, ci-bot"},
      {{"a@x", "b@x"}, 2, "a@x, b@x"},
  };
  // Two names with limit 2 fit exactly and get no "+N more".
  for (const auto& c : cases) EXPECT_EQ(assignedSummary(c.names, c.limit), c.want);
}

// The effective permissions as the server sent them and in the order shown.
TEST(RoleEffectivePermissions, Order) {
  struct Case {
    std::string name;
    std::vector<v1::EffectivePermission> sent;
    Names shown;  // name@source
  } cases[] = {
      {"the role's own permission first, whatever the names",
       {perm("a.read", "Observer"), perm("z.write", "R")},
       {"z.write@R", "a.read@Observer"}},
      {"equal depths compare source and name run together, byte by byte",
       {perm("zz", "A"), perm("a", "AB")},
       {"a@AB", "zz@A"}},
      {"through two roles sorts after one inherited directly",
       {perm("a", "Z", {"X", "Y"}), perm("b", "Y", {"X"}), perm("c", "X")},
       {"c@X", "b@Y, through X", "a@Z, through X, Y"}},
      {"a permission from another role of the same name still counts as inherited when it came "
       "through one",
       {perm("p", "R", {"Q"}), perm("q", "R")},
       {"q@R", "p@R, through Q"}},
      {"copied ones sort by their source text",
       {perm("x", "Operator", {}, true), perm("x", "Observer")},
       {"x@Observer", "x@Operator (copied)"}},
      {"equal texts keep the server's order",
       {perm("x", "A", {}, false, v1::PERMISSION_SCOPE_ORG),
        perm("x", "A", {}, false, v1::PERMISSION_SCOPE_CONTROLLER)},
       {"x@A", "x@A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The role is named R, so permissions with from "R" and no through count as its own.
    v1::Role r = role("R", true, {});
    // Adds the permissions in the order the server would send them.
    for (const auto& p : c.sent) *r.add_effective_permissions() = p;
    // A copy taken before sorting, to show that sortedEffective leaves the record as it was.
    const v1::Role before = r;
    Names shown;
    auto sorted = sortedEffective(r);
    // Each entry is written as name@source, which shows both parts of the sort key.
    for (const auto& p : sorted) shown.push_back(p.name() + "@" + permissionSource(p));
    EXPECT_EQ(shown, c.shown);
    // Comparing serialized bytes catches any change to the repeated field's order.
    EXPECT_EQ(r.SerializeAsString(), before.SerializeAsString()) << "the record is not reordered";
    // Only this case can tell the two ties apart, by scope, which is not part of the sort key.
    if (c.name == "equal texts keep the server's order") {
      EXPECT_EQ(sorted[0].scope(), v1::PERMISSION_SCOPE_ORG);
    }
  }
}

TEST(RoleEffectivePermissions, InheritedRoles) {
  // "own" is R's own and "d" is copied, so both are left out. "b" and "c" share Observer, and "a"
  // and "e" share the same through text, so each appears once.
  v1::Role r = role("R", true, {});
  for (const auto& p : {perm("own", "R"), perm("a", "Viewer", {"Observer"}), perm("b", "Observer"),
                        perm("c", "Observer"), perm("d", "Operator", {}, true),
                        perm("e", "Viewer", {"Observer"})}) {
    *r.add_effective_permissions() = p;
  }
  // Observer has depth 1 and comes before Viewer, which has depth 2 through Observer.
  EXPECT_EQ(inheritedRoles(r), "Observer, Viewer (through Observer)");
  // A role with no effective permissions gives an empty string, so writeRole leaves out its
  // Inherits row.
  EXPECT_EQ(inheritedRoles(role("R", true, {})), "");
}

// A role of every kind of row: wrapped description, Stations, inheritance,
// copies, five assignees and text from the cloud that a terminal would obey.
v1::Role fixture() {
  // The name holds an escape character, which the views must show as visible text.
  v1::Role r = role("Night\x1b[2Jshift", false, {"line-2a", "line-2b"}, {"audit.read"},
                    {"Observer"}, {"Operator"});
  // Longer than the wrap width, so the view shows a second, keyless Description line.
  r.set_description(
      "Runs the overnight soak tests on the second assembly line and signs off the morning "
      "report");
  // Five assignees: the short view shows two and "+3 more", and the full view shows all five.
  for (const auto& a : {"ana@x", "bo@x", "cy@x", "di@x", "ci-bot"}) r.add_assigned_to(a);
  // One permission from each kind of source: copied (Operator), inherited directly (Observer), and
  // the role's own (its escaped name).
  for (const auto& p :
       {perm("controller.operate", "Operator", {}, true, v1::PERMISSION_SCOPE_CONTROLLER),
        perm("controller.read", "Observer", {}, false, v1::PERMISSION_SCOPE_CONTROLLER),
        perm("audit.read", "Night\x1b[2Jshift")}) {
    *r.add_effective_permissions() = p;
  }
  return r;
}

// The view as it reads, without its padding and the bold of its keys.
std::string shown(const v1::Role& role, bool full) {
  // A fresh stream per call keeps the two views apart.
  std::ostringstream out;
  writeRole(out, role, full);
  // Padding and bold are removed so the expected texts can be written plainly.
  return trimLines(withoutBold(out.str()));
}

// The fixture's rows down to its Stations, in both views.
const std::string kFixtureHead = R"( Name         Night\x1b[2Jshift
 Description  Runs the overnight soak tests on the second assembly line and
              signs off the morning report
 Controllers  line-2a, line-2b
)";

TEST(RoleViews, Short) {
  // The short view has no Inherits, Copied from or permission table, only the one-line summary.
  EXPECT_EQ(shown(fixture(), false),
            kFixtureHead + R"( Permissions  [Observer] (copied from Operator) audit.read
 Assigned to  ana@x, bo@x, +3 more
)");
}

TEST(RoleViews, Full) {
  // The own permission comes first at depth 0. Observer comes before "Operator (copied)" at depth
  // 1 because 'b' sorts below 'p'.
  EXPECT_EQ(shown(fixture(), true), kFixtureHead + R"( Inherits     Observer
 Copied from  Operator
 Permissions
   PERMISSION          SCOPE       FROM
  ───────────────────────────────────────────────────
   audit.read          org         Night\x1b[2Jshift
   controller.read     controller  Observer
   controller.operate  controller  Operator (copied)
 Assigned to  ana@x, bo@x, cy@x, di@x, ci-bot
)");

  // Keys print bold.
  std::ostringstream bare;
  // An empty role shows the fallbacks: no Description row, "No controllers", "None" under
  // Permissions and "Nobody".
  writeRole(bare, role("Empty", false, {}), true);
  // Here the bold is left in, so the keys must come out wrapped by boldKey.
  EXPECT_EQ(trimLines(bare.str()), " " + boldKey("Name") + "         Empty\n" + " " +
                                       boldKey("Controllers") + "  No controllers\n" +
                                       " Permissions\n"
                                       "   None\n" +
                                       " " + boldKey("Assigned to") + "  Nobody\n");
}

TEST(RoleJSON, FixedKeysAndListsNeverNull) {
  std::ostringstream out;
  // writeJSONValue returns an error value, and a false one here means the write succeeded.
  ASSERT_FALSE(writeJSONValue(out, toRoleJSON(nullptr)));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"\",\n"
            "  \"description\": \"\",\n"
            "  \"admin\": false,\n"
            "  \"allControllers\": false,\n"
            "  \"controllers\": [],\n"
            "  \"inherits\": [],\n"
            "  \"permissionsCopiedFrom\": [],\n"
            "  \"permissions\": [],\n"
            "  \"effectivePermissions\": [],\n"
            "  \"assignedTo\": []\n"
            "}\n");

  v1::Role r = fixture();
  // Admin is set here because the fixture leaves it false, and the check below needs it true.
  r.set_admin(true);
  auto j = toRoleJSON(&r);
  // Unlike the views, the JSON keeps the escape character as it is.
  EXPECT_EQ(j["name"], "Night\x1b[2Jshift") << "JSON carries the text exactly";
  EXPECT_EQ(j["admin"], true);
  ASSERT_EQ(j["effectivePermissions"].size(), 3u);
  EXPECT_EQ(
      j["effectivePermissions"][0].dump(),
      R"({"name":"audit.read","scope":"org","from":"Night\u001b[2Jshift","through":[],"copied":false})");
  // The third entry is the copied Operator permission, last by the view order.
  EXPECT_EQ(j["effectivePermissions"][2]["scope"], "controller");
  EXPECT_EQ(j["effectivePermissions"][2]["copied"], true);
}

TEST(RoleErrors, HintsForNotFound) {
  const std::string roles = " — run 'tavrik role list' to see the roles";
  const std::string controllers = " — run 'tavrik controller list' to see the Controllers";
  const std::string users = " — check the email or API user name, or add the user first";
  struct Case {
    int code;
    std::string message;
    std::string want;  // empty: unchanged
  } cases[] = {
      {5, "no role named \"Nite\"", "no role named \"Nite\"" + roles},
      {5, "no controller named \"lab-9\"", "no controller named \"lab-9\"" + controllers},
      {5, "no bench named \"lab-9\"", "no bench named \"lab-9\"" + controllers},
      {5, "no user matching \"ana@x\"", "no user matching \"ana@x\"" + users},
      // The first that fits, in that order.
      {5, "no user matching \"x\"; no role named \"y\"",
       "no user matching \"x\"; no role named \"y\"" + roles},
      {5, "no role named \"a\x1b[2J\"", "no role named \"a\\x1b[2J\"" + roles},
      {5, "role gone", ""},
      {7, "no role named \"Nite\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Wrapping the status in another error shows that roleError finds the status beneath a
    // wrapper.
    errs::Error err = errs::Wrap("GetRole: ", errs::FromStatus(c.code, c.message));
    errs::Error got = roleError(err);
    // An empty expected text means the same error must come back.
    if (c.want.empty()) {
      EXPECT_TRUE(got.sameAs(err));
      continue;
    }
    // A hinted error is a user error, with the call's error kept under it.
    ASSERT_TRUE(got.isUser());
    EXPECT_EQ(got.text(), c.want);
    EXPECT_TRUE(got.unwrap().sameAs(err)) << "the call's error stays the cause";
  }
  // An empty error has no status and comes back as it was, still false.
  EXPECT_FALSE(roleError(errs::Error()));
  // A message that would match but carries no status gets no hint.
  errs::Error plain = errs::New("no role named x");
  EXPECT_TRUE(roleError(plain).sameAs(plain)) << "no status, no hint";
}

}  // namespace
}  // namespace tavrik
