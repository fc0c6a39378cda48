// The peripheral, serial-line, shell and tunnel commands as declared: their
// argument rules, key flags, peripheral marks and the unbuilt verbs' stubs.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/startup.h"

namespace tavrik {
namespace {

// Builds a root named "tavrik" holding only the groups under test, so each test gets a tree whose
// flags hold no values from an earlier run. The order of these add calls is never checked: only
// each group's own children are compared.
std::unique_ptr<Command> newTestRoot() {
  auto root = std::make_unique<Command>("tavrik");
  root->add(newConnectCommand());
  root->add(newTunnelCommand());
  root->add(newShellCommand());
  root->add(newPeripheralCommand());
  root->add(newUartCommand());
  root->add(newSpiCommand());
  root->add(newI2cCommand());
  root->add(newGpioCommand());
  root->add(newRelayCommand());
  root->add(newWifiCommand());
  root->add(newNetworkCommand());
  root->add(newStepperCommand());
  root->add(newRestCommand());
  root->add(newSoftwareCommand());
  return root;
}

// Walks a space-separated path one word at a time through findChild and returns nullptr at the
// first word with no match. An empty path yields the root itself. Alias words resolve here too,
// which AliasesReachTheirVerbs depends on.
Command* find(Command& root, const std::string& path) {
  Command* cmd = &root;
  std::istringstream words(path);
  for (std::string word; words >> word;) {
    cmd = cmd->findChild(word);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

// Drops the last word, so "uart write" gives "uart" and "uart" gives "". The empty result marks a
// top-level command, whose parent is the root.
std::string parentPath(const std::string& path) {
  auto space = path.rfind(' ');
  return space == std::string::npos ? "" : path.substr(0, space);
}

// kNoRule means the command has no args validator at all. kExact and kAtMost use the limit n.
// kNone refuses any argument as an unknown subcommand. kAny accepts every count.
enum class Rule { kExact, kAtMost, kNone, kAny, kNoRule };

struct RuleCase {
  std::string path;
  Rule rule;
  // The limit for kExact and kAtMost; the other rules ignore it.
  int n = 0;
};

// Every command of these groups, each group's children in the order they are added.
const RuleCase kRules[] = {
    {"connect", Rule::kAtMost, 1},
    {"tunnel", Rule::kExact, 2},
    {"shell", Rule::kNoRule},
    {"shell list", Rule::kNone},
    {"shell join", Rule::kAtMost, 1},
    {"shell close", Rule::kAtMost, 1},
    {"peripheral", Rule::kNoRule},
    {"peripheral list", Rule::kNoRule},
    {"peripheral info", Rule::kExact, 1},
    {"peripheral refresh", Rule::kNoRule},
    {"peripheral activate", Rule::kAny},
    {"peripheral config", Rule::kNoRule},
    {"peripheral config-set", Rule::kExact, 1},
    {"peripheral watch", Rule::kNone},
    {"uart", Rule::kNoRule},
    {"uart write", Rule::kAtMost, 1},
    {"uart read", Rule::kNoRule},
    {"uart transfer", Rule::kAtMost, 1},
    {"uart lines", Rule::kNone},
    {"uart break", Rule::kNone},
    {"uart config", Rule::kNone},
    {"uart tunnel", Rule::kExact, 1},
    {"spi", Rule::kNoRule},
    {"spi transfer", Rule::kAtMost, 1},
    {"spi read", Rule::kAtMost, 2},
    {"spi write", Rule::kAtMost, 1},
    {"i2c", Rule::kNoRule},
    {"i2c transfer", Rule::kAtMost, 2},
    {"i2c read", Rule::kAtMost, 2},
    {"i2c write", Rule::kAtMost, 2},
    {"gpio", Rule::kNoRule},
    {"gpio list", Rule::kNoRule},
    {"gpio read", Rule::kAtMost, 1},
    {"gpio write", Rule::kAtMost, 2},
    {"gpio watch", Rule::kAtMost, 1},
    {"gpio config", Rule::kNoRule},
    {"relay", Rule::kNoRule},
    {"relay list", Rule::kNoRule},
    {"relay read", Rule::kAtMost, 1},
    {"relay write", Rule::kAtMost, 2},
    {"relay name", Rule::kAtMost, 2},
    {"wifi", Rule::kNoRule},
    {"wifi scan", Rule::kNoRule},
    {"wifi connect", Rule::kNoRule},
    {"wifi disconnect", Rule::kNoRule},
    {"wifi link", Rule::kNoRule},
    {"network", Rule::kNoRule},
    {"network exec", Rule::kAny},
    {"network renew", Rule::kExact, 1},
    {"stepper", Rule::kNoRule},
    {"stepper status", Rule::kNoRule},
    {"stepper show", Rule::kNoRule},
    {"stepper config", Rule::kNoRule},
    {"stepper rotate", Rule::kNoRule},
    {"stepper stop", Rule::kNoRule},
    {"stepper move", Rule::kNoRule},
    {"stepper zero", Rule::kNoRule},
    {"stepper home", Rule::kNoRule},
    {"rest", Rule::kNoRule},
    {"rest get", Rule::kNoRule},
    {"rest post", Rule::kNoRule},
    {"rest put", Rule::kNoRule},
    {"rest delete", Rule::kNoRule},
    {"software", Rule::kNoRule},
    {"software read", Rule::kNoRule},
    {"software write", Rule::kNoRule},
};

// Argument counts to try around the rule's limit, with the failure each should give.
std::vector<std::pair<int, std::string>> probes(const RuleCase& c, const std::string& cmdPath) {
  // The limit as text, spliced into the expected error messages below.
  const std::string n = std::to_string(c.n);
  switch (c.rule) {
    // Probes the limit itself and one above it. One below is probed only when n is positive, since
    // no call can pass -1 arguments. For n=2 this yields {2,""}, {3,"accepts 2 arg(s), received
    // 3"} and {1,"accepts 2 arg(s), received 1"}.
    case Rule::kExact: {
      std::vector<std::pair<int, std::string>> p = {
          {c.n, ""}, {c.n + 1, "accepts " + n + " arg(s), received " + std::to_string(c.n + 1)}};
      if (c.n > 0)
        p.push_back({c.n - 1, "accepts " + n + " arg(s), received " + std::to_string(c.n - 1)});
      return p;
    }
    // Probes zero, the limit and one past it. For n=1, 0 and 1 are accepted and 2 is refused with
    // "accepts at most 1 arg(s), received 2".
    case Rule::kAtMost:
      return {{0, ""},
              {c.n, ""},
              {c.n + 1, "accepts at most " + n + " arg(s), received " + std::to_string(c.n + 1)}};
    // A verb that takes no arguments reports a stray word as an unknown subcommand. The message
    // names the word "x" and the command's full path, such as "tavrik shell list".
    case Rule::kNone:
      return {{0, ""}, {1, "unknown command \"x\" for \"" + cmdPath + "\""}};
    case Rule::kAny:
      // Every count passes; 7 stands for any count well past the small limits.
      return {{0, ""}, {1, ""}, {7, ""}};
    case Rule::kNoRule:
      // There is nothing to probe, because the caller instead checks that no validator exists.
      return {};
  }
  // Reached by no listed enumerator; it keeps every path of the function returning a value.
  return {};
}

TEST(TreeGroupsB, ArgumentRules) {
  auto root = newTestRoot();
  for (const RuleCase& c : kRules) {
    // Tags each failure with the command path, since one loop covers every table entry.
    SCOPED_TRACE(c.path);
    Command* cmd = find(*root, c.path);
    // A missing command means kRules names a path the tree lacks, and the entry's probes cannot
    // run.
    ASSERT_NE(cmd, nullptr);
    if (c.rule == Rule::kNoRule) {
      // Groups and unconstrained verbs must leave args empty. A validator appearing here means the
      // table's rule for that path no longer matches the tree.
      EXPECT_FALSE(static_cast<bool>(cmd->args));
      continue;
    }
    ASSERT_TRUE(static_cast<bool>(cmd->args));
    // The full command path is passed so that the kNone message can name it.
    for (const auto& [count, want] : probes(c, cmd->commandPath())) {
      // Args(count, "x") builds count copies of "x". A null error compares as the empty string, so
      // "" in the probes means accepted.
      errs::Error got = cmd->args(*cmd, Args(count, "x"));
      EXPECT_EQ(got ? got.text() : "", want) << count << " arg(s)";
    }
  }
}

TEST(TreeGroupsB, GroupsHoldExactlyTheirVerbsInOrder) {
  // Builds the expected children of each group from kRules. Each path that has a parent adds its
  // last word in table order, so the table must list verbs in the same order as the group adds
  // them.
  std::map<std::string, std::vector<std::string>> want;
  for (const RuleCase& c : kRules) {
    // Top-level paths have an empty parent and add nothing, so the root's own children are not
    // compared.
    if (std::string parent = parentPath(c.path); !parent.empty()) {
      want[parent].push_back(c.path.substr(parent.size() + 1));
    }
  }
  auto root = newTestRoot();
  for (const auto& [group, verbs] : want) {
    Command* cmd = find(*root, group);
    ASSERT_NE(cmd, nullptr) << group;
    std::vector<std::string> got;
    // name() gives each child's primary name, so the list holds "write" and never the alias
    // "send".
    for (const auto& child : cmd->commands()) got.push_back(child->name());
    EXPECT_EQ(got, verbs) << group;
  }
}

TEST(TreeGroupsB, AliasesReachTheirVerbs) {
  auto root = newTestRoot();
  // Each alias is paired with the path of the verb it must reach, and that path is spelled with
  // primary names.
  const std::pair<const char*, const char*> cases[] = {
      {"uart send", "tavrik uart write"},
      {"uart recv", "tavrik uart read"},
  };
  for (const auto& [alias, path] : cases) {
    Command* cmd = find(*root, alias);
    ASSERT_NE(cmd, nullptr) << alias;
    // commandPath is built from primary names, so an alias that resolves correctly still reports
    // "tavrik uart write".
    EXPECT_EQ(cmd->commandPath(), path);
  }
}

// Groups marked as peripheral groups name their peripheral in the use line. gpio and relay are
// unmarked and name their interface only through the flag, whose usage text says it is optional.
TEST(TreeGroupsB, PeripheralFlagAndMark) {
  struct Case {
    const char* group;
    bool marked;
    std::string usage;
  } cases[] = {
      {"uart", true,
       "peripheral name or location, e.g. console.uart0 (or give it after the command name)"},
      {"spi", true,
       "peripheral name or location, e.g. usb:0403:6014:FT123456/spi0 (or give it after the "
       "command "
       "name)"},
      {"i2c", true,
       "peripheral name or location, e.g. mpsse.i2c0 (or give it after the command name)"},
      {"rest", true,
       "peripheral name or location, e.g. api.rest0 (or give it after the command name)"},
      {"software", true,
       "peripheral name or location, e.g. dut-bridge.software0 (or give it after the command "
       "name)"},
      {"stepper", true,
       "peripheral name or location, e.g. /dev/serial/by-id/usb-Trinamic_PD-1180-if00/stepper0 (or "
       "give it after the command name)"},
      {"wifi", true,
       "peripheral name or location, e.g. radio.wifi0 (or give it after the command name)"},
      {"gpio", false,
       "GPIO interface location, e.g. dut_io.gpio0 (optional when a pin name identifies it)"},
      {"relay", false,
       "relay interface location, e.g. dut_buttons.relay0 (optional when a channel name identifies "
       "it)"},
  };
  auto root = newTestRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Command* group = find(*root, c.group);
    ASSERT_NE(group, nullptr);
    // A marked group's use line is "<group> <peripheral>"; an unmarked group's is its bare name.
    const std::string wantUse = c.marked ? std::string(c.group) + " <peripheral>" : c.group;
    EXPECT_EQ(group->use, wantUse);
    // The mark is an annotation whose value must be "true" on marked groups. Unmarked groups must
    // not carry the key at all, not even with another value.
    auto mark = group->annotations.find(kPeripheralGroupAnnotation);
    if (c.marked) {
      ASSERT_NE(mark, group->annotations.end());
      EXPECT_EQ(mark->second, "true");
    } else {
      EXPECT_EQ(mark, group->annotations.end());
    }
    // The flag is looked up among the group's persistent flags, so -p and --station reach every
    // verb below the group.
    cmdline::Flag* peripheral = group->persistentFlags().lookup("peripheral");
    ASSERT_NE(peripheral, nullptr);
    EXPECT_EQ(peripheral->shorthand, "p");
    EXPECT_EQ(peripheral->value->type(), "string");
    EXPECT_EQ(peripheral->usage, c.usage);
    EXPECT_NE(group->persistentFlags().lookup("station"), nullptr);
  }
}

// Holds what one execution left behind: the returned error, the text written to each stream, and
// the command it dispatched to.
struct Outcome {
  errs::Error err;
  std::string out;
  std::string errText;
  Command* executed = nullptr;
};

// Points both of the root's streams at local buffers before executing, so each outcome holds only
// this run's output. executed() is read afterwards to get the command the words reached, even when
// the run failed.
Outcome execute(Command& root, const Args& words) {
  std::ostringstream out, err;
  root.setOut(&out);
  root.setErr(&err);
  Outcome run;
  run.err = root.execute(words);
  run.out = out.str();
  run.errText = err.str();
  run.executed = root.executed();
  return run;
}

TEST(TreeGroupsB, FlagsParseWithTheirKindsAndDefaults) {
  struct Case {
    Args words;
    std::string flag;
    std::string want;
  } cases[] = {
      {{"uart", "-p", "console.uart0", "read"}, "peripheral", "console.uart0"},
      {{"uart", "--peripheral=console.uart0", "recv"}, "bytes", "4096"},
      {{"uart", "-p", "u", "read"}, "timeout", "10s"},
      {{"uart", "-p", "u", "read"}, "format", "raw"},
      {{"uart", "-p", "u", "transfer", "--data", "x"}, "format", "raw"},
      {{"uart", "-p", "u", "write", "--data", "x"}, "format", "text"},
      {{"uart", "-p", "u", "break"}, "duration", "250ms"},
      {{"uart", "-p", "u", "tunnel", "7000"}, "bind", "127.0.0.1"},
      {{"uart", "--station", "lab-3", "-p", "u", "config"}, "station", "lab-3"},
      {{"spi", "-p", "s", "transfer", "ab"}, "format", "hex"},
      {{"spi", "-p", "s", "read", "--length", "4"}, "length", "4"},
      {{"software", "-p", "x", "--timeout", "2s", "read"}, "timeout", "2s"},
      {{"stepper", "-p", "s", "status"}, "interval", "500ms"},
      {{"stepper", "-p", "s", "move", "--to=-5"}, "to", "-5"},
      {{"stepper", "-p", "s", "move", "--rev", "0.5"}, "interval", "200ms"},
      {{"stepper", "-p", "s", "home"}, "interval", "200ms"},
      {{"wifi", "-p", "r", "scan", "--format", "json"}, "format", "json"},
      {{"gpio", "-p", "dut_io.gpio0", "read"}, "peripheral", "dut_io.gpio0"},
      {{"gpio", "config", "--pin", "3", "--direction", "output"}, "drive-mode", "push_pull"},
      {{"relay", "--station", "lab", "list"}, "station", "lab"},
      {{"peripheral", "list"}, "show-missing", "true"},
      {{"peripheral", "watch"}, "max-bytes", "64"},
      {{"peripheral", "watch"}, "direction", "both"},
      {{"peripheral", "watch"}, "payload", "auto"},
      {{"network", "renew", "lan", "--timeout", "10s"}, "timeout", "10s"},
      {{"connect", "-p", "console.tty0"}, "peripheral", "console.tty0"},
      {{"tunnel", "host:22", "2222"}, "bind", "127.0.0.1"},
      {{"shell", "--", "ls"}, "image", "ubuntu:26.04"},
      {{"shell", "--station", "lab", "join"}, "station", "lab"},
      {{"shell", "list"}, "format", "text"},
  };
  // The cases mix values given on the line with defaults never typed. For example, "uart ... recv"
  // never names --bytes, so "4096" must be its default. "--to=-5" uses the = form so that the
  // negative number is read as the value.
  for (const Case& c : cases) {
    // A new tree for each case, so that no flag value from an earlier case is still set.
    auto root = newTestRoot();
    Outcome run = execute(*root, c.words);
    // The words must reach some command; otherwise there is no flag to inspect.
    ASSERT_NE(run.executed, nullptr) << c.words[0] << " " << c.flag;
    SCOPED_TRACE(run.executed->commandPath() + " --" + c.flag);
    // Parsing passed when the unbuilt handler is what failed.
    EXPECT_EQ(run.err ? run.err.text() : "", run.executed->commandPath() + ": not built yet");
    // flag() is asked of the executed leaf, and it also finds flags its group declared as
    // persistent, such as --peripheral and --station.
    cmdline::Flag* flag = run.executed->flag(c.flag);
    ASSERT_NE(flag, nullptr);
    // value->string() renders the value as text, so counts and durations compare as "4096" and
    // "250ms".
    EXPECT_EQ(flag->value->string(), c.want);
  }
}

TEST(TreeGroupsB, ListFlagsSplitOrKeepCommas) {
  struct Case {
    Args words;
    std::string flag;
    std::vector<std::string> want;
  } cases[] = {
      {{"peripheral", "watch", "-p", "a,b", "-p", "c"}, "peripheral", {"a", "b", "c"}},
      {{"gpio", "-p", "g", "write", "--pin", "1,2", "--value", "on", "--value", "off"},
       "value",
       {"on", "off"}},
      {{"rest", "-p", "api", "get", "--path", "/x", "--header", "a:1,2", "--header", "b:3"},
       "header",
       {"a:1,2", "b:3"}},
  };
  // The cases show the two list kinds. --peripheral on watch splits "a,b" at the comma and appends
  // the repeated "-p c". --header keeps "a:1,2" whole, and only repetition adds an item.
  for (const Case& c : cases) {
    auto root = newTestRoot();
    Outcome run = execute(*root, c.words);
    ASSERT_NE(run.executed, nullptr) << c.flag;
    // getStrings returns every collected item in the order given on the line.
    EXPECT_EQ(run.executed->getStrings(c.flag), c.want) << run.executed->commandPath();
  }
}

TEST(TreeGroupsB, FlagsTheFrameworkRefuses) {
  struct Case {
    Args words;
    std::string mentions;
  } cases[] = {
      {{"gpio", "config", "--direction", "input"}, "\"pin\""},
      {{"gpio", "config", "--pin", "3"}, "\"direction\""},
      {{"stepper", "-p", "s", "rotate", "--velocity", "5"}, "\"direction\""},
      {{"stepper", "-p", "s", "rotate", "--direction", "left"}, "\"velocity\""},
      {{"rest", "-p", "api", "post", "--body", "{}"}, "\"path\""},
      {{"rest", "-p", "api", "get", "--path", "/x", "--body", "{}"}, "body"},
      {{"uart", "-p", "u", "read", "--bytes", "-1"}, "bytes"},
  };
  // Each case breaks a rule checked before any handler runs: a required flag is left out, a flag
  // is given to a verb that lacks it, or a value is refused.
  for (const Case& c : cases) {
    auto root = newTestRoot();
    Outcome run = execute(*root, c.words);
    SCOPED_TRACE(c.mentions);
    ASSERT_TRUE(static_cast<bool>(run.err));
    // The error must name the offending flag, such as "\"pin\"" for a missing --pin.
    EXPECT_NE(run.err.text().find(c.mentions), std::string::npos) << run.err.text();
    // Neither the stub's error nor the text it prints may appear, which proves the refusal came
    // before the handler.
    EXPECT_EQ(run.err.text().find("not built yet"), std::string::npos) << run.err.text();
    EXPECT_EQ(run.errText.find("not yet implemented"), std::string::npos);
  }
}

TEST(TreeGroupsB, UnbuiltVerbsSayNotYetImplemented) {
  struct Case {
    Args words;
    std::string want;
  } cases[] = {
      {{"i2c", "-p", "mpsse.i2c0", "read", "12", "4"}, "tavrik i2c read: not yet implemented\n"},
      {{"i2c", "--peripheral=mpsse.i2c0", "transfer", "af", "1234", "--read-length", "2"},
       "tavrik i2c transfer: not yet implemented\n"},
      {{"i2c", "write", "12", "aabb1122"}, "tavrik i2c write: not yet implemented\n"},
      {{"rest", "-p", "api.rest0", "get", "--path", "/health"},
       "tavrik rest get: not yet implemented\n"},
      {{"rest", "-p", "api.rest0", "post", "--path", "/x", "--body", "{}"},
       "tavrik rest post: not yet implemented\n"},
      {{"rest", "-p", "api.rest0", "put", "--path", "/x", "--body", "{}"},
       "tavrik rest put: not yet implemented\n"},
      {{"rest", "delete", "--path", "/x", "--timeout", "1s", "--expect-status", "204"},
       "tavrik rest delete: not yet implemented\n"},
  };
  // Some lines give no -p at all, such as "i2c write" and "rest delete". They still reach the
  // stub, so these verbs do not demand a peripheral while parsing.
  for (const Case& c : cases) {
    auto root = newTestRoot();
    Outcome run = execute(*root, c.words);
    // Unlike the verbs that return "not built yet", these stubs return no error. They only write
    // their path and "not yet implemented", with a newline, to the error stream, and nothing to
    // standard output.
    EXPECT_FALSE(static_cast<bool>(run.err)) << run.err.text();
    EXPECT_EQ(run.errText, c.want);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace tavrik
