/*
 * Tests for unit lookup, the mapping of refused calls and the part value resolver, all over units
 * and parts built in memory. The Resolver fixture makes a part field allowing three parts, one of
 * them missing from the part directory. It also makes two units that share a serial across parts,
 * so qualified names, ambiguity and unlisted parts are each exercised.
 */
#include "cli/internal/unitapi/unitapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_records.h"

namespace tavrik {
namespace {

// The field values are copied in from the map; part name and revision stay empty unless a test
// sets them.
v1::Unit unit(const std::string& id, const std::string& partID, const std::string& name,
              const std::map<std::string, std::string>& values) {
  v1::Unit u;
  u.set_unit_id(id);
  u.set_part_id(partID);
  u.set_display_name(name);
  for (const auto& [k, v] : values) (*u.mutable_field_values())[k] = v;
  return u;
}

v1::Part part(const std::string& id, const std::string& number) {
  v1::Part p;
  p.set_part_id(id);
  p.set_part_number(number);
  return p;
}

TEST(OneUnit, NamesAndSearches) {
  std::vector<v1::Unit> units;
  // Seven units share the modem value "quectel", and u8's serial SN-1x contains SN-1. This gives
  // both a seven-unit and a two-unit ambiguity.
  for (int i = 1; i <= 7; ++i) {
    units.push_back(unit("u" + std::to_string(i), "p1", "Shield 1.2 - SN-" + std::to_string(i),
                         {{"serial", "SN-" + std::to_string(i)}, {"modem", "quectel"}}));
  }
  units.push_back(unit("u8", "p1", "Shield 1.2 - SN-1x", {{"serial", "SN-1x"}}));
  units[0].set_part_name("Shield");
  // The first case picks u1 by exact name, even though "sn-1" alone is ambiguous. {"SHIELD 1.2 -
  // SN-1X"} is a single word containing blanks, and the exact-name check sees it joined unchanged.
  struct Case {
    std::vector<std::string> words;
    std::string id;  // "" for an error
    std::string err;
  } cases[] = {
      {{"shield", "1.2", "-", "sn-1"}, "u1"},
      {{"SN-3"}, "u3"},
      {{"SHIELD 1.2 - SN-1X"}, "u8"},
      {{"sn-9"}, "", "no unit matches \"sn-9\" — run 'tavrik unit list' to see them"},
      {{"QUECTEL"},
       "",
       "7 units match \"QUECTEL\": Shield 1.2 - SN-1, Shield 1.2 - SN-2, Shield 1.2 - SN-3, "
       "Shield 1.2 - SN-4, Shield 1.2 - SN-5, and 2 more — name one of them"},
      {{"sn-1"},
       "",
       "2 units match \"sn-1\": Shield 1.2 - SN-1, Shield 1.2 - SN-1x — name one of them"},
  };
  for (const auto& c : cases) {
    auto u = oneUnit(units, c.words);
    if (c.id.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().text(), c.err);
      // A failure must be a user error, not only carry the right text.
      EXPECT_TRUE(u.error().isUser());
    } else {
      ASSERT_TRUE(u.ok()) << u.error().text();
      EXPECT_EQ(u->unit_id(), c.id);
    }
  }
  // No words return every unit.
  EXPECT_EQ(matchUnits(units, {}).size(), units.size());
  EXPECT_EQ(matchUnits(units, {"shield", "quectel", "sn-2"}).size(), 1u);
}

TEST(UnitError, TheCloudsWordsForRefusals) {
  // Codes 3, 6 and 9 give the cloud's message alone, with the escape byte rendered as text; 12
  // gives the fixed sentence. 14 passes through unchanged, keeping the call prefix and the raw
  // byte, and is not a user error.
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {3, "bad <\\x1b> value"},
      {6, "bad <\\x1b> value"},
      {9, "bad <\\x1b> value"},
      {12, "Unit tracking is not enabled for this organization"},
      {14, "ListUnits: rpc error: code = Unavailable desc = bad <\x1b> value"},
  };
  for (const auto& c : cases) {
    errs::Error err =
        unitError(errs::Wrap("ListUnits: ", errs::FromStatus(c.code, "bad <\x1b> value")));
    EXPECT_EQ(err.isUser(), c.code != 14);
    EXPECT_EQ(err.text(), c.text) << c.code;
  }
}

class Resolver : public ::testing::Test {
 protected:
  Resolver() {
    // The field lists p13 before p12, so the no-match error names SOM-1.3 first, while the
    // ambiguity error sorts by part number.
    som_ = testkit::partField("som", v1::PART_FIELD_TYPE_PART, false, "System on module");
    som_.add_part_ids("p13");
    som_.add_part_ids("p12");
    // p-unlisted is absent from the PartDirectory, so it appears by its id.
    som_.add_part_ids("p-unlisted");
    *fields_.Add() = testkit::partField("serial", v1::PART_FIELD_TYPE_TEXT, true);
    *fields_.Add() = som_;
    *fields_.Add() = testkit::partField("modem", v1::PART_FIELD_TYPE_PART);
  }
  PartValueResolver resolver() {
    // kA and kB share serial SN-0042 on two allowed parts. kD's part p-other is not on the field,
    // so SN-8 finds no unit.
    return PartValueResolver(fields_,
                             {unit(kA, "p13", "SOM 1.3 - SN-0042", {{"serial", "SN-0042"}}),
                              unit(kB, "p12", "SOM 1.2 - SN-0042", {{"serial", "SN-0042"}}),
                              unit(kC, "p-unlisted", "x", {{"serial", "SN-7"}}),
                              unit(kD, "p-other", "y", {{"serial", "SN-8"}})},
                             PartDirectory({part("p12", "SOM-1.2"), part("p13", "SOM-1.3")}));
  }

  static constexpr char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950a";
  static constexpr char kB[] = "0f8fad5b-d9cb-469f-a165-70867728950b";
  static constexpr char kC[] = "0f8fad5b-d9cb-469f-a165-70867728950c";
  static constexpr char kD[] = "0f8fad5b-d9cb-469f-a165-70867728950d";
  v1::PartField som_;
  unitfields::Fields fields_;
};

TEST_F(Resolver, OneValue) {
  const auto r = resolver();
  // "p-unlisted:SN-7" resolves because the qualified name falls back to the part id when the
  // directory has no number for it.
  struct Case {
    std::string value;
    std::string id;
    std::string err;
  } cases[] = {
      {"SOM-1.3:SN-0042", kA},
      {"SOM-1.2:SN-0042", kB},
      {"SN-7", kC},
      {"p-unlisted:SN-7", kC},
      {"SN-0042", "",
       "System on module: \"SN-0042\" matches units of 2 parts (SOM-1.2, SOM-1.3) — name the one "
       "you mean as SOM-1.2:SN-0042 or SOM-1.3:SN-0042"},
      {"SN-8", "",
       "System on module: no unit matches \"SN-8\" among the parts SOM-1.3, SOM-1.2, p-unlisted — "
       "give a serial number or <part number>:<serial number>, and record the unit with 'tavrik "
       "unit add' first"},
      {"sn-7", "",
       "System on module: no unit matches \"sn-7\" among the parts SOM-1.3, SOM-1.2, p-unlisted — "
       "give a serial number or <part number>:<serial number>, and record the unit with 'tavrik "
       "unit add' first"},
  };
  for (const auto& c : cases) {
    auto id = r.unitFor(som_, c.value);
    if (c.id.empty()) {
      ASSERT_FALSE(id.ok()) << c.value;
      EXPECT_EQ(id.error().text(), c.err);
    } else {
      ASSERT_TRUE(id.ok()) << id.error().text();
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST_F(Resolver, ValuesTrimmedAndOnlyTheKeysAsked) {
  const std::optional<PartValueResolver> r = resolver();
  // serial is a text field and passes through. " SN-7 " is trimmed and resolved. modem's empty
  // value stays as it is, though modem is a part field.
  auto v = resolvePartValues(r, {{"serial", "S"}, {"som", " SN-7 "}, {"modem", ""}});
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, (unitfields::Values{{"serial", "S"}, {"som", kC}, {"modem", ""}}));

  const std::set<std::string> only = {"modem"};
  // With only holding modem, som is not resolved and keeps its ambiguous value without an error.
  v = resolvePartValues(r, {{"som", "SN-0042"}}, &only);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->at("som"), "SN-0042");

  // With std::nullopt as the resolver, the values come back untouched.
  v = resolvePartValues(std::nullopt, {{"som", "SN-0042"}});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("som"), "SN-0042");
}

}  // namespace
}  // namespace tavrik
