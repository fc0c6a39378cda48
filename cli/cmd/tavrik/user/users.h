// The organisation's users as the user verbs find them: every page of the
// list, a user named by reference, and the roles a new user starts with.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {

class Env;

// Every page of ListUsers, merged into one answer.
errs::Result<tavrik::v1::ListUsersResponse> listAllUsers(Env& env);

// The user a reference names: the one whose id it is, else the one whose
// e-mail or display name it is ignoring case. None or several fail.
errs::Result<tavrik::v1::User> resolveUser(Env& env, const std::string& ref);

// The API user a reference names; a person holds no keys.
errs::Result<tavrik::v1::User> requireAPIUserTarget(Env& env, const std::string& ref);

// One assignment per --role value, trimmed, empty values dropped.
std::vector<tavrik::v1::Assignment> assignmentsFromRoles(const std::vector<std::string>& roles);

}  // namespace tavrik
