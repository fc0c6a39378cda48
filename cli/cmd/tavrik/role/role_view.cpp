/*
 * Turns an access-service role into its JSON record, the one-line summaries of the role table, and
 * the short and full key-value views written to a stream, and adds command hints to the service's
 * not-found errors. sortedEffective fixes one order of effective permissions: the role's own
 * first, then by inheritance depth, then by source and name. toRoleJSON, inheritedRoles and the
 * full view all use that order. The text views pass role text through terminalSafe, while the JSON
 * keeps it exactly. addWrapped collects the aligned rows of both views, and writeKV prints them.
 */
#include "cli/cmd/tavrik/role/role_view.h"

#include <utf8proc.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

using textfmt::terminalSafe;

// The width in columns that wrapText wraps each view value at; the test fixture's description
// breaks after "line and".
constexpr int kWrapWidth = 64;
// roleError compares the status code with this; any other code, such as 7 in the tests, leaves the
// error as it is.
constexpr int kNotFound = 5;

// Copies each element of a repeated string field into a vector so textfmt::join can take it.
template <class List>
std::vector<std::string> items(const List& list) {
  return {list.begin(), list.end()};
}

template <class List>
std::string joined(const List& list) {
  return textfmt::join(items(list), ", ");
}

// Starts from an explicit JSON array, so an empty list still prints as [].
template <class List>
nlohmann::ordered_json orEmpty(const List& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// 0 for the role's own permission, else how many roles it came through.
size_t depth(const v1::Role& role, const v1::EffectivePermission& p) {
  // For role R: a permission from R with no through gives 0, one from Observer directly gives 1,
  // and one from R through Q gives 2. A source with the role's own name counts as its own only
  // when nothing sits in between.
  if (p.from() == role.name() && p.through().empty()) return 0;
  return static_cast<size_t>(p.through_size()) + 1;
}

// The byte length of the character at the start of s; a byte that does not
// begin a well-formed character counts alone.
size_t codePointLength(std::string_view s) {
  utf8proc_int32_t r = 0;
  // At most four bytes are read, the longest UTF-8 sequence. utf8proc_iterate returns the bytes
  // used or a negative error, and anything not above 0 falls back to 1, so each call moves
  // forward.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &r);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// One row for the key and one per further line of the wrapped value, each
// line made safe for the terminal on its own.
void addWrapped(std::vector<Row>& rows, std::string key, const std::string& value) {
  const std::string wrapped = wrapText(value, kWrapWidth);
  // An empty wrapped value still gives one row, so the key prints with a blank value.
  if (wrapped.empty()) {
    rows.push_back({std::move(key), ""});
    return;
  }
  for (const auto& line : textfmt::split(wrapped, "\n")) {
    // std::exchange hands the key to the first row and leaves an empty key for every line after
    // it.
    rows.push_back({std::exchange(key, ""), terminalSafe(line)});
  }
}

void writeKV(std::ostream& out, const std::vector<Row>& rows) { out << renderKV(rows) << "\n"; }

}  // namespace

nlohmann::ordered_json toRoleJSON(const v1::Role* role) {
  static const v1::Role kNone;
  // A null role reads as a default-constructed one, kept static so the reference stays valid; its
  // texts are then empty, its flags false and its lists empty.
  const v1::Role& r = role != nullptr ? *role : kNone;
  nlohmann::ordered_json effective = nlohmann::ordered_json::array();
  // The effective permissions come in the views' order, not the server's.
  for (const auto& p : sortedEffective(r)) {
    effective.push_back(nlohmann::ordered_json{
        {"name", p.name()},
        {"scope", cloudtypes::scopeName(p.scope())},
        {"from", p.from()},
        {"through", orEmpty(p.through())},
        {"copied", p.copied()},
    });
  }
  // ordered_json keeps the keys in the order written here, and the texts are not run through
  // terminalSafe.
  return nlohmann::ordered_json{
      {"name", r.name()},
      {"description", r.description()},
      {"admin", r.admin()},
      {"allControllers", r.all_controllers()},
      {"controllers", orEmpty(r.controllers())},
      {"inherits", orEmpty(r.inherits())},
      {"permissionsCopiedFrom", orEmpty(r.permissions_copied_from())},
      {"permissions", orEmpty(r.permissions())},
      {"effectivePermissions", std::move(effective)},
      {"assignedTo", orEmpty(r.assigned_to())},
  };
}

std::string controllersSummary(const v1::Role& role, int limit) {
  // all_controllers takes precedence over any listed names.
  if (role.all_controllers()) return "All controllers";
  if (role.controllers().empty()) return "No controllers";
  // A limit of 0, or one not below the count, shows every name. Three names with limit 2 give "a,
  // b, …", and two names with limit 2 give "a, b".
  if (limit > 0 && limit < role.controllers_size()) {
    std::vector<std::string> first(role.controllers().begin(), role.controllers().begin() + limit);
    return textfmt::join(first, ", ") + ", …";
  }
  return joined(role.controllers());
}

std::string permissionsSummary(const v1::Role& role) {
  std::vector<std::string> parts;
  // The parts always come in this order: inherited roles in brackets, copied sources in
  // parentheses, then the role's own permissions, joined by spaces.
  if (!role.inherits().empty()) parts.push_back("[" + joined(role.inherits()) + "]");
  if (!role.permissions_copied_from().empty()) {
    parts.push_back("(copied from " + joined(role.permissions_copied_from()) + ")");
  }
  if (!role.permissions().empty()) parts.push_back(joined(role.permissions()));
  if (parts.empty()) return "No permissions";
  return textfmt::join(parts, " ");
}

std::string truncateText(const std::string& text, size_t n) {
  // Counts characters, not bytes, so five two-byte "é" fit in n = 5.
  if (textfmt::codePointCount(text) <= n) return text;
  std::string_view rest = text;
  size_t cut = 0;
  // Advances n-1 characters to leave room for the ellipsis. For "éééééé" with n = 5, cut stops at
  // byte 8, giving "éééé…". The cut < size check keeps codePointLength off an empty view.
  for (size_t i = 0; i + 1 < n && cut < text.size(); ++i) {
    cut += codePointLength(rest.substr(cut));
  }
  // Trailing blanks and commas are dropped next: 56 x's then ", , yz" at n = 60 cuts to 56 x's
  // plus ", ,", which trims back to the x's.
  std::string out = text.substr(0, cut);
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  return out + "…";
}

std::string assignedSummary(const std::vector<std::string>& names, int limit) {
  if (names.empty()) return "Nobody";
  // A limit of 0 or less, or one at or above the count, lists everyone.
  if (limit <= 0 || static_cast<size_t>(limit) >= names.size()) return textfmt::join(names, ", ");
  std::vector<std::string> first(names.begin(), names.begin() + limit);
  // Five names with limit 2 give "a@x, b@x, +3 more".
  return textfmt::join(first, ", ") + ", +" + std::to_string(names.size() - limit) + " more";
}

std::string permissionSource(const v1::EffectivePermission& p) {
  std::string out = p.from();
  if (!p.through().empty()) out += ", through " + joined(p.through());
  if (p.copied()) out += " (copied)";
  return out;
}

std::vector<v1::EffectivePermission> sortedEffective(const v1::Role& role) {
  // Holds pointers into the role's repeated field, so the role must not change until the copies
  // are made at the end.
  struct Keyed {
    size_t depth;
    std::string key;
    const v1::EffectivePermission* p;
  };
  std::vector<Keyed> keyed;
  for (const auto& p : role.effective_permissions()) {
    // The key joins the source text and the name with no separator. "a" from "AB" keys as "ABa"
    // and "zz" from "A" as "Azz", and "ABa" sorts first because 'B' is below 'z'.
    keyed.push_back({depth(role, p), permissionSource(p) + p.name(), &p});
  }
  // stable_sort keeps the server's order for equal depth and key, for example the same name and
  // source that differ only in scope.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  std::vector<v1::EffectivePermission> out;
  out.reserve(keyed.size());
  // Returns copies, so the role's own field stays in the order it was sent.
  for (const auto& k : keyed) out.push_back(*k.p);
  return out;
}

std::string inheritedRoles(const v1::Role& role) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : sortedEffective(role)) {
    // Copied permissions and the role's own are left out.
    if (p.copied() || depth(role, p) == 0) continue;
    std::string text = p.from();
    if (!p.through().empty()) text += " (through " + joined(p.through()) + ")";
    // The set drops repeated texts, so a source that gave several permissions is listed once, at
    // its first and nearest place.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return textfmt::join(out, ", ");
}

void writeRole(std::ostream& out, const v1::Role& role, bool full) {
  const std::vector<std::string> assignees = items(role.assigned_to());
  std::vector<Row> rows = {{"Name", terminalSafe(role.name())}};
  if (!role.description().empty()) addWrapped(rows, "Description", role.description());
  // Limit 0: both views list every controller.
  addWrapped(rows, "Controllers", controllersSummary(role, 0));
  // The short view ends with the permission summary and only two assignees.
  if (!full) {
    addWrapped(rows, "Permissions", permissionsSummary(role));
    addWrapped(rows, "Assigned to", assignedSummary(assignees, 2));
    writeKV(out, rows);
    return;
  }

  // The Inherits row appears only when some permission came from another role without being
  // copied.
  if (const std::string inherits = inheritedRoles(role); !inherits.empty()) {
    addWrapped(rows, "Inherits", inherits);
  }
  if (!role.permissions_copied_from().empty()) {
    // A single row, not wrapped, however many sources there are.
    rows.push_back({"Copied from", terminalSafe(joined(role.permissions_copied_from()))});
  }
  writeKV(out, rows);

  // The heading is printed outside the key-value rows, and each table line is indented two spaces
  // under it.
  out << " Permissions\n";
  const auto effective = sortedEffective(role);
  if (effective.empty()) {
    out << "   None\n";
  } else {
    std::vector<Row> table;
    for (const auto& p : effective) {
      table.push_back({terminalSafe(p.name()), cloudtypes::scopeName(p.scope()),
                       terminalSafe(permissionSource(p))});
    }
    for (const auto& line :
         textfmt::split(renderTableString({"PERMISSION", "SCOPE", "FROM"}, table), "\n")) {
      out << "  " << line << "\n";
    }
  }
  std::vector<Row> assigned;
  // A separate key-value block after the table, listing every assignee.
  addWrapped(assigned, "Assigned to", assignedSummary(assignees, 0));
  writeKV(out, assigned);
}

errs::Error roleError(errs::Error err) {
  auto st = grpcStatus(err);
  // An error with no status, such as a plain or empty error, or with another code, is returned
  // unchanged.
  if (!st || st->code != kNotFound) return err;
  const std::string& msg = st->message;
  std::string hint;
  // The first matching phrase decides, so a message that names both a user and a role gets the
  // role hint.
  if (msg.find("no role named") != std::string::npos) {
    hint = " — run 'tavrik role list' to see the roles";
  } else if (msg.find("no controller named") != std::string::npos ||
             msg.find("no bench named") != std::string::npos) {
    hint = " — run 'tavrik controller list' to see the Controllers";
  } else if (msg.find("no user matching") != std::string::npos) {
    hint = " — check the email or API user name, or add the user first";
  } else {
    return err;
  }
  // The message is made terminal-safe, and the original error stays as the cause.
  return errs::User(terminalSafe(msg) + hint, std::move(err));
}

}  // namespace tavrik
