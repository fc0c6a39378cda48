// How the cloud's records read for users: enum names, Station and run words,
// unit, part, user and organisation texts, sizes, and paging through every
// runbook.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/access_service.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/part_service.pb.h"
#include "tavrik/v1/types.pb.h"
#include "tavrik/v1/unit_service.pb.h"

namespace cloudtypes {

namespace v1 = tavrik::v1;

// ---- Enums

// The schema name of an enum value ("NODE_STATUS_DONE"), or its decimal
// number when the enum does not name it ("9").
std::string enumString(const google::protobuf::EnumDescriptor* e, int number);

template <class E>
std::string enumString(E value) {
  return enumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// ---- Stations

// The colour a label gets when it is created without one.
inline constexpr std::string_view kDefaultLabelColor = "#6b7280";

// The Station's name, or its id when the name is empty.
std::string stationDisplayName(const v1::Controller& c);

// Who holds the Station: "free", "an update", "a runbook run", the holder's
// name, or "another person".
std::string reservationLabel(const v1::Controller& c);

// ---- Runbooks and runs

// The source of runbooks made before bundles.
inline constexpr std::string_view kLegacySource = "legacy";

// The production version, or "-" when there is none or the runbook is legacy.
std::string productionVersionText(const v1::Runbook& rb);

// "string", "integer", "enum(a|b)", "file", or "unknown".
std::string runbookInputTypeText(const v1::RunbookInput& in);

// Whether a run that gives (given) or does not give the input lacks it.
bool runbookInputMissing(const v1::RunbookInput& in, bool given);

// A run status's word ("pending", ..., "skipped"), "unknown" for any other.
std::string runStatusLabel(int status);
// runStatusLabel, with " (marginal)" after a marginal pass.
std::string runStatusText(const v1::RunbookRun& run);
// A run kind's word ("production", "pre-production", "development"), "-" for
// any other.
std::string runKindText(int kind);
// True unless the run has ended (cancelled, or pass to skipped); a number
// outside the enum counts as in flight.
bool runInFlight(int status);
// Pass and skipped.
bool runSucceeded(int status);
// The words in listing order: "pending, copying, ..., aborted or skipped".
std::string runStatusNames();
std::string runKindNames();
// The value whose word equals the text ignoring case.
std::optional<v1::RunbookRunStatus> parseRunStatus(std::string_view word);
std::optional<v1::RunKind> parseRunKind(std::string_view word);
// Why the run ended: its reason, else "exit N" for an ended run that was not
// cancelled, else empty.
std::string runDetail(const v1::RunbookRun& run);
// The exit status that following the run ends with: its exit code when not 0,
// else 0 for pass and skipped and 1 for any other end. A code that a process
// status would cut to 0 (256, -512) gives 1.
int runExitStatus(const v1::RunbookRun& run);

// What a push did to one runbook: "created", "unchanged" or "moved".
std::string pushResultWord(const v1::RunbookPushResult& r);

// Whether the run log views leave an entry of this event name out: peripheral
// events ("tavrik.peripheral." and more) and "tavrik.system.log".
bool hiddenFromRunLog(std::string_view eventName);

// ---- Units

// "known good", "known bad", or "-".
std::string unitReferenceLabel(int reference);
// The command-line word of a reference: "known-good", "known-bad", or "none"
// for any other value.
std::string unitReferenceKeyword(int reference);
// "none", "known-good" or "known-bad", in any case.
std::optional<v1::UnitReference> parseUnitReference(std::string_view word);
// "active", "archived", "deleted", or empty.
std::string unitStateName(int state);

// ---- Parts

// The protocol tokens in number order, without the unspecified value:
// gpio, uart, i2c, ... hdmi.
std::vector<std::string> partProtocolTokens();
// A value's token: its name without the enum's prefix, lower-cased.
std::string partProtocolToken(int protocol);
std::string partFieldTypeToken(int type);
// A token in any case; the unspecified value and unknown tokens are refused.
std::optional<v1::PartProtocol> parsePartProtocol(std::string_view token);
std::optional<v1::PartFieldType> parsePartFieldType(std::string_view token);

// ---- Access

// "controller", "org", or empty.
std::string scopeName(int scope);
// A permission's text name: "controller.read", "runbooks.image_read"; empty
// for the unspecified value and numbers the enum does not name.
std::string permissionName(int permission);

// ---- Organisations and users

// An organisation's state without a leading "STATE_" when more follows it.
std::string orgStateText(std::string_view state);
// A user's state without the first of "USER_STATE_" and "STATE_" it begins
// with.
std::string trimStatePrefix(std::string_view state);
// API users have the user type "api"; everybody else is a person.
bool isApiUser(const v1::User& u);
// "API user" or "person".
std::string userTypeText(const v1::User& u);
// A user's roles: "Admin; Operator on a, b", or "none".
std::string assignmentSummary(
    const google::protobuf::RepeatedPtrField<v1::Assignment>& assignments);

struct FullName {
  std::string given;
  std::string family;
};
// Splits at runs of white space: the last word is the family name.
FullName splitFullName(std::string_view name);

// How a member is named where only the user record is at hand: the display
// name, the given and family names, the username or the e-mail address,
// whichever comes first non-empty; empty when there is none.
std::string memberLabel(const v1::User& u);

// ---- Reports, activity, data

// The report word: "yield", "pareto", "control-chart", "reliability",
// "station-failures" or "bench-failures".
std::optional<v1::ReportKind> parseReportKind(std::string_view word);

// "tx", "rx", or "both" or empty (no filter), in any case.
errs::Result<v1::ActivityDirection> parseActivityDirection(std::string_view value);
// "operation", "data", "lifecycle", or "unspecified".
std::string activityKindName(int kind);
// "tx", "rx", or empty.
std::string activityDirectionName(int direction);

// A dataset's unit as shown: blank for "1" (a plain number).
std::string datasetUnitText(std::string_view unit);

// ---- Sizes

// "%d B" below 1024, else "%.1f %cB" in binary steps (K, M, G, T, P, E).
std::string humanizeBytes(int64_t bytes);

// ---- Paging

// Sends one ListRunbooks request and gives its answer.
using ListRunbooksCall =
    std::function<errs::Result<v1::ListRunbooksResponse>(const v1::ListRunbooksRequest&)>;

// Every active runbook of the organisation, page after page until a page
// carries no next token, or one already followed. A failed call ends it
// with "ListRunbooks: %w".
errs::Result<std::vector<v1::Runbook>> listAllRunbooks(const ListRunbooksCall& call);

}  // namespace cloudtypes
