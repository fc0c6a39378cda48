/*
 * Tests the command-line handling done before and around command execution, mostly against the
 * real command tree from buildRootCommand. rewritePeripheralArgs turns a peripheral named right
 * after a group word into --peripheral=<name>, and it refuses a second peripheral given by flag.
 * The legacy bench flags are checked three ways: the warning text, the name each maps to for a
 * given flag set, and the value that lands on the renamed flag once execute parses the line. The
 * feature-gate tests check which lines list commands, and that a gated command shows in help only
 * when the fake cloud enables its feature. The remaining tests cover what deprecatedAlias copies
 * and runMain on swapped process streams.
 */
#include "cli/internal/cmdutil/startup.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/cmd/tavrik/root.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"

namespace tavrik {
namespace {

using cmdline::Args;
using cmdline::Command;

// Splits a test line on whitespace into argument words.
std::vector<std::string> words(const std::string& line) { return textfmt::fields(line); }

// Per these cases, a word after the group that is not one of its verbs becomes --peripheral=<word>
// right after the group word, and flags given before it move after it. Lines are left as they are
// when they already hold -p, have --debug between group and peripheral, start with --, use the
// gpio group, or are station list. The __complete forms are rewritten too.
TEST(RewritePeripheralArgs, AgainstTheTree) {
  auto root = buildRootCommand();
  struct Case {
    std::string in;
    std::string want;  // "" means unchanged
  } cases[] = {
      {"uart console.uart0 read", "uart --peripheral=console.uart0 read"},
      {"uart --station lab-3 console.uart0 read --bytes 10",
       "uart --peripheral=console.uart0 --station lab-3 read --bytes 10"},
      {"uart --station=lab-3 console.uart0 read",
       "uart --peripheral=console.uart0 --station=lab-3 read"},
      {"uart --bench lab-3 console.uart0 read",
       "uart --peripheral=console.uart0 --bench lab-3 read"},
      {"--debug uart console.uart0 read", "--debug uart --peripheral=console.uart0 read"},
      {"uart console.uart0", "uart --peripheral=console.uart0"},
      {"uart read", ""},
      {"uart recv", ""},
      {"uart", ""},
      {"uart -p console.uart0 read", ""},
      {"uart -pconsole.uart0 read", ""},
      {"uart --debug console.uart0 read", ""},
      {"uart console.uart0 write -- -p", "uart --peripheral=console.uart0 write -- -p"},
      {"__complete uart console.uart0 re", "__complete uart --peripheral=console.uart0 re"},
      {"__completeNoDesc spi bus0 tr", "__completeNoDesc spi --peripheral=bus0 tr"},
      {"gpio dut_io.gpio0 read", ""},
      {"-- uart console.uart0 read", ""},
      {"stepper motor0 status", "stepper --peripheral=motor0 status"},
      {"wifi radio.wifi0 scan", "wifi --peripheral=radio.wifi0 scan"},
      {"i2c mpsse.i2c0 read", "i2c --peripheral=mpsse.i2c0 read"},
      {"rest api.rest0 get", "rest --peripheral=api.rest0 get"},
      {"software dut-bridge.software0 read", "software --peripheral=dut-bridge.software0 read"},
      {"station list", ""},
  };
  for (const auto& c : cases) {
    auto got = rewritePeripheralArgs(*root, words(c.in));
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    // An empty want means the rewrite must return the line unchanged.
    EXPECT_EQ(textfmt::join(*got, " "), c.want.empty() ? c.in : c.want) << c.in;
  }
}

// A peripheral named after uart and again by -p or --peripheral, in any spelling, is an error
// rather than one overriding the other.
TEST(RewritePeripheralArgs, ConflictingPeripheral) {
  auto root = buildRootCommand();
  for (const char* line :
       {"uart console.uart0 read -p other", "uart console.uart0 read -p=x",
        "uart console.uart0 read --peripheral x", "uart console.uart0 read --peripheral=x"}) {
    auto got = rewritePeripheralArgs(*root, words(line));
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().text(),
              "peripheral: give it after \"tavrik uart\" or with --peripheral, not both");
  }
}

// With no location, the hint is built from env.commandPath: the group word after tavrik, and the
// verb after it.
TEST(PeripheralLocation, FromTheFlagOrAHint) {
  struct Case {
    std::string location;
    std::string path;
    std::string want;
    std::string err;
  } cases[] = {
      {"console.uart0", "tavrik uart read", "console.uart0", ""},
      {"", "tavrik uart read", "",
       "peripheral is required: name it after \"tavrik uart\", as in: tavrik uart <peripheral> "
       "read"},
      {"", "tavrik spi transfer", "",
       "peripheral is required: name it after \"tavrik spi\", as in: tavrik spi <peripheral> "
       "transfer"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    // commandPath is set because the expected hint text is built from it.
    Env env(Env::Streams{out, err, in}, TerminalInfo{}, false, systemClock(), nullptr);
    env.commandPath = c.path;
    auto got = peripheralLocation(c.location, env);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().text(), c.err) << c.path;
    }
  }
}

// A warning appears only for --bench, --benches and --all-benches written as long flags before any
// --; a single dash or a bare word stays silent. The replacement named depends on the command:
// controller forms for role, stations for station list.
TEST(LegacyFlags, Warnings) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"station list --benches", "Flag --benches has been deprecated, use --stations instead\n"},
      {"role create x --bench=a", "Flag --bench has been deprecated, use --controller instead\n"},
      {"role edit x --all-benches",
       "Flag --all-benches has been deprecated, use --all-controllers instead\n"},
      {"station list -- --bench", ""},
      {"station list -bench", ""},
      {"station list bench", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    warnLegacyFlags(out, words(c.line));
    EXPECT_EQ(out.str(), c.want) << c.line;
  }
}

// legacyFlagNames maps a bench name to controller when the flag set defines controller and to
// station otherwise, keeping plural and all- forms; other names pass through. renameBench replaces
// every bench in a name.
TEST(LegacyFlags, NormalisationPrefersController) {
  cmdline::FlagSet withController;
  withController.addString("controller", "", "", "");
  cmdline::FlagSet withStation;
  withStation.addString("station", "", "", "");
  EXPECT_EQ(legacyFlagNames(withController, "bench"), "controller");
  EXPECT_EQ(legacyFlagNames(withStation, "bench"), "station");
  EXPECT_EQ(legacyFlagNames(withStation, "benches"), "stations");
  EXPECT_EQ(legacyFlagNames(withStation, "all-benches"), "all-stations");
  EXPECT_EQ(legacyFlagNames(withStation, "format"), "format");
  EXPECT_EQ(renameBench("benches-bench", "controller"), "controllers-controller");
}

// The renamed flag must hold the value after a full parse; each case builds a fresh tree. The
// bracketed values show list-valued flags.
TEST(LegacyFlags, ReachTheCommandsFlags) {
  struct Case {
    std::string line;
    std::vector<std::string> path;
    std::string flag;
    std::string want;
  } cases[] = {
      {"role create x --bench=lab-3", {"role", "create"}, "controller", "[lab-3]"},
      {"role edit x --all-benches", {"role", "edit"}, "all-controllers", "true"},
      {"role edit x --add-bench lab-3", {"role", "edit"}, "add-controller", "[lab-3]"},
      {"uart --bench lab-3 console.uart0 read", {"uart", "read"}, "station", "lab-3"},
  };
  for (const auto& c : cases) {
    auto root = buildRootCommand();
    auto line = rewritePeripheralArgs(*root, words(c.line));
    ASSERT_TRUE(line.ok()) << c.line;
    Command* cmd = root->findChild(c.path[0])->findChild(c.path[1]);
    ASSERT_NE(cmd, nullptr) << c.line;
    // The verb's own run is replaced by a no-op, so execute only parses and the flag can be read
    // afterwards.
    cmd->run = [](Command&, const Args&) -> errs::Error { return {}; };
    ASSERT_FALSE(root->execute(*line)) << c.line;
    EXPECT_EQ(cmd->getString(c.flag), c.want) << c.line;
  }
}

// listsCommands is true for an empty line, help, completion, __complete, or a line with -h or
// --help. station list and station help are false.
TEST(FeatureGate, ListsCommands) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"", true},
      {"help", true},
      {"completion bash", true},
      {"__complete st", true},
      {"station list -h", true},
      {"gpio --help", true},
      {"station list", false},
      {"station help", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listsCommands(words(c.line)), c.want) << c.line;
}

TEST(FeatureGate, RevealsOnlyEnabledFeatures) {
  testkit::FakeCloud cloud;
  testkit::CliEnv cli;
  cli.useCloud(cloud);
  std::vector<int> enabled;
  bool fail = false;
  // The fake cloud answers ListMyFeatures with the values in enabled, or with UNAVAILABLE while
  // fail is set.
  cloud.onUnary<tavrik::v1::ListMyFeaturesRequest, tavrik::v1::ListMyFeaturesResponse>(
      "/tavrik.v1.AdminService/ListMyFeatures",
      [&](const auto&, auto* resp, const testkit::CallInfo&) {
        if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "offline");
        for (int f : enabled) resp->add_enabled(static_cast<tavrik::v1::Feature>(f));
        return grpc::Status::OK;
      });
  // Whether `shell` is listed in the root's help.
  auto listed = [&] {
    auto r = cli.runWith(runWithEnv, {"--help"});
    EXPECT_EQ(r.status, 0);
    // Looks for shell as an entry line in the help's command list.
    return r.out.find("\n  shell ") != std::string::npos;
  };

  // Per these checks, shell is listed when feature 2 is enabled and not when only 3 is.
  enabled = {3};
  EXPECT_FALSE(listed());
  enabled = {2};
  EXPECT_TRUE(listed());

  // A failed lookup keeps gated commands hidden; with --debug, the reason is written to stderr.
  fail = true;
  auto r = cli.runWith(runWithEnv, {"--debug", "--help"});
  EXPECT_EQ(r.out.find("\n  shell "), std::string::npos);
  EXPECT_EQ(r.err,
            "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: rpc "
            "error: code = Unavailable desc = offline\n");

  fail = false;
  // With the endpoint moved off the fake cloud, the lookup no longer gets the fake's answer, so
  // shell stays hidden even though feature 2 is still enabled.
  cli.vars().set("TAVRIK_ENDPOINT", "127.0.0.1:1");
  EXPECT_FALSE(listed());
}

struct AliasedOptions {
  std::vector<std::string> args;
  bool force = false;
};

// deprecatedAlias copies the use line, the short help, the argument check and the run. It points
// at the new path in its deprecation message and shares flag values with the original, while long
// help, example, aliases, annotations and persistent flags are left out.
TEST(DeprecatedAlias, CopiesWhatRunsAndNothingElse) {
  Command station("station");
  Command& use = station.add(makeVerb<AliasedOptions>({
      .use = "use <name-or-id>",
      .aliases = {"select"},
      .shortHelp = "Set the active Station",
      .longHelp = "Long help stays with the original.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, AliasedOptions& o) {
            f.args(&o.args);
            f.boolean(&o.force, "force", "f", false, "skip the question");
          },
      .run = [](const AliasedOptions& o, Env&) -> errs::Error {
        return errs::New("ran " + o.args[0] + " with --force=" + (o.force ? "true" : "false"));
      },
  }));
  use.example = "  tavrik station use lab-3";
  use.annotations["k"] = "v";
  use.persistentFlags().addString("zone", "", "", "not copied");

  auto copy = deprecatedAlias(use, "tavrik station use");
  EXPECT_EQ(copy->use, "use <name-or-id>");
  EXPECT_EQ(copy->shortHelp, "Set the active Station");
  EXPECT_EQ(copy->deprecated, "use 'tavrik station use' instead");
  EXPECT_EQ(copy->longHelp, "");
  EXPECT_EQ(copy->example, "");
  EXPECT_TRUE(copy->aliases.empty());
  EXPECT_TRUE(copy->annotations.empty());
  // Both commands hold the same flag object, so a value set through one is seen through the other.
  EXPECT_EQ(copy->flags().shared("force"), use.flags().shared("force")) << "one flag, one value";
  EXPECT_EQ(copy->flags().lookupExact("zone"), nullptr) << "persistent flags are not copied";
  EXPECT_TRUE(copy->persistentFlags().empty());
  ASSERT_TRUE(copy->args);
  EXPECT_EQ(copy->args(*copy, {}).text(), "accepts 1 arg(s), received 0");
  ASSERT_TRUE(copy->run);
  // set returns an empty error on success; force set through the copy is what the run below
  // reports.
  ASSERT_FALSE(copy->flags().shared("force")->value->set("true"));
  std::istringstream in;
  std::ostringstream out, err;
  Env env(Env::Streams{out, err, in}, TerminalInfo{}, false, systemClock(), nullptr);
  copy->setContext(&env);
  EXPECT_EQ(copy->run(*copy, {"lab-3"}).text(), "ran lab-3 with --force=true");
}

// Runs the program on the process's own streams, as main does.
struct ProcessStreams {
  std::ostringstream out, err;
  std::streambuf* savedOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* savedErr = std::cerr.rdbuf(err.rdbuf());
  ~ProcessStreams() {
    std::cout.rdbuf(savedOut);
    std::cerr.rdbuf(savedErr);
  }
};

// Each case checks only the start of each stream, and a stream whose expected start is empty must
// be empty. Per the cases, help nope still exits 0, while an unknown command exits 1 with a
// suggestion.
TEST(RunMain, StreamsOfTheProcess) {
  testkit::CliEnv cli;  // no account: the feature lookup fails at once
  struct Case {
    std::string line;
    int status;
    std::string outStart;  // what stdout begins with
    std::string errStart;  // what stderr begins with
  } cases[] = {
      {"--version", 0, "tavrik version 0.11.0 (72aeeca)\n", ""},
      {"help", 0, "Command-line tool for interacting with TAVRIK stations.\n", ""},
      {"help nope", 0, "", "Unknown help topic [`nope`]\nUsage:\n  tavrik [command]\n"},
      {"bench", 0, "Use 'controller' or 'station'\n",
       "Command \"bench\" is deprecated, use 'tavrik controller' or 'tavrik station' instead\n"},
      {"stattion", 1, "",
       "tavrik: unknown command \"stattion\" for \"tavrik\"\n\nDid you mean this?\n\tstation\n\n"},
  };
  for (const auto& c : cases) {
    ProcessStreams streams;
    int status = runMain(words(c.line), std::cout, std::cerr, std::cin);
    EXPECT_EQ(status, c.status) << c.line;
    EXPECT_EQ(streams.out.str().substr(0, c.outStart.size()), c.outStart) << c.line;
    EXPECT_EQ(streams.err.str().substr(0, c.errStart.size()), c.errStart) << c.line;
    if (c.outStart.empty()) {
      EXPECT_EQ(streams.out.str(), "") << c.line;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(streams.err.str(), "") << c.line;
    }
  }
}

}  // namespace
}  // namespace tavrik
