// The gpio verbs run in-process against the fake Station, reached through
// the fake cloud: command lines refused before any call, then each verb's
// calls and output in tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/gpio/pin_words.h"
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/textfmt/textfmt.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;
using testkit::gpioPin;

constexpr char kIO[] = "dut_io.gpio0";
constexpr char kLeds[] = "dut_io.gpio1";

void addGpio(cmdline::Command& root) { root.add(newGpioCommand()); }

// A table as renderTable draws it: the heading, its rule, the rows.
std::string table(const std::vector<std::string>& lines) {
  std::string out = lines[0] + "\n";
  for (size_t i = 0; i < textfmt::runeCount(lines[0]); ++i) out += "─";
  out += "\n";
  for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The calls of a session on the first handle the Station gave out.
const std::string kOpenIO = R"(Open location: "dut_io.gpio0")";
const std::string kListPins = R"(ListPins handle { id: "h1" })";
const std::string kClose = R"(Close handle { id: "h1" })";
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}

ap::PinInfo pwrbtn() {
  ap::PinInfo p = gpioPin(4, "PwrBtn", ap::PIN_DIRECTION_OUTPUT);
  p.set_physical_pin(21);
  p.set_group(ap::PIN_GROUP_HIGH);
  ap::PinConfig* c = p.mutable_config();
  c->set_active_level(ap::ACTIVE_LEVEL_LOW);
  c->set_drive_mode(ap::DRIVE_MODE_OPEN_DRAIN);
  c->set_drive_strength(ap::DRIVE_STRENGTH_8MA);
  c->set_slew_rate(ap::SLEW_RATE_FAST);
  return p;
}

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.inventory.add(kIO, ap::PROTOCOL_TYPE_GPIO);
    bench_.inventory.add(kLeds, ap::PROTOCOL_TYPE_GPIO);
    ap::PinInfo unnamed = gpioPin(7, "", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_UNSPECIFIED);
    ap::PinInfo spare = gpioPin(9, "spare", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_HIGH, false);
    spare.clear_config();
    bench_.gpio.add(kIO, {gpioPin(1, "cpu_pg", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_HIGH),
                          gpioPin(3, "pmic_pg"), pwrbtn(), unnamed, spare});
    bench_.gpio.add(kLeds, {gpioPin(2, "led", ap::PIN_DIRECTION_OUTPUT)});
    warmCache();
  }

  // The names as a scan of the Station would have cached them.
  void warmCache() {
    ASSERT_FALSE(cliauth::SaveNameCache(
        "acct", "st-1", "gpio",
        {{"cpu_pg", kIO}, {"pmic_pg", kIO}, {"PwrBtn", kIO}, {"spare", kIO}, {"led", kLeds}}));
  }

  testkit::BenchRun run(const Args& args) { return bench_.run(addGpio, args); }

  template <class Case>
  void expectRun(const Case& c) {
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_TRUE(bench_.station.openHandles().empty()) << "every session closed";
  }

  testkit::StationBench bench_;
};

TEST_F(GpioTest, BadInputIsRefusedBeforeAnyCall) {
  const std::string noName =
      "tavrik: no gpio name given: pass --peripheral to address the whole interface\n";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"gpio", "list"}, noName},
      {{"gpio", "read"}, noName},
      {{"gpio", "watch"}, noName},
      {{"gpio", "read", "cpu_pg,3"},
       "tavrik: gpio \"3\" is a number: pass --peripheral to say which interface it is on\n"},
      {{"gpio", "config", "--pin", "4", "--direction", "out"},
       "tavrik: gpio \"4\" is a number: pass --peripheral to say which interface it is on\n"},
      {{"gpio", "read", "cpu_pg", "--pin", "pmic_pg"},
       "tavrik: pins: give it as a positional argument or --pin, not both\n"},
      {{"gpio", "write", "cpu_pg", "on", "--value", "off"},
       "tavrik: values: give it as a positional argument or --value, not both\n"},
      {{"gpio", "write"}, "tavrik: no targets given\n"},
      {{"gpio", "write", "cpu_pg,pmic_pg", "on"},
       "tavrik: got 2 target(s) but 1 value(s); give one value per target\n"},
      {{"gpio", "write", "cpu_pg,pmic_pg", "on,maybe"},
       "tavrik: invalid pin value \"maybe\": use high/low, on/off, or true/false\n"},
      {{"gpio", "config", "--pin", "pwrbtn", "--direction", "sideways"},
       "tavrik: invalid direction \"sideways\": use 'input' or 'output'\n"},
      {{"gpio", "config", "--pin", "pwrbtn", "--direction", "out", "--active-level", "middle"},
       "tavrik: invalid active level \"middle\": use 'high' or 'low'\n"},
      {{"gpio", "config", "--pin", "pwrbtn", "--direction", "out", "--drive-mode", "totem"},
       "tavrik: invalid drive mode \"totem\": use 'push_pull', 'open_drain' or 'open_source'\n"},
      {{"gpio", "config", "--pin", "pwrbtn", "--direction", "in", "--drive-mode", "Open-Drain"},
       "tavrik: --drive-mode Open-Drain requires --direction output\n"},
      {{"gpio", "config", "--direction", "in"}, "tavrik: required flag(s) \"pin\" not set\n"},
      {{"gpio", "read", "a", "b"}, "tavrik: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

TEST_F(GpioTest, Read) {
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out;
    std::string err;
  } cases[] = {
      {"names on a warm cache: the confirming listing serves the read",
       {"gpio", "read", "PMIC_PG,cpu_pg"},
       {kOpenIO, kListPins, onH1("ReadPin", "pin: 3"), onH1("ReadPin", "pin: 1"), kClose},
       table({" NAME     PIN  LEVEL ", " pmic_pg  3    low   ", " cpu_pg   1    high  "})},
      {"numbers and names with --peripheral, unlisted ones too",
       {"gpio", "read", "-p", kIO, "7, pwrbtn,"},
       {kOpenIO, kListPins, onH1("ReadPin", "pin: 7"), onH1("ReadPin", "pin: 4"), kClose},
       table({" NAME    PIN  LEVEL   ", " -       7    unknown ", " PwrBtn  4    low     "})},
      {"every configured pin",
       {"gpio", "read", "-p", kIO},
       {kOpenIO, kListPins, onH1("ReadPins"), kClose},
       table({" NAME     PIN  LEVEL   ", " cpu_pg   1    high    ", " pmic_pg  3    low     ",
              " PwrBtn   4    low     ", " -        7    unknown "})},
      {"every pin",
       {"gpio", "read", "-p", kIO, "--all"},
       {kOpenIO, kListPins, onH1("ReadPins"), kClose},
       table({" NAME     PIN  LEVEL   ", " cpu_pg   1    high    ", " pmic_pg  3    low     ",
              " PwrBtn   4    low     ", " -        7    unknown ", " spare    9    high    "})},
      {"a pin list given as flags",
       {"gpio", "read", "--pin", "led"},
       {R"(Open location: "dut_io.gpio1")", kListPins, onH1("ReadPin", "pin: 2"), kClose},
       table({" NAME  PIN  LEVEL ", " led   2    low   "})},
      {"a pin the Station does not have: its answer, nothing printed",
       {"gpio", "read", "-p", kIO, "1,42"},
       {kOpenIO, kListPins, onH1("ReadPin", "pin: 1"), onH1("ReadPin", "pin: 42"), kClose},
       "",
       "tavrik: ERROR_CODE_PIN_NOT_FOUND: no pin 42\n"},
      {"an unknown name on the interface given: no pin is read",
       {"gpio", "read", "-p", kIO, "1,nope"},
       {kOpenIO, kListPins, kClose},
       "",
       "tavrik: unknown pin \"nope\" — known pins: cpu_pg, pmic_pg, PwrBtn, spare\n"},
      {"an unknown interface",
       {"gpio", "read", "-p", "nowhere", "1"},
       {R"(Open location: "nowhere")", kListPins, kClose},
       "",
       "tavrik: ERROR_CODE_INVALID_HANDLE: no GPIO interface is open on the handle\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

}  // namespace
}  // namespace tavrik
