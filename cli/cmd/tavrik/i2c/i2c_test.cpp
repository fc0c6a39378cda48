// The i2c verbs are declared but not built: each parses its command line,
// prints one line and succeeds, without contacting anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/cli_env.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;

// Each case runs the i2c group and checks that stdout stays empty. A verb that parses prints its
// stub line to stderr and exits 0. A positional or flag error fails with status 1 before run.
TEST(I2c, VerbsSayTheyAreNotImplementedAndSucceed) {
  // args is the command line after the program name. err is the exact stderr expected and status
  // the exit status.
  struct Case {
    Args args;
    std::string err;
    int status;
  } cases[] = {
      {{"i2c", "-p", "mpsse.i2c0", "read", "12", "4"}, "tavrik i2c read: not yet implemented\n", 0},
      {{"i2c", "--peripheral=mpsse.i2c0", "transfer", "af", "1234", "--read-length", "2"},
       "tavrik i2c transfer: not yet implemented\n",
       0},
      {{"i2c", "write", "--register", "12", "--data", "aabb1122"},
       "tavrik i2c write: not yet implemented\n",
       0},
      {{"i2c", "-p", "mpsse.i2c0", "transfer", "af", "12", "34"},
       "tavrik: accepts at most 2 arg(s), received 3\n",
       1},
      {{"i2c", "read", "--length", "-1"},
       "tavrik: invalid argument \"-1\" for \"--length\" flag: \"-1\" is out of range (0 to "
       "4294967295)\n",
       1},
  };
  // No cloud and no Station: a verb that reached for one would fail.
  testkit::CliEnv cli;
  // Every case uses the same CliEnv. Each run builds the group again through addGroup.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Captures out, err and status for one run.
    auto r = cli.run(testkit::addGroup<newI2cCommand>, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Checks the help text of the group and of one verb, matching whole lines so that the layout
// counts too.
TEST(I2c, HelpShowsTheWaysToNameTheBusAndTheFlags) {
  testkit::CliEnv cli;
  auto group = cli.run(testkit::addGroup<newI2cCommand>, {"i2c", "--help"});
  EXPECT_NE(group.out.find("I2C bus communication commands\n"), std::string::npos) << group.out;
  EXPECT_NE(group.out.find("Examples:\n  tavrik i2c mpsse.i2c0 <command>\n"), std::string::npos)
      << group.out;
  // The peripheral flag's help says the name may also follow the command name, as in the group
  // example above.
  EXPECT_NE(group.out.find("-p, --peripheral string   peripheral name or location, e.g. "
                           "mpsse.i2c0 (or give it after the command name)\n"),
            std::string::npos)
      << group.out;

  auto transfer = cli.run(testkit::addGroup<newI2cCommand>, {"i2c", "transfer", "--help"});
  EXPECT_NE(transfer.out.find("Write hex bytes to a device address and optionally read a "
                              "response.\n\n  tavrik i2c transfer af 1234 --read-length 2\n"),
            std::string::npos)
      << transfer.out;
  // The usage line keeps the positional names from the verb's use string and appends "[flags]".
  EXPECT_NE(transfer.out.find("Usage:\n  tavrik i2c transfer <addr> <data> [flags]\n"),
            std::string::npos)
      << transfer.out;
  // Only the presence of each flag line is checked, not the order they appear in.
  for (const char* flag :
       {"--data string", "--format string", "--read-length uint32", "--register string"}) {
    EXPECT_NE(transfer.out.find(flag), std::string::npos) << flag;
  }
  // A flag with a non-empty default shows that default in quotes after its help.
  EXPECT_NE(transfer.out.find("output format: hex or raw (default \"hex\")"), std::string::npos);
}

}  // namespace
}  // namespace tavrik
