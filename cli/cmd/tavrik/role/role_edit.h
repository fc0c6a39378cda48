// role edit's changes and the whole new role they make of the one fetched.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/access_service.pb.h"

namespace tavrik {

// The role lists that role edit changes, in the order they are changed:
// Stations, permissions, inherited roles, roles copied from.
inline constexpr size_t kRoleLists = 4;

// What one role edit asks for, in command-line order within each list.
struct RoleEdit {
  std::optional<std::string> rename;
  std::optional<std::string> description;
  bool allControllers = false;
  std::array<std::vector<std::string>, kRoleLists> add;
  std::array<std::vector<std::string>, kRoleLists> remove;

  // No flag that changes anything.
  bool empty() const;
};

// The complete new role: the fetched one with every change applied, or the
// first change that cannot be made (nothing is sent then).
errs::Result<tavrik::v1::RoleSpec> applyRoleEdit(const tavrik::v1::Role& fetched,
                                                 const RoleEdit& edit);

}  // namespace tavrik
