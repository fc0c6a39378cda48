/*
 * Checks the textfmt helpers against tables of inputs and expected outputs: quoting and terminal
 * escaping, UTF-8 checks, JSON string escaping in each mode, durations both ways, float forms, RFC
 * 3339 times under several local zones, widths and padding, byte scanning, case folding, splitting
 * and path cleaning. Most tests loop over a const array of cases and stream the quoted input on
 * failure, so control bytes in a failing row stay readable. The time tests use the ZoneTest
 * fixture and call zone() with each row's zone before formatting. Loops over every byte, every
 * Latin-1 character and round trips check rules across whole ranges instead of single values.
 */
#include "common/pkg/textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "common/pkg/textfmt/bytescan.h"
#include "testing/time_zone_test.h"

namespace textfmt {
namespace {

using std::chrono::nanoseconds;

// Each want is the full text quote must return, the surrounding double quotes included; raw
// strings keep the expected backslashes literal.
TEST(Quote, BackslashesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An input holding a NUL byte is built with an explicit length, since a string literal would end
  // the std::string at the first zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as it is.
      {"caf\u00e9 \u65e5\u672c \U0001F600 \u00b5", "\"caf\u00e9 \u65e5\u672c \U0001F600 \u00b5\""},
      // Spaces other than U+0020 and format characters are escaped.
      {"a\u00a0b\u200bc\u2028", R"("a\u00a0b\u200bc\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xe6\x97x", R"("\xe6\x97x")"},        // truncated
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // U+FFFD itself is printable
  };
  // The expected text is streamed on failure because the input itself may hold bytes that do not
  // print.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// 0x80 and 0xff sit beside 0x7f because they are the bytes whose sign would show up in the hex if
// a char were widened as a signed value.
TEST(LowerHex, BytesAboveSevenBitsAreNotSignExtended) {
  EXPECT_EQ(textfmt::lowerHex(""), "");
  EXPECT_EQ(textfmt::lowerHex(std::string("\x00\x0a\x7f\x80\xff", 5)), "000a7f80ff");
}

// Each row checks three things at once: the escaped text, its column count by displayWidth, and
// that isTerminalSafe agrees with whether the text came back unchanged.
TEST(TerminalSafe, EscapesControlsOnly) {
  struct Case {
    std::string in;
    std::string want;
    // Columns of the escaped output, not of the input: the first plain row is 34 ASCII characters,
    // and an escape such as \x1b counts as its four printable characters.
    size_t columns;  // displayWidth of the result
  };
  // Once ESC is escaped, displayWidth no longer sees an ANSI sequence, so every character counts:
  // "\x1b[31m" gives 8 columns, "red" 3 and "\x1b[0m" 7, 18 in all.
  const Case cases[] = {
      {"", "", 0},
      {"lab-station 7 (Zurich) \"x\" C:\\tmp\\", "lab-station 7 (Zurich) \"x\" C:\\tmp\\", 34},
      {"a\tb\nc\r\a\b\f\v", R"(a\tb\nc\r\a\b\f\v)", 17},
      {std::string("\x00\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)", 16},
      // Clipboard write, colours and a hyperlink lose their ESC and BEL.
      {"\x1b]52;c;aGk=\x07name", R"(\x1b]52;c;aGk=\aname)", 20},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)", 18},
      {"\x1b]8;;http://x\x1b\\link", R"(\x1b]8;;http://x\x1b\link)", 25},
      // C1 controls (CSI, NEL, the first and last); U+00A0 prints.
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"(\u009b31m\u0085)", 15},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0", 13},
      // Bidi embeddings, overrides and isolates; their neighbours print.
      {"abc\u202edcba", R"(abc\u202edcba)", 13},
      {"\u202a\u202b\u202c\u202d", R"(\u202a\u202b\u202c\u202d)", 24},
      {"\u2066x\u2067\u2068\u2069", R"(\u2066x\u2067\u2068\u2069)", 25},
      {"a\u2029b\u202fc", "a\u2029b\u202fc", 4},
      // Wide characters, emoji and combining marks stay.
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e", 6},
      {"\U0001F600 ok", "\U0001F600 ok", 5},
      {"e\u0301t\u00e9", "e\u0301t\u00e9", 3},
      {"\u65e5\n\U0001F600", "\u65e5\\n\U0001F600", 6},
      // Invalid UTF-8: each bad byte.
      {"\xff", R"(\xff)", 4},
      {"a\xe6\x97", R"(a\xe6\x97)", 9},                 // truncated
      {"\xe6\x97x", R"(\xe6\x97x)", 9},                 // cut short by ASCII
      {"\xc0\xaf", R"(\xc0\xaf)", 8},                   // overlong "/"
      {"\xc1\x9b", R"(\xc1\x9b)", 8},                   // overlong ESC [
      {"\xe0\x80\x9b", R"(\xe0\x80\x9b)", 12},          // overlong three-byte
      {"\x80x", R"(\x80x)", 5},                         // lone continuation byte
      {"\xed\xa0\x80", R"(\xed\xa0\x80)", 12},          // surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", 16},  // above U+10FFFF
  };
  // A failing row reports the input through quote, which shows each control or bad byte as an
  // escape.
  for (const auto& c : cases) {
    std::string got = terminalSafe(c.in);
    EXPECT_EQ(got, c.want) << quote(c.in);
    EXPECT_EQ(displayWidth(got), c.columns) << quote(c.in);
    // isTerminalSafe must be true exactly for the rows whose want equals their input.
    EXPECT_EQ(isTerminalSafe(c.in), c.in == c.want) << quote(c.in);
  }
}

// Walks all 256 single bytes: only printable ASCII 0x20-0x7E passes unchanged; every other byte,
// DEL and each lone byte from 0x80 up included, must become an escape that starts with a backslash
// and holds only printable ASCII.
TEST(TerminalSafe, EveryByteAndLatin1Character) {
  for (int b = 0; b < 0x100; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string got = terminalSafe(in);
    EXPECT_EQ(isTerminalSafe(in), b >= 0x20 && b < 0x7F) << quote(in);
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(got, in);
      continue;
    }
    // Escaped as printable ASCII.
    EXPECT_EQ(got[0], '\\') << quote(in);
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << quote(in) << " gives " << got;
  }
  for (int r = 0x80; r < 0x100; ++r) {
    std::string in{static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", r);
    EXPECT_EQ(terminalSafe(in), r < 0xA0 ? std::string(hex) : in) << hex;
  }
}

// Control bytes and DEL are well-formed UTF-8; only malformed sequences give false.
TEST(UTF8, Valid) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii \x01\x7f", true},
      {"\u00e9\u65e5\U0001F600\uFFFD", true},
      {"\xff", false},
      {"a\xe6\x97", false},         // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\x80", false},            // lone continuation byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUTF8(in), want) << quote(in);
}

// Each input is run through all three JSONEscape modes, each with its own expected output.
TEST(JSONString, EscapesByMode) {
  struct Case {
    std::string in;
    std::string control;  // JSONEscape::kControl
    std::string unicode;  // JSONEscape::kUnicode
    std::string html;     // JSONEscape::kHTML
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      // Other control characters in hex; DEL is not one.
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a & b>", R"("<a & b>")", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {"caf\u00e9 \u20ac\U0001F600", "\"caf\u00e9 \u20ac\U0001F600\"",
       "\"caf\u00e9 \u20ac\U0001F600\"", "\"caf\u00e9 \u20ac\U0001F600\""},
      {"a\u2028b\u2029", "\"a\u2028b\u2029\"", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // C1 controls (CSI, NEL) escaped in every mode; U+00A0 stands.
      {"\xc2\x9b"
       "2J\xc2\x85\xc2\xa0",
       "\"\\u009b2J\\u0085\xc2\xa0\"", "\"\\u009b2J\\u0085\xc2\xa0\"",
       "\"\\u009b2J\\u0085\xc2\xa0\""},
      // After a bad byte, or cut short.
      {"\xe0\xc2\x9b\xc2", "\"\xe0\\u009b\xc2\"", R"("\ufffd\u009b\ufffd")",
       R"("\ufffd\u009b\ufffd")"},
      // Invalid UTF-8: one U+FFFD per bad byte, or the bytes as they stand.
      {"\xff", "\"\xff\"", R"("\ufffd")", R"("\ufffd")"},
      {"\xc0\xaf", "\"\xc0\xaf\"", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xf4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe6\x97x<", "\"\xe6\x97x<\"", R"("\ufffd\ufffdx<")", R"("\ufffd\ufffdx\u003c")"},
      {"a\xe2\x82", "\"a\xe2\x82\"", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Pointers into the case avoid copying the three expected strings and let one loop treat every
    // mode alike.
    const std::pair<JSONEscape, const std::string*> modes[] = {
        {JSONEscape::kControl, &c.control},
        {JSONEscape::kUnicode, &c.unicode},
        {JSONEscape::kHTML, &c.html},
    };
    for (const auto& [mode, want] : modes) {
      // Starting from a non-empty buffer shows that appendJSONString appends and keeps what is
      // already there.
      std::string out = "x:";
      appendJSONString(out, c.in, mode);
      EXPECT_EQ(out, "x:" + *want) << "mode " << static_cast<int>(mode) << " " << *want;
    }
  }
}

TEST(JSONString, EveryLatin1CharacterInEveryMode) {
  for (int r = 0x80; r < 0x100; ++r) {
    std::string in{static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", r);
    const std::string want = "\"" + (r < 0xA0 ? std::string(hex) : in) + "\"";
    for (JSONEscape mode : {JSONEscape::kControl, JSONEscape::kUnicode, JSONEscape::kHTML}) {
      std::string out;
      appendJSONString(out, in, mode);
      EXPECT_EQ(out, want) << "mode " << static_cast<int>(mode);
    }
  }
}

// JSON from another writer: the C1 controls in its strings escaped, the
// rest, other two-byte characters and a lone 0xC2 among them, as it stands.
TEST(JSONString, C1EscapedInTextOfAnotherWriter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"a": "b"})", R"({"a": "b"})"},
      {"{\"x\xc2\x9b\": \"\xc2\x80\xc2\x9f\"}", R"({"x\u009b": "\u0080\u009f"})"},
      {"\"\xc2\xa0\xc3\xa9\"", "\"\xc2\xa0\xc3\xa9\""},
      {"\"a\xc2", "\"a\xc2"},
      {"\"\xc2\xc2\x85\"", "\"\xc2\\u0085\""},
  };
  for (const Case& c : cases) {
    // The "<" prefix checks that the JSON is appended, as with appendJSONString.
    std::string out = "<";
    appendJSONWithC1Escaped(out, c.in);
    EXPECT_EQ(out, "<" + c.want) << quote(c.in);
  }
}

// The second list holds near misses that isSpace must reject: NUL, the information separators
// 0x1C-0x1F, the Mongolian vowel separator, the zero width space, the word joiner, the byte order
// mark and U+FFFD.
TEST(Space, UnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r :
       {U'\0', U'a', U'\x1c', U'\x1f', U'\u180e', U'\u200b', U'\u2060', U'\ufeff', U'\ufffd'}) {
    EXPECT_FALSE(isSpace(r)) << static_cast<uint32_t>(r);
  }
}

// s is one second in nanoseconds; 100*3600*s + s/2 gives "100h0m0.5s", so hours are never folded
// into a larger unit.
TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const int64_t s = 1000000000;
  // The int64 minimum formats as "-2562047h47m16.854775808s" even though no positive int64 has its
  // magnitude.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {100 * 1000000, "100ms"},
      {1234567, "1.234567ms"},
      {s, "1s"},
      {s + s / 2, "1.5s"},
      {s + 1, "1.000000001s"},
      {60 * s, "1m0s"},
      {3600 * s, "1h0m0s"},
      {59 * 60 * s + 58 * s, "59m58s"},
      {(2 * 3600 + 45 * 60) * s, "2h45m0s"},
      {100 * 3600 * s + 5 * s / 10, "100h0m0.5s"},
      {-s, "-1s"},
      {-1500, "-1.5\u00b5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// ".5s" and "1.s" show that digits on one side of the point are enough, and "0" with any sign
// needs no unit.
TEST(Duration, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const int64_t s = 1000000000;
  // Worked: "1h1m1s1ms1us1ns" is 3661 seconds plus 1,000,000, 1,000 and 1 nanoseconds, so 3661*s +
  // 1001001.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * s},
      {"90s", 90 * s},
      {"1h30m", 90 * 60 * s},
      {"2h45m", (2 * 3600 + 45 * 60) * s},
      {"1.5h", 90 * 60 * s},
      {"-1.5h", -90 * 60 * s},
      {"+15m", 15 * 60 * s},
      {".5s", s / 2},
      {"1.s", s},
      {"300ms", 300 * 1000000},
      {"10us", 10000},
      {"10\u00b5s", 10000},
      {"10\u03bcs", 10000},
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3661 * s + 1001001},
      {"0.000000001s", 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      // Extra fraction digits beyond what fits are ignored.
      {"1.00000000000000000000001s", s},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // ASSERT returns from the test on a failed parse, so got-> is never read from an error result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

// The unit hint follows every "not a duration" message and never the range message; the unit named
// is the run after a number up to the next digit, point or end, so "1 h" names " h", "1h-5m" names
// "h-", and the bad bytes in it are escaped as quote escapes them.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string units = " (use h, m, s, ms, us or ns, as in 1h30m)";
  const std::string range =
      " is out of range (-2562047h47m16.854775808s to 2562047h47m16.854775807s)";
  const Case cases[] = {
      {"", R"("" is not a duration)" + units},
      {"-", R"("-" is not a duration)" + units},
      {"s", R"("s" is not a duration)" + units},
      {".s", R"(".s" is not a duration)" + units},
      {"1", R"("1" is not a duration: 1 has no unit)" + units},
      {"1h5", R"("1h5" is not a duration: 5 has no unit)" + units},
      {"1.5.3s", R"("1.5.3s" is not a duration: 1.5 has no unit)" + units},
      {"3d", R"("3d" is not a duration: unknown unit "d")" + units},
      {"1H", R"("1H" is not a duration: unknown unit "H")" + units},
      {"1 h", R"("1 h" is not a duration: unknown unit " h")" + units},
      {"2\u00e9", "\"2\u00e9\" is not a duration: unknown unit \"\u00e9\"" + units},
      {"2\xff", R"("2\xff" is not a duration: unknown unit "\xff")" + units},
      {"1\x1b[2J", R"("1\x1b[2J" is not a duration: unknown unit "\x1b[")" + units},
      {"1h-5m", R"("1h-5m" is not a duration: unknown unit "h-")" + units},
      {"9223372036854775808ns", R"("9223372036854775808ns")" + range},
      {"-9223372036854775809ns", R"("-9223372036854775809ns")" + range},
      {"3000000h", R"("3000000h")" + range},
      {"99999999999999999999s", R"("99999999999999999999s")" + range},
  };
  // Whole texts are compared, so any change to wording or quoting fails here.
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// formatDuration output must parse back to the same count, including the largest value with its
// nine-digit fraction and a negative two hours and one nanosecond.
TEST(Duration, RoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{59'999'999'999},
                     int64_t{-7'200'000'000'001}, std::numeric_limits<int64_t>::max()}) {
    auto back = parseDuration(formatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// Rows sit around both switch points: 0.0001 (exponent -4) stays plain while 0.00001 is "1e-05",
// and 999999 stays plain while 1000000 becomes "1e+06"; the exponent has two digits at least and
// three when needed, as in e+308.
TEST(Float, GForm) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {1.5e-07, "1.5e-07"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloatG(c.in), c.want) << c.want;
}

TEST(Float, FixedForm) {
  struct Case {
    double in;
    int decimals;
    std::string want;
  } cases[] = {
      {0.5, 3, "0.500"},
      {-61.4, 0, "-61"},
      {-61.5, 0, "-62"},
      {0.3125, 3, "0.312"},  // exact halves go to the even digit
      {144.44, 1, "144.4"},
      {-0.0001, 3, "-0.000"},
      {2147483648.0, 0, "2147483648"},
      {1.7976931348623157e308, 0,
       "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586"
       "327668781"
       "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932"
       "894407586"
       "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250"
       "404026184124858368"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "NaN"},
      {-std::numeric_limits<double>::infinity(), 0, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.in, c.decimals), c.want) << c.want;
}

// The JSON form differs from the G form: -0 prints "0", 1e20 is written in full, 1e21 is the first
// exponent form, and exponents have no leading zeros ("1e-7" against G's "1e-07").
TEST(Float, JSONForm) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {1000000.0, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e100, "1.2345e+100"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloatJSON(c.in), c.want) << c.want;
}

// Sets TZ for one test and restores it.
class ZoneTest : public testkit::TimeZoneTest {};

// With utc true the zone is ignored and Z is written; with utc false the local offset of that
// instant is written, or Z when it is zero.
TEST_F(ZoneTest, RFC3339) {
  // 2026-03-29 12:34:56 UTC, after the switch to summer time in Berlin.
  const int64_t t = 1774787696;
  struct Case {
    const char* tz;
    int64_t seconds;
    int32_t nanos;
    bool utc;
    std::string wantNano;
    std::string wantPlain;
  };
  // Worked: 12:34:56 UTC in Berlin on summer time is +02:00, so 14:34:56; 120000 ns is 0.000120000
  // s, written ".00012" once trailing zeros go; -62135596800 checks a year written with leading
  // zeros as 0001.
  const Case cases[] = {
      {"Europe/Berlin", t, 0, true, "2026-03-29T12:34:56Z", "2026-03-29T12:34:56Z"},
      {"Europe/Berlin", t, 500000000, true, "2026-03-29T12:34:56.5Z", "2026-03-29T12:34:56Z"},
      {"Europe/Berlin", t, 1, true, "2026-03-29T12:34:56.000000001Z", "2026-03-29T12:34:56Z"},
      {"Europe/Berlin", t, 120000, false, "2026-03-29T14:34:56.00012+02:00",
       "2026-03-29T14:34:56+02:00"},
      {"America/New_York", t, 0, false, "2026-03-29T08:34:56-04:00", "2026-03-29T08:34:56-04:00"},
      {"Asia/Kolkata", 0, 0, false, "1970-01-01T05:30:00+05:30", "1970-01-01T05:30:00+05:30"},
      // A local zone at offset zero writes Z too.
      {"UTC", t, 0, false, "2026-03-29T12:34:56Z", "2026-03-29T12:34:56Z"},
      {"UTC", -62135596800, 0, true, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The rows share one test, so each sets its own zone before either formatter runs.
    zone(c.tz);
    EXPECT_EQ(formatRFC3339Nano(c.seconds, c.nanos, c.utc), c.wantNano) << c.tz;
    EXPECT_EQ(formatRFC3339(c.seconds, c.utc), c.wantPlain) << c.tz;
  }
}

// formatTime uses the local zone unless utc is true: Berlin is one hour ahead of UTC at the epoch,
// so 0 shows 01:00 locally and 00:00 in UTC.
TEST_F(ZoneTest, FormatTime) {
  zone("Europe/Berlin");
  EXPECT_EQ(formatTime(0, "%Y-%m-%d %H:%M"), "1970-01-01 01:00");
  EXPECT_EQ(formatTime(0, "%Y-%m-%d %H:%M", true), "1970-01-01 00:00");
}

// count is codePointCount and columns is displayWidth: the bytes of an escape sequence count as
// code points but take no columns, so "\x1b[1mkey\x1b[0m" is 11 code points and 3 columns.
TEST(Width, CountsAndPads) {
  struct Case {
    std::string in;
    size_t count;
    size_t columns;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"caf\u00e9", 4, 4},
      {"e\u0301", 2, 1},             // combining accent takes no column
      {"\u65e5\u672c\u8a9e", 3, 6},  // wide CJK
      {"\U0001F600", 1, 2},
      {"\x1b[1mkey\x1b[0m", 11, 3},  // CSI colour codes
      {"\x1b[38;5;196mred\x1b[m", 17, 3},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x07", 25, 4},  // OSC hyperlink
      {"a\xff"
       "b",
       3, 3},  // an invalid byte is one of each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codePointCount(c.in), c.count) << quote(c.in);
    EXPECT_EQ(displayWidth(c.in), c.columns) << quote(c.in);
  }

  // padRight and padLeft count characters: "été" is five bytes but three characters, so one blank
  // brings it to four; a text already longer comes back whole.
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("\u00e9t\u00e9", 4), "\u00e9t\u00e9 ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(padLeft("7", 3), "  7");
  EXPECT_EQ(padLeft("\u00e9", 2), " \u00e9");
  // padRightDisplay counts columns: two wide characters fill four, so two blanks reach six; the
  // colour codes add none, so "k" takes two blanks to reach three.
  EXPECT_EQ(padRightDisplay("\u65e5\u672c", 6), "\u65e5\u672c  ");
  EXPECT_EQ(padRightDisplay("\x1b[1mk\x1b[0m", 3), "\x1b[1mk\x1b[0m  ");
}

// A cut by bytes stops before a character that would not fit whole.
TEST(Width, PrefixBytesKeepsCharactersWhole) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcdef", 4, "abcd"},
      {"abc", 9, "abc"},
      {"ab\u00e9cd", 3, "ab"},  // é is two bytes: not split
      {"ab\u00e9cd", 4, "ab\u00e9"},
      {"\u65e5\u672c\u8a9e", 8, "\u65e5\u672c"},  // three bytes each
      {"\U0001F600x", 3, ""},
      {"a\xff\xfe", 2, "a\xff"},  // an invalid byte is a character of its own
  };
  for (const auto& c : cases) EXPECT_EQ(prefixBytes(c.in, c.max), c.want) << quote(c.in) << c.max;
}

// findByte is checked by what it returns: the position of the first stop byte, or the text's
// length when there is none. Per the table, the trailing bytes given are stop bytes, and true as
// first argument also stops on bytes below 0x20 and from 0x80 up, but not on DEL.
TEST(FindByte, FirstStopAtEachPlaceOfShortTextBlocksAndTails) {
  struct Case {
    char byte;
    bool stopsControls;  // found by findByte<true, '"'>
    bool stopsQuotes;    // found by findByte<false, '"', ','>
  } cases[] = {
      {'"', true, true},     {',', false, true},     {'\x1f', true, false}, {'\x80', true, false},
      {'\xff', true, false}, {'\x7f', false, false}, {' ', false, false},   {'~', false, false},
  };
  // Shorter than a block, a block, blocks and tails of each length.
  for (size_t size : {1, 2, 15, 16, 17, 31, 32, 33, 47}) {
    // With no stop byte anywhere, the result is the whole length, for sizes below, at and past the
    // 16 and 32 marks.
    const std::string plain(size, 'a');
    EXPECT_EQ((findByte<true, '"'>(plain)), size);
    for (const auto& c : cases) {
      for (size_t at = 0; at < size; ++at) {
        std::string s = plain;
        s[at] = c.byte;
        // A quote at the end, when the probe byte is not already last, shows that the result is
        // the first stop and not a later one.
        if (at + 1 < size) s.back() = '"';  // a later stop never hides the first
        // none is where the scan must stop when the probe byte is no stop: the trailing quote at
        // size-1, or size when the probe itself took the last place.
        const size_t none = at + 1 < size ? size - 1 : size;
        SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte))
                                        << " at " << at << " of " << size);
        EXPECT_EQ((findByte<true, '"'>(s)), c.stopsControls ? at : none);
        EXPECT_EQ((findByte<false, '"', ','>(s)), c.stopsQuotes ? at : none);
      }
    }
  }
  // An empty text gives 0, its length.
  EXPECT_EQ((findByte<true, '"'>("")), 0u);
}

// asciiLower leaves É as it is, unlike toLower; equalFold pairs one folded character with one, so
// both texts must have as many characters.
TEST(Case, Folding) {
  EXPECT_EQ(asciiLower("Hello \u00c9T\u00c9"), "hello \u00c9t\u00c9");
  EXPECT_TRUE(equalFold("Lab-Station", "lab-STATION"));
  EXPECT_TRUE(equalFold("\u0394elta", "\u03b4ELTA"));
  EXPECT_FALSE(equalFold("lab-1", "lab-2"));
  // One character against one: the Kelvin sign and capital sharp s fold,
  // but "ß" never equals "ss".
  EXPECT_TRUE(equalFold("\u212a", "k"));
  // U+1E9E, the capital sharp s, folds to ß one for one, unlike ß against "ss".
  EXPECT_TRUE(equalFold("STRA\u1e9eE", "stra\u00dfe"));
  EXPECT_FALSE(equalFold("Stra\u00dfe", "STRASSE"));
  // ASCII against a character outside it that folds to it, and ends that
  // come apart.
  EXPECT_TRUE(equalFold("\u017fTOP", "stop"));
  EXPECT_FALSE(equalFold("\u00e9", "e"));
  EXPECT_FALSE(equalFold("error", "err"));
  EXPECT_FALSE(equalFold("", "error"));
  EXPECT_TRUE(equalFold("", ""));
  // U+0130 lowers to a plain i as one character, so "DECLİNE" becomes "decline".
  EXPECT_EQ(toLower("DECL\u0130NE"), "decline");
  // Bad bytes on both sides count as U+FFFD, so 0xff and 0xfe compare equal.
  EXPECT_TRUE(
      equalFold("A\xff"
                "B",
                "a\xfe"
                "b"));
}

TEST(Strings, TrimFieldsSplitJoin) {
  EXPECT_EQ(trimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trimSpace(" \r\n "), "");
  EXPECT_EQ(trimSpace("\u00e9"), "\u00e9");
  // Bytes that are no whole character stop the trim from either side.
  EXPECT_EQ(trimSpace("a\xc2\x85"), "a");
  EXPECT_EQ(trimSpace("a\x85 "), "a\x85");
  EXPECT_EQ(trimSpace(" \xe2\x80 "), "\xe2\x80");
  EXPECT_EQ(trimSpace("\xc2\x85\x85"), "\x85");
  EXPECT_EQ(trimSpace("\u2029x\u205f\u3000"), "x");

  // fields splits on Unicode white space as well, so U+00A0 parts x and y; text made only of white
  // space gives no items.
  EXPECT_EQ(fields("  a  bb\n\tccc "), (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(fields(" \n "), std::vector<std::string>{});
  EXPECT_EQ(fields("x\u00a0y"), (std::vector<std::string>{"x", "y"}));

  // An empty text gives one empty item, a trailing sep a trailing empty item, and an empty sep one
  // item a character, é kept as its two bytes.
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split("a\u00e9", ""), (std::vector<std::string>{"a", "\u00e9"}));

  // No items give an empty string; the separator goes only between items.
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace
}  // namespace textfmt

namespace textfmt {
namespace {

// A ".." with no name before it drops at the root ("/.." gives "/") and stays in a relative path:
// "a/../.." gives ".." once a has cancelled the first.
TEST(CleanPath, DropsDotsAndRepeatedSlashesAndResolvesParents) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},      {"a/./b/../c/", "a/c"},
      {"//a//b", "/a/b"}, {"/..", "/"},    {"../../a", "../../a"},
      {"a/../..", ".."},  {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(CodePoints, InvalidBytesAreReplacementCharacters) {
  // The cut-short "\xe2\x82" gives two U+FFFD, one a byte, not one for the whole sequence.
  EXPECT_EQ(codePoints("aé€😀"), (std::vector<char32_t>{U'a', U'é', U'€', U'😀'}));
  EXPECT_EQ(codePoints("a\xff"
                       "b\xe2\x82"),
            (std::vector<char32_t>{U'a', 0xFFFD, U'b', 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace textfmt
