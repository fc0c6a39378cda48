/*
 * Checks the cloudtypes text helpers against tables of edge cases: numbers that an enum does not
 * name, values outside each enum, case and spacing in parsed words, and empty input. The paging
 * tests drive listAllRunbooks through FakeRunbookPages, which serves canned pages keyed by page
 * token and records every request, so they can check both the runbooks gathered and the requests
 * sent. The last test runs each descriptor-based lookup in a fresh process, so that the lookup is
 * the first thing that process does.
 */
#include "common/pkg/cloudtypes/cloudtypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "testing/fresh_process.h"

namespace cloudtypes {
namespace {

// Numbers that the enum leaves unnamed come back as plain decimal digits. This covers numbers past
// the last value, gaps inside the enum, reserved numbers and negatives.
TEST(EnumString, NamesOrDigits) {
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    int number;
    std::string want;
  };
  // NodeStatus 9 lies past the named values, RunbookRunStatus 4 is a gap between named values, and
  // Permission -7 checks that a negative number keeps its sign.
  const std::vector<Case> cases = {
      {v1::NodeStatus_descriptor(), 3, "NODE_STATUS_DONE"},
      {v1::NodeStatus_descriptor(), 9, "9"},
      {v1::Feature_descriptor(), 1, "1"},  // reserved, so unnamed
      {v1::Feature_descriptor(), 2, "FEATURE_CONTAINER_SHELL"},
      {v1::RunbookRunStatus_descriptor(), 4, "4"},
      {v1::Permission_descriptor(), -7, "-7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(enumString(c.e, c.number), c.want) << c.e->name() << " " << c.number;
  // The template overload looks up the descriptor from the enum type, so casting an unnamed number
  // into the type (12 below) still gives digits.
  EXPECT_EQ(enumString(v1::RUNBOOK_RUN_STATUS_SKIPPED), "RUNBOOK_RUN_STATUS_SKIPPED");
  EXPECT_EQ(enumString(static_cast<v1::ReportKind>(12)), "12");
}

// Builds a Controller with only the reservation fields set; taking an int lets a case pass status
// 0, which has no name here.
v1::Controller station(int status, std::string by, std::string byName) {
  v1::Controller c;
  c.set_reservation_status(static_cast<v1::ReservationStatus>(status));
  c.set_reserved_by(std::move(by));
  c.set_reserved_by_name(std::move(byName));
  return c;
}

// Any status other than reserved reads "free", whoever is recorded as holder. When reserved,
// "update:" and "run:" prefixes win over the holder's name, even with nothing after the colon.
// "update1.4" has no colon, so it falls through to the name. An unrecognised holder with an empty
// name gives "another person".
TEST(Stations, ReservationLabelTestsInOrder) {
  struct Case {
    v1::Controller c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {station(0, "user:1", "Ada"), "free"},
      {station(v1::RESERVATION_STATUS_AVAILABLE, "run:9", "Ada"), "free"},
      {station(v1::RESERVATION_STATUS_RESERVED, "update:", "Ada"), "an update"},
      {station(v1::RESERVATION_STATUS_RESERVED, "update:1.4", ""), "an update"},
      {station(v1::RESERVATION_STATUS_RESERVED, "update1.4", "Ada"), "Ada"},
      {station(v1::RESERVATION_STATUS_RESERVED, "run:", "Ada"), "a runbook run"},
      {station(v1::RESERVATION_STATUS_RESERVED, "run:abc", "Ada"), "a runbook run"},
      {station(v1::RESERVATION_STATUS_RESERVED, "user:7", ""), "another person"},
      {station(v1::RESERVATION_STATUS_RESERVED, "", "Grace Hopper"), "Grace Hopper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservationLabel(c.c), c.want)
        << c.c.reserved_by() << " / " << c.c.reserved_by_name();
  }

  // The id is shown only while the name is empty.
  v1::Controller unnamed;
  unnamed.set_controller_id("a1b2");
  EXPECT_EQ(stationDisplayName(unnamed), "a1b2");
  unnamed.set_name("line-2a");
  EXPECT_EQ(stationDisplayName(unnamed), "line-2a");
}

// 0, 3, 4 and 12 all read "unknown" and count as in flight, so any number outside the ended set is
// treated as still running. Only pass (7) and skipped (11) succeed.
TEST(Runs, StatusWordsAndStates) {
  struct Case {
    int status;
    std::string label;
    bool inFlight;
    bool succeeded;
  };
  const std::vector<Case> cases = {
      {0, "unknown", true, false},    {1, "pending", true, false},   {6, "copying", true, false},
      {2, "running", true, false},    {3, "unknown", true, false},   {4, "unknown", true, false},
      {5, "cancelled", false, false}, {7, "pass", false, true},      {8, "fail", false, false},
      {9, "error", false, false},     {10, "aborted", false, false}, {11, "skipped", false, true},
      {12, "unknown", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(runStatusLabel(c.status), c.label);
    EXPECT_EQ(runInFlight(c.status), c.inFlight);
    EXPECT_EQ(runSucceeded(c.status), c.succeeded);
  }
  // The listing order is not number order: copying (6) comes before running (2).
  EXPECT_EQ(runStatusNames(),
            "pending, copying, running, cancelled, pass, fail, error, aborted or skipped");
  EXPECT_EQ(runKindNames(), "production, pre-production or development");
  EXPECT_EQ(runKindText(v1::RUN_KIND_PRE_PRODUCTION), "pre-production");
  // Both the unspecified value 0 and the out-of-range 4 give "-".
  EXPECT_EQ(runKindText(0), "-");
  EXPECT_EQ(runKindText(4), "-");
}

// Matching ignores case but compares the whole word. A leading space, the empty string and
// "unknown" are refused, even though runStatusLabel produces "unknown".
TEST(Runs, ParseWordsIgnoringCase) {
  struct Case {
    std::string word;
    std::optional<v1::RunbookRunStatus> status;
    std::optional<v1::RunKind> kind;
  };
  const std::vector<Case> cases = {
      {"PASS", v1::RUNBOOK_RUN_STATUS_PASS, std::nullopt},
      {"Cancelled", v1::RUNBOOK_RUN_STATUS_CANCELLED, std::nullopt},
      {"\xC5\xBFkipped", v1::RUNBOOK_RUN_STATUS_SKIPPED, std::nullopt},  // long s folds to s
      {"Pre-Production", std::nullopt, v1::RUN_KIND_PRE_PRODUCTION},
      {"development", std::nullopt, v1::RUN_KIND_DEVELOPMENT},
      {"unknown", std::nullopt, std::nullopt},
      {"success", std::nullopt, std::nullopt},
      {" pass", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRunStatus(c.word), c.status) << c.word;
    EXPECT_EQ(parseRunKind(c.word), c.kind) << c.word;
  }
}

// Builds a run from raw numbers, so cases can use any status, including unnamed ones.
v1::RunbookRun run(int status, bool marginal, int exitCode, std::string reason) {
  v1::RunbookRun r;
  r.set_status(static_cast<v1::RunbookRunStatus>(status));
  r.set_marginal(marginal);
  r.set_exit_code(exitCode);
  r.set_status_reason(std::move(reason));
  return r;
}

TEST(Runs, TextDetailAndExitStatus) {
  struct Case {
    v1::RunbookRun r;
    std::string text;
    std::string detail;
    int exit;
  };
  // Traced rules: " (marginal)" appears only on pass, so a marginal fail reads "fail". The detail
  // prefers the reason; without one it gives "exit N" for an ended, non-cancelled run, and empty
  // for cancelled or in-flight runs. A non-zero exit code wins (pass with 2 exits 2), while error,
  // cancelled and in-flight runs with code 0 exit 1.
  const std::vector<Case> cases = {
      {run(7, true, 0, ""), "pass (marginal)", "exit 0", 0},
      {run(8, true, 3, ""), "fail", "exit 3", 3},
      {run(9, false, 0, ""), "error", "exit 0", 1},
      {run(5, false, 0, ""), "cancelled", "", 1},
      {run(5, false, 0, "stopped by Ada"), "cancelled", "stopped by Ada", 1},
      {run(11, false, 0, ""), "skipped", "exit 0", 0},
      {run(7, false, 2, "limit"), "pass", "limit", 2},
      {run(2, true, 0, ""), "running", "", 1},
      {run(6, false, 0, ""), "copying", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.detail);
    EXPECT_EQ(runStatusText(c.r), c.text);
    EXPECT_EQ(runDetail(c.r), c.detail);
    EXPECT_EQ(runExitStatus(c.r), c.exit);
  }
}

TEST(Runbooks, InputsVersionsAndPushWords) {
  auto input = [](v1::RunbookInputType type, bool required) {
    v1::RunbookInput in;
    in.set_key("k");
    in.set_type(type);
    in.set_required(required);
    return in;
  };
  // The enum values are joined with "|" in the order they were added.
  v1::RunbookInput enumIn = input(v1::RUNBOOK_INPUT_TYPE_ENUM, false);
  enumIn.add_enum_values("fast");
  enumIn.add_enum_values("slow");
  EXPECT_EQ(runbookInputTypeText(enumIn), "enum(fast|slow)");
  // An enum input with no values still gets its parentheses.
  EXPECT_EQ(runbookInputTypeText(input(v1::RUNBOOK_INPUT_TYPE_ENUM, false)), "enum()");
  EXPECT_EQ(runbookInputTypeText(input(v1::RUNBOOK_INPUT_TYPE_INTEGER, false)), "integer");
  EXPECT_EQ(runbookInputTypeText(input(v1::RUNBOOK_INPUT_TYPE_FILE, false)), "file");
  // 9 is not a named input type, so it falls to "unknown".
  EXPECT_EQ(runbookInputTypeText(input(static_cast<v1::RunbookInputType>(9), false)), "unknown");

  v1::RunbookInput withDefault = input(v1::RUNBOOK_INPUT_TYPE_STRING, true);
  withDefault.set_default_value("x");
  v1::RunbookInput withFile = input(v1::RUNBOOK_INPUT_TYPE_FILE, true);
  withFile.mutable_default_file()->set_filename("fw.bin");
  v1::RunbookInput fromSource = input(v1::RUNBOOK_INPUT_TYPE_FILE, true);
  fromSource.mutable_source()->set_repository_url("https://github.com/acme/fw");
  struct Case {
    std::string name;
    v1::RunbookInput in;
    bool given;
    bool missing;
  };
  // An input counts as missing only when it is required, not given, and has no default value, no
  // default file and no source.
  const std::vector<Case> cases = {
      {"required, nothing", input(v1::RUNBOOK_INPUT_TYPE_STRING, true), false, true},
      {"required, given", input(v1::RUNBOOK_INPUT_TYPE_STRING, true), true, false},
      {"optional", input(v1::RUNBOOK_INPUT_TYPE_STRING, false), false, false},
      {"default value", withDefault, false, false},
      {"default file", withFile, false, false},
      {"file from a source", fromSource, false, false},
      {"file without anything", input(v1::RUNBOOK_INPUT_TYPE_FILE, true), false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(runbookInputMissing(c.in, c.given), c.missing) << c.name;

  // The version shows only when it is set and the source is not "legacy". Setting source back to
  // "legacy" hides a version that is already set.
  v1::Runbook rb;
  rb.set_source("acme/fw");
  EXPECT_EQ(productionVersionText(rb), "-");
  rb.set_production_version("main");
  EXPECT_EQ(productionVersionText(rb), "main");
  rb.set_source("legacy");
  EXPECT_EQ(productionVersionText(rb), "-");

  // With both flags false the word is "moved".
  v1::RunbookPushResult r;
  EXPECT_EQ(pushResultWord(r), "moved");
  r.set_pointer_unchanged(true);
  EXPECT_EQ(pushResultWord(r), "unchanged");
  r.set_version_created(true);  // checked first
  EXPECT_EQ(pushResultWord(r), "created");
}

// The peripheral prefix needs at least one character after it, so "tavrik.peripheral." alone stays
// visible. "tavrik.system.log" must match exactly, so "tavrik.system.log2" is shown.
TEST(Logs, RunLogLeavesOutPeripheralAndSystemEvents) {
  struct Case {
    std::string event;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"tavrik.peripheral.gpio.write", true},
      {"tavrik.peripheral.x", true},
      {"tavrik.peripheral.", false},
      {"tavrik.system.log", true},
      {"tavrik.system.log2", false},
      {"tavrik.task.plan", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hiddenFromRunLog(c.event), c.hidden) << c.event;
}

TEST(Units, ReferenceAndStateWords) {
  struct Case {
    int value;
    std::string label;
    std::string keyword;
    std::string state;
  };
  // One number is fed to three different enums. 3 is a unit state ("deleted") but not a reference,
  // and 7 is none of them.
  const std::vector<Case> cases = {
      {0, "-", "none", ""},
      {1, "known good", "known-good", "active"},
      {2, "known bad", "known-bad", "archived"},
      {3, "-", "none", "deleted"},
      {7, "-", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(unitReferenceLabel(c.value), c.label);
    EXPECT_EQ(unitReferenceKeyword(c.value), c.keyword);
    EXPECT_EQ(unitStateName(c.value), c.state);
  }
  EXPECT_EQ(parseUnitReference("KNOWN-GOOD"), v1::UNIT_REFERENCE_KNOWN_GOOD);
  EXPECT_EQ(parseUnitReference("known-bad"), v1::UNIT_REFERENCE_KNOWN_BAD);
  // "None" parses to the unspecified value rather than being refused. The spaced label form "known
  // good" is not accepted as a keyword.
  EXPECT_EQ(parseUnitReference("None"), v1::UNIT_REFERENCE_UNSPECIFIED);
  EXPECT_EQ(parseUnitReference("golden"), std::nullopt);
  EXPECT_EQ(parseUnitReference("known good"), std::nullopt);
}

TEST(Parts, TokensAndLookups) {
  // Tokens come out in enum number order, with the unspecified value left out.
  EXPECT_EQ(partProtocolTokens(),
            (std::vector<std::string>{"gpio", "uart", "i2c", "spi", "jtag", "can", "ethernet",
                                      "wifi", "usb", "power", "hdmi"}));
  EXPECT_EQ(partFieldTypeToken(v1::PART_FIELD_TYPE_BOOLEAN), "boolean");
  // A number the enum does not name gives its digits instead of a token.
  EXPECT_EQ(partProtocolToken(42), "42");

  struct Case {
    std::string token;
    std::optional<v1::PartProtocol> protocol;
    std::optional<v1::PartFieldType> type;
  };
  // Each token is tried against both enums, so every case also checks that it does not match the
  // other one. "unspecified" is refused in any case.
  const std::vector<Case> cases = {
      {"Gpio", v1::PART_PROTOCOL_GPIO, std::nullopt},
      {"hdmi", v1::PART_PROTOCOL_HDMI, std::nullopt},
      {"Text", std::nullopt, v1::PART_FIELD_TYPE_TEXT},
      {"part", std::nullopt, v1::PART_FIELD_TYPE_PART},
      {"unspecified", std::nullopt, std::nullopt},
      {"UNSPECIFIED", std::nullopt, std::nullopt},
      {"bogus", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePartProtocol(c.token), c.protocol) << c.token;
    EXPECT_EQ(parsePartFieldType(c.token), c.type) << c.token;
  }
}

TEST(Access, ScopeAndPermissionNames) {
  EXPECT_EQ(scopeName(v1::PERMISSION_SCOPE_CONTROLLER), "controller");
  EXPECT_EQ(scopeName(v1::PERMISSION_SCOPE_ORG), "org");
  // Both 0 and the unnamed 5 give an empty scope.
  EXPECT_EQ(scopeName(0), "");
  EXPECT_EQ(scopeName(5), "");

  struct Case {
    int permission;
    std::string want;
  };
  // The names keep their underscores within each part, and use a dot between the area and the
  // action.
  const std::vector<Case> cases = {
      {v1::PERMISSION_CONTROLLER_READ, "controller.read"},
      {v1::PERMISSION_RUNBOOKS_RUN, "runbooks.run"},
      {v1::PERMISSION_CONTROLLER_RESERVATION_OVERRIDE, "controller.reservation_override"},
      {v1::PERMISSION_RUNBOOKS_IMAGE_WRITE, "runbooks.image_write"},
      {v1::PERMISSION_LABELS_MANAGE, "labels.manage"},
      {v1::PERMISSION_UNSPECIFIED, ""},
      {99, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(permissionName(c.permission), c.want) << c.permission;
}

TEST(Users, StatesTypesAndNames) {
  struct StateCase {
    std::string state;
    std::string org;
    std::string user;
  };
  // orgStateText strips "STATE_" only when text follows it, and ignores "USER_STATE_".
  // trimStatePrefix strips either prefix even when nothing is left.
  const std::vector<StateCase> states = {
      {"STATE_ACTIVE", "ACTIVE", "ACTIVE"},
      {"STATE_", "STATE_", ""},
      {"USER_STATE_ACTIVE", "USER_STATE_ACTIVE", "ACTIVE"},
      {"USER_STATE_", "USER_STATE_", ""},
      {"active", "active", "active"},
      {"", "", ""},
  };
  for (const auto& c : states) {
    EXPECT_EQ(orgStateText(c.state), c.org) << c.state;
    EXPECT_EQ(trimStatePrefix(c.state), c.user) << c.state;
  }

  // The comparison is case-sensitive: only the exact "api" marks an API user, so "API" reads as
  // "person".
  v1::User u;
  u.set_user_type("api");
  EXPECT_TRUE(isApiUser(u));
  EXPECT_EQ(userTypeText(u), "API user");
  u.set_user_type("human");
  EXPECT_EQ(userTypeText(u), "person");
  u.set_user_type("API");
  EXPECT_EQ(userTypeText(u), "person");
}

TEST(Users, AssignmentSummary) {
  auto assign = [](std::string role, std::vector<std::string> stations) {
    v1::Assignment a;
    a.set_role(std::move(role));
    for (auto& s : stations) a.add_controllers(s);
    return a;
  };
  struct Case {
    std::vector<v1::Assignment> in;
    std::string want;
  };
  // Assignments are joined with "; " and stations with ", ". A role without stations has no " on"
  // part, and an empty list gives "none".
  const std::vector<Case> cases = {
      {{}, "none"},
      {{assign("Admin", {})}, "Admin"},
      {{assign("Operator", {"a", "b"})}, "Operator on a, b"},
      {{assign("Admin", {}), assign("Operator", {"line-2a"})}, "Admin; Operator on line-2a"},
  };
  for (const auto& c : cases) {
    // Builds the repeated field from copies of the case's assignments, since the summary takes
    // protobuf's container type.
    google::protobuf::RepeatedPtrField<v1::Assignment> list(c.in.begin(), c.in.end());
    EXPECT_EQ(assignmentSummary(list), c.want);
  }
}

TEST(Users, SplitFullName) {
  struct Case {
    std::string name;
    std::string given;
    std::string family;
  };
  // Runs of spaces or tabs between given words collapse to one space. Leading and trailing white
  // space is dropped, and blank input leaves both parts empty.
  const std::vector<Case> cases = {
      {"Ada", "Ada", ""},
      {"Ada Lovelace", "Ada", "Lovelace"},
      {"Mary  Ann\tEvans", "Mary Ann", "Evans"},
      {"  Grace Hopper  ", "Grace", "Hopper"},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    FullName got = splitFullName(c.name);
    EXPECT_EQ(got.given, c.given) << c.name;
    EXPECT_EQ(got.family, c.family) << c.name;
  }
}

TEST(Users, MemberLabelTakesTheFirstNonEmpty) {
  auto user = [](std::string display, std::string given, std::string family, std::string username,
                 std::string email) {
    v1::User u;
    u.set_display_name(std::move(display));
    u.set_given_name(std::move(given));
    u.set_family_name(std::move(family));
    u.set_username(std::move(username));
    u.set_email(std::move(email));
    return u;
  };
  struct Case {
    v1::User u;
    std::string want;
  };
  // The given and family names are joined with a space when both are set, and either one alone is
  // used as it is. Everything empty gives an empty label.
  const std::vector<Case> cases = {
      {user("Ada L.", "Ada", "Lovelace", "ada", "ada@x"), "Ada L."},
      {user("", "Ada", "Lovelace", "ada", "ada@x"), "Ada Lovelace"},
      {user("", "", "Lovelace", "ada", "ada@x"), "Lovelace"},
      {user("", "Ada", "", "ada", "ada@x"), "Ada"},
      {user("", "", "", "ada", "ada@x"), "ada"},
      {user("", "", "", "", "ada@x"), "ada@x"},
      {user("", "", "", "", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memberLabel(c.u), c.want);
}

TEST(Reports, KindWords) {
  struct Case {
    std::string word;
    std::optional<v1::ReportKind> want;
  };
  // "pareto" maps to the STEP_PARETO value, but "step-pareto" itself is refused.
  // "station-failures" and "bench-failures" both give BENCH_FAILURES.
  const std::vector<Case> cases = {
      {"yield", v1::REPORT_KIND_YIELD},
      {"pareto", v1::REPORT_KIND_STEP_PARETO},
      {"control-chart", v1::REPORT_KIND_CONTROL_CHART},
      {"reliability", v1::REPORT_KIND_RELIABILITY},
      {"station-failures", v1::REPORT_KIND_BENCH_FAILURES},
      {"bench-failures", v1::REPORT_KIND_BENCH_FAILURES},
      {"step-pareto", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseReportKind(c.word), c.want) << c.word;
}

TEST(Activity, DirectionAndKindWords) {
  struct Case {
    std::string value;
    std::optional<v1::ActivityDirection> want;
  };
  // "both" in any case and the empty string both give the unspecified value (no filter) rather
  // than an error. A leading space is refused.
  const std::vector<Case> cases = {
      {"tx", v1::ACTIVITY_DIRECTION_TX},
      {"RX", v1::ACTIVITY_DIRECTION_RX},
      {"Both", v1::ACTIVITY_DIRECTION_UNSPECIFIED},
      {"", v1::ACTIVITY_DIRECTION_UNSPECIFIED},
      {"in", std::nullopt},
      {" tx", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseActivityDirection(c.value);
    // Checking ok() first with ASSERT stops the loop from reading the value of a failed result.
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.value;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.value;
    }
  }
  // The error quotes the input as given, not lower-cased.
  EXPECT_EQ(parseActivityDirection("In").error().text(),
            R"(invalid --direction "In": expected "tx", "rx" or "both")");

  EXPECT_EQ(activityKindName(v1::ACTIVITY_KIND_OPERATION), "operation");
  EXPECT_EQ(activityKindName(v1::ACTIVITY_KIND_LIFECYCLE), "lifecycle");
  // The unspecified value and the unnamed 17 both read "unspecified", unlike
  // activityDirectionName, which gives empty.
  EXPECT_EQ(activityKindName(0), "unspecified");
  EXPECT_EQ(activityKindName(17), "unspecified");
  EXPECT_EQ(activityDirectionName(v1::ACTIVITY_DIRECTION_RX), "rx");
  EXPECT_EQ(activityDirectionName(0), "");
}

TEST(Data, DatasetUnit) {
  // Only the exact text "1" is blanked, so "10" is kept.
  EXPECT_EQ(datasetUnitText("1"), "");
  EXPECT_EQ(datasetUnitText(""), "");
  EXPECT_EQ(datasetUnitText("By"), "By");
  EXPECT_EQ(datasetUnitText("10"), "10");
}

TEST(Sizes, HumanizeBytes) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  // 1536/1024 = 1.5 gives "1.5 KB". 1048575 is one byte short of 1 MiB, so it stays in KB, and
  // 1023.999 rounds to "1024.0 KB". The int64 maximum is just under 2^63 = 8 × 2^60, giving "8.0
  // EB". Negative values, the minimum included, stay in plain bytes.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5.0 TB"},
      {3LL << 50, "3.0 PB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanizeBytes(c.bytes), c.want) << c.bytes;
}

// A cloud that answers ListRunbooks from a list of pages, keyed by token.
struct FakeRunbookPages {
  // Page answers keyed by the request's page token; the first request asks for "".
  std::map<std::string, v1::ListRunbooksResponse> pages;
  // The token whose request fails instead of being answered.
  std::optional<std::string> failOn;
  // Every request received, in order, so tests can check what the walk sent.
  std::vector<v1::ListRunbooksRequest> seen;

  // The returned function captures this, so the fake must outlive every call made through it.
  // pages.at throws for an unlisted token, so each test must list every token the walk will ask
  // for.
  ListRunbooksCall call() {
    return [this](const v1::ListRunbooksRequest& req) -> errs::Result<v1::ListRunbooksResponse> {
      seen.push_back(req);
      const std::string token = req.page().page_token();
      if (failOn && *failOn == token) return errs::FromStatus(14, "connection reset");
      return pages.at(token);
    };
  }
};

// With next unset the response carries no page message at all; with "" it carries a page whose
// token is empty.
v1::ListRunbooksResponse page(std::vector<std::string> slugs, std::optional<std::string> next) {
  v1::ListRunbooksResponse r;
  for (auto& s : slugs) r.add_runbooks()->set_slug(s);
  if (next) r.mutable_page()->set_next_page_token(*next);
  return r;
}

std::vector<std::string> slugsOf(const std::vector<v1::Runbook>& rbs) {
  std::vector<std::string> out;
  for (const auto& rb : rbs) out.push_back(rb.slug());
  return out;
}

// The walk sends three requests and joins their runbooks in page order.
TEST(Paging, ListAllRunbooksFollowsTokens) {
  FakeRunbookPages cloud;
  cloud.pages[""] = page({"a", "b"}, "t2");
  cloud.pages["t2"] = page({}, "t3");  // an empty page still leads on
  // An empty next token on the third page ends the walk.
  cloud.pages["t3"] = page({"c"}, "");
  auto got = listAllRunbooks(cloud.call());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(slugsOf(*got), (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_EQ(cloud.seen.size(), 3u);
  // The first request carries no page message at all, rather than a page with an empty token.
  EXPECT_FALSE(cloud.seen[0].has_page());
  // No filter is set on any request, archived runbooks are excluded, and the page size is left at
  // 0.
  for (size_t i = 0; i < cloud.seen.size(); ++i) {
    const auto& req = cloud.seen[i];
    EXPECT_TRUE(req.org_id().empty() && req.labels().empty() && req.source().empty() &&
                req.slug().empty());
    EXPECT_FALSE(req.include_archived());
    EXPECT_EQ(req.page().page_size(), 0);
  }
  EXPECT_EQ(cloud.seen[1].page().page_token(), "t2");
  EXPECT_EQ(cloud.seen[2].page().page_token(), "t3");
}

TEST(Paging, ListAllRunbooksEndsWithoutPageOrToken) {
  struct Case {
    std::string name;
    v1::ListRunbooksResponse first;
  };
  // Both ways of marking the last page stop the walk after the first request.
  const std::vector<Case> cases = {
      {"no page", page({"a"}, std::nullopt)},
      {"empty token", page({"a"}, "")},
  };
  for (const auto& c : cases) {
    FakeRunbookPages cloud;
    cloud.pages[""] = c.first;
    auto got = listAllRunbooks(cloud.call());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(slugsOf(*got), std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(cloud.seen.size(), 1u) << c.name;
  }
}

TEST(Paging, ListAllRunbooksEndsWhenAPageTokenComesBack) {
  // A server that hands out a token it gave before would lead round the
  // same pages for ever: the walk ends there, each page read once.
  FakeRunbookPages cloud;
  cloud.pages[""] = page({"a"}, "t2");
  cloud.pages["t2"] = page({"b"}, "t3");
  // t3 points back to t2, a token already followed, so the walk stops after three requests.
  cloud.pages["t3"] = page({"c"}, "t2");
  auto got = listAllRunbooks(cloud.call());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(slugsOf(*got), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cloud.seen.size(), 3u);
}

// The first page's "a" is discarded: a failure gives only the error, wrapped with the
// "ListRunbooks: " prefix.
TEST(Paging, ListAllRunbooksFailureDropsWhatWasGathered) {
  FakeRunbookPages cloud;
  cloud.pages[""] = page({"a"}, "t2");
  cloud.failOn = "t2";
  auto got = listAllRunbooks(cloud.call());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "ListRunbooks: rpc error: code = Unavailable desc = connection reset");
  // The status code still comes out through the wrapping.
  auto status = errs::FindStatus(got.error());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 14);
}

// The words come from the generated enum descriptors, which add their schema
// file to the pool on first use: each works as the first thing a process does.
TEST(EnumWords, FirstThingInAProcess) {
  // call names the case in failure messages, and got runs the lookup inside the fresh process.
  struct Case {
    const char* call;
    std::function<std::string()> got;
    std::string want;
  };
  const Case cases[] = {
      {"parsePartProtocol",
       [] {
         // The parsed value is printed as its number, so "11" is HDMI's enum number.
         auto p = parsePartProtocol("HDMI");
         return p ? std::to_string(*p) : std::string("none");
       },
       "11"},
      {"partFieldTypeToken", [] { return partFieldTypeToken(v1::PART_FIELD_TYPE_CHOICE); },
       "choice"},
      {"permissionName", [] { return permissionName(v1::PERMISSION_RUNBOOKS_RUN); },
       "runbooks.run"},
      {"enumString", [] { return enumString(v1::RESERVATION_STATUS_RESERVED); },
       "RESERVATION_STATUS_RESERVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The check returns an empty string on success, otherwise a message naming the call and what
    // it gave.
    testkit::expectInFreshProcess([&c] {
      const std::string got = c.got();
      return got == c.want ? std::string() : std::string(c.call) + " gave " + got;
    });
  }
}

}  // namespace
}  // namespace cloudtypes
