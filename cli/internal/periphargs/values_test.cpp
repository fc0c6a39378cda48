/*
 * Checks the periphargs helpers with case tables: each row gives inputs and either the wanted
 * value or an error text, and a non-empty error text sends the row down the failure branch.
 * SCOPED_TRACE names the failing row. A probe verb then runs the list and string helpers behind a
 * test command line, so flags arrive as the parser really collects them: split on commas, repeated
 * or set empty. The time-out table covers truncation, the uint32 limit and the three refusals.
 */
#include "cli/internal/periphargs/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/verb.h"
#include "testing/cli_env.h"

namespace periphargs {
namespace {

using Args = std::vector<std::string>;
using List = std::vector<std::string>;

// The clash text of listArgOrFlag for flag "pin" and label "pins", shared by both list rows that
// give a positional and the flag together.
constexpr char kNotBoth[] = "pins: give it as a positional argument or --pin, not both";

TEST(ParseUint32, DecimalDigitsOnlyWithin32Bits) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"0004", 4u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"1e3", std::nullopt},
      {"٣", std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals makes nullopt equal to nullopt, so the refused texts need no separate
    // branch.
    EXPECT_EQ(parseUint32(c.text), c.want);
  }
}

TEST(ArgOrFlag, PositionalFlagOrNeither) {
  struct Case {
    std::string name;
    Args args;
    size_t index;
    std::string flag;
    bool set;
    bool required;
    std::string want;
    std::string err;
  } cases[] = {
      {"positional exactly as typed", {"1", " led "}, 1, "", false, true, " led "},
      {"flag", {"1"}, 1, "led", true, true, "led"},
      {"flag set to empty counts", {"1"}, 1, "", true, true, ""},
      {"positional empty counts", {"1", ""}, 1, "", false, true, ""},
      {"neither, optional", {}, 0, "", false, false, ""},
      {"neither, required",
       {},
       0,
       "",
       false,
       true,
       "",
       "name is required (positional argument or --name)"},
      {"both",
       {"1", "led"},
       1,
       "x",
       true,
       true,
       "",
       "name: give it as a positional argument or --name, not both"},
      {"both, flag empty",
       {"1", "led"},
       1,
       "",
       true,
       false,
       "",
       "name: give it as a positional argument or --name, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag name and the label are both "name", which is why the expected errors read "--name".
    auto got = argOrFlag(c.args, c.index, {"name", c.flag, c.set}, "name", c.required);
    // A row with an error text checks only the failure; continue skips reading a value from a
    // failed result.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    // The streamed text shows the unexpected error when a row meant to pass fails.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The index is always 1, so in the first row "0x10" at index 0 is never parsed and "0016" gives
// 16. The "empty" row shows that an empty positional is parsed, not treated as absent, even when
// the value is not required.
TEST(UintArgOrFlag, StrictDecimalPositionalOrParsedFlag) {
  struct Case {
    std::string name;
    Args args;
    uint64_t flag;
    bool set;
    bool required;
    uint32_t want;
    std::string err;
  } cases[] = {
      {"positional", {"0x10", "0016"}, 0, false, true, 16},
      {"largest", {"reg", "4294967295"}, 0, false, true, 4294967295u},
      {"flag", {"reg"}, 8, true, true, 8},
      {"neither, optional", {"reg"}, 0, false, false, 0},
      {"neither, required",
       {"reg"},
       0,
       false,
       true,
       0,
       "length is required (positional argument or --length)"},
      {"both",
       {"reg", "4"},
       4,
       true,
       true,
       0,
       "length: give it as a positional argument or --length, not both"},
      {"too large",
       {"reg", "4294967296"},
       0,
       false,
       true,
       0,
       "length: \"4294967296\" is not a valid number"},
      {"sign", {"reg", "+4"}, 0, false, true, 0, "length: \"+4\" is not a valid number"},
      {"hex", {"reg", "0x4"}, 0, false, true, 0, "length: \"0x4\" is not a valid number"},
      {"blank", {"reg", "4 "}, 0, false, true, 0, "length: \"4 \" is not a valid number"},
      {"escaped", {"reg", "4\n"}, 0, false, true, 0, "length: \"4\\n\" is not a valid number"},
      {"empty", {"reg", ""}, 0, false, false, 0, "length: \"\" is not a valid number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = uintArgOrFlag(c.args, 1, {"length", c.flag, c.set}, "length", c.required);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A positional list is split and trimmed; a flag list comes back untouched, blanks and empty items
// included.
TEST(ListArgOrFlag, PositionalIsSplitFlagIsTakenAsCollected) {
  struct Case {
    std::string name;
    Args args;
    List flag;
    bool set;
    List want;
    std::string err;
  } cases[] = {
      {"positional split and trimmed", {"a, ,b,,c "}, {}, false, {"a", "b", "c"}},
      {"positional of blanks and commas", {" , ,"}, {}, false, {}},
      {"flag untouched", {}, {"a", " b", ""}, true, {"a", " b", ""}},
      {"neither", {}, {}, false, {}},
      {"both", {"a"}, {"b"}, true, {}, kNotBoth},
      {"both, flag empty", {"a"}, {}, true, {}, kNotBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = listArgOrFlag(c.args, 0, {"pin", c.flag, c.set}, "pins");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ZipTargetsValues, OneValuePerTarget) {
  // A none error converts to false; a mismatch in either direction gives text, and so do no
  // targets at all.
  EXPECT_FALSE(zipTargetsValues({"a", "b"}, {"on", "off"}));
  EXPECT_EQ(zipTargetsValues({"a", "b"}, {"on"}).text(),
            "got 2 target(s) but 1 value(s); give one value per target");
  EXPECT_EQ(zipTargetsValues({"a"}, {"on", "off", "on"}).text(),
            "got 1 target(s) but 3 value(s); give one value per target");
  EXPECT_EQ(zipTargetsValues({}, {"on"}).text(), "no targets given");
  EXPECT_EQ(zipTargetsValues({}, {}).text(), "no targets given");
}

// The helpers on what the command line really gives: a list flag split by
// the parser, repeated, set to nothing.
struct ProbeOptions {
  // Filled by the binder in addProbe: args from the positionals, pins and name from the flags, and
  // the Given fields from whether each flag was typed.
  Args args;
  List pins;
  bool pinGiven = false;
  std::string name;
  bool nameGiven = false;
};

// Pins are read before the name, so when both clash the pins message is the one reported. The
// brackets around each item show any blanks the helpers kept.
errs::Error runProbe(const ProbeOptions& o, tavrik::Env& env) {
  auto pins = listArgOrFlag(o.args, 0, {"pin", o.pins, o.pinGiven}, "pins");
  if (!pins) return pins.error();
  auto name = argOrFlag(o.args, 1, {"name", o.name, o.nameGiven}, "name", true);
  if (!name) return name.error();
  for (const auto& p : *pins) env.out << "[" << p << "]";
  env.out << " name=[" << *name << "]\n";
  return {};
}

void addProbe(cmdline::Command& root) {
  // At most two positionals: the pins list at index 0 and the name at index 1.
  root.add(tavrik::makeVerb<ProbeOptions>({
      .use = "probe",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](tavrik::FlagBinder& f, ProbeOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {}, "pins");
            f.given(&o.pinGiven, "pin");
            f.string(&o.name, "name", "", "", "name");
            f.given(&o.nameGiven, "name");
          },
      .run = runProbe,
  }));
}

// The first row shows the parser splitting "a, b" into "a" and " b" without trimming, and
// listArgOrFlag keeps that; a positional "a, b" is trimmed instead. Errors reach err prefixed
// "tavrik: " with status 1.
TEST(ValuesFromTheCommandLine, FlagsAsTheParserGivesThem) {
  struct Case {
    Args args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"probe", "--pin", "a, b", "--pin=c", "--name", "x"}, "[a][ b][c] name=[x]\n"},
      {{"probe", "a, b", "--name="}, "[a][b] name=[]\n"},
      {{"probe", "a", "x"}, "[a] name=[x]\n"},
      {{"probe", "a", "--pin", "b", "--name", "x"},
       "",
       "tavrik: pins: give it as a positional argument or --pin, not both\n"},
      {{"probe", "a", "x", "--name="},
       "",
       "tavrik: name: give it as a positional argument or --name, not both\n"},
      {{"probe", "a"}, "", "tavrik: name is required (positional argument or --name)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh environment per row, so one row's output never carries into the next.
    testkit::CliEnv cli;
    auto r = cli.run(addProbe, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
  }
}

// Rows cover truncation toward zero, the uint32 ceiling of 4294967295ms and each refusal; the
// too-long message shows both the duration and the ceiling through formatDuration.
TEST(TimeoutMillis, WholeMillisecondsThatFitTheField) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    uint32_t want;
    std::string err;
  } cases[] = {
      {0ns, 0u},
      {1ms, 1u},
      {1999us, 1u},  // truncated toward zero
      {1500ms, 1500u},
      {4294967295ms, 4294967295u},
      {-1ms, 0u, "--timeout -1ms is negative: give a time-out of 0 or more"},
      {-1ns, 0u, "--timeout -1ns is negative: give a time-out of 0 or more"},
      {500us, 0u, "--timeout 500µs is under a millisecond: the Station counts whole milliseconds"},
      {4294967296ms, 0u, "--timeout 1193h2m47.296s is too long: the most is 1193h2m47.295s"},
      {std::chrono::nanoseconds::max(), 0u,
       "--timeout 2562047h47m16.854775807s is too long: the most is 1193h2m47.295s"},
  };
  for (const auto& c : cases) {
    // Traced by the raw nanosecond count.
    SCOPED_TRACE(c.d.count());
    auto got = timeoutMillis("timeout", c.d);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace periphargs
