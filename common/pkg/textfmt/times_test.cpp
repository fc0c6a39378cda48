/*
 * Tests parseRFC3339 on instants with fractions and offsets, and checks that each relaxed form is
 * refused by default but read once its own flag is set. It also checks that malformed text is
 * refused even with every form allowed, and that text from formatRFC3339Nano in UTC reads back as
 * the same seconds and nanos. Each check prints its input text. parsedText turns a failed parse
 * into "none", so a parse that wrongly succeeds shows the fields it produced.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/pkg/textfmt/textfmt.h"

namespace textfmt {
namespace {

// The parse as one line, so a failure shows what came back.
std::string parsedText(const std::optional<RFC3339Time>& t) {
  if (!t) return "none";
  return std::to_string(t->seconds) + "s " + std::to_string(t->nanos) + "ns offset " +
         std::to_string(t->offset);
}

TEST(ParseRFC3339, InstantFractionAndOffset) {
  struct Case {
    std::string text;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  };
  // Expected seconds are always UTC. 2024-02-29T23:59:59 read as UTC is 1709251199, and the -09:30
  // offset adds 34200 to give 1709285399. Year 0000 is accepted. Before the epoch, the seconds
  // floor down while nanos still count forward, so 23:59:59.25 gives -1 s and 250000000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-05-06T07:08:09.5+02:00", 1714972089, 500000000, 7200},
      {"2024-02-29T23:59:59.123456789-09:30", 1709285399, 123456789, -(9 * 3600 + 30 * 60)},
      {"2024-05-01T10:00:00.000000001+23:59", 1714471260, 1, 23 * 3600 + 59 * 60},
      {"2024-05-01T10:00:00-00:00", 1714557600, 0, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.text);
    // ASSERT stops the loop on a failed parse before t is dereferenced.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

// Each form beyond the strict one is refused until its reader lets it through.
TEST(ParseRFC3339, FormsLetThroughOnlyWhatTheyName) {
  struct Case {
    std::string text;
    RFC3339Forms forms;
    int64_t seconds;
    int32_t nanos;
  };
  // Leap second 60 lands on the next day's midnight. longFraction cuts the digits off after nine,
  // so ".000000000999" gives 0 nanos.
  const Case cases[] = {
      {"2024-05-01t10:00:00z", {.lowerCase = true}, 1714557600, 0},
      {"2024-05-01t10:00:00+00:00", {.lowerCase = true}, 1714557600, 0},
      {"2024-05-01 10:00:00Z", {.spaceSeparator = true}, 1714557600, 0},
      {"2016-12-31T23:59:60Z", {.leapSecond = true}, 1483228800, 0},
      {"2024-05-01T10:00:00.1234567891Z", {.longFraction = true}, 1714557600, 123456789},
      {"2024-05-01T10:00:00.000000000999Z", {.longFraction = true}, 1714557600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text with default forms must come back as "none" before the relaxed parse is
    // checked.
    EXPECT_EQ(parsedText(parseRFC3339(c.text)), "none");
    auto t = parseRFC3339(c.text, c.forms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

TEST(ParseRFC3339, NotATimeWhateverTheForms) {
  // Every flag is set, so each refusal below comes from syntax or range, not from a form being
  // off.
  const RFC3339Forms all{
      .lowerCase = true, .spaceSeparator = true, .leapSecond = true, .longFraction = true};
  // The cases cover a missing zone or missing seconds, an empty fraction, offsets with no colon or
  // out of range, and stray characters at either end. They also cover other separators, short or
  // signed years, impossible dates, hour 24, minute 60, and second 61 even with leap seconds
  // allowed.
  for (const char* text : {
           "",
           "2024-05-01",
           "2024-05-01T10:00:00",  // no zone
           "2024-05-01T10:00Z",
           "2024-05-01T10:00:00.Z",
           "2024-05-01T10:00:00+0100",
           "2024-05-01T10:00:00+01",
           "2024-05-01T10:00:00+24:00",
           "2024-05-01T10:00:00+01:60",
           "2024-05-01T10:00:00Z ",
           " 2024-05-01T10:00:00Z",
           "2024-05-01T10:00:00ZZ",
           "2024-05-01\t10:00:00Z",
           "2024-05-01_10:00:00Z",
           "24-05-01T10:00:00Z",
           "+2024-05-01T10:00:00Z",
           "2024-5-01T10:00:00Z",
           "2024-02-30T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-05-00T00:00:00Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T10:60:00Z",
           "2024-05-01T10:00:61Z",
           "2024-05-01T1a:00:00Z",
           "2024-05-01T10:00:00.5.5Z",
           "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-05-01T10:00:00Z",  // full-width digits
       }) {
    EXPECT_EQ(parsedText(parseRFC3339(text, all)), "none") << text;
  }
}

// What the formatters write reads back as the same instant.
TEST(ParseRFC3339, ReadsWhatTheFormattersWrite) {
  // The seconds run from before the epoch up to the last second of year 9999, the largest value
  // fourDigits writes in four digits. Nanos of 0 write no fraction, and 999999999 writes all nine
  // digits.
  for (int64_t seconds : {int64_t{0}, int64_t{-1}, int64_t{1714557600}, int64_t{253402300799}}) {
    for (int32_t nanos : {0, 1, 500000000, 999999999}) {
      const std::string text = formatRFC3339Nano(seconds, nanos, true);
      auto t = parseRFC3339(text);
      ASSERT_TRUE(t) << text;
      EXPECT_EQ(t->seconds, seconds) << text;
      EXPECT_EQ(t->nanos, nanos) << text;
    }
  }
}

}  // namespace
}  // namespace textfmt
