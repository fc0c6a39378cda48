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
#include "tavrik/v1/admin_service.pb.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;
using testkit::gpioPin;

// The two GPIO interfaces that SetUp registers. Every pin name in the name cache maps to one of
// these, which is how a bare name picks its interface.
constexpr char kIO[] = "dut_io.gpio0";
constexpr char kLeds[] = "dut_io.gpio1";

// A table as renderTable draws it: the heading, its rule, the rows.
std::string table(const std::vector<std::string>& lines) {
  // The rule has one "─" per code point of the heading, not per byte. For " NAME  PIN  LEVEL "
  // that is 18 characters. The vector must hold at least the heading, because lines[0] is read
  // without a check.
  std::string out = lines[0] + "\n";
  for (size_t i = 0; i < textfmt::codePointCount(lines[0]); ++i) out += "─";
  out += "\n";
  for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// Joins args with single spaces and no leading space, so {"gpio", "read"} becomes "gpio read". It
// is only used to label SCOPED_TRACE output.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The calls of a session on the first handle the Station gave out.
const std::string kOpenIO = R"(Open location: "dut_io.gpio0")";
// Each run opens one peripheral, and the fake Station numbers its first handle "h1". That is why
// the listing and the closing call are written against that id.
const std::string kListPins = R"(ListPins handle { id: "h1" })";
const std::string kClose = R"(Close handle { id: "h1" })";
// Appends the handle and, only when fields is non-empty, a space and the fields. onH1("ReadPin",
// "pin: 3") gives `ReadPin handle { id: "h1" } pin: 3`, and onH1("ReadPins") gives no trailing
// space.
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}

// Pin 4 with every setting away from its zero value, so list prints a word in each column ("high",
// "low", "open_drain", "8ma", "fast") and CHIP shows 21. Its mixed-case name lets the tests check
// that "pwrbtn" and "PWRBTN" still match it.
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
  // kIO holds five pins. cpu_pg (1) reads high. pmic_pg (3) reads low. PwrBtn (4) comes from
  // pwrbtn(). An unnamed pin 7 has its level unset. spare (9) is built with false and has no
  // config. kLeds holds only led (2), an output.
  void SetUp() override {
    bench_.inventory.add(kIO, ap::PROTOCOL_TYPE_GPIO);
    bench_.inventory.add(kLeds, ap::PROTOCOL_TYPE_GPIO);
    // Pin 7 has no name and no level. Read and watch print it as "-" or "7" with level "unknown",
    // and list leaves its NAME cell blank.
    ap::PinInfo unnamed = gpioPin(7, "", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_UNSPECIFIED);
    // The false argument and the cleared config make spare the one unconfigured pin. Read and list
    // skip it unless --all is given, and then it shows CONFIGURED false and DIR "-".
    ap::PinInfo spare = gpioPin(9, "spare", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_HIGH, false);
    spare.clear_config();
    bench_.gpio.add(kIO, {gpioPin(1, "cpu_pg", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_HIGH),
                          gpioPin(3, "pmic_pg"), pwrbtn(), unnamed, spare});
    bench_.gpio.add(kLeds, {gpioPin(2, "led", ap::PIN_DIRECTION_OUTPUT)});
    warmCache();
  }

  // The names as a scan of the Station would have cached them.
  void warmCache() {
    // A false result means the save succeeded. Pin 7 has no name, so it is absent. These entries
    // let "gpio read cpu_pg" find kIO without -p, under account "acct" and station "st-1".
    ASSERT_FALSE(cliauth::SaveNameCache(
        "acct", "st-1", "gpio",
        {{"cpu_pg", kIO}, {"pmic_pg", kIO}, {"PwrBtn", kIO}, {"spare", kIO}, {"led", kLeds}}));
  }

  // Runs the gpio command group in-process against the bench. The result carries stdout, stderr,
  // exit status and the Station calls as text.
  testkit::BenchRun run(const Args& args) {
    return bench_.run(testkit::addGroup<newGpioCommand>, args);
  }

  // Case must supply args, out, err and calls. Exit status 1 is expected exactly when err is
  // non-empty. The check on open handles requires every run, including failing ones, to end its
  // session with Close.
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
  // Each refusal must leave stdout empty, exit 1 and send no Station call. That includes
  // "cpu_pg,3", where one name is resolvable but the bare number still needs -p.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  // Checked after all cases: not even the station lookup through the cloud happened, so these
  // checks run before any network use.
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
  // Reads follow the order given, and PMIC_PG matches case-insensitively. "7, pwrbtn," tolerates
  // spaces and drops the empty trailing entry. With no pins, one ReadPins covers all pins, and
  // spare only appears under --all. On a Station error, earlier successful reads print nothing. An
  // unknown name stops before any ReadPin and lists the interface's names, leaving out unnamed 7.
  // Even an unknown location gets Open and Close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

TEST_F(GpioTest, TheStationOfStationOrTheActiveOne) {
  // The fake cloud lists two stations, st-1 named "lab-3" and st-9 named "lab-9", so --station can
  // be resolved by name.
  bench_.cloud.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      "/tavrik.v1.AdminService/ListAppliances", [](const auto&, auto* resp, const auto&) {
        for (const char* id : {"st-1", "st-9"}) {
          v1::Controller* c = resp->add_controllers();
          c->set_controller_id(id);
          c->set_name(id == std::string("st-1") ? "lab-3" : "lab-9");
        }
        return grpc::Status::OK;
      });
  // "LAB-3" matches "lab-3" regardless of case, so the session goes to st-1.
  auto r = run({"gpio", "read", "--station", "LAB-3", "cpu_pg"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, table({" NAME    PIN  LEVEL ", " cpu_pg  1    high  "}));
  // Every Station call must carry the resolved station id and the stored key as a bearer token.
  for (const auto& call : bench_.station.calls()) {
    EXPECT_EQ(call.info.meta("x-appliance-id"), "st-1") << call.info.method;
    EXPECT_EQ(call.info.meta("authorization"), "Bearer test-key") << call.info.method;
  }

  // A name no listed station has fails before any Station call.
  r = run({"gpio", "read", "--station", "lab-7", "cpu_pg"});
  EXPECT_EQ(r.err,
            "tavrik: station \"lab-7\" not found — run 'tavrik station list' to see available "
            "stations\n");
  EXPECT_EQ(r.calls, Calls{});

  // The UNAVAILABLE from Open becomes an offline message. With no --station, it names the active
  // station by its listed name "lab-3".
  bench_.station.failOpen(grpc::Status(grpc::StatusCode::UNAVAILABLE, "appliance not connected"));
  r = run({"gpio", "read", "-p", kIO, "1"});
  EXPECT_EQ(r.err, "tavrik: cannot open the peripheral — the station \"lab-3\" is offline\n");
  EXPECT_EQ(r.status, 1);

  // With the active station cleared and no --station, the command has nothing to address and says
  // so.
  ASSERT_FALSE(cliauth::ClearActiveStation("acct"));
  r = run({"gpio", "read", "-p", kIO, "1"});
  EXPECT_EQ(r.err, "tavrik: no active station: use --station or run 'tavrik station use'\n");
}

TEST_F(GpioTest, List) {
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string out;
    std::string err;
  } cases[] = {
      {"configured pins, settings as words",
       {"gpio", "list", "-p", kIO},
       {kOpenIO, kListPins, kClose},
       table({" NAME     PIN  CHIP  GROUP  DIR     ACTIVE-LVL  DRIVE-MODE  STRENGTH  SLEW ",
              " cpu_pg   1    0     -      input   -           -           -         -    ",
              " pmic_pg  3    0     -      input   -           -           -         -    ",
              " PwrBtn   4    21    high   output  low         open_drain  8ma       fast ",
              "          7    0     -      input   -           -           -         -    "})},
      {"every pin, with whether it is configured",
       {"gpio", "list", "-p", kIO, "--all"},
       {kOpenIO, kListPins, kClose},
       table({" NAME     PIN  CHIP  GROUP  DIR     ACTIVE-LVL  DRIVE-MODE  STRENGTH  SLEW  "
              "CONFIGURED ",
              " cpu_pg   1    0     -      input   -           -           -         -     "
              "true       ",
              " pmic_pg  3    0     -      input   -           -           -         -     "
              "true       ",
              " PwrBtn   4    21    high   output  low         open_drain  8ma       fast  "
              "true       ",
              "          7    0     -      input   -           -           -         -     "
              "true       ",
              " spare    9    0     -      -       -           -           -         -     "
              "false      "})},
      {"extra words are ignored",
       {"gpio", "list", "-p", kLeds, "whatever"},
       {R"(Open location: "dut_io.gpio1")", kListPins, kClose},
       table({" NAME  PIN  CHIP  GROUP  DIR     ACTIVE-LVL  DRIVE-MODE  STRENGTH  SLEW ",
              " led   2    0     -      output  -           -           -         -    "})},
  };
  // List prints unset settings as "-" and the physical pin under CHIP. --all adds a CONFIGURED
  // column. A stray positional word does not change the listing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }

  // add replaces an interface's pins, so kLeds now holds only an unconfigured led. Without --all,
  // list prints a hint instead of an empty table.
  bench_.gpio.add(kLeds, {gpioPin(2, "led", ap::PIN_DIRECTION_OUTPUT, ap::PIN_LEVEL_LOW, false)});
  EXPECT_EQ(run({"gpio", "list", "-p", kLeds}).out,
            "No configured GPIO pins. Pass --all to see every pin.\n");
  // With no pins at all, even --all prints only a message.
  bench_.gpio.add(kLeds, {});
  EXPECT_EQ(run({"gpio", "list", "-p", kLeds, "--all"}).out, "No GPIO pins available.\n");
  // PERMISSION_DENIED from ListPins is reported as a request for access, not as the raw status.
  bench_.gpio.fail("ListPins", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  EXPECT_EQ(run({"gpio", "list", "-p", kLeds}).err,
            "tavrik: not authorized — ask an Admin of your organization for access\n");
}

// Each pin is handled in the order given: GetConfig, then SetConfig only if it is not already an
// output, then WritePin. PwrBtn is already an output and skips SetConfig. cpu_pg is an input and
// is switched first. "on" and "1" both mean high.
TEST_F(GpioTest, WriteMakesOnlyInputsOutputsFirst) {
  const std::string kOutput = "direction: PIN_DIRECTION_OUTPUT";
  auto r = run({"gpio", "write", "pwrbtn,CPU_PG", "on,1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, table({" NAME    PIN  LEVEL ", " PwrBtn  4    high  ", " cpu_pg  1    high  "}));
  EXPECT_EQ(r.calls, (Calls{kOpenIO, kListPins, onH1("GetConfig", "pin_ids: 4"),
                            onH1("WritePin", "pin: 4 level: PIN_LEVEL_HIGH"),
                            onH1("GetConfig", "pin_ids: 1"),
                            onH1("SetConfig", "pins { pin: 1 " + kOutput + " }"),
                            onH1("WritePin", "pin: 1 level: PIN_LEVEL_HIGH"), kClose}));
  // pins[0] is cpu_pg, now high and an output. pins[2] is PwrBtn, whose open-drain mode survives
  // because no SetConfig touched it.
  const auto pins = bench_.gpio.pins(kIO);
  EXPECT_EQ(pins[0].level(), ap::PIN_LEVEL_HIGH);
  EXPECT_EQ(pins[0].config().direction(), ap::PIN_DIRECTION_OUTPUT);
  EXPECT_EQ(pins[2].config().drive_mode(), ap::DRIVE_MODE_OPEN_DRAIN)
      << "an output keeps its settings";

  // A configuration that is not one output entry counts as not an output.
  bench_.station.onUnary<ap::GpioGetConfigRequest, ap::GpioGetConfigResponse>(
      "/tavrik.appliance.v1.GpioService/GetConfig", [](const auto& req, auto* resp, const auto&) {
        for (int i = 0; i < 2; ++i) {
          resp->add_pins()->set_pin(req.pin_ids(0));
          resp->mutable_pins(i)->set_direction(ap::PIN_DIRECTION_OUTPUT);
        }
        return grpc::Status::OK;
      });
  // Because of the two-entry answer, PwrBtn gets a SetConfig before the write. "OFF" in capitals
  // parses as low.
  r = run({"gpio", "write", "-p", kIO, "--pin", "4", "--value", "OFF"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.calls, (Calls{kOpenIO, kListPins, onH1("GetConfig", "pin_ids: 4"),
                            onH1("SetConfig", "pins { pin: 4 " + kOutput + " }"),
                            onH1("WritePin", "pin: 4 level: PIN_LEVEL_LOW"), kClose}));
}

// Names are all resolved against the listing before any pin is written, but writes are not undone.
// A failure partway leaves the earlier pins as written.
TEST_F(GpioTest, WriteStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    Args args;
    std::string failing;  // a call the Station refuses
    Calls calls;
    std::string err;
    // pwrbtn() starts low. Only a case that reaches PwrBtn's write before failing expects high
    // here.
    ap::PinLevel pwrbtnAfter = ap::PIN_LEVEL_LOW;
  } cases[] = {
      {"an unknown pin: nothing is written",
       {"gpio", "write", "-p", kIO, "4,nope", "on,off"},
       "",
       {kOpenIO, kListPins, kClose},
       "tavrik: unknown pin \"nope\" — known pins: cpu_pg, PwrBtn\n"},
      {"a pin the Station lacks: the pin before it stays written",
       {"gpio", "write", "-p", kIO, "4,42", "on,off"},
       "",
       {kOpenIO, kListPins, onH1("GetConfig", "pin_ids: 4"),
        onH1("WritePin", "pin: 4 level: PIN_LEVEL_HIGH"), onH1("GetConfig", "pin_ids: 42"),
        onH1("SetConfig", "pins { pin: 42 direction: PIN_DIRECTION_OUTPUT }"), kClose},
       "tavrik: ERROR_CODE_PIN_NOT_FOUND: no pin 42\n",
       ap::PIN_LEVEL_HIGH},
      {"the write is refused",
       {"gpio", "write", "-p", kIO, "4", "on"},
       "WritePin",
       {kOpenIO, kListPins, onH1("GetConfig", "pin_ids: 4"),
        onH1("WritePin", "pin: 4 level: PIN_LEVEL_HIGH"), kClose},
       "tavrik: cannot reach the station — it is offline\n"},
      {"reading the configuration is refused",
       {"gpio", "write", "cpu_pg", "on"},
       "GetConfig",
       {kOpenIO, kListPins, onH1("GetConfig", "pin_ids: 1"), kClose},
       "tavrik: cannot reach the station — it is offline\n"},
  };
  // Write errors print nothing on stdout. The known-pin list in the "nope" case holds only cpu_pg
  // and PwrBtn, so it comes from the fresh listing, not from the name cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets kIO to cpu_pg and PwrBtn before each case, so index 1 below is PwrBtn and an earlier
    // case's write does not carry over.
    bench_.gpio.add(kIO, {gpioPin(1, "cpu_pg"), pwrbtn()});
    const grpc::Status offline(grpc::StatusCode::UNAVAILABLE, "appliance not connected");
    if (!c.failing.empty()) bench_.gpio.fail(c.failing, offline);
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(bench_.gpio.pins(kIO)[1].level(), c.pwrbtnAfter);
    // Setting the failing method back to OK clears the refusal, so the next case starts with a
    // Station that answers.
    if (!c.failing.empty()) bench_.gpio.fail(c.failing, grpc::Status::OK);
  }
}

// Config sends one SetConfig with no GetConfig first. Omitted flags are sent as their defaults,
// not kept from the pin's current settings.
TEST_F(GpioTest, ConfigReplacesTheWholeConfiguration) {
  struct Case {
    std::string name;
    Args args;
    std::string sent;
    std::string out;
  } cases[] = {
      {"defaults fill what is not given",
       {"gpio", "config", "--pin", "PWRBTN", "--direction", "in"},
       "pins { pin: 4 direction: PIN_DIRECTION_INPUT active_level: ACTIVE_LEVEL_HIGH "
       "drive_mode: DRIVE_MODE_PUSH_PULL }",
       table({" NAME        PIN  DIR    ACTIVE-LVL  DRIVE-MODE ",
              " PwrBtn (4)  4    input  high        push_pull  "})},
      {"every word, any case, - for _",
       {"gpio", "config", "--pin", "pwrbtn", "--direction", "Output", "--active-level", "LOW",
        "--drive-mode", "open-source"},
       "pins { pin: 4 direction: PIN_DIRECTION_OUTPUT active_level: ACTIVE_LEVEL_LOW "
       "drive_mode: DRIVE_MODE_OPEN_SOURCE }",
       table({" NAME        PIN  DIR     ACTIVE-LVL  DRIVE-MODE  ",
              " PwrBtn (4)  4    output  low         open_source "})},
      {"a pin by number on the interface given",
       {"gpio", "config", "-p", kIO, "--pin", "7", "--direction", "out"},
       "pins { pin: 7 direction: PIN_DIRECTION_OUTPUT active_level: ACTIVE_LEVEL_HIGH "
       "drive_mode: DRIVE_MODE_PUSH_PULL }",
       table({" NAME  PIN  DIR     ACTIVE-LVL  DRIVE-MODE ",
              " 7     7    output  high        push_pull  "})},
  };
  // A named pin prints as "PwrBtn (4)" and an unnamed one as its number, "7". In every case PWRBTN
  // or 7 resolves to kIO, so the call list is the same apart from the fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.calls, (Calls{kOpenIO, kListPins, onH1("SetConfig", c.sent), kClose}));
  }

  // SetConfig answers OK with no pins. The table is built from the pins in the response, so an
  // empty answer prints "No pins updated.".
  bench_.station.onUnary<ap::GpioSetConfigRequest, ap::GpioSetConfigResponse>(
      "/tavrik.appliance.v1.GpioService/SetConfig",
      [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  EXPECT_EQ(run({"gpio", "config", "--pin", "pwrbtn", "--direction", "in"}).out,
            "No pins updated.\n");
}

// ---- watch

ap::GpioPinEvent event(uint32_t pin, ap::PinLevel level, int edge, uint64_t index,
                       bool heartbeat = false) {
  ap::GpioPinEvent e;
  e.set_pin(pin);
  e.set_level(level);
  e.set_edge(static_cast<ap::EdgeType>(edge));
  e.set_event_index(index);
  e.set_heartbeat(heartbeat);
  return e;
}

// Printed on stderr before any event, including when the watch then fails.
const std::string kWatching = "Watching for GPIO events (Ctrl+C to stop)...\n";

// Heartbeat frames print nothing: the index 0 and index 2 heartbeats are absent from the output.
// Pin 7 was not asked for, but its event still prints, with level "unknown" and edge "9".
TEST_F(GpioTest, WatchPrintsEventsUntilCtrlC) {
  bench_.gpio.watch({.events = {event(0, ap::PIN_LEVEL_UNSPECIFIED, 0, 0, true),
                                event(1, ap::PIN_LEVEL_LOW, ap::EDGE_TYPE_FALLING, 1),
                                event(4, ap::PIN_LEVEL_HIGH, ap::EDGE_TYPE_RISING, 2, true),
                                event(4, ap::PIN_LEVEL_HIGH, ap::EDGE_TYPE_RISING, 3),
                                event(7, ap::PIN_LEVEL_UNSPECIFIED, 9, 4)}});
  // The two index-0 lines are the current levels from SetUp (cpu_pg high, PwrBtn low), not events
  // from the list above. No ReadPin call appears for them.
  const std::string lines =
      "pin=cpu_pg (1) level=high edge=unspecified index=0\n"
      "pin=PwrBtn (4) level=low edge=unspecified index=0\n"
      "pin=cpu_pg (1) level=low edge=falling index=1\n"
      "pin=PwrBtn (4) level=high edge=rising index=3\n"
      "pin=7 level=unknown edge=9 index=4\n";
  // Sends the interrupt once all expected lines have been flushed, playing the part of Ctrl+C. An
  // interrupted watch exits 0.
  bench_.cli().onFlush = [&](const std::string& out) {
    if (out == lines) bench_.cli().interrupt();
  };
  auto r = run({"gpio", "watch", "CPU_PG,pwrbtn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWatching);
  EXPECT_EQ(r.out, lines);
  // Each watched pin asks for both edges, with a 10000 µs poll interval and heartbeats on.
  EXPECT_EQ(r.calls,
            (Calls{kOpenIO, kListPins,
                   onH1("WatchStream",
                        "pins { pin: 1 edge: EDGE_TYPE_BOTH } pins { pin: 4 edge: EDGE_TYPE_BOTH } "
                        "poll_interval_us: 10000 heartbeats: true"),
                   kClose}));
  EXPECT_TRUE(bench_.station.openHandles().empty()) << "Close is sent after Ctrl+C";
}

// Any end of the stream the user did not cause, even an OK one, exits 1. With -p and no pins, the
// configured pins 1, 3, 4 and 7 are watched, and spare is not.
TEST_F(GpioTest, WatchEndedByTheStationFails) {
  struct Case {
    std::string name;
    Args args;
    grpc::Status end;
    std::string out;
    std::string err;
  } cases[] = {
      {"an orderly end",
       {"gpio", "watch", "-p", kIO},
       grpc::Status::OK,
       "pin=cpu_pg (1) level=high edge=unspecified index=0\n"
       "pin=pmic_pg (3) level=low edge=unspecified index=0\n"
       "pin=PwrBtn (4) level=low edge=unspecified index=0\n"
       "pin=7 level=unknown edge=unspecified index=0\n",
       "tavrik: WatchStream.Recv: EOF\n"},
      {"a failure after the first frames",
       {"gpio", "watch", "led"},
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "appliance not connected"),
       "pin=led (2) level=low edge=unspecified index=0\n",
       "tavrik: cannot reach the station — it is offline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // hold false makes the fake end the stream after its frames with the given status, instead of
    // waiting for an interrupt.
    bench_.gpio.watch({.hold = false, .status = c.end});
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kWatching + c.err);
    EXPECT_TRUE(bench_.station.openHandles().empty());
  }

  // A refusal when the stream opens prints no events. --debug adds a second line with the RPC
  // name, the gRPC code and the description.
  bench_.gpio.fail("WatchStream", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                               "ERROR_CODE_PERIPHERAL_BUSY"));
  auto r = run({"gpio", "watch", "--debug", "cpu_pg"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kWatching +
                       "tavrik: ERROR_CODE_PERIPHERAL_BUSY\n"
                       "tavrik: debug: GpioService.WatchStream: rpc error: code = "
                       "FailedPrecondition desc = ERROR_CODE_PERIPHERAL_BUSY\n");
}

// ---- help

// The examples of every verb's help run as shown.
TEST_F(GpioTest, HelpExamplesRun) {
  // Replaces kIO's pins with 1, 3 and "powerbtn", the numbers and names the help examples use.
  bench_.gpio.add(kIO, {gpioPin(1, "cpu_pg"), gpioPin(3, "pmic_pg"), gpioPin(4, "powerbtn")});
  int examples = 0;
  for (const char* verb : {"list", "read", "write", "watch", "config"}) {
    // Only the text before "Usage:" is searched, which is where the examples sit.
    const std::string help = run({"gpio", verb, "--help"}).out;  // up to its usage line
    for (const std::string& line : textfmt::split(help.substr(0, help.find("Usage:")), "\n")) {
      // Example lines are the ones starting with two spaces and "tavrik gpio ".
      if (line.rfind("  tavrik gpio ", 0) != 0) continue;
      SCOPED_TRACE(line);
      ++examples;
      Args args = textfmt::fields(line);
      // Drops the program name "tavrik", because run takes the arguments after it.
      args.erase(args.begin());
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  // Six examples in all: four under read and two under write. A help change that drops or adds one
  // fails here.
  EXPECT_EQ(examples, 6);
}

// Uses a bare CliEnv with no bench, since --help makes no call. The head is compared as an exact
// prefix. Flag lines are only checked as substrings, so their order is not tested.
TEST(GpioHelp, TheTextsOfEveryVerb) {
  struct Case {
    Args args;
    std::string head;  // the long help and the usage line
    std::vector<std::string> flags;
  } cases[] = {
      {{"gpio"},
       "Control GPIO pins.\n\n"
       "A pin's operator-assigned name also identifies the GPIO interface that carries\n"
       "it, so --peripheral is only needed to address a pin by number, to address the\n"
       "whole interface, or when two interfaces share a name.\n\n"
       "Usage:\n  tavrik gpio [command]\n",
       {"  -p, --peripheral string   GPIO interface location, e.g. dut_io.gpio0 (optional when a "
        "pin name identifies it)\n",
        "      --station string      station ID (overrides active station)\n",
        "  config      Configure a GPIO pin's direction, polarity, and drive mode\n",
        "  list        List GPIO pins with name, group, and configuration\n",
        "  read        Read GPIO pin state(s)\n", "  watch       Stream GPIO pin change events\n",
        "  write       Set GPIO output pin(s)\n"}},
      {{"gpio", "list"},
       "List GPIO pins with name, group, and configuration.\n\n"
       "Shows only pins declared under config.pins in peripherals.yaml. Pass --all to\n"
       "also list every other pin the peripheral exposes.\n\n"
       "Usage:\n  tavrik gpio list [flags]\n",
       {"      --all    also show unconfigured pins\n"}},
      {{"gpio", "read"},
       "Read pin state(s) as a table of NAME/PIN/LEVEL. Pins are a comma-separated\n"
       "list of names or numbers; with none, reads all configured pins. Pass --all to\n"
       "read every pin the peripheral exposes.\n\n"
       // Numbers and the whole interface need -p: the examples say so.
       "  tavrik gpio read cpu_pg,pmic_pg\n"
       "  tavrik gpio read -p dut_io.gpio0\n"
       "  tavrik gpio read -p dut_io.gpio0 --all\n"
       "  tavrik gpio read -p dut_io.gpio0 1,3,4\n\n"
       "Usage:\n  tavrik gpio read [pins] [flags]\n",
       {"      --all           with no pins given, read unconfigured pins too\n",
        "      --pin strings   pin name(s) or number(s) to read (or give as a positional list; "
        "omit for all configured pins)\n"}},
      {{"gpio", "write"},
       "Set one or more output pins. Pins and values are comma-separated lists of\n"
       "equal length (one value per pin). Values are high/low, on/off, or true/false.\n\n"
       "  tavrik gpio write powerbtn on\n"
       "  tavrik gpio write -p dut_io.gpio0 1,3,4 on,on,off\n\n"
       "Usage:\n  tavrik gpio write <pins> <values> [flags]\n",
       {"      --pin strings     pin name(s) or number(s) to write (or give as the first "
        "positional list)\n",
        "      --value strings   value(s) high/low, on/off, or true/false, one per pin (or give "
        "as the second positional list)\n"}},
      {{"gpio", "watch"},
       "Stream pin events to stdout, starting with the current level of each pin\n"
       "(edge unspecified). Pins are a comma-separated list of names or numbers of\n"
       "configured pins; with none, watches all configured pins. Runs until interrupted\n"
       "(Ctrl+C).\n\n"
       "Usage:\n  tavrik gpio watch [pins] [flags]\n",
       {"      --pin strings   pin name(s) or number(s) to watch (or give as a positional list; "
        "omit for all configured pins)\n"}},
      {{"gpio", "config"},
       "Configure a GPIO pin.\n\n"
       "This replaces the pin's whole configuration, so flags you omit fall back to\n"
       "their defaults (active-high, push-pull) rather than keeping their current value.\n\n"
       "Drive mode selects which levels the pin actively drives:\n\n"
       "  push_pull    both levels are driven (default)\n"
       "  open_drain   low is driven, high releases the pin to high impedance\n"
       "  open_source  high is driven, low releases the pin to high impedance\n\n"
       "A pin released to high impedance needs an external pull-up (open_drain) or\n"
       "pull-down (open_source) to reach a defined level, and reading it back samples\n"
       "the line rather than reporting the value that was written.\n\n"
       "Usage:\n  tavrik gpio config [flags]\n",
       {"      --active-level string   logical polarity: high or low (default \"high\")\n",
        "      --direction string      pin direction: input or output (required)\n",
        "      --drive-mode string     output drive mode: push_pull, open_drain, or open_source "
        "(default \"push_pull\")\n",
        "      --pin string            pin name or number to configure (required)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    testkit::CliEnv cli;
    Args args = c.args;
    args.push_back("--help");
    auto r = cli.run(testkit::addGroup<newGpioCommand>, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.head.size()), c.head);
    for (const auto& flag : c.flags) EXPECT_THAT(r.out, HasSubstr(flag));
  }
}

}  // namespace
}  // namespace tavrik
