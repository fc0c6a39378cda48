// What only the built program shows: exit statuses and the two streams kept
// apart. The verbs' behaviour is tested in-process in part_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/process.h"

namespace tavrik {
namespace {

// The cases run in order against one fake cloud and share its records, so later cases depend on
// earlier ones. The second fails because the first took DK-1, and the fourth deletes what the
// first created.
TEST(PartProgram, ExitStatuses) {
  testing_support::TempDir home;
  testkit::FakeCloud cloud;
  testkit::FakeRecords records(cloud);
  records.addPart("Shield", "1.2", "SH-12");
  // out and err default to empty and status to 0, so a success case lists only its expected
  // stdout.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"created",
       {"part", "create", "Dock", "1", "--part-number", "DK-1"},
       "Created part Dock revision 1.\n"},
      {"a part number in use",
       {"part", "create", "Dock", "2", "--part-number", "DK-1"},
       "",
       "tavrik: part number DK-1 is taken\n",
       1},
      {"no terminal to confirm a delete",
       {"part", "delete", "Dock", "1"},
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
       "without it\n",
       1},
      {"deleted with --force",
       {"parts", "rm", "Dock", "1", "--force"},
       "Deleted part Dock revision 1.\n"},
      {"a bad --field",
       {"part", "edit", "Shield", "1.2", "--field", "k:text!!"},
       "",
       "tavrik: --field \"k:text!!\": \"!\" is not valid. Write it as key:type[!].\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ProcessOptions opts;
    // HOME and the config directory point into a temporary directory, so no user configuration is
    // read. The certificate file, key and server point the program at the fake cloud.
    opts.env = {{"HOME", home.path()},       {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
                {"PATH", "/usr/bin:/bin"},   {"SSL_CERT_FILE", cloud.caFile()},
                {"TAVRIK_API_KEY", "key-1"}, {"TAVRIK_SERVER", cloud.address()}};
    // TAVRIK_BINARY is the built program, so exit codes and the separate stdout and stderr are
    // those of a real run.
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Dock 1 was created and then deleted, and Dock 2 and the edit were refused, so only Shield 1.2
  // remains.
  EXPECT_EQ(records.parts().size(), 1u);
}

}  // namespace
}  // namespace tavrik
