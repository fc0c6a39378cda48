// The unit verbs run in-process against a fake cloud that keeps its parts
// and units between calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/unit_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;
using testkit::partField;

// The ids the tests expect the fake to give units in the order they are added within one test: the
// first unit added has kUnitID1.
constexpr char kUnitID1[] = "00000000-0000-4000-8000-000000000001";
constexpr char kUnitID2[] = "00000000-0000-4000-8000-000000000002";

// What a table case runs and expects.
struct Case {
  std::string name;
  Args args;
  // Each call the run makes, as callText renders it, compared in order; an empty list means the
  // verb must fail before reaching the cloud.
  Calls calls;
  std::string out, err;
  int status = 0;
};

// Times are printed in the local zone, so the fixture pins it to UTC, making expected columns such
// as LAST ACTIVE the same on every machine.
class UnitVerbs : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    cli_.useCloud(cloud_);
    // Two revisions of one part name, so a serial stored under both makes a part-field lookup
    // ambiguous.
    som13_ = records_.addPart("SOM", "1.3", "SOM-1.3");
    som12_ = records_.addPart("SOM", "1.2", "SOM-1.2");
    // A part-type field whose label is what the add errors quote; add_part_ids lists which parts'
    // units it may hold, here both SOM revisions.
    auto som = partField("som", v1::PART_FIELD_TYPE_PART, false, "System on module");
    som.add_part_ids(som13_.part_id());
    som.add_part_ids(som12_.part_id());
    // Added third, which is why the expected CreateUnit and UpdateUnit calls carry part_id
    // "part-3".
    shield_ = records_.addPart("Shield", "1.2", "SH-12",
                               {partField("modem", v1::PART_FIELD_TYPE_TEXT),
                                partField("size", v1::PART_FIELD_TYPE_NUMBER), som});
  }

  testkit::CliResult run(const Args& args) {
    // The root holds only the unit group, so each run parses "unit ..." as the real program would.
    return cli_.run([](cmdline::Command& root) { root.add(newUnitCommand()); }, args);
  }
  // Returns just the calls made since the previous call to calls() and moves seen_ past them, so
  // each check sees only its own run's calls.
  Calls calls() {
    Calls out;
    auto all = cloud_.calls();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(testkit::callText(all[i]));
    seen_ = all.size();
    return out;
  }
  void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Drops whatever calls came before, so the comparison after the run covers this case alone.
      calls();
      auto r = run(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(calls(), c.calls);
    }
  }
  // Every later call to the named UnitService method is answered with this status instead of the
  // fake's records.
  void refuse(const std::string& method, grpc::StatusCode code, const std::string& message) {
    cloud_.on("/tavrik.v1.UnitService/" + method,
              [code, message](testkit::RawStream&) { return grpc::Status(code, message); });
  }

  testkit::FakeCloud cloud_;
  testkit::FakeRecords records_{cloud_};
  testkit::CliEnv cli_;
  size_t seen_ = 0;
  v1::Part som13_, som12_, shield_;
};

// The last case gives both a bad format and both filters, and expects the format error, so
// --format is checked before the filter conflict; every refusal here happens before any ListUnits
// call.
TEST_F(UnitVerbs, ListEmpty) {
  expectCases({
      {"both filters",
       {"unit", "list", "--archived", "--all"},
       {},
       "",
       "tavrik: pass --archived or --all, not both\n",
       1},
      {"none in use", {"unit", "list"}, {"ListUnits filter: UNIT_FILTER_ACTIVE"}, "No units.\n"},
      {"none archived",
       {"unit", "list", "--archived"},
       {"ListUnits filter: UNIT_FILTER_ARCHIVED"},
       "No archived units.\n"},
      {"no match",
       {"unit", "list", "--all", "x"},
       {"ListUnits filter: UNIT_FILTER_ALL"},
       "No unit matches that search.\n"},
      {"as JSON",
       {"unit", "list", "--format", "json"},
       {"ListUnits filter: UNIT_FILTER_ACTIVE"},
       "[]\n"},
      {"a bad format first",
       {"unit", "list", "--format", "yaml", "--all", "--archived"},
       {},
       "",
       "tavrik: unknown --format \"yaml\" (want text or json)\n",
       1},
  });
}

// Sets up a holding pair, the Shield unit holding the SOM unit through its som field with the SOM
// unit archived, to show both sides in the listings and in info.
TEST_F(UnitVerbs, ListAndInfo) {
  v1::Unit held = records_.addUnit(som13_, {{"serial", "SN-0042"}});
  v1::Unit shield = records_.addUnit(
      shield_, {{"serial", "SN-99120"}, {"modem", "quectel"}, {"som", held.unit_id()}});
  (*shield.mutable_held_units())["som"].set_display_name(held.display_name());
  shield.add_stations()->set_name("lab-7");
  shield.add_stations()->set_name("lab-\x1b[2J");
  shield.set_session_count(3);
  // One hour after the base value, so under UTC the LAST ACTIVE column reads 01:00; the archive
  // time below is 60 seconds after it and reads 00:01.
  shield.mutable_last_active()->set_seconds(1767225600 + 3600);
  shield.set_reference(v1::UNIT_REFERENCE_KNOWN_GOOD);
  records_.putUnit(shield);
  held.mutable_held_by()->mutable_unit()->set_display_name(shield.display_name());
  held.mutable_held_by()->set_field_key("som");
  held.set_state(v1::UNIT_STATE_ARCHIVED);
  held.mutable_state_changed_at()->set_seconds(1767225600 + 60);
  records_.putUnit(held);

  // The archived listing swaps LAST ACTIVE for ARCHIVED; a search matches a stored value in any
  // case ("QUECTEL"), and info accepts the name split over several lower-case words.
  expectCases({
      {"in use",
       {"unit", "list"},
       {"ListUnits filter: UNIT_FILTER_ACTIVE"},
       " UNIT                   PART        STATION             SESSIONS  LAST ACTIVE      \n"
       "───────────────────────────────────────────────────────────────────────────────────\n"
       " Shield 1.2 - SN-99120  Shield 1.2  lab-7, lab-\\x1b[2J  3         2026-01-01 01:00 \n"},
      {"archived",
       {"unit", "list", "--archived"},
       {"ListUnits filter: UNIT_FILTER_ARCHIVED"},
       " UNIT               PART     STATION  SESSIONS  ARCHIVED         \n"
       "─────────────────────────────────────────────────────────────────\n"
       " SOM 1.3 - SN-0042  SOM 1.3           0         2026-01-01 00:01 \n"},
      {"a search by a stored value",
       {"unit", "list", "--all", "QUECTEL"},
       {"ListUnits filter: UNIT_FILTER_ALL"},
       " UNIT                   PART        STATION             SESSIONS  LAST ACTIVE      \n"
       "───────────────────────────────────────────────────────────────────────────────────\n"
       " Shield 1.2 - SN-99120  Shield 1.2  lab-7, lab-\\x1b[2J  3         2026-01-01 01:00 \n"},
      {"info shows held units by name",
       {"unit", "info", "shield", "1.2", "-", "sn-99120"},
       {"ListUnits"},
       "Shield 1.2 - SN-99120\n"
       "  Part         Shield 1.2\n"
       "  modem        quectel\n"
       "  serial       SN-99120\n"
       "  som          SOM 1.3 - SN-0042\n"
       "  Station      lab-7, lab-\\x1b[2J\n"
       "  Reference    known good (kept out of yield)\n"
       "  Sessions     3\n"
       "  Last active  2026-01-01 01:00\n"},
      {"info of a held unit",
       {"unit", "info", "SN-0042"},
       {"ListUnits"},
       "SOM 1.3 - SN-0042\n"
       "  Part         SOM 1.3\n"
       "  serial       SN-0042\n"
       "  Held by      Shield 1.2 - SN-99120 (its som)\n"
       "  Sessions     0\n"
       "  Last active  never\n"},
      {"info as JSON",
       {"unit", "info", "SN-0042", "--format", "json"},
       {"ListUnits"},
       R"({
  "name": "SOM 1.3 - SN-0042",
  "part": "SOM",
  "revision": "1.3",
  "values": {
    "serial": "SN-0042"
  },
  "sessions": 0,
  "last_active": "never",
  "state": "archived",
  "archived_at": "2026-01-01 00:01",
  "reference": "none",
  "held_by": {
    "unit": "Shield 1.2 - SN-99120",
    "field": "som"
  }
}
)"},
  });

  // The JSON list is searched rather than compared whole: values are keyed in order, som is shown
  // by its held unit's name, and the reference is the hyphenated known-good rather than the text
  // view's wording.
  auto r = run({"unit", "list", "--format", "json"});
  EXPECT_NE(r.out.find("\"values\": {\n      \"modem\": \"quectel\",\n      \"serial\": "
                       "\"SN-99120\",\n      \"som\": \"SOM 1.3 - SN-0042\"\n    },\n    "
                       "\"stations\": [\n      \"lab-7\",\n      \"lab-\\u001b[2J\"\n    ],"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reference\": \"known-good\""), std::string::npos) << r.out;
}

TEST_F(UnitVerbs, InfoNamesOneUnit) {
  // Seven matches, but the error names only five and counts the rest: 7 − 5 gives "and 2 more".
  for (int i = 1; i <= 7; ++i) records_.addUnit(som13_, {{"serial", "SN-" + std::to_string(i)}});
  auto r = run({"unit", "info", "som"});
  EXPECT_EQ(r.err,
            "tavrik: 7 units match \"som\": SOM 1.3 - SN-1, SOM 1.3 - SN-2, SOM 1.3 - SN-3, SOM "
            "1.3 - SN-4, SOM 1.3 - SN-5, and 2 more — name one of them\n");
  // A name that matches nothing fails with status 1 and points to the list verb.
  r = run({"unit", "info", "nothing"});
  EXPECT_EQ(r.err, "tavrik: no unit matches \"nothing\" — run 'tavrik unit list' to see them\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(UnitVerbs, Add) {
  // SN-0042 exists under both SOM revisions, so naming it for som is ambiguous; SN-7 exists only
  // under 1.2.
  records_.addUnit(som13_, {{"serial", "SN-0042"}});
  records_.addUnit(som12_, {{"serial", "SN-0042"}});
  records_.addUnit(som12_, {{"serial", "SN-7"}});
  // SN-7 is the third unit added in this test, so this is the id its som value must resolve to.
  const std::string som7 = "00000000-0000-4000-8000-000000000003";
  // The cases run in order on shared records: SN-1 is recorded by the first case, so the next two
  // still send CreateUnit but report it as already recorded, and the warning names only the
  // differing fields, never their values.
  expectCases({
      {"the part named in any case",
       {"unit", "add", "--part", "shield", "--revision", "1.2", "--value", "serial=SN-1", "--value",
        "modem=a=b, c"},
       {"ListParts",
        R"(CreateUnit part_id: "part-3" field_values { key: "modem" value: "a=b, c" } field_values { key: "serial" value: "SN-1" })"},
       "Recorded Shield 1.2 - SN-1.\n"},
      {"already recorded with the same values",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-1", "--value",
        "modem=a=b, c"},
       {"ListParts",
        R"(CreateUnit part_id: "part-3" field_values { key: "modem" value: "a=b, c" } field_values { key: "serial" value: "SN-1" })"},
       "Shield 1.2 - SN-1 was already recorded.\n"},
      {"already recorded with other values: a warning naming the fields only",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-1", "--value",
        "modem=hunter2", "--value", "size=3"},
       {"ListParts",
        R"(CreateUnit part_id: "part-3" field_values { key: "modem" value: "hunter2" } field_values { key: "serial" value: "SN-1" } field_values { key: "size" value: "3" })"},
       "Shield 1.2 - SN-1 was already recorded.\n",
       "warning: the unit already recorded holds other values for modem, size; they were not "
       "changed — change them with 'tavrik unit set'\n"},
      {"a part field by serial number",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-2", "--value",
        "som=SN-7"},
       {"ListParts", "ListUnits",
        R"(CreateUnit part_id: "part-3" field_values { key: "serial" value: "SN-2" } field_values { key: "som" value: ")" +
            som7 + R"(" })"},
       "Recorded Shield 1.2 - SN-2.\n"},
      {"a serial number two parts share",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-3", "--value",
        "som=SN-0042"},
       {"ListParts", "ListUnits"},
       "",
       "tavrik: System on module: \"SN-0042\" matches units of 2 parts (SOM-1.2, SOM-1.3) — name "
       "the one you mean as SOM-1.2:SN-0042 or SOM-1.3:SN-0042\n",
       1},
      {"a value the field refuses",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-3", "--value",
        "size=1,5"},
       {"ListParts"},
       "",
       "tavrik: size must be a number\n",
       1},
      {"no part named",
       {"unit", "add", "--part", "Shield", "--value", "serial=SN-3"},
       {},
       "",
       "tavrik: name the part with --part and --revision\n",
       1},
      {"no such part",
       {"unit", "add", "--part", "Shield", "--revision", "9"},
       {"ListParts"},
       "",
       "tavrik: no part \"Shield\" revision \"9\" — run 'tavrik part list' to see them\n",
       1},
      {"a value without a key",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "=x"},
       {"ListParts"},
       "",
       "tavrik: --value \"=x\" is not key=value\n",
       1},
  });
}

// Besides the Shield unit holding the SOM unit, a stale unit keeps a key its part no longer
// defines, which blocks updates until it is removed.
TEST_F(UnitVerbs, Set) {
  v1::Unit som = records_.addUnit(som13_, {{"serial", "SN-0042"}});
  v1::Unit shield = records_.addUnit(
      shield_, {{"serial", "SN-99120"}, {"modem", "quectel"}, {"som", som.unit_id()}});
  // A key the part dropped after the unit stored it.
  v1::Unit stale = records_.addUnit(shield_, {{"serial", "SN-5"}});
  (*stale.mutable_field_values())["colour"] = "red";
  records_.putUnit(stale);
  // The full UpdateUnit the value cases expect: every stored value is sent back, som as the raw
  // unit id it is stored as, with modem changed.
  const std::string update = R"(UpdateUnit unit_id: ")" + shield.unit_id() +
                             R"(" part_id: "part-3" field_values { key: "modem" value: "sierra" } )"
                             R"(field_values { key: "serial" value: "SN-99120" } field_values { )"
                             R"(key: "som" value: ")" +
                             som.unit_id() + R"(" })";
  // Reference cases cut the last two characters, " }", off update and append " } reference: ...",
  // so the reference follows the field values; "none" still sends UNIT_REFERENCE_UNSPECIFIED
  // rather than leaving it out. The "colour=" removal case must come before the refusal case: once
  // colour is gone the unit no longer holds it, so the same argument is refused.
  expectCases({
      {"nothing to change",
       {"unit", "set", "SN-99120"},
       {},
       "",
       "tavrik: give a value to change, as --value key=value, or a --reference\n",
       1},
      {"an unknown mark",
       {"unit", "set", "SN-99120", "--reference", "golden"},
       {},
       "",
       "tavrik: --reference must be known-good, known-bad or none, not \"golden\"\n",
       1},
      {"one value; the other stored values, part ids included, are kept and not resolved",
       {"unit", "edit", "SN-99120", "--value", "modem=sierra"},
       {"ListUnits", R"(GetPart part_id: "part-3")", update},
       "Updated Shield 1.2 - SN-99120.\n"},
      {"a part field given by part number and serial",
       {"unit", "set", "SN-99120", "--value", "som=SOM-1.3:SN-0042"},
       {"ListUnits", R"(GetPart part_id: "part-3")", "ListUnits", "ListParts", update},
       "Updated Shield 1.2 - SN-99120.\n"},
      {"a mark in any case, and no values",
       {"unit", "set", "SN-99120", "--reference", "KNOWN-GOOD"},
       {"ListUnits", R"(GetPart part_id: "part-3")",
        update.substr(0, update.size() - 2) + " } reference: UNIT_REFERENCE_KNOWN_GOOD"},
       "Updated Shield 1.2 - SN-99120.\n"},
      {"none clears the mark by sending it",
       {"unit", "set", "SN-99120", "--reference", "none", "--format", "json"},
       {"ListUnits", R"(GetPart part_id: "part-3")",
        update.substr(0, update.size() - 2) + " } reference: UNIT_REFERENCE_UNSPECIFIED"},
       R"({
  "name": "Shield 1.2 - SN-99120",
  "part": "Shield",
  "revision": "1.2",
  "values": {
    "modem": "sierra",
    "serial": "SN-99120",
    "som": ")" +
           som.unit_id() + R"("
  },
  "sessions": 0,
  "last_active": "never",
  "state": "active",
  "reference": "none"
}
)"},
      {"a stored key the part lacks says how to remove it",
       {"unit", "set", "SN-5", "--value", "modem=x"},
       {"ListUnits", R"(GetPart part_id: "part-3")"},
       "",
       "tavrik: \"colour\" is not one of the type's fields — remove it with --value \"colour=\"\n",
       1},
      {"an empty value removes a stored key the part lacks",
       {"unit", "set", "SN-5", "--value", "colour=", "--value", "modem=x"},
       {"ListUnits", R"(GetPart part_id: "part-3")",
        R"(UpdateUnit unit_id: ")" + stale.unit_id() +
            R"(" part_id: "part-3" field_values { key: "modem" value: "x" } field_values { key: "serial" value: "SN-5" })"},
       "Updated Shield 1.2 - SN-5.\n"},
      {"but only a key the unit holds: a new unknown key is refused",
       {"unit", "set", "SN-5", "--value", "colour="},
       {"ListUnits", R"(GetPart part_id: "part-3")"},
       "",
       "tavrik: \"colour\" is not one of the type's fields\n",
       1},
      {"an empty value of a known field is stored empty",
       {"unit", "set", "SN-5", "--value", "modem="},
       {"ListUnits", R"(GetPart part_id: "part-3")",
        R"(UpdateUnit unit_id: ")" + stale.unit_id() +
            R"(" part_id: "part-3" field_values { key: "modem" value: "" } field_values { key: "serial" value: "SN-5" })"},
       "Updated Shield 1.2 - SN-5.\n"},
  });
  // The empty value removed colour from the stored unit, not just from the sent request.
  EXPECT_EQ(records_.unit(stale.unit_id()).field_values().count("colour"), 0u);
}

TEST_F(UnitVerbs, ArchiveUnarchiveDelete) {
  records_.addUnit(som13_, {{"serial", "SN-1"}});
  // Order matters: delete is refused while the unit is in use, archive succeeds, a second archive
  // and a delete without a terminal are both refused, and unarchive leaves it in use again.
  expectCases({
      {"delete of a unit in use",
       {"unit", "delete", "SN-1"},
       {"ListUnits filter: UNIT_FILTER_ARCHIVED", "ListUnits filter: UNIT_FILTER_ALL"},
       "",
       "tavrik: SOM 1.3 - SN-1 is in use, not archived\n",
       1},
      {"archive",
       {"unit", "archive", "SN-1"},
       {"ListUnits filter: UNIT_FILTER_ACTIVE",
        std::string(R"(ArchiveUnits unit_ids: ")") + kUnitID1 + "\""},
       "Archived SOM 1.3 - SN-1.\n"},
      {"archive again",
       {"unit", "archive", "SN-1"},
       {"ListUnits filter: UNIT_FILTER_ACTIVE", "ListUnits filter: UNIT_FILTER_ALL"},
       "",
       "tavrik: SOM 1.3 - SN-1 is archived\n",
       1},
      {"delete needs a terminal",
       {"unit", "rm", "SN-1"},
       {"ListUnits filter: UNIT_FILTER_ARCHIVED"},
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
       "without it\n",
       1},
      {"unarchive as JSON",
       {"unit", "unarchive", "SN-1", "--format", "json"},
       {"ListUnits filter: UNIT_FILTER_ARCHIVED",
        std::string(R"(UnarchiveUnits unit_ids: ")") + kUnitID1 + "\""},
       "{\n  \"name\": \"SOM 1.3 - SN-1\",\n  \"part\": \"SOM\",\n  \"revision\": \"1.3\",\n  "
       "\"values\": {\n    \"serial\": \"SN-1\"\n  },\n  \"sessions\": 0,\n  \"last_active\": "
       "\"never\",\n  \"state\": \"active\",\n  \"reference\": \"none\"\n}\n"},
  });

  // Archived again, since the last case unarchived it and delete only takes an archived unit.
  run({"unit", "archive", "SN-1"});
  cli_.stdinIsTerminal = true;
  cli_.input = "n\n";
  calls();
  auto r = run({"unit", "delete", "SN-1"});
  // The prompt and "Aborted." go to standard error, and declining still exits 0 with no delete
  // call made.
  EXPECT_EQ(r.err,
            "Delete SOM 1.3 - SN-1? Its Sessions keep its name, but it cannot be restored. [y/N] "
            "Aborted.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), Calls{"ListUnits filter: UNIT_FILTER_ARCHIVED"});

  // --force skips the prompt, and the fake's record shows the unit deleted.
  r = run({"unit", "delete", "SN-1", "--force", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"state\": \"deleted\""), std::string::npos) << r.out;
  EXPECT_EQ(records_.unit(kUnitID1).state(), v1::UNIT_STATE_DELETED);
}

TEST_F(UnitVerbs, RefusalsFromTheCloud) {
  records_.addUnit(som13_, {{"serial", "SN-1"}});
  // A FAILED_PRECONDITION message from the cloud is printed as it stands after "tavrik: ".
  refuse("ArchiveUnits", grpc::StatusCode::FAILED_PRECONDITION, "lab-7 holds SOM 1.3 - SN-1");
  auto r = run({"unit", "archive", "SN-1"});
  EXPECT_EQ(r.err, "tavrik: lab-7 holds SOM 1.3 - SN-1\n");
  // UNIMPLEMENTED on ListUnits is replaced by a fixed message; the cloud's own text "no" is not
  // shown.
  refuse("ListUnits", grpc::StatusCode::UNIMPLEMENTED, "no");
  r = run({"unit", "list"});
  EXPECT_EQ(r.err, "tavrik: Unit tracking is not enabled for this organization\n");
  EXPECT_EQ(r.status, 1);
  (void)kUnitID2;
}

TEST_F(UnitVerbs, TheGroupAloneShowsItsHelp) {
  // The group name alone prints its help with status 0, and the help lists import.
  auto r = run({"unit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("List and record the units your organization tests."), std::string::npos);
  EXPECT_NE(r.out.find("import"), std::string::npos);
}

}  // namespace
}  // namespace tavrik
