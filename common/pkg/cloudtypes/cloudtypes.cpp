/*
 * Turns the cloud API's protobuf values into the words the command line prints, parses some of
 * those words back, and pages through ListRunbooks. Run statuses and run kinds come from ordered
 * tables that drive the label, the parse and the list of names alike, so one new row changes all
 * three. Part protocol and field type tokens come from the enum descriptors, with the prefix cut
 * off and the rest lower-cased. listAllRunbooks calls the caller's function once per page until
 * the next-page token is empty or repeats.
 */
#include "common/pkg/cloudtypes/cloudtypes.h"

#include <array>
#include <cstdio>
#include <set>
#include <utility>

#include "common/pkg/textfmt/textfmt.h"

namespace cloudtypes {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a string shorter than prefix is compared whole and gives false.
  return s.substr(0, prefix.size()) == prefix;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside a–z, including those of non-ASCII text, pass unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "a, b or c"
std::string orList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // {"a", "b", "c"} gives "a, b or c"; a single item gives itself, and no items give "".
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

struct RunStatusWord {
  v1::RunbookRunStatus status;
  const char* word;
};

// In the order the run commands list them.
constexpr std::array<RunStatusWord, 9> kRunStatuses = {{
    {v1::RUNBOOK_RUN_STATUS_PENDING, "pending"},
    {v1::RUNBOOK_RUN_STATUS_COPYING, "copying"},
    {v1::RUNBOOK_RUN_STATUS_RUNNING, "running"},
    {v1::RUNBOOK_RUN_STATUS_CANCELLED, "cancelled"},
    {v1::RUNBOOK_RUN_STATUS_PASS, "pass"},
    {v1::RUNBOOK_RUN_STATUS_FAIL, "fail"},
    {v1::RUNBOOK_RUN_STATUS_ERROR, "error"},
    {v1::RUNBOOK_RUN_STATUS_ABORTED, "aborted"},
    {v1::RUNBOOK_RUN_STATUS_SKIPPED, "skipped"},
}};

struct RunKindWord {
  v1::RunKind kind;
  const char* word;
};

constexpr std::array<RunKindWord, 3> kRunKinds = {{
    {v1::RUN_KIND_PRODUCTION, "production"},
    {v1::RUN_KIND_PRE_PRODUCTION, "pre-production"},
    {v1::RUN_KIND_DEVELOPMENT, "development"},
}};

// Pending, copying, running and any unknown number count as not ended, so runInFlight is true for
// them.
bool runEnded(int status) {
  switch (status) {
    case v1::RUNBOOK_RUN_STATUS_CANCELLED:
    case v1::RUNBOOK_RUN_STATUS_PASS:
    case v1::RUNBOOK_RUN_STATUS_FAIL:
    case v1::RUNBOOK_RUN_STATUS_ERROR:
    case v1::RUNBOOK_RUN_STATUS_ABORTED:
    case v1::RUNBOOK_RUN_STATUS_SKIPPED:
      return true;
    default:
      return false;
  }
}

// The value's name without the enum's prefix, lower-cased.
std::string enumToken(const google::protobuf::EnumDescriptor* e, int number,
                      std::string_view prefix) {
  const auto* v = e->FindValueByNumber(number);
  // A number with no value is shown as its digits.
  if (v == nullptr) return std::to_string(number);
  std::string_view name = v->name();
  // A name such as PART_FIELD_TYPE_<NAME> becomes the lower-cased <NAME>; a name without the
  // prefix is only lower-cased.
  if (startsWith(name, prefix)) name.remove_prefix(prefix.size());
  return textfmt::asciiLower(name);
}

// The value of a token: upper-cased behind the prefix; 0 is no value.
std::optional<int> parseEnumToken(const google::protobuf::EnumDescriptor* e, std::string_view token,
                                  std::string_view prefix) {
  // The token is upper-cased before the lookup, so the match ignores ASCII case.
  const auto* v = e->FindValueByName(std::string(prefix) + asciiUpper(token));
  // Number 0 is refused even when its name matches.
  if (v == nullptr || v->number() == 0) return std::nullopt;
  return v->number();
}

}  // namespace

std::string enumString(const google::protobuf::EnumDescriptor* e, int number) {
  const auto* v = e->FindValueByNumber(number);
  // Unlike enumToken, this keeps the value's full name as declared.
  return v != nullptr ? v->name() : std::to_string(number);
}

std::string stationDisplayName(const v1::Controller& c) {
  return c.name().empty() ? c.controller_id() : c.name();
}

std::string reservationLabel(const v1::Controller& c) {
  // Anything not reserved is "free", whatever reserved_by holds; the checks run in this order.
  if (c.reservation_status() != v1::RESERVATION_STATUS_RESERVED) return "free";
  if (startsWith(c.reserved_by(), "update:")) return "an update";
  if (startsWith(c.reserved_by(), "run:")) return "a runbook run";
  if (c.reserved_by_name().empty()) return "another person";
  return c.reserved_by_name();
}

std::string productionVersionText(const v1::Runbook& rb) {
  // A runbook from kLegacySource shows "-" even when a version is set.
  if (rb.production_version().empty() || rb.source() == kLegacySource) return "-";
  return rb.production_version();
}

std::string runbookInputTypeText(const v1::RunbookInput& in) {
  switch (in.type()) {
    case v1::RUNBOOK_INPUT_TYPE_STRING:
      return "string";
    case v1::RUNBOOK_INPUT_TYPE_INTEGER:
      return "integer";
    case v1::RUNBOOK_INPUT_TYPE_ENUM:
      // Enum values a and b read "enum(a|b)".
      return "enum(" + textfmt::join({in.enum_values().begin(), in.enum_values().end()}, "|") + ")";
    case v1::RUNBOOK_INPUT_TYPE_FILE:
      return "file";
    default:
      return "unknown";
  }
}

bool runbookInputMissing(const v1::RunbookInput& in, bool given) {
  if (given) return false;
  // The cloud picks such a file from the input's source.
  if (in.type() == v1::RUNBOOK_INPUT_TYPE_FILE && in.has_source()) return false;
  // Required only counts when neither a default value nor a default file is set.
  return in.required() && in.default_value().empty() && !in.has_default_file();
}

std::string runStatusLabel(int status) {
  for (const auto& s : kRunStatuses) {
    if (s.status == status) return s.word;
  }
  return "unknown";
}

std::string runStatusText(const v1::RunbookRun& run) {
  std::string text = runStatusLabel(run.status());
  // Marginal is shown only on a pass.
  if (run.marginal() && run.status() == v1::RUNBOOK_RUN_STATUS_PASS) text += " (marginal)";
  return text;
}

std::string runKindText(int kind) {
  for (const auto& k : kRunKinds) {
    if (k.kind == kind) return k.word;
  }
  return "-";
}

bool runInFlight(int status) { return !runEnded(status); }

bool runSucceeded(int status) {
  // Skipped counts as success, so runExitStatus gives 0 for it.
  return status == v1::RUNBOOK_RUN_STATUS_PASS || status == v1::RUNBOOK_RUN_STATUS_SKIPPED;
}

std::string runStatusNames() {
  std::vector<std::string> words;
  for (const auto& s : kRunStatuses) words.push_back(s.word);
  return orList(words);
}

std::string runKindNames() {
  std::vector<std::string> words;
  for (const auto& k : kRunKinds) words.push_back(k.word);
  return orList(words);
}

std::optional<v1::RunbookRunStatus> parseRunStatus(std::string_view word) {
  for (const auto& s : kRunStatuses) {
    // Words are compared with textfmt::equalFold, in table order.
    if (textfmt::equalFold(word, s.word)) return s.status;
  }
  return std::nullopt;
}

std::optional<v1::RunKind> parseRunKind(std::string_view word) {
  for (const auto& k : kRunKinds) {
    if (textfmt::equalFold(word, k.word)) return k.kind;
  }
  return std::nullopt;
}

std::string runDetail(const v1::RunbookRun& run) {
  if (!run.status_reason().empty()) return run.status_reason();
  // A cancelled run, or one still in flight, gives "" when it has no reason; other ended runs give
  // "exit <code>".
  if (runEnded(run.status()) && run.status() != v1::RUNBOOK_RUN_STATUS_CANCELLED) {
    return "exit " + std::to_string(run.exit_code());
  }
  return "";
}

int runExitStatus(const v1::RunbookRun& run) {
  // A nonzero exit code wins even over a pass. Otherwise pass and skipped give 0 and every other
  // status gives 1, runs in flight included.
  if (run.exit_code() != 0) return run.exit_code();
  return runSucceeded(run.status()) ? 0 : 1;
}

std::string pushResultWord(const v1::RunbookPushResult& r) {
  if (r.version_created()) return "created";
  if (r.pointer_unchanged()) return "unchanged";
  return "moved";
}

bool hiddenFromRunLog(std::string_view eventName) {
  // The bare prefix "tavrik.peripheral." is not hidden; only names with something after it are.
  constexpr std::string_view kPeripheral = "tavrik.peripheral.";
  return (startsWith(eventName, kPeripheral) && eventName.size() > kPeripheral.size()) ||
         eventName == "tavrik.system.log";
}

std::string unitReferenceLabel(int reference) {
  switch (reference) {
    case v1::UNIT_REFERENCE_KNOWN_GOOD:
      return "known good";
    case v1::UNIT_REFERENCE_KNOWN_BAD:
      return "known bad";
    default:
      return "-";
  }
}

std::string unitReferenceKeyword(int reference) {
  switch (reference) {
    case v1::UNIT_REFERENCE_KNOWN_GOOD:
      return "known-good";
    case v1::UNIT_REFERENCE_KNOWN_BAD:
      return "known-bad";
    default:
      return "none";
  }
}

std::optional<v1::UnitReference> parseUnitReference(std::string_view word) {
  const std::string w = textfmt::asciiLower(word);
  // "none" maps to the unspecified value, so it matches unitReferenceKeyword's default in both
  // directions.
  if (w == "none") return v1::UNIT_REFERENCE_UNSPECIFIED;
  if (w == "known-good") return v1::UNIT_REFERENCE_KNOWN_GOOD;
  if (w == "known-bad") return v1::UNIT_REFERENCE_KNOWN_BAD;
  return std::nullopt;
}

std::string unitStateName(int state) {
  switch (state) {
    case v1::UNIT_STATE_ACTIVE:
      return "active";
    case v1::UNIT_STATE_ARCHIVED:
      return "archived";
    case v1::UNIT_STATE_DELETED:
      return "deleted";
    default:
      return "";
  }
}

std::vector<std::string> partProtocolTokens() {
  const auto* e = v1::PartProtocol_descriptor();
  std::vector<std::string> tokens;
  // Takes the numbers 1 to value_count()-1, skipping 0; a number with no value comes out as its
  // digits from enumToken.
  for (int n = 1; n < e->value_count(); ++n) tokens.push_back(partProtocolToken(n));
  return tokens;
}

std::string partProtocolToken(int protocol) {
  return enumToken(v1::PartProtocol_descriptor(), protocol, "PART_PROTOCOL_");
}

std::string partFieldTypeToken(int type) {
  return enumToken(v1::PartFieldType_descriptor(), type, "PART_FIELD_TYPE_");
}

std::optional<v1::PartProtocol> parsePartProtocol(std::string_view token) {
  auto n = parseEnumToken(v1::PartProtocol_descriptor(), token, "PART_PROTOCOL_");
  if (!n) return std::nullopt;
  return static_cast<v1::PartProtocol>(*n);
}

std::optional<v1::PartFieldType> parsePartFieldType(std::string_view token) {
  auto n = parseEnumToken(v1::PartFieldType_descriptor(), token, "PART_FIELD_TYPE_");
  if (!n) return std::nullopt;
  return static_cast<v1::PartFieldType>(*n);
}

std::string scopeName(int scope) {
  switch (scope) {
    case v1::PERMISSION_SCOPE_CONTROLLER:
      return "controller";
    case v1::PERMISSION_SCOPE_ORG:
      return "org";
    default:
      return "";
  }
}

std::string permissionName(int permission) {
  const auto* v = v1::Permission_descriptor()->FindValueByNumber(permission);
  // 0 and unknown numbers give "".
  if (v == nullptr || permission == 0) return "";
  std::string name = textfmt::asciiLower(
      std::string_view(v->name()).substr(std::string_view("PERMISSION_").size()));
  // Only the first underscore becomes a dot: PERMISSION_A_B_C reads "a.b_c".
  if (auto us = name.find('_'); us != std::string::npos) name[us] = '.';
  return name;
}

std::string orgStateText(std::string_view state) {
  constexpr std::string_view kPrefix = "STATE_";
  // A bare "STATE_" is kept whole rather than cut to "".
  if (startsWith(state, kPrefix) && state.size() > kPrefix.size())
    state.remove_prefix(kPrefix.size());
  return std::string(state);
}

std::string trimStatePrefix(std::string_view state) {
  for (std::string_view prefix : {std::string_view("USER_STATE_"), std::string_view("STATE_")}) {
    // Unlike orgStateText, a bare prefix here gives "".
    if (startsWith(state, prefix)) return std::string(state.substr(prefix.size()));
  }
  return std::string(state);
}

bool isApiUser(const v1::User& u) { return u.user_type() == "api"; }

std::string userTypeText(const v1::User& u) { return isApiUser(u) ? "API user" : "person"; }

std::string assignmentSummary(
    const google::protobuf::RepeatedPtrField<v1::Assignment>& assignments) {
  if (assignments.empty()) return "none";
  std::vector<std::string> items;
  for (const auto& a : assignments) {
    std::string item = a.role();
    if (!a.controllers().empty()) {
      // Role r with controllers c1 and c2 reads "r on c1, c2"; the items are joined with "; ".
      item += " on " + textfmt::join({a.controllers().begin(), a.controllers().end()}, ", ");
    }
    items.push_back(std::move(item));
  }
  return textfmt::join(items, "; ");
}

FullName splitFullName(std::string_view name) {
  std::vector<std::string> words = textfmt::fields(name);
  FullName out;
  if (words.empty()) return out;
  // The last word is the family name and the rest are the given names: "a b c" gives given "a b"
  // and family "c", while a single word is a given name only.
  out.family = words.size() > 1 ? words.back() : "";
  if (words.size() > 1) words.pop_back();
  out.given = textfmt::join(words, " ");
  return out;
}

std::string memberLabel(const v1::User& u) {
  if (!u.display_name().empty()) return u.display_name();
  // Trimming drops the joining space when only one of the two names is set.
  std::string full(textfmt::trimSpace(u.given_name() + " " + u.family_name()));
  if (!full.empty()) return full;
  if (!u.username().empty()) return u.username();
  // The email is the last resort and may itself be empty.
  return u.email();
}

std::optional<v1::ReportKind> parseReportKind(std::string_view word) {
  // Matched exactly, not ignoring case; two words name the bench-failures report.
  static const std::array<std::pair<std::string_view, v1::ReportKind>, 6> kWords = {{
      {"yield", v1::REPORT_KIND_YIELD},
      {"pareto", v1::REPORT_KIND_STEP_PARETO},
      {"control-chart", v1::REPORT_KIND_CONTROL_CHART},
      {"reliability", v1::REPORT_KIND_RELIABILITY},
      {"station-failures", v1::REPORT_KIND_BENCH_FAILURES},
      {"bench-failures", v1::REPORT_KIND_BENCH_FAILURES},
  }};
  for (const auto& [w, kind] : kWords) {
    if (w == word) return kind;
  }
  return std::nullopt;
}

errs::Result<v1::ActivityDirection> parseActivityDirection(std::string_view value) {
  const std::string v = textfmt::asciiLower(value);
  // An empty value means both directions, which is the unspecified value.
  if (v.empty() || v == "both") return v1::ACTIVITY_DIRECTION_UNSPECIFIED;
  if (v == "tx") return v1::ACTIVITY_DIRECTION_TX;
  if (v == "rx") return v1::ACTIVITY_DIRECTION_RX;
  return errs::New("invalid --direction " + textfmt::quote(value) +
                   R"(: expected "tx", "rx" or "both")");
}

std::string activityKindName(int kind) {
  switch (kind) {
    case v1::ACTIVITY_KIND_OPERATION:
      return "operation";
    case v1::ACTIVITY_KIND_DATA:
      return "data";
    case v1::ACTIVITY_KIND_LIFECYCLE:
      return "lifecycle";
    default:
      return "unspecified";
  }
}

std::string activityDirectionName(int direction) {
  switch (direction) {
    case v1::ACTIVITY_DIRECTION_TX:
      return "tx";
    case v1::ACTIVITY_DIRECTION_RX:
      return "rx";
    default:
      return "";
  }
}

std::string datasetUnitText(std::string_view unit) { return unit == "1" ? "" : std::string(unit); }

std::string humanizeBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  int64_t divisor = 1024;
  int unit = 0;
  // 5242880 bytes: q = 5120 ≥ 1024, so the divisor becomes 1 MiB and unit 1; then q = 5, and the
  // result is "5.0 MB". 1536 skips the loop and reads "1.5 KB".
  for (int64_t q = bytes >> 10; q >= 1024; q >>= 10) {
    divisor *= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %cB",
                static_cast<double>(bytes) / static_cast<double>(divisor), "KMGTPE"[unit]);
  return buf;
}

errs::Result<std::vector<v1::Runbook>> listAllRunbooks(const ListRunbooksCall& call) {
  v1::ListRunbooksRequest req;
  std::vector<v1::Runbook> all;
  std::set<std::string> seen;
  for (;;) {
    // The first request carries no page; each later one carries only the previous page's token.
    auto page = call(req);
    if (!page.ok()) return errs::Wrap("ListRunbooks: ", page.error());
    all.insert(all.end(), page->runbooks().begin(), page->runbooks().end());
    const std::string& next = page->page().next_page_token();
    // A token seen before would only lead round the same pages again.
    if (next.empty() || !seen.insert(next).second) return all;
    v1::PageRequest more;
    more.set_page_token(next);
    *req.mutable_page() = std::move(more);
  }
}

}  // namespace cloudtypes
