#include "cli/cmd/tavrik/startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/cmd/tavrik/commands.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {
namespace {

std::vector<std::string> words(const std::string& line) { return textfmt::fields(line); }

TEST(RewritePeripheralArgs, AgainstTheTree) {
  auto root = buildRootCommand();
  struct Case {
    std::string in;
    std::string want;  // "" means unchanged
  } cases[] = {
      {"uart console.uart0 read", "uart --peripheral=console.uart0 read"},
      {"uart --station lab-3 console.uart0 read --bytes 10",
       "uart --peripheral=console.uart0 --station lab-3 read --bytes 10"},
      {"uart --station=lab-3 console.uart0 read", "uart --peripheral=console.uart0 --station=lab-3 read"},
      {"uart --bench lab-3 console.uart0 read", "uart --peripheral=console.uart0 --bench lab-3 read"},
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
    EXPECT_EQ(textfmt::join(*got, " "), c.want.empty() ? c.in : c.want) << c.in;
  }
}

TEST(RewritePeripheralArgs, ConflictingPeripheral) {
  auto root = buildRootCommand();
  for (const char* line : {"uart console.uart0 read -p other", "uart console.uart0 read -p=x",
                           "uart console.uart0 read --peripheral x",
                           "uart console.uart0 read --peripheral=x"}) {
    auto got = rewritePeripheralArgs(*root, words(line));
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().text(),
              "peripheral: give it after \"tavrik uart\" or with --peripheral, not both");
  }
}

TEST(LegacyFlags, Warnings) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"station list --benches", "Flag --benches has been deprecated, use --stations instead\n"},
      {"role create x --bench=a",
       "Flag --bench has been deprecated, use --controller instead\n"},
      {"role edit x --all-benches", "Flag --all-benches has been deprecated, use --all-controllers instead\n"},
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

TEST(FeatureGate, ListsCommands) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"", true},           {"help", true},         {"completion bash", true},
      {"__complete st", true}, {"station list -h", true}, {"gpio --help", true},
      {"station list", false}, {"station help", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listsCommands(words(c.line)), c.want) << c.line;
}

TEST(FeatureGate, RevealsOnlyEnabledFeatures) {
  unsetenv("TAVRIK_ENDPOINT");
  auto root = buildRootCommand();
  auto* shell = root->findChild("shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->hidden);
  std::ostringstream err;

  setFeatureLookup([] { return errs::Result<std::vector<int>>(std::vector<int>{3}); });
  revealEnabledFeatureCommands(*root, {}, err);
  EXPECT_TRUE(shell->hidden);

  setFeatureLookup([] { return errs::Result<std::vector<int>>(errs::New("offline")); });
  revealEnabledFeatureCommands(*root, {"--debug", "--help"}, err);
  EXPECT_TRUE(shell->hidden);
  EXPECT_EQ(err.str(), "tavrik: debug: feature lookup failed, gated commands stay hidden: offline\n");

  setenv("TAVRIK_ENDPOINT", "127.0.0.1:1", 1);
  setFeatureLookup([] { return errs::Result<std::vector<int>>(std::vector<int>{2}); });
  revealEnabledFeatureCommands(*root, {}, err);
  EXPECT_TRUE(shell->hidden);
  unsetenv("TAVRIK_ENDPOINT");

  revealEnabledFeatureCommands(*root, {}, err);
  EXPECT_FALSE(shell->hidden);
  setFeatureLookup(nullptr);
}

}  // namespace
}  // namespace tavrik
