/*
 * Table tests for the uartcfg parsers and printers: each case list feeds one call and compares
 * either the result or the exact error text. Parsed sequences become short strings through
 * stepText, so a whole sequence compares as one vector. Line-setting cases build ConfigFlags with
 * designated initializers and compare the proto's ShortDebugString, so a field left out of the
 * config is absent from the string. The print tests pin the table layout and the JSON byte for
 * byte.
 */
#include "cli/internal/uartcfg/uartcfg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace uartcfg {
namespace {

using namespace std::chrono_literals;

// A step as "dtr=on rts=- hold=10": "-" for a line the step leaves alone.
std::string stepText(const ap::UartLineStep& s) {
  // A line the step does not set prints "-" rather than off. The has_ check is what keeps an unset
  // line apart from one driven low, since dtr() and rts() both read false when unset.
  auto line = [](bool has, bool on) { return has ? (on ? "on" : "off") : "-"; };
  return std::string("dtr=") + line(s.has_dtr(), s.dtr()) + " rts=" + line(s.has_rts(), s.rts()) +
         " hold=" + std::to_string(s.hold_ms());
}

TEST(LineSequence, Steps) {
  // A hold belongs to the step it follows: in the first case the 10ms after rts=1 lands on the
  // second step, not the third. A line repeated in one step keeps its last value
  // ("dtr=asserted+dtr=released" gives off), and nothing after ":" means no hold. 1m30s works out
  // to 90000 ms, and 4294967295 ms is the largest hold accepted.
  struct Case {
    std::string seq;
    std::vector<std::string> steps;
  } cases[] = {
      {"dtr=1,rts=1:10ms,rts=0",
       {"dtr=on rts=- hold=0", "dtr=- rts=on hold=10", "dtr=- rts=off hold=0"}},
      {"dtr=0+rts=0:100ms,rts=1", {"dtr=off rts=off hold=100", "dtr=- rts=on hold=0"}},
      {" DTR = On + rts=LOW : 5ms ", {"dtr=on rts=off hold=5"}},
      {"dtr=asserted+dtr=released", {"dtr=off rts=- hold=0"}},
      {"rts=high:", {"dtr=- rts=on hold=0"}},
      {"rts=true:0s", {"dtr=- rts=on hold=0"}},
      {"rts=false:1m30s", {"dtr=- rts=off hold=90000"}},
      {"dtr=1:4294967295ms", {"dtr=on rts=- hold=4294967295"}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the sequence text, because the loop alone would not say
    // which case broke.
    SCOPED_TRACE(c.seq);
    auto got = parseLineSequence(c.seq);
    // ASSERT stops this case on a parse error, printing the error text, before *got is read.
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> steps;
    for (const auto& s : *got) steps.push_back(stepText(s));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(LineSequence, FaultsNameTheirStep) {
  // The shared tail of every hold error, so each case spells out only the step and the duration it
  // names.
  const std::string hold = " must be a whole number of milliseconds, such as 10ms";
  // Empty or blank steps, whether leading, trailing, doubled or the whole text, quote the whole
  // --seq text. Other faults quote just the one step, trimmed (" rts=maybe" shows as "rts=maybe").
  // Holds fail for a part below a millisecond, a negative, a bare number with no unit, and one
  // past 4294967295 ms.
  struct Case {
    std::string seq;
    std::string err;
  } cases[] = {
      {"dtr=1,,rts=0", "--seq: empty step in \"dtr=1,,rts=0\""},
      {",dtr=1", "--seq: empty step in \",dtr=1\""},
      {"dtr=1,", "--seq: empty step in \"dtr=1,\""},
      {"  ", "--seq: empty step in \"  \""},
      {":10ms", "--seq: step \":10ms\": want dtr=<on|off> or rts=<on|off>"},
      {"dtr=1+:5ms", "--seq: step \"dtr=1+:5ms\": want dtr=<on|off> or rts=<on|off>"},
      {"dtr", "--seq: step \"dtr\": want dtr=<on|off> or rts=<on|off>"},
      {"dtr=1, rts=maybe", "--seq: step \"rts=maybe\": \"maybe\" is not on or off"},
      {"cts=1", "--seq: step \"cts=1\": unknown line \"cts\" (want dtr or rts)"},
      {"dtr=1:1500us", "--seq: step \"dtr=1:1500us\": hold \"1500us\"" + hold},
      {"dtr=1:-5ms", "--seq: step \"dtr=1:-5ms\": hold \"-5ms\"" + hold},
      {"dtr=1:10", "--seq: step \"dtr=1:10\": hold \"10\"" + hold},
      {"dtr=1:4294967296ms", "--seq: step \"dtr=1:4294967296ms\": hold \"4294967296ms\"" + hold},
      // The first fault ends the parse.
      {"cts=1,,", "--seq: step \"cts=1\": unknown line \"cts\" (want dtr or rts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    auto got = parseLineSequence(c.seq);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
  }
}

// An absent flag gives none whatever its value. A flag given with an empty value is refused like
// any other unknown word, with the flag's name as prefix.
TEST(LineFlag, AbsentGivenOrRefused) {
  auto none = lineFlag("dtr", "", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto off = lineFlag("rts", "Off", true);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::optional<bool>(false));
  auto bad = lineFlag("dtr", "maybe", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "--dtr: \"maybe\" is not on or off");
  auto empty = lineFlag("rts", "", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "--rts: \"\" is not on or off");
}

// The bounds are exact: 4294967295 ms is the largest uint32_t and one more is refused. A part
// below a millisecond (1500us, 999us) refuses the whole value rather than being rounded.
TEST(WholeMilliseconds, Bounds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::optional<uint32_t> ms;
  } cases[] = {
      {0ns, 0u},
      {1ms, 1u},
      {1h, 3600000u},
      {4294967295ms, 4294967295u},
      {4294967296ms, std::nullopt},
      {1500us, std::nullopt},
      {999us, std::nullopt},
      {-1ms, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace shows the duration as a count of nanoseconds.
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(wholeMilliseconds(c.d), c.ms);
  }
}

TEST(BuildUartConfig, OnlyTheGivenSettings) {
  // Faults are checked in flag order, so the last case reports the zero baud even though its stop
  // bits are also bad. A given baud of 0 is refused, not read as keep. The "parity none" case
  // expects UART_PARITY_NONE in the string, so the word none is set rather than left as keep.
  struct Case {
    std::string name;
    ConfigFlags flags;
    // ShortDebugString leaves out fields at zero. An empty string therefore means nothing was set,
    // and each named field shows that its flag reached the config.
    std::string config;  // ShortDebugString
    bool given;
    std::string err;
  } cases[] = {
      {"nothing given", {}, "", false, ""},
      {"baud alone", {.baud = 115200, .baudGiven = true}, "baud_rate: 115200", true, ""},
      {"every flag",
       {.baud = 9600,
        .baudGiven = true,
        .dataBits = 7,
        .dataBitsGiven = true,
        .parity = "EVEN",
        .parityGiven = true,
        .stopBits = "1.5",
        .stopBitsGiven = true},
       "baud_rate: 9600 data_bits: 7 parity: UART_PARITY_EVEN stop_bits: "
       "UART_STOP_BITS_ONE_POINT_FIVE",
       true,
       ""},
      {"odd and two",
       {.parity = "odd", .parityGiven = true, .stopBits = "2", .stopBitsGiven = true},
       "parity: UART_PARITY_ODD stop_bits: UART_STOP_BITS_TWO",
       true,
       ""},
      {"parity none is sent, not left out",
       {.parity = "None", .parityGiven = true},
       "parity: UART_PARITY_NONE",
       true,
       ""},
      {"baud 0", {.baudGiven = true}, "", false, "--baud must be greater than 0"},
      {"data bits 9",
       {.dataBits = 9, .dataBitsGiven = true},
       "",
       false,
       "--data-bits must be 5, 6, 7, or 8"},
      {"data bits 4",
       {.dataBits = 4, .dataBitsGiven = true},
       "",
       false,
       "--data-bits must be 5, 6, 7, or 8"},
      {"mark parity",
       {.parity = "mark", .parityGiven = true},
       "",
       false,
       "--parity \"mark\": want none, even, or odd"},
      {"empty parity", {.parityGiven = true}, "", false, "--parity \"\": want none, even, or odd"},
      {"stop bits 1.50",
       {.stopBits = "1.50", .stopBitsGiven = true},
       "",
       false,
       "--stop-bits \"1.50\": want 1, 1.5, or 2"},
      {"the first fault in flag order",
       {.baudGiven = true, .stopBits = "3", .stopBitsGiven = true},
       "",
       false,
       "--baud must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildUartConfig(c.flags);
    // A non-empty err marks a case that must fail. The continue skips the config checks, which
    // would otherwise read an error result.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->config.ShortDebugString(), c.config);
    EXPECT_EQ(got->given, c.given);
  }
}

// Unknown numbers read differently per word: parity and flow control print the digits, while stop
// bits print unspecified. Zero reads unspecified for parity and for flow control.
TEST(SettingWords, KnownAndUnknownNumbers) {
  EXPECT_EQ(parityWord(ap::UART_PARITY_ODD), "odd");
  EXPECT_EQ(parityWord(0), "unspecified");
  EXPECT_EQ(parityWord(7), "7");
  EXPECT_EQ(stopBitsWord(ap::UART_STOP_BITS_ONE_POINT_FIVE), "1.5");
  EXPECT_EQ(stopBitsWord(ap::UART_STOP_BITS_TWO), "2");
  EXPECT_EQ(stopBitsWord(9), "unspecified");
  EXPECT_EQ(flowControlWord(ap::UART_FLOW_CONTROL_HARDWARE), "hardware");
  EXPECT_EQ(flowControlWord(0), "unspecified");
  EXPECT_EQ(flowControlWord(5), "5");
}

TEST(PrintUartConfig, TableAndJSON) {
  ap::UartConfig c;
  c.set_baud_rate(115200);
  c.set_data_bits(8);
  c.set_parity(ap::UART_PARITY_ODD);
  c.set_stop_bits(ap::UART_STOP_BITS_ONE_POINT_FIVE);
  c.set_flow_control(ap::UART_FLOW_CONTROL_HARDWARE);
  std::ostringstream text;
  // The print functions return an errs::Error that tests false on success, hence ASSERT_FALSE. In
  // the table each row starts and ends with a blank, and the columns are padded to their widest
  // cell.
  ASSERT_FALSE(printUartConfig(text, c, false));
  EXPECT_EQ(text.str(),
            " SETTING       VALUE    \n"
            "────────────────────────\n"
            " baud          115200   \n"
            " data bits     8        \n"
            " parity        odd      \n"
            " stop bits     1.5      \n"
            " flow control  hardware \n");
  std::ostringstream json;
  ASSERT_FALSE(printUartConfig(json, c, true));
  EXPECT_EQ(json.str(),
            "{\n"
            "  \"baud_rate\": 115200,\n"
            "  \"data_bits\": 8,\n"
            "  \"parity\": \"odd\",\n"
            "  \"stop_bits\": \"1.5\",\n"
            "  \"flow_control\": \"hardware\"\n"
            "}\n");
  std::ostringstream empty;
  // An empty config still prints all five keys, with numbers at 0 and words as unspecified.
  ASSERT_FALSE(printUartConfig(empty, ap::UartConfig(), true));
  EXPECT_EQ(empty.str(),
            "{\n"
            "  \"baud_rate\": 0,\n"
            "  \"data_bits\": 0,\n"
            "  \"parity\": \"unspecified\",\n"
            "  \"stop_bits\": \"unspecified\",\n"
            "  \"flow_control\": \"unspecified\"\n"
            "}\n");
}

TEST(PrintUartLines, TableAndJSONWithAbsentOutputsReleased) {
  // dtr is never set, so it reads released and false. The inputs not set (dsr, ri) also read
  // released.
  ap::UartModemLines l;
  l.set_rts(true);  // dtr absent
  l.set_cts(true);
  l.set_dcd(true);
  std::ostringstream text;
  ASSERT_FALSE(printUartLines(text, l, false));
  EXPECT_EQ(text.str(),
            " LINE  DIRECTION  STATE    \n"
            "───────────────────────────\n"
            " DTR   output     released \n"
            " RTS   output     asserted \n"
            " CTS   input      asserted \n"
            " DSR   input      released \n"
            " RI    input      released \n"
            " DCD   input      asserted \n");
  std::ostringstream json;
  ASSERT_FALSE(printUartLines(json, l, true));
  EXPECT_EQ(json.str(),
            "{\n"
            "  \"dtr\": false,\n"
            "  \"rts\": true,\n"
            "  \"cts\": true,\n"
            "  \"dsr\": false,\n"
            "  \"ri\": false,\n"
            "  \"dcd\": true\n"
            "}\n");
}

}  // namespace
}  // namespace uartcfg
