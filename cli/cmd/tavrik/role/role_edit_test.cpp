// The whole new role that role edit computes from the fetched one.
#include "cli/cmd/tavrik/role/role_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik {

namespace {

using Names = std::vector<std::string>;

// Indices into RoleEdit's add and remove arrays, in the order in which applyRoleEdit changes the
// lists.
enum List { kControllers, kPermissions, kInherits, kCopies };

// "Night shift" on line-2a and line-2b, or Everywhere on all Stations.
v1::Role nightShift() {
  v1::Role r;
  r.set_name("Night shift");
  r.set_description("overnight soak");
  r.add_controllers("line-2a");
  r.add_controllers("line-2b");
  r.add_permissions("controller.read");
  r.add_permissions("runbooks.run");
  r.add_inherits("Observer");
  r.add_permissions_copied_from("Operator");
  // Read-only fields that a RoleSpec never carries.
  r.set_admin(true);
  r.add_assigned_to("ana@x");
  return r;
}

v1::Role everywhere() {
  v1::Role r;
  r.set_name("Everywhere");
  r.set_all_controllers(true);
  r.add_permissions("controller.read");
  return r;
}

// The RoleSpec as one line: name|description|all|controllers|permissions|inherits|copies.
std::string line(const v1::RoleSpec& s) {
  // Values are joined with bare commas, so a value that holds a comma, such as "Lead, night",
  // reads like two values in the line.
  auto join = [](const auto& list) {
    std::string out;
    for (const auto& x : list) out += (out.empty() ? "" : ",") + x;
    return out;
  };
  return s.name() + "|" + s.description() + "|" + (s.all_controllers() ? "all" : "some") + "|" +
         join(s.controllers()) + "|" + join(s.permissions()) + "|" + join(s.inherits()) + "|" +
         join(s.permissions_copied_from());
}

// An edit whose only change is adding values to one list; removing below does the same for
// removals.
RoleEdit adding(List list, Names values) {
  RoleEdit e;
  e.add[list] = std::move(values);
  return e;
}

RoleEdit removing(List list, Names values) {
  RoleEdit e;
  e.remove[list] = std::move(values);
  return e;
}

TEST(RoleEdit, Empty) {
  EXPECT_TRUE(RoleEdit().empty());
  RoleEdit rename;
  // Set but empty: empty() checks only whether the optional holds a value, not the value itself.
  rename.rename = "";
  EXPECT_FALSE(rename.empty()) << "a flag given with an empty value still asks for a change";
  RoleEdit description;
  description.description = "";
  EXPECT_FALSE(description.empty());
  RoleEdit all;
  all.allControllers = true;
  EXPECT_FALSE(all.empty());
  // Four covers each of the kRoleLists lists, once for adding and once for removing.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(adding(List(i), {"x"}).empty());
    EXPECT_FALSE(removing(List(i), {"x"}).empty());
  }
}

TEST(RoleEdit, Applies) {
  // nightShift's permissions, inherited roles and copied-from roles, appended to the expected line
  // for cases that leave those three lists alone.
  const std::string rest = "|controller.read,runbooks.run|Observer|Operator";
  struct Case {
    std::string name;
    v1::Role fetched;
    RoleEdit edit;
    std::string want;  // line() of the RoleSpec, or the user error
    bool fails = false;
  } cases[] = {
      {"a rename to the role's own name is still sent", nightShift(),
       [] {
         RoleEdit e;
         e.rename = "Night shift";
         return e;
       }(),
       "Night shift|overnight soak|some|line-2a,line-2b" + rest},
      {"an empty description clears it", nightShift(),
       [] {
         RoleEdit e;
         e.description = "";
         return e;
       }(),
       "Night shift||some|line-2a,line-2b" + rest},
      {"--all-controllers empties the Station list", nightShift(),
       [] {
         RoleEdit e;
         e.allControllers = true;
         return e;
       }(),
       "Night shift|overnight soak|all|" + rest},
      {"--all-controllers with a Station to add", nightShift(),
       [] {
         // Both the scope flag and a controller to add, so the edit is refused before any list is
         // touched.
         RoleEdit e = adding(kControllers, {"line-2c"});
         e.allControllers = true;
         return e;
       }(),
       "--all-controllers cannot be combined with --add-controller or --remove-controller — "
       "choose one",
       true},
      {"added Stations limit a role of all Stations to them", everywhere(),
       adding(kControllers, {"line-2c", "line-2d"}),
       "Everywhere||some|line-2c,line-2d|controller.read||"},
      {"a Station cannot be taken from a role of all Stations", everywhere(),
       [] {
         // everywhere() lists no controllers, yet the refusal comes from the role being on all
         // controllers, not from line-2a being absent.
         RoleEdit e = adding(kControllers, {"line-2c"});
         e.remove[kControllers] = {"line-2a"};
         return e;
       }(),
       "Everywhere applies to all controllers — use --add-controller to limit it to some", true},
      {"taking the last Station leaves none", nightShift(),
       removing(kControllers, {"line-2a", "line-2b"}),
       "Night shift would apply to no controller — add a controller, or use --all-controllers",
       true},
      {"the no-Station message names the new name", nightShift(),
       [] {
         // Removed in reverse order, still leaving none; the message names Day shift because the
         // last check reads the new spec's name.
         RoleEdit e = removing(kControllers, {"line-2b", "line-2a"});
         e.rename = "Day shift";
         return e;
       }(),
       "Day shift would apply to no controller — add a controller, or use --all-controllers", true},
      {"a value removed twice fails the second time", nightShift(),
       removing(kPermissions, {"runbooks.run", "runbooks.run"}),
       "Night shift has no permission \"runbooks.run\" to remove — run 'tavrik role show Night "
       "shift'",
       true},
      {"removing and adding one permission moves it to the end", nightShift(),
       [] {
         // controller.read is removed from the front and re-added at the back, so
         // controller.read,runbooks.run becomes runbooks.run,controller.read.
         RoleEdit e = removing(kPermissions, {"controller.read"});
         e.add[kPermissions] = {"controller.read"};
         return e;
       }(),
       "Night shift|overnight soak|some|line-2a,line-2b|runbooks.run,controller.read|Observer|"
       "Operator"},
      {"a permission already held, or given twice, is held once", nightShift(),
       adding(kPermissions, {"runbooks.run", "audit.read", "audit.read"}),
       "Night shift|overnight soak|some|line-2a,line-2b|controller.read,runbooks.run,audit.read|"
       "Observer|Operator"},
      {"comparison is exact, case included", nightShift(), removing(kInherits, {"observer"}),
       "Night shift has no inherited role \"observer\" to remove — run 'tavrik role show Night "
       "shift'",
       true},
      {"a failure in a later list after valid changes", nightShift(),
       [] {
         // The controller addition and the permission removal succeed first, but the error in the
         // copied-from list still returns no spec at all.
         RoleEdit e = adding(kControllers, {"line-2c"});
         e.remove[kPermissions] = {"runbooks.run"};
         e.remove[kCopies] = {"Viewer"};
         return e;
       }(),
       "Night shift has no role to copy from \"Viewer\" to remove — run 'tavrik role show Night "
       "shift'",
       true},
      {"every list at once, in command-line order", nightShift(),
       [] {
         // Traced: controllers line-2a,line-2b lose line-2a, then gain line-2d and line-2c in that
         // order, giving line-2b,line-2d,line-2c; Observer is replaced by Viewer; "Lead, night" is
         // added after Operator as one value.
         RoleEdit e = adding(kControllers, {"line-2d", "line-2c"});
         e.remove[kControllers] = {"line-2a"};
         e.add[kInherits] = {"Viewer"};
         e.remove[kInherits] = {"Observer"};
         e.add[kCopies] = {"Lead, night"};
         e.rename = "Nights";
         return e;
       }(),
       "Nights|overnight soak|some|line-2b,line-2d,line-2c|controller.read,runbooks.run|Viewer|"
       "Operator,Lead, night"},
      {"outside text in a message is escaped",
       [] {
         v1::Role r = nightShift();
         // A control character in a name from the server comes back escaped in both places where
         // the message uses the name.
         r.set_name("a\x1b[2Jb");
         return r;
       }(),
       removing(kPermissions, {"x"}),
       "a\\x1b[2Jb has no permission \"x\" to remove — run 'tavrik role show a\\x1b[2Jb'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serialized before and after the call to show that applyRoleEdit reads the fetched role
    // without changing it.
    const std::string before = c.fetched.SerializeAsString();
    auto spec = applyRoleEdit(c.fetched, c.edit);
    EXPECT_EQ(c.fetched.SerializeAsString(), before) << "the fetched role is not changed";
    if (c.fails) {
      ASSERT_FALSE(spec.ok());
      EXPECT_TRUE(spec.error().isUser());
      EXPECT_FALSE(spec.error().unwrap());
      EXPECT_EQ(spec.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    EXPECT_EQ(line(*spec), c.want);
  }
}

}  // namespace
}  // namespace tavrik
