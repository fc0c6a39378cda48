/*
 * Pins the unit value rules through the public functions: IsNumber and IsUnitID against accepted
 * and refused strings, ValidateValue for each field type, Validate's order of failures, and Serial
 * together with SerialField and Label. The table tests compare an error's text with the expected
 * message, and an empty text stands for acceptance. The exact wording of every message is
 * therefore part of what is checked.
 */
#include "common/pkg/unitfields/unitfields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unitfields {
namespace {

namespace v1 = tavrik::v1;

// An empty label makes Label fall back to the key. That is why the same number field reports "Size
// must be a number" with a label and "n must be a number" without one.
v1::PartField field(const std::string& key, v1::PartFieldType type, bool required = false,
                    const std::string& label = "") {
  v1::PartField f;
  f.set_key(key);
  f.set_type(type);
  f.set_required(required);
  f.set_label(label);
  return f;
}

TEST(IsNumber, TheNumberSyntax) {
  for (const char* ok : {"0",
                         "12",
                         "-12",
                         "+3.5",
                         "12.",
                         ".5",
                         "1e3",
                         "1E-3",
                         "2e+10",
                         "1_000",
                         "1_000.000_1",
                         "1e1_0",
                         "0x1p-2",
                         "0X1.8P3",
                         "0x_1p0",
                         "0x.8p1",
                         "-0x1p0",
                         "inf",
                         "-Inf",
                         "+INFINITY",
                         "NaN",
                         "nan",
                         "1e-400",
                         "1.7976931348623157e308",
                         "0x1.fffffffffffffp1023"}) {
    EXPECT_TRUE(IsNumber(ok)) << ok;
  }
  // These are refused for different reasons. "0x10" is hexadecimal without the binary exponent.
  // "1e400" and "1.8e308" lie beyond the largest double, while "1e-400" above is accepted. A nan
  // may not carry a sign. An underscore must sit between two digits. " 12" fails because IsNumber
  // does no trimming itself; only ValidateValue trims.
  for (const char* bad :
       {"",        "1,5",    "0x10",   "0x1p",  "0x",    "1e400", "-1e400",   "0x1p2000",
        "1.8e308", "+nan",   "-NaN",   "1__0",  "_1",    "1_",    "1_.5",     "1._5",
        "1e_1",    "0x1_p1", "0_x1p1", " 12",   "12 ",   "1 000", ".",        "e3",
        "1e",      "1e+",    "++1",    "1.2.3", "0b101", "12abc", "infinite", "１２"}) {
    EXPECT_FALSE(IsNumber(bad)) << bad;
  }
}

TEST(IsUnitID, CanonicalLowerCaseOnly) {
  EXPECT_TRUE(IsUnitID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsUnitID("00000000-0000-0000-0000-000000000000"));
  // Each refusal breaks one part of the form: upper case, braces, missing hyphens, 35 characters,
  // "_" in place of a hyphen, or a non-hex letter.
  for (const char* bad :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_FALSE(IsUnitID(bad)) << bad;
  }
}

TEST(ValidateValue, EachType) {
  auto colour = field("colour", v1::PART_FIELD_TYPE_CHOICE, false, "Colour");
  colour.add_choices("red");
  colour.add_choices("green");
  // Trimmed values pass (" 12.5 ", "\tfalse\n"), and a blank value on a required field counts as
  // empty. Booleans and choices are case-sensitive. A choice field with no choices still ends its
  // message with "one of ". Text and an unknown type number (42) accept anything.
  struct Case {
    v1::PartField field;
    std::string value;
    std::string err;  // "" accepted
  } cases[] = {
      {field("n", v1::PART_FIELD_TYPE_NUMBER, false, "Size"), " 12.5 ", ""},
      {field("n", v1::PART_FIELD_TYPE_NUMBER, false, "Size"), "1,5", "Size must be a number"},
      {field("n", v1::PART_FIELD_TYPE_NUMBER), "0x10", "n must be a number"},
      {field("n", v1::PART_FIELD_TYPE_NUMBER), "1e400", "n must be a number"},
      {field("n", v1::PART_FIELD_TYPE_NUMBER, true), "  ", "n is required"},
      {field("n", v1::PART_FIELD_TYPE_NUMBER), "", ""},
      {field("ok", v1::PART_FIELD_TYPE_BOOLEAN), "true", ""},
      {field("ok", v1::PART_FIELD_TYPE_BOOLEAN), "\tfalse\n", ""},
      {field("ok", v1::PART_FIELD_TYPE_BOOLEAN), "True", "ok must be true or false"},
      {field("ok", v1::PART_FIELD_TYPE_BOOLEAN), "1", "ok must be true or false"},
      {colour, "green", ""},
      {colour, "Red", "Colour must be one of red, green"},
      {field("c", v1::PART_FIELD_TYPE_CHOICE), "x", "c must be one of "},
      {field("som", v1::PART_FIELD_TYPE_PART), "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {field("som", v1::PART_FIELD_TYPE_PART), "0F8FAD5B-D9CB-469F-A165-70867728950E",
       "som must be the id of a Unit"},
      {field("som", v1::PART_FIELD_TYPE_PART), "SN-0042", "som must be the id of a Unit"},
      {field("t", v1::PART_FIELD_TYPE_TEXT), "anything at all", ""},
      {field("t", static_cast<v1::PartFieldType>(42)), "anything", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.key() + "=" + c.value);
    EXPECT_EQ(ValidateValue(c.field, c.value).text(), c.err);
  }
}

// The part's fields are serial, size and ok, in that order. With a bad size and an unknown key,
// the key is reported, so keys are checked before any value. Blank serial beats bad size, and bad
// size beats bad ok, following the part's order. A size left out of the map counts as empty and
// fails the required check.
TEST(Validate, UnknownKeysFirstThenFieldsInOrder) {
  Fields fields;
  *fields.Add() = field("serial", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
  *fields.Add() = field("size", v1::PART_FIELD_TYPE_NUMBER, true);
  *fields.Add() = field("ok", v1::PART_FIELD_TYPE_BOOLEAN);
  struct Case {
    Values values;
    std::string err;
  } cases[] = {
      {{{"serial", "SN-1"}, {"size", "3"}}, ""},
      {{{"colour", "red"}}, "\"colour\" is not one of the type's fields"},
      {{{"serial", "SN-1"}, {"size", "x"}, {"zz\n", "1"}},
       "\"zz\\n\" is not one of the type's fields"},
      {{{"serial", "   "}, {"size", "x"}}, "Serial number is required"},
      {{{"serial", "SN-1"}, {"size", "x"}, {"ok", "yes"}}, "size must be a number"},
      {{{"serial", "SN-1"}}, "size is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Validate(fields, c.values).text(), c.err);
  }
}

// A field keyed "sn" is not a serial field, whatever its label says. Once "serial" is added at
// index 1, SerialField points at that element and Serial trims " SN-1 " to "SN-1". A blank serial
// fails with its own message rather than the required one.
TEST(Serial, TheSerialFieldsValueTrimmed) {
  Fields fields;
  *fields.Add() = field("sn", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
  auto s = Serial(fields, {{"sn", "SN-1"}});
  EXPECT_EQ(s.error().text(), "this part has no serial number field");

  *fields.Add() = field("serial", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
  s = Serial(fields, {{"serial", " SN-1 "}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "SN-1");
  s = Serial(fields, {{"serial", " "}});
  EXPECT_EQ(s.error().text(), "Serial number identifies the Unit, so it needs a value");
  EXPECT_EQ(SerialField(fields), &fields[1]);
  EXPECT_EQ(Label(fields[0]), "Serial number");
  EXPECT_EQ(Label(field("k", v1::PART_FIELD_TYPE_TEXT)), "k");
}

}  // namespace
}  // namespace unitfields
