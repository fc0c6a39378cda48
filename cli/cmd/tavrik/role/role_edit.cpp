/*
 * Builds the complete RoleSpec that role edit sends by copying the fetched role's name,
 * description, scope and four lists, then applying the rename, description, scope switch and each
 * list's removals and additions. The fetched role is only read. The lists are changed in
 * kRoleLists order, with removals before additions in each list. The first change that cannot be
 * made returns a user error instead of a spec.
 */
#include "cli/cmd/tavrik/role/role_edit.h"

#include <algorithm>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

using textfmt::terminalSafe;

using Names = google::protobuf::RepeatedPtrField<std::string>;

// The noun each list goes by in messages.
constexpr std::array<const char*, kRoleLists> kNouns = {"controller", "permission",
                                                        "inherited role", "role to copy from"};

// Pointers into spec, in the order of kNouns and of RoleEdit's add and remove arrays, so index 0
// is the controller list; they stay valid only while spec does.
std::array<Names*, kRoleLists> listsOf(v1::RoleSpec& spec) {
  return {spec.mutable_controllers(), spec.mutable_permissions(), spec.mutable_inherits(),
          spec.mutable_permissions_copied_from()};
}

}  // namespace

bool RoleEdit::empty() const {
  if (rename || description || allControllers) return false;
  for (size_t i = 0; i < kRoleLists; ++i) {
    if (!add[i].empty() || !remove[i].empty()) return false;
  }
  return true;
}

errs::Result<v1::RoleSpec> applyRoleEdit(const v1::Role& fetched, const RoleEdit& edit) {
  v1::RoleSpec spec;
  spec.set_name(fetched.name());
  spec.set_description(fetched.description());
  spec.set_all_controllers(fetched.all_controllers());
  *spec.mutable_controllers() = fetched.controllers();
  *spec.mutable_permissions() = fetched.permissions();
  *spec.mutable_inherits() = fetched.inherits();
  *spec.mutable_permissions_copied_from() = fetched.permissions_copied_from();

  if (edit.rename) spec.set_name(*edit.rename);
  if (edit.description) spec.set_description(*edit.description);

  // Error messages name the role as fetched, escaped for the terminal; only the final
  // no-controller check uses the new name.
  const std::string name = terminalSafe(fetched.name());
  const bool stationChanges = !edit.add[0].empty() || !edit.remove[0].empty();
  if (edit.allControllers) {
    if (stationChanges) {
      return errs::User(
          "--all-controllers cannot be combined with --add-controller or --remove-controller — "
          "choose one");
    }
    spec.set_all_controllers(true);
    spec.clear_controllers();
  } else if (stationChanges && fetched.all_controllers()) {
    if (!edit.remove[0].empty()) {
      return errs::User(name +
                        " applies to all controllers — use --add-controller to limit it to "
                        "some");
    }
    // The added Stations become the whole list.
    spec.set_all_controllers(false);
    // Cleared before the additions run, so a role on all controllers given line-2c and line-2d
    // ends with exactly those two.
    spec.clear_controllers();
  }

  const auto lists = listsOf(spec);
  for (size_t i = 0; i < kRoleLists; ++i) {
    Names& list = *lists[i];
    for (const auto& value : edit.remove[i]) {
      // An exact, case-sensitive match, and only the first copy is erased, so a value listed twice
      // for removal fails the second time.
      auto it = std::find(list.begin(), list.end(), value);
      if (it == list.end()) {
        return errs::User(name + " has no " + kNouns[i] + " " + textfmt::quote(value) +
                          " to remove — run 'tavrik role show " + name + "'");
      }
      list.erase(it);
    }
    for (const auto& value : edit.add[i]) {
      // Values already present are skipped, so duplicates collapse, and removing then re-adding a
      // value moves it to the end.
      if (std::find(list.begin(), list.end(), value) == list.end()) *list.Add() = value;
    }
  }

  if (!spec.all_controllers() && spec.controllers().empty()) {
    return errs::User(terminalSafe(spec.name()) +
                      " would apply to no controller — add a controller, or use --all-controllers");
  }
  return spec;
}

}  // namespace tavrik
