/*
 * Exercises makeVerb end to end through a test CLI environment. A probe group with a persistent
 * --peripheral flag holds one verb whose flags fill each kind of field and one verb without a
 * handler. A table also checks the exact text verifyTree returns for missing or mistyped inherited
 * and given reads.
 */
#include "cli/internal/cmdutil/verb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/env.h"
#include "testing/cli_env.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;

struct ProbeOptions {
  std::vector<std::string> args;
  std::string name;
  bool force = false;
  int64_t count = 0;
  uint64_t mask = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> labels;
  std::string peripheral;  // the group's
  bool nameGiven = false;
};

// What the last run saw.
ProbeOptions seen;

std::unique_ptr<cmdline::Command> probeGroup() {
  auto group = std::make_unique<cmdline::Command>("probe");
  // Being persistent on the group, -p can be given before the verb name, as the second run does.
  group->persistentFlags().addString("peripheral", "p", "", "the group's peripheral");
  group->add(makeVerb<ProbeOptions>({
      .use = "run [words]",
      .shortHelp = "Records what it was given",
      .flags =
          [](FlagBinder& f, ProbeOptions& o) {
            f.args(&o.args);
            f.string(&o.name, "name", "n", "anon", "a name");
            f.boolean(&o.force, "force", "", false, "force");
            f.integer(&o.count, "count", "", 3, "a count");
            // A uint32 flag that fills a uint64_t field. In the test, 0x10 arrives as 16.
            f.uint32(&o.mask, "mask", "", 0, "a mask");
            f.duration(&o.timeout, "timeout", "", 10s, "a time-out");
            f.stringSlice(&o.labels, "label", "", {}, "labels");
            // Reads the group's --peripheral. The tree check would fail if the group lacked it or
            // it were not a string.
            f.inherited(&o.peripheral, "peripheral");
            f.given(&o.nameGiven, "name");
          },
      .run = [](const ProbeOptions& o, Env&) -> errs::Error {
        seen = o;
        return {};
      },
  }));
  // With neither flags nor run, bindRun installs the not-built handler.
  group->add(makeVerb<ProbeOptions>({.use = "later", .shortHelp = "Not built"}));
  return group;
}

void addProbe(cmdline::Command& root) { root.add(probeGroup()); }

TEST(Verb, FlagsArgumentsAndGroupFlagsFillTheRecord) {
  testkit::CliEnv cli;
  // Nothing is given, so the record holds the defaults ("anon", 3, 10s) and nameGiven stays false.
  auto r = cli.run(addProbe, {"probe", "run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(seen.name, "anon");
  EXPECT_FALSE(seen.nameGiven);
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(seen.timeout, 10s);
  EXPECT_TRUE(seen.args.empty());

  // --name= sets an empty name that still counts as given, 1m30s becomes 90s, and x,y splits into
  // two labels. The words a and b on either side of the flags are both collected, in order.
  r = cli.run(addProbe, {"probe", "-p", "dut.gpio0", "run", "a", "--name=", "--force", "--count",
                         "-2", "--mask", "0x10", "--timeout", "1m30s", "--label", "x,y", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(seen.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.name, "");
  EXPECT_TRUE(seen.nameGiven) << "given, also with an empty value";
  EXPECT_TRUE(seen.force);
  EXPECT_EQ(seen.count, -2);
  EXPECT_EQ(seen.mask, 16u);
  EXPECT_EQ(seen.timeout, 90s);
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(seen.peripheral, "dut.gpio0");
}

TEST(Verb, WithoutAHandlerItSaysNotBuilt) {
  testkit::CliEnv cli;
  auto r = cli.run(addProbe, {"probe", "later"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: tavrik probe later: not built yet\n");
}

struct ReadsOptions {
  std::string text;
  bool flag = false;
};

// The tree check finds a group flag that is missing or of another type.
TEST(Verb, TheTreeCheckFindsWhatAVerbReadsWrongly) {
  struct Case {
    void (*flags)(FlagBinder&, ReadsOptions&);
    std::string want;
  } cases[] = {
      {[](FlagBinder& f, ReadsOptions& o) { f.inherited(&o.text, "peripheral"); }, ""},
      {[](FlagBinder& f, ReadsOptions& o) { f.inherited(&o.text, "station"); },
       "probe read: reads --station, which nothing declares"},
      {[](FlagBinder& f, ReadsOptions& o) { f.inherited(&o.flag, "peripheral"); },
       "probe read: flag --peripheral is a string, not the type of the field it is read into"},
      {[](FlagBinder& f, ReadsOptions& o) { f.given(&o.flag, "nope"); },
       "probe read: reads --nope, which nothing declares"},
  };
  // Each case builds a fresh group and verb and compares the exact verifyTree text. An empty want
  // means the check passes.
  for (const auto& c : cases) {
    cmdline::Command group("probe");
    group.persistentFlags().addString("peripheral", "p", "", "");
    group.add(makeVerb<ReadsOptions>({.use = "read", .flags = c.flags}));
    EXPECT_EQ(verifyTree(group).text(), c.want);
  }
}

}  // namespace
}  // namespace tavrik
