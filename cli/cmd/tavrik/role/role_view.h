// How a role reads: its JSON record, the summaries of the role table, the
// order of its effective permissions, its text views, and the hints added
// to the access service's "not found" answers.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/access_service.pb.h"

namespace tavrik {

// A role as --format json prints it, keys in a fixed order and every list
// a list (never null). A missing role gives empty texts, false flags and
// empty lists.
nlohmann::ordered_json toRoleJSON(const tavrik::v1::Role* role);

// "All controllers", "No controllers", or the names joined by ", "; with a
// limit above 0 and below their number, the first limit names and ", …".
std::string controllersSummary(const tavrik::v1::Role& role, int limit);
// "[inherited] (copied from copied) own, permissions", or "No permissions".
std::string permissionsSummary(const tavrik::v1::Role& role);
// text cut to n characters: the first n-1 less trailing blanks and commas, then "…".
std::string truncateText(const std::string& text, size_t n);
// "Nobody", all names, or the first limit and ", +N more".
std::string assignedSummary(const std::vector<std::string>& names, int limit);

// Where a permission comes from: "Operator", "Observer, through Auditor",
// "Operator (copied)".
std::string permissionSource(const tavrik::v1::EffectivePermission& p);
// The role's effective permissions, its own first, then by how far they
// were inherited, then by source and name; ties keep the server's order.
std::vector<tavrik::v1::EffectivePermission> sortedEffective(const tavrik::v1::Role& role);
// The roles the role inherits from, nearest first ("Observer, Viewer
// (through Observer)"); empty when it inherits nothing.
std::string inheritedRoles(const tavrik::v1::Role& role);

// The short view (name, description, controllers, permissions, two
// assignees) or, with full, every effective permission and every assignee.
void writeRole(std::ostream& out, const tavrik::v1::Role& role, bool full);

// A not-found answer of the access service with the command that helps:
// the role list, the controller list, or a check of the user reference.
// Other errors pass unchanged.
errs::Error roleError(errs::Error err);

}  // namespace tavrik
