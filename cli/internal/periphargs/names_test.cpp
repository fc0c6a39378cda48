/*
 * Tests name handling in two layers: first the pure functions (requireNamedTokens, lookupNames,
 * knownNames, and the pinIndex and relayIndex listings) on fixed inputs, then peripheralForTokens
 * end to end against a StationBench that records every call the Station gets. The OpenForTokens
 * fixture's find runs the lookup inside the CLI's runWith. It collects the handed-back session's
 * location, its listing when reading it cost no extra call, the user-facing error, standard error
 * and the calls made since find began, and checks that no handle is left open. Cache cases seed or
 * read the gpio cache file directly before and after find.
 */
#include "cli/internal/periphargs/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "testing/call_text.h"
#include "testing/station_bench.h"

namespace periphargs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Tokens = std::vector<std::string>;
using Calls = std::vector<std::string>;
using Entries = std::vector<NameCacheEntry>;

// ---- the pure parts

TEST(RequireNamedTokens, NamesOnly) {
  // "0x1", "+1" and "1a" are all accepted as names; in the relay case "3" is the first token that
  // counts as a number, so the error names it and "07" after it is not reached.
  EXPECT_FALSE(requireNamedTokens("gpio", {"pwrbtn", "led-2", "0x1", "+1", "1a"}));
  EXPECT_EQ(requireNamedTokens("gpio", {}).text(),
            "no gpio name given: pass --peripheral to address the whole interface");
  EXPECT_EQ(requireNamedTokens("relay", {"acpower", "3", "07"}).text(),
            "relay \"3\" is a number: pass --peripheral to say which interface it is on");
}

TEST(LookupNames, OneInterfaceForEveryToken) {
  // "fan" appears twice on one location and "buzz" on two, listed z before a, so the sorting and
  // duplicate handling of knownNames and lookupNames show in the expected texts.
  const Entries entries = {{"PwrBtn", "io.gpio0"}, {"reset", "io.gpio0"}, {"led", "io.gpio1"},
                           {"fan", "io.gpio1"},    {"fan", "io.gpio1"},   {"buzz", "z.gpio"},
                           {"buzz", "a.gpio"}};
  // An empty err means the case expects success with location want; otherwise err is a prefix of
  // the expected error.
  struct Case {
    Tokens tokens;
    std::string want;
    std::string err;
  } cases[] = {
      {{"pwrbtn"}, "io.gpio0"},
      {{"PWRBTN", "Reset"}, "io.gpio0"},
      {{"fan"}, "io.gpio1"},  // twice on one interface is once
      {{"nope"},
       "",
       "unknown gpio \"nope\": known names: PwrBtn (io.gpio0), buzz (a.gpio), buzz (z.gpio), "
       "fan (io.gpio1), fan (io.gpio1), led (io.gpio1), reset (io.gpio0)"},
      {{"buzz"},
       "",
       "gpio \"buzz\" is on several interfaces (a.gpio, z.gpio): pass --peripheral "
       "to choose one"},
      {{"pwrbtn", "led"},
       "",
       "gpio names \"pwrbtn\" and \"led\" are on different interfaces (io.gpio0, io.gpio1): "
       "address one interface at a time with --peripheral"},
      // The first token that fails decides.
      {{"nope", "buzz"}, "", "unknown gpio \"nope\": "},
      {{"buzz", "nope"}, "", "gpio \"buzz\" is on several interfaces"},
      {{"led", "pwrbtn", "buzz"}, "", "gpio names \"led\" and \"pwrbtn\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tokens));
    auto got = lookupNames("gpio", entries, c.tokens);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // Only a prefix is compared, so the later cases need not repeat the known-names tail.
      EXPECT_THAT(got.error().text(), StartsWith(c.err));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// In byte order "PwrBtn (io.gpio0)" comes before "buzz (a.gpio)" because upper-case letters sort
// first, and the two buzz entries then order by location.
TEST(LookupNames, NothingKnownAndStationTextMadeSafe) {
  EXPECT_EQ(lookupNames("relay", {}, {"acpower"}).error().text(),
            "unknown relay \"acpower\": no names are assigned on this Station");
  // Control bytes in both the name and the location come out as escapes such as \x1b and \n, not
  // as raw bytes.
  EXPECT_EQ(knownNames({{"a\x1b[2Jb", "io\n0"}}), "known names: a\\x1b[2Jb (io\\n0)");
  // The several-interfaces message escapes locations the same way; the 0x07 byte prints as \a.
  EXPECT_EQ(lookupNames("gpio", {{"x", "a\x07"}, {"x", "b"}}, {"x"}).error().text(),
            "gpio \"x\" is on several interfaces (a\\a, b): pass --peripheral to choose one");
}

TEST(PinIndex, TokensNamesAndLabels) {
  google::protobuf::RepeatedPtrField<ap::PinInfo> pins;
  *pins.Add() = testkit::gpioPin(4, "PwrBtn");
  *pins.Add() = testkit::gpioPin(5, "", ap::PIN_DIRECTION_INPUT, ap::PIN_LEVEL_LOW, false);
  *pins.Add() = testkit::gpioPin(6, "pwrbtn");  // shares a name: the later wins
  *pins.Add() = testkit::gpioPin(7, "bell\x07");
  // Pin 6's "pwrbtn" equals pin 4's "PwrBtn" ignoring case, so the later pin 6 takes the name; pin
  // 5 has no name.
  const pinIndex index(pins);

  // "0004" parses as 4, and "99" comes back although no pin 99 is listed; the error text escapes
  // the bell byte.
  struct Case {
    std::string token;
    uint32_t want;
    std::string err;
  } cases[] = {
      {"PWRBTN", 6},   {"0004", 4},
      {"99", 99},  // a number is taken as is
      {"bell\x07", 7}, {"nope", 0, "unknown pin \"nope\" — known pins: PwrBtn, pwrbtn, bell\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = index.resolve(c.token);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Unnamed pin 5 and unlisted pin 99 both label as the bare number; a named pin gets its escaped
  // name and the number in parentheses.
  EXPECT_EQ(index.label(4), "PwrBtn (4)");
  EXPECT_EQ(index.label(5), "5");
  EXPECT_EQ(index.label(7), "bell\\a (7)");
  EXPECT_EQ(index.label(99), "99");
  // Pin 5 is listed but reported as not configured; an unlisted pin such as 99 is never
  // configured.
  EXPECT_TRUE(index.configured(4));
  EXPECT_FALSE(index.configured(5));
  EXPECT_FALSE(index.configured(99));
  // names keeps both spellings and the raw 0x07 byte in reply order; only the error and label
  // texts escape.
  EXPECT_EQ(index.names(), (Tokens{"PwrBtn", "pwrbtn", "bell\x07"}));

  // A default pinIndex has no names, so the error ends right after "known pins: ".
  EXPECT_EQ(pinIndex().resolve("x").error().text(), "unknown pin \"x\" — known pins: ");
}

TEST(RelayIndex, TokensAndNames) {
  google::protobuf::RepeatedPtrField<ap::ChannelInfo> channels;
  auto add = [&](uint32_t n, const std::string& name) {
    ap::ChannelInfo* c = channels.Add();
    c->set_number(n);
    c->set_name(name);
  };
  add(1, "ACPower");
  add(2, "");
  add(3, "lamp");
  // Channel 2 has no name, so it is left out of names and of the error's list; "9" resolves as a
  // number although no channel 9 exists.
  const relayIndex index(channels);
  EXPECT_EQ(*index.resolve("acpower"), 1u);
  EXPECT_EQ(*index.resolve("9"), 9u);
  EXPECT_EQ(index.resolve("fan").error().text(),
            "unknown relay \"fan\" — known names: ACPower (1), lamp (3)");
  EXPECT_EQ(index.names(), (Tokens{"ACPower", "lamp"}));

  google::protobuf::RepeatedPtrField<ap::ChannelInfo> unnamed;
  unnamed.Add()->set_number(1);
  // With no named channel the error says channels go by number instead of printing an empty list.
  EXPECT_EQ(relayIndex(unnamed).resolve("fan").error().text(),
            "unknown relay \"fan\" — channels are addressed by number (no names are assigned)");
}

// ---- finding and opening the interface on a Station

constexpr char kGpio0[] = "dut_io.gpio0";
constexpr char kGpio1[] = "dut_io.gpio1";
// The method path used to replace the ListPins handler in InterruptedScanStoresNothing.
constexpr char kListPins[] = "/tavrik.appliance.v1.GpioService/ListPins";

const std::string kInventory = "ListPeripherals";
std::string open(const std::string& location) { return "Open location: \"" + location + "\""; }
// Handle ids count up from h1 with each open, so the expected call lists show which open a
// ListPins or Close belongs to.
std::string listPins(int h) { return "ListPins handle { id: \"h" + std::to_string(h) + "\" }"; }
std::string close(int h) { return "Close handle { id: \"h" + std::to_string(h) + "\" }"; }

// What the scan of the Station below writes to the cache.
const std::string kScanned =
    R"([{"name":"PwrBtn","location":"dut_io.gpio0"},{"name":"reset","location":"dut_io.gpio0"},)"
    R"({"name":"led","location":"dut_io.gpio1"},{"name":"fan","location":"dut_io.gpio1"}])";

// What one find observed; err is empty on success.
struct Found {
  std::string location;  // of the session handed back
  std::string err;       // what the user would read
  std::string stderrText;
  Calls calls;
  // Filled only when index() made no new call, which shows the lookup's own listing was kept.
  std::vector<std::string> listed;  // names of the listing handed back, if read
};

class OpenForTokens : public ::testing::Test {
 protected:
  // The relay board also carries "led" and the absent spare.gpio2 carries "ghost", yet neither
  // appears in kScanned: the scan reads only present interfaces of the GPIO kind, and pin 6 has no
  // name to store.
  void SetUp() override {
    // Two GPIO interfaces, a relay board, and a GPIO interface whose
    // hardware is missing.
    bench_.inventory.add(kGpio0, ap::PROTOCOL_TYPE_GPIO);
    bench_.inventory.add("power.relay0", ap::PROTOCOL_TYPE_RELAY);
    bench_.inventory.add(kGpio1, ap::PROTOCOL_TYPE_GPIO);
    bench_.inventory.add("spare.gpio2", ap::PROTOCOL_TYPE_GPIO, ap::PERIPHERAL_STATE_ABSENT);
    bench_.gpio.add(kGpio0, {testkit::gpioPin(4, "PwrBtn"), testkit::gpioPin(5, "reset"),
                             testkit::gpioPin(6, "")});
    bench_.gpio.add(kGpio1, {testkit::gpioPin(1, "led"), testkit::gpioPin(2, "fan")});
    bench_.gpio.add("spare.gpio2", {testkit::gpioPin(1, "ghost")});
    bench_.relay.add("power.relay0", {{1, "led"}});
  }

  // Only calls made after from are recorded, so an earlier find in the same test does not show in
  // f.calls.
  Found find(const Tokens& tokens, const std::string& peripheral = "", bool debug = false) {
    Found f;
    const size_t from = bench_.station.calls().size();
    auto r = bench_.cli().runWith(
        [&](const std::vector<std::string>&, tavrik::Env& env) {
          tavrik::PeripheralTarget target{peripheral, "", debug};
          auto s = peripheralForTokens(env, target, kGpioNames, tokens);
          if (!s) {
            f.err = tavrik::friendlyError(s.error());
            return 1;
          }
          f.location = bench_.station.locationOf(s->session.Handle->id());
          // With --peripheral nothing was listed during the lookup, so index() would cost a
          // ListPins; the check stops here.
          if (!peripheral.empty()) return 0;
          const size_t before = bench_.station.calls().size();
          auto index = s->index();
          EXPECT_TRUE(index.ok());
          // Reading the index costs nothing when the lookup listed the interface.
          if (bench_.station.calls().size() == before && index.ok()) f.listed = (*index)->names();
          return 0;
        },
        {});
    f.stderrText = r.err;
    const auto calls = bench_.station.calls();
    for (size_t i = from; i < calls.size(); ++i) f.calls.push_back(testkit::callText(calls[i]));
    // The handed-back session is destroyed inside the callback, so by now every handle opened by
    // the scan, the confirm or the final open must be closed.
    EXPECT_TRUE(bench_.station.openHandles().empty()) << "every session closed";
    return f;
  }

  std::string cacheFile() const { return bench_.nameCacheFile("gpio"); }
  std::string readCache() const {
    std::ifstream in(cacheFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void writeCache(const std::string& text) {
    fs::create_directories(fs::path(cacheFile()).parent_path());
    std::ofstream(cacheFile()) << text;
  }

  testkit::StationBench bench_;
};

// Tokens "7" and "nope" would fail both requireNamedTokens and the lookup, but with --peripheral
// they are never looked at: only Open and Close happen and no cache file appears.
TEST_F(OpenForTokens, PeripheralGivenOpensItAsIs) {
  Found f = find({"7", "nope"}, "any.where");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.location, "any.where");
  EXPECT_EQ(f.calls, (Calls{open("any.where"), close(1)}));
  EXPECT_FALSE(fs::exists(cacheFile()));
}

// With no cache: the inventory, then gpio0 and gpio1 each opened, listed and closed in inventory
// order, then gpio0 opened again and listed as the confirmation; that third listing is the one
// index() hands back without another call.
TEST_F(OpenForTokens, ColdCacheScansStoresAndOpensTheInterface) {
  Found f = find({"pwrbtn", "RESET"});
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.location, kGpio0);
  EXPECT_EQ(f.calls, (Calls{kInventory, open(kGpio0), listPins(1), close(1), open(kGpio1),
                            listPins(2), close(2), open(kGpio0), listPins(3), close(3)}));
  EXPECT_EQ(f.listed, (Tokens{"PwrBtn", "reset"}));
  EXPECT_EQ(f.stderrText, "");
  EXPECT_EQ(readCache(), kScanned);
}

// A cache hit costs one open and one ListPins; "LED" matches the cached "led" ignoring case, and
// the cache is left as it was.
TEST_F(OpenForTokens, CachedAnswerIsConfirmedOnTheSessionHandedBack) {
  writeCache(kScanned);
  Found f = find({"LED", "fan"});
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.location, kGpio1);
  EXPECT_EQ(f.calls, (Calls{open(kGpio1), listPins(1), close(1)}));
  EXPECT_EQ(f.listed, (Tokens{"led", "fan"}));
  EXPECT_EQ(readCache(), kScanned);
}

// gpio1's confirm listing lacks pwrbtn, so that session is closed and a full scan follows; the
// rewritten cache stores "PwrBtn" as the Station lists it.
TEST_F(OpenForTokens, StaleCacheIsCaughtLiveAndRewritten) {
  // The cache puts pwrbtn on gpio1, which no longer carries it.
  writeCache(R"([{"name":"pwrbtn","location":"dut_io.gpio1"}])");
  Found f = find({"pwrbtn"});
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.location, kGpio0);
  EXPECT_EQ(f.calls, (Calls{open(kGpio1), listPins(1), close(1), kInventory, open(kGpio0),
                            listPins(2), close(2), open(kGpio1), listPins(3), close(3),
                            open(kGpio0), listPins(4), close(4)}));
  EXPECT_EQ(f.listed, (Tokens{"PwrBtn", "reset"}));
  EXPECT_EQ(readCache(), kScanned);
}

// Each case makes the cached answer unusable in another way, and each must end in a scan that
// rewrites the cache to kScanned. The first cuts kScanned at its first ",{", leaving only the
// PwrBtn entry, so "led" is missing.
TEST_F(OpenForTokens, CacheMissesAndDoubtsLeadToAScan) {
  struct Case {
    std::string name;
    std::string cache;
    Tokens tokens;
  } cases[] = {
      {"a name the cache does not hold", kScanned.substr(0, kScanned.find(",{")) + "]", {"led"}},
      {"a cached interface that is gone", R"([{"name":"led","location":"old.gpio"}])", {"led"}},
      {"a cache that is not JSON", "{", {"led"}},
      {"names the cache puts on two interfaces",
       R"([{"name":"led","location":"a"},{"name":"led","location":"b"}])",
       {"led"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCache(c.cache);
    Found f = find(c.tokens);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.location, kGpio1);
    EXPECT_THAT(f.calls, ::testing::Contains(kInventory));
    EXPECT_EQ(f.listed, (Tokens{"led", "fan"}));
    EXPECT_EQ(readCache(), kScanned);
  }
}

// Even with a full cache, an unknown name leads to a scan so the error lists the Station's current
// names; the lookup fails, so no final open follows the scan.
TEST_F(OpenForTokens, UnknownNamesAreReportedFromAFreshScan) {
  writeCache(kScanned);
  Found f = find({"nope"});
  EXPECT_EQ(f.err,
            "unknown gpio \"nope\": known names: PwrBtn (dut_io.gpio0), fan (dut_io.gpio1), led "
            "(dut_io.gpio1), reset (dut_io.gpio0)");
  EXPECT_EQ(f.calls, (Calls{kInventory, open(kGpio0), listPins(1), close(1), open(kGpio1),
                            listPins(2), close(2)}));
}

// Opening gpio1 fails as busy: the scan warns on standard error, goes on with gpio0, and the cache
// it writes holds only gpio0's names.
TEST_F(OpenForTokens, BusyInterfaceIsSkippedWithAWarning) {
  bench_.station.failOpenAt(kGpio1,
                            grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                         "ERROR_CODE_PERIPHERAL_BUSY: held by another session"));
  Found f = find({"pwrbtn"});
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.location, kGpio0);
  EXPECT_EQ(f.stderrText,
            "warning: skipped dut_io.gpio1 while looking up names: ERROR_CODE_PERIPHERAL_BUSY: "
            "held by another session\n");
  EXPECT_EQ(readCache(), R"([{"name":"PwrBtn","location":"dut_io.gpio0"},)"
                         R"({"name":"reset","location":"dut_io.gpio0"}])");

  // Its names are then unknown, with the names that could be read.
  f = find({"led"});
  // The cache from the first find lacks led, so this find scans again; gpio1 still refuses, so led
  // stays unknown.
  EXPECT_EQ(f.err,
            "unknown gpio \"led\": known names: PwrBtn (dut_io.gpio0), reset (dut_io.gpio0)");
}

// An inventory failure ends the lookup right after ListPeripherals and writes no cache.
// UNAVAILABLE names the Station by name when one was resolved, direct mode has none to name, and
// other codes pass the Station's message through with control bytes escaped.
TEST_F(OpenForTokens, ListingFailures) {
  struct Case {
    std::string name;
    bool direct;
    grpc::Status refusal;
    std::string err;
  } cases[] = {
      {"an offline Station is named",
       false,
       {grpc::StatusCode::UNAVAILABLE, "appliance not connected"},
       "cannot list peripherals — the station \"lab-3\" is offline"},
      {"another failure as the Station says it",
       false,
       {grpc::StatusCode::INTERNAL, "inventory\x1b[31m broken"},
       "inventory\\x1b[31m broken"},
      {"straight at the controller there is no Station to name",
       true,
       {grpc::StatusCode::UNAVAILABLE, "appliance not connected"},
       "cannot reach the station — it is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench_.fresh();
    if (c.direct) bench_.direct();
    bench_.inventory.fail(c.refusal);
    Found f = find({"pwrbtn"});
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.calls, Calls{kInventory});
    EXPECT_FALSE(fs::exists(cacheFile()));
  }
}

// The cache points pwrbtn at gpio1, which does not carry it, so a confirm then a scan run; the
// interrupt during the scan must leave that stale cache untouched and print no warning.
TEST_F(OpenForTokens, InterruptedScanStoresNothing) {
  const std::string before = R"([{"name":"pwrbtn","location":"dut_io.gpio1"}])";
  writeCache(before);
  // Ctrl+C while the second interface is read; the pins answer anyway.
  bench_.station.onUnary<ap::GpioListPinsRequest, ap::GpioListPinsResponse>(
      kListPins, [this](const auto& req, auto* resp, const auto&) {
        const std::string location = bench_.station.locationOf(req.handle().id());
        // During the cache confirm only one session exists; the scan's read of gpio1 is the third
        // session, so the interrupt lands mid-scan and the scan's final open never happens.
        if (location == kGpio1 && bench_.station.sessions().size() > 2) bench_.cli().interrupt();
        for (const auto& p : bench_.gpio.pins(location)) *resp->add_pins() = p;
        return grpc::Status::OK;
      });
  Found f = find({"pwrbtn"});
  EXPECT_EQ(f.err, "interrupted while looking up gpio names");
  EXPECT_EQ(f.stderrText, "");
  EXPECT_EQ(f.calls, (Calls{open(kGpio1), listPins(1), close(1), kInventory, open(kGpio0),
                            listPins(2), close(2), open(kGpio1), listPins(3), close(3)}));
  EXPECT_EQ(readCache(), before);
}

// In direct mode the cached "nowhere" is never tried: both runs begin with the inventory, the file
// stays as written, and the cloud sees no call.
TEST_F(OpenForTokens, StraightAtTheControllerTheCacheIsOff) {
  const std::string cache = R"([{"name":"pwrbtn","location":"nowhere"}])";
  writeCache(cache);
  bench_.direct();
  for (int run = 0; run < 2; ++run) {
    Found f = find({"pwrbtn"});
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.location, kGpio0);
    EXPECT_EQ(f.calls.front(), kInventory) << "every lookup scans";
  }
  EXPECT_EQ(readCache(), cache);
  EXPECT_TRUE(bench_.cloud.calls().empty()) << "nothing through the cloud";
}

// A directory where the cache file goes makes both reading and writing fail, yet the lookup still
// succeeds by scanning. Without debug only the write warning shows; with debug the read failure
// comes first and the write warning carries the cliauth error on an indented line.
TEST_F(OpenForTokens, CacheThatCannotBeReadOrWritten) {
  fs::create_directories(cacheFile());  // a directory where the file goes
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with debug" : "without debug");
    Found f = find({"pwrbtn"}, "", debug);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.location, kGpio0);
    if (!debug) {
      EXPECT_EQ(f.stderrText, "warning: could not update the name cache\n");
      continue;
    }
    EXPECT_THAT(f.stderrText, StartsWith("name cache ignored: cliauth: read name cache: "));
    EXPECT_THAT(f.stderrText,
                HasSubstr("\nwarning: could not update the name cache\n  cliauth: write name "
                          "cache: "));
  }
}

// A Station id made of ".." and "/" still gives one file directly under accounts/acct/names, each
// "/" turned into "_": "../../x/.." becomes ".._.._x_..-gpio.json".
TEST_F(OpenForTokens, StationIdNeverLeavesTheCacheDirectory) {
  const std::string id = "../../x/..";
  testkit::relayStation(bench_.cloud, bench_.station, id);
  ASSERT_FALSE(cliauth::SetActiveStation(testkit::StationBench::kAccount, id, "lab-3"));
  Found f = find({"pwrbtn"});
  EXPECT_EQ(f.err, "");
  const fs::path names = fs::path(bench_.cli().configDir()) / "accounts/acct/names";
  std::vector<std::string> files;
  // Only regular files are collected, so directories made along the way do not appear in the list.
  for (const auto& e : fs::recursive_directory_iterator(bench_.cli().configDir())) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), bench_.cli().configDir()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"accounts.yaml", "accounts/acct/active-appliance",
                                      "accounts/acct/names/.._.._x_..-gpio.json", "active"}));
}

}  // namespace
}  // namespace periphargs
