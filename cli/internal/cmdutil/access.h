// Who the caller is to the cloud: the platform role and role assignments.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>
#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik::v1 {
class Assignment;
}

namespace tavrik {

class AccountStore;
class Env;

// None when the active account's role is "system_admin".
[[nodiscard]] errs::Error requireSystemAdmin(AccountStore& accounts);
// Whether the active account's role is "system_admin" (reveals `org` and `auth org`).
bool activeAccountIsSystemAdmin(AccountStore& accounts);
// The caller's role assignments as text; none when they could not be fetched.
std::optional<std::string> myRoles(Env& env);
std::string assignmentsText(const google::protobuf::RepeatedPtrField<tavrik::v1::Assignment>& list);

}  // namespace tavrik
