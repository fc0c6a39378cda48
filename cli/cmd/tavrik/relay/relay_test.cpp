// The relay verbs run in-process against the fake Station, reached through
// the fake cloud: command lines refused before any call, then each verb's
// calls and output in tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/textfmt/textfmt.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;
using testkit::RelayChannel;

// The two relay interfaces the bench registers. `kReadChannel` is the full gRPC method path used
// to override that handler.
constexpr char kButtons[] = "dut_buttons.relay0";
constexpr char kFans[] = "power.relay1";
constexpr char kReadChannel[] = "/tavrik.appliance.v1.RelayService/ReadChannel";

// Space-joins a command line for the trace label of a failing case.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Builds the text `renderTable` is expected to print: the header, a rule with one `"─"` per code
// point of the header, then the rows. Code points are counted because `"─"` is multi-byte. A
// 29-character header gets 29 rule characters. `lines` must not be empty.
std::string table(const std::vector<std::string>& lines) {
  std::string out = lines[0] + "\n";
  for (size_t i = 0; i < textfmt::codePointCount(lines[0]); ++i) out += "─";
  out += "\n";
  for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The expected call log of one session: open the location, work on handle h1, close it.
const std::string kOpenButtons = R"(Open location: "dut_buttons.relay0")";
const std::string kOpenFans = R"(Open location: "power.relay1")";
const std::string kClose = R"(Close handle { id: "h1" })";
// Formats a call on handle h1, followed by its text-format request fields if any are given.
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}
// `ListChannels` is the index lookup that resolving names or numbers, and listing, needs.
const std::string kList = onH1("ListChannels");

class RelayTest : public ::testing::Test {
 protected:
  // Both interfaces get channels as number, name and state; lamp is the one with no state. The
  // name cache for account `"acct"`, station `"st-1"` maps `ACPower` and `lamp` to buttons and
  // `fan` to fans, so a name alone picks the interface.
  void SetUp() override {
    bench_.inventory.add(kButtons, ap::PROTOCOL_TYPE_RELAY);
    bench_.inventory.add(kFans, ap::PROTOCOL_TYPE_RELAY);
    // lamp's state is not reported.
    bench_.relay.add(kButtons, {{1, "ACPower", true}, {2, "", false}, {3, "lamp", std::nullopt}});
    bench_.relay.add(kFans, {{1, "fan", false}, {2, "", true}});
    ASSERT_FALSE(cliauth::SaveNameCache(
        "acct", "st-1", "relay", {{"ACPower", kButtons}, {"lamp", kButtons}, {"fan", kFans}}));
  }

  // Runs the relay group in-process against the bench and returns its output, errors, exit status
  // and Station calls.
  testkit::BenchRun run(const Args& args) {
    return bench_.run(testkit::addGroup<newRelayCommand>, args);
  }

  // For each case it checks that the exit status is 1 exactly when an error is expected. It also
  // checks that no handle is left open, so every path, failures included, closes its session.
  template <class Case>
  void expectRuns(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = run(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
      EXPECT_EQ(r.calls, c.calls);
      EXPECT_TRUE(bench_.station.openHandles().empty()) << "every session closed";
    }
  }

  testkit::StationBench bench_;
};

struct Case {
  std::string name;
  Args args;
  Calls calls;
  std::string out;
  std::string err;
};

// Each mistake must fail with status 1 and no output, before any Station call.
TEST_F(RelayTest, BadInputIsRefusedBeforeAnyCall) {
  const std::string noName =
      "tavrik: no relay name given: pass --peripheral to address the whole interface\n";
  const std::string isNumber =
      "tavrik: relay \"1\" is a number: pass --peripheral to say which interface it is on\n";
  struct Mistake {
    Args args;
    std::string err;
  } cases[] = {
      {{"relay", "list"}, noName},
      {{"relay", "read"}, noName},
      {{"relay", "read", "acpower,1"}, isNumber},
      {{"relay", "name", "1", "mains"}, isNumber},
      {{"relay", "write"}, "tavrik: no targets given\n"},
      {{"relay", "write", "acpower,lamp", "on"},
       "tavrik: got 2 target(s) but 1 value(s); give one value per target\n"},
      {{"relay", "write", "acpower", "yes"},
       "tavrik: invalid relay state \"yes\": use 'on' or 'off'\n"},
      {{"relay", "write", "acpower", "--state", "on", "--relay", "lamp"},
       "tavrik: channels: give it as a positional argument or --relay, not both\n"},
      {{"relay", "name", "--relay", "acpower", "mains"},
       "tavrik: channel: give it as a positional argument or --relay, not both\n"},
      {{"relay", "name", "acpower", "mains", "--name="},
       "tavrik: name: give it as a positional argument or --name, not both\n"},
      {{"relay", "name"}, "tavrik: channel is required (positional argument or --relay)\n"},
      {{"relay", "name", "acpower"}, "tavrik: name is required (positional argument or --name)\n"},
      {{"relay", "name", "a", "b", "c"}, "tavrik: accepts at most 2 arg(s), received 3\n"},
  };
  // No case may reach the Station, because the argument checks run before anything is opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, Calls{});
  }
  // The cloud is not called either, so these checks come before any station lookup.
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

// Rows follow channel order. An empty name shows `(unnamed)`, and lamp shows `unknown` because no
// state is reported.
TEST_F(RelayTest, List) {
  expectRuns(std::vector<Case>{
      {"names and states joined by number",
       {"relay", "list", "-p", kButtons},
       {kOpenButtons, kList, onH1("ReadChannels"), kClose},
       table({" CHANNEL  NAME       STATE   ", " 1        ACPower    on      ",
              " 2        (unnamed)  off     ", " 3        lamp       unknown "})},
  });
  // Re-adding `kFans` with no channels leaves it empty for the next case. `ReadChannels` is still
  // called before the message.
  bench_.relay.add(kFans, {});
  expectRuns(std::vector<Case>{
      {"no channels",
       {"relay", "list", "-p", kFans},
       {kOpenFans, kList, onH1("ReadChannels"), kClose},
       "No relay channels configured.\n"},
  });
}

// `"LAMP,acpower"` resolves through the cache regardless of case and reads in token order, 3 then
// 1. Lamp's reply has no state, so it prints `unknown`.
TEST_F(RelayTest, Read) {
  expectRuns(std::vector<Case>{
      {"names on a warm cache; a reply without a state is unknown, never off",
       {"relay", "read", "LAMP,acpower"},
       {kOpenButtons, kList, onH1("ReadChannel", "channel_number: 3"),
        onH1("ReadChannel", "channel_number: 1"), kClose},
       "3=unknown\n1=on\n"},
      {"every channel: no listing first",
       {"relay", "read", "-p", kButtons},
       {kOpenButtons, onH1("ReadChannels"), kClose},
       "1=on\n2=off\n"},
      {"numbers on the interface given, sent unchecked; lines up to a failure stay",
       {"relay", "read", "-p", kFans, "--relay", "2,9"},
       {kOpenFans, kList, onH1("ReadChannel", "channel_number: 2"),
        onH1("ReadChannel", "channel_number: 9"), kClose},
       "2=on\n",
       "tavrik: ERROR_CODE_CHANNEL_NOT_FOUND: no channel 9\n"},
      {"an unknown name lists the known ones with their numbers",
       {"relay", "read", "-p", kButtons, "fan"},
       {kOpenButtons, kList, kClose},
       "",
       "tavrik: unknown relay \"fan\" — known names: ACPower (1), lamp (3)\n"},
  });

  // Fans now has one unnamed channel, so the unknown-name error says that channels go by number.
  bench_.relay.add(kFans, {{1, "", false}});
  expectRuns(std::vector<Case>{
      {"an unknown name on a board without names",
       {"relay", "read", "-p", kFans, "fan"},
       {kOpenFans, kList, kClose},
       "",
       "tavrik: unknown relay \"fan\" — channels are addressed by number (no names are "
       "assigned)\n"},
  });

  // The line carries the number the Station says it read.
  bench_.station.onUnary<ap::RelayReadChannelRequest, ap::RelayReadChannelResponse>(
      kReadChannel, [](const auto&, auto* resp, const auto&) {
        resp->mutable_state()->set_number(5);
        resp->mutable_state()->set_enabled(true);
        return grpc::Status::OK;
      });
  EXPECT_EQ(run({"relay", "read", "acpower"}).out, "5=on\n");
}

// `"OFF"` parses to false. Text format omits `enabled: false`, so the first request shows only
// `number: 1`.
TEST_F(RelayTest, Write) {
  expectRuns(std::vector<Case>{
      {"names and numbers on the interface given",
       {"relay", "write", "-p", kButtons, "acpower,2", "OFF,true"},
       {kOpenButtons, kList, onH1("WriteChannel", "state { number: 1 }"),
        onH1("WriteChannel", "state { number: 2 enabled: true }"), kClose},
       "1=off\n2=on\n"},
      {"by name alone, as flags",
       {"relay", "write", "--relay", "fan", "--state", "1"},
       {kOpenFans, kList, onH1("WriteChannel", "state { number: 1 enabled: true }"), kClose},
       "1=on\n"},
      {"an unknown name switches nothing",
       {"relay", "write", "-p", kButtons, "lamp,fan", "on,on"},
       {kOpenButtons, kList, kClose},
       "",
       "tavrik: unknown relay \"fan\" — known names: ACPower (1), lamp (3)\n"},
  });
  // After the cases, channel 1 is off and channel 2 is on. Lamp keeps no state because the third
  // case, with an unknown name, switched nothing.
  EXPECT_EQ(bench_.relay.channels(kButtons)[0].on, false);
  EXPECT_EQ(bench_.relay.channels(kButtons)[1].on, true);
  EXPECT_EQ(bench_.relay.channels(kButtons)[2].on, std::nullopt) << "lamp was not switched";

  // An empty reply makes the line fall back to the asked number with `unknown`.
  bench_.station.onUnary<ap::RelayWriteChannelRequest, ap::RelayWriteChannelResponse>(
      "/tavrik.appliance.v1.RelayService/WriteChannel",
      [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  EXPECT_EQ(run({"relay", "write", "acpower", "on"}).out, "1=unknown\n");
}

// The cache is captured first so it can be compared after the renames.
TEST_F(RelayTest, Name) {
  const auto before = cliauth::LoadNameCache("acct", "st-1", "relay");
  ASSERT_TRUE(before.ok());
  // The second case sends the quote and ESC unchanged in the request, but prints them escaped. The
  // third sends an empty name, which text format omits.
  expectRuns(std::vector<Case>{
      {"a number on the interface given",
       {"relay", "name", "-p", kButtons, "2", "Mains"},
       {kOpenButtons, kList, onH1("SetConfig", R"(channels { number: 2 name: "Mains" })"), kClose},
       "2=\"Mains\"\n"},
      {"by name, the new name quoted",
       {"relay", "name", "acpower", "say \"hi\"\x1b"},
       {kOpenButtons, kList, onH1("SetConfig", R"(channels { number: 1 name: "say \"hi\"\033" })"),
        kClose},
       "1=\"say \\\"hi\\\"\\x1b\"\n"},
      {"an empty name typed as a flag",
       {"relay", "name", "lamp", "--name="},
       {kOpenButtons, kList, onH1("SetConfig", "channels { number: 3 }"), kClose},
       "3=\"\"\n"},
  });
  // Renaming leaves the cache to correct itself on the next lookup.
  const auto after = cliauth::LoadNameCache("acct", "st-1", "relay");
  ASSERT_TRUE(after.ok());
  // Renames must leave the stored name cache unchanged.
  EXPECT_EQ(*after, *before);

  // A `SetConfig` reply with no channels must turn into an error and a non-zero status.
  bench_.station.onUnary<ap::RelaySetConfigRequest, ap::RelaySetConfigResponse>(
      "/tavrik.appliance.v1.RelayService/SetConfig",
      [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  auto r = run({"relay", "name", "-p", kButtons, "1", "x"});
  EXPECT_EQ(r.err, "tavrik: RelayService.SetConfig returned no channels\n");
  EXPECT_EQ(r.status, 1);
}

// In direct mode the name `fan` is found from the controller's `ListPeripherals`, not from the
// cache. `--station` is accepted but the cloud is never called.
TEST_F(RelayTest, StraightAtTheController) {
  bench_.direct();
  auto r = run({"relay", "read", "--station", "elsewhere", "fan"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1=off\n");
  EXPECT_EQ(r.calls.front(), "ListPeripherals") << "no cache inside a run";
  EXPECT_TRUE(bench_.cloud.calls().empty()) << "--station is not resolved";
}

// The examples of every verb's help run as shown.
TEST_F(RelayTest, HelpExamplesRun) {
  // Buttons gets channels 1 and 2, named `acpower` and unnamed, so the `-p` examples that address
  // `1,2` succeed.
  bench_.relay.add(kButtons, {{1, "acpower", false}, {2, "", false}});
  int examples = 0;
  for (const char* verb : {"list", "read", "write", "name"}) {
    // If `"Usage:"` is absent, `find` returns npos and `substr` keeps the whole text.
    const std::string help = run({"relay", verb, "--help"}).out;  // up to its usage line
    for (const std::string& line : textfmt::split(help.substr(0, help.find("Usage:")), "\n")) {
      // An `rfind` at position 0 is a prefix test, so only indented example lines are run.
      if (line.rfind("  tavrik relay ", 0) != 0) continue;
      SCOPED_TRACE(line);
      ++examples;
      std::vector<std::string> args = textfmt::fields(line);
      // Drops the leading `"tavrik"`, since `run` takes the arguments after the program name.
      args.erase(args.begin());
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  // Seven examples: none for list, three for read, two for write and two for name.
  EXPECT_EQ(examples, 7);
}

// Help heads are compared as prefixes and flag and command lines by substring, so their order and
// the rest of the help may vary. A plain `CliEnv` is used because help makes no calls.
TEST(RelayHelp, TheTextsOfEveryVerb) {
  struct Case {
    Args args;
    std::string head;
    std::vector<std::string> flags;
  } cases[] = {
      {{"relay"},
       "Control discrete on/off relay boards (USB-CDC or ESPHome).\n\n"
       "Contacts are addressed by their operator-assigned name, which also identifies\n"
       "the relay interface that carries it. A 1-based number, or a command that names\n"
       "no channel, needs the interface location (--peripheral).\n\n"
       "Usage:\n  tavrik relay [command]\n",
       {"  -p, --peripheral string   relay interface location, e.g. dut_buttons.relay0 (optional "
        "when a channel name identifies it)\n",
        "      --station string      station ID (overrides active station)\n",
        "  list        List relay channels and current state\n",
        "  name        Set the operator-assigned name of a relay channel\n",
        "  read        Read relay channel state(s)\n",
        "  write       Set relay channel(s) on or off\n"}},
      {{"relay", "list"},
       "List relay channels and current state\n\nUsage:\n  tavrik relay list [flags]\n",
       {}},
      {{"relay", "read"},
       "Read channel state(s). Outputs <channel>=<on|off> per line. Channels are a\n"
       "comma-separated list of numbers or names; with none, reads every channel.\n\n"
       // Numbers and every channel need -p: the examples say so.
       "  tavrik relay read acpower\n"
       "  tavrik relay read -p dut_buttons.relay0\n"
       "  tavrik relay read -p dut_buttons.relay0 1,2\n\n"
       "Usage:\n  tavrik relay read [channels] [flags]\n",
       {"      --relay strings   relay channel number(s) or name(s) to read (or give as a "
        "positional list; omit for all)\n"}},
      {{"relay", "write"},
       "Set one or more channels. Channels and values are comma-separated lists of\n"
       "equal length (one value per channel). Channels are numbers or names.\n\n"
       "  tavrik relay write acpower on\n"
       "  tavrik relay write -p dut_buttons.relay0 1,2 off,off\n\n"
       "Usage:\n  tavrik relay write <channels> <values> [flags]\n",
       {"      --relay strings   relay channel number(s) or name(s) (or give as the first "
        "positional list)\n",
        "      --state strings   state(s) on/off or true/false, one per channel (or give as the "
        "second positional list)\n"}},
      // A bare number needs the interface: the example says so.
      {{"relay", "name"},
       "Assign an operator-facing name to a channel.\n\n"
       "  tavrik relay name -p dut_buttons.relay0 1 acpower\n"
       "  tavrik relay name acpower mains\n\n"
       "Usage:\n  tavrik relay name <channel> <name> [flags]\n",
       {"      --name string    new operator-assigned name (or give as the second positional "
        "argument)\n",
        "      --relay string   relay channel number or name (or give as the first positional "
        "argument)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    testkit::CliEnv cli;
    Args args = c.args;
    args.push_back("--help");
    auto r = cli.run(testkit::addGroup<newRelayCommand>, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.head.size()), c.head);
    for (const auto& flag : c.flags) EXPECT_THAT(r.out, HasSubstr(flag));
  }
}

}  // namespace
}  // namespace tavrik
