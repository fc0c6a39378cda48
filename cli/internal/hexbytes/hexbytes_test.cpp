/*
 * Checks hexbytes against tables of cases. Each ParseHexString row gives input text and either the
 * expected bytes or the exact error text, and each PrintSpiData row gives bytes, a format and the
 * exact output. A failing stream is simulated by setting badbit before the call, for both the raw
 * and the hex path.
 */
#include "cli/internal/hexbytes/hexbytes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace hexbytes {
namespace {

TEST(ParseHexString, BytesAndRefusals) {
  struct Case {
    std::string text;
    // Compared only when err is empty; a non-empty err selects the failure assertions instead.
    std::string bytes;  // when err is empty
    std::string err;
  } cases[] = {
      {"deadBEEF", std::string("\xde\xad\xbe\xef", 4), ""},
      {"00ff", std::string("\x00\xff", 2), ""},
      {"de ad", "\xde\xad", ""},
      {"0X0a 0b", "\x0a\x0b", ""},
      {"0x 12", "\x12", ""},
      {"0x0Xab", "\xab", ""},
      {" 1 2 3 4 ", "\x12\x34", ""},
      {"badf00d", "", "invalid hex \"badf00d\": odd number of digits (7)"},
      {"0X0xab", "", "invalid hex \"0xab\": U+0078 'x' is not a hex digit"},
      {" 0x12", "", "invalid hex \"0x12\": U+0078 'x' is not a hex digit"},
      {"0x12 0x34", "", "invalid hex \"120x34\": U+0078 'x' is not a hex digit"},
      {"de\tad", "", "invalid hex \"de\\tad\": U+0009 is not a hex digit"},
      {"0xabc", "", "invalid hex \"abc\": odd number of digits (3)"},
      {"a\xc3\xa9", "", "invalid hex \"a\xc3\xa9\": U+00E9 is not a hex digit"},
      {"ab\xff", "", "invalid hex \"ab\\xff\": byte 0xFF is not a hex digit"},
      // A stray character before the odd count is the fault named.
      {"abg", "", "invalid hex \"abg\": U+0067 'g' is not a hex digit"},
      {"0x", "", "empty hex string"},
      {"   ", "", "empty hex string"},
      {"", "", "empty hex string"},
      {"0x0X", "", "empty hex string"},
  };
  // SCOPED_TRACE tags any failure with the input text, so a failing row can be found in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseHexString(c.text);
    if (c.err.empty()) {
      // ASSERT ends the test before *got is read on a failed result, and the failure shows the
      // error text.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(PrintSpiData, HexUnlessExactlyRaw) {
  // Built with an explicit length of 4 so the NUL byte is kept; a plain literal would stop at it.
  const std::string deadNul("\xde\xad\x00\xff", 4);
  struct Case {
    std::string bytes;
    std::string format;
    std::string out;
  } cases[] = {
      {deadNul, "hex", "DE AD 00 FF\n"},
      {deadNul, "raw", deadNul},
      {deadNul, "RAW", "DE AD 00 FF\n"},
      {deadNul, "json", "DE AD 00 FF\n"},
      {"", "hex", "\n"},
      {"", "raw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::ostringstream out;
    // An Error with no failure tests false, which is what EXPECT_FALSE relies on.
    EXPECT_FALSE(printSpiData(out, c.bytes, c.format));
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(PrintSpiData, AnOutputThatCannotBeWrittenFails) {
  for (const char* format : {"raw", "hex"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    // With badbit set every write fails, so printSpiData must report the stream state for both
    // formats.
    out.setstate(std::ios::badbit);
    errs::Error err = printSpiData(out, "\x01", format);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "cannot write to the output");
  }
}

}  // namespace
}  // namespace hexbytes
