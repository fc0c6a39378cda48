// What only the built program shows: exit statuses, standard output and
// error kept apart, the prompt at a terminal and an interrupt. The verbs'
// behaviour is tested in-process in unit_test.cpp and import_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/v1/unit_service.pb.h"
#include "testing/eventually.h"
#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

using testing_support::ProcessOptions;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The full method path the fake cloud matches on, used both to hold the import's call open and to
// poll for that call before the interrupt.
constexpr char kCreateUnitsMethod[] = "/tavrik.v1.UnitService/CreateUnits";

// Each test gets its own temporary home and fake cloud, holding one part, Shield revision 1.2,
// whose only extra field is the number field size.
class UnitProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    shield_ = records_.addPart("Shield", "1.2", "SH-12",
                               {testkit::partField("size", v1::PART_FIELD_TYPE_NUMBER)});
  }
  // The environment each spawned binary runs with, pointing it at this test's temporary home and
  // fake cloud rather than the caller's.
  std::map<std::string, std::string> env() const { return testkit::cloudEnv(home_.path(), cloud_); }
  // The ofstream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the path is handed to the binary; binary mode writes the line endings
  // exactly as given, and a second call overwrites the same units.csv.
  std::string file(const std::string& text) {
    const std::string path = home_.path() + "/units.csv";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  TempDir home_;
  testkit::FakeCloud cloud_;
  testkit::FakeRecords records_{cloud_};
  v1::Part shield_;
};

TEST_F(UnitProgram, ExitStatuses) {
  // One good row and one whose size is not a number, so the same file shows how each mode turns a
  // partial refusal into an exit status: the text check exits 1 after its report, while the JSON
  // check and the real import exit 0.
  const std::string mixed = file("serial,size\nSN-1,1\nSN-2,x\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"a check with a refusal fails after its report",
       {"unit", "import", mixed, "--part", "Shield", "--revision", "1.2", "--check"},
       "Shield 1.2\n  * Serial number  serial\n    size           size\n\n2 rows read, 1 ready, "
       "1 need attention.\n  line 3    size must be a number\n\nFirst rows:\n  line 2    "
       "serial=SN-1  size=1\n",
       "tavrik: 1 of 2 rows cannot be recorded\n",
       1},
      {"the same check as JSON succeeds",
       {"unit", "import", mixed, "--part", "Shield", "--revision", "1.2", "--check", "--format",
        "json"},
       "{\n  \"checked\": 2,\n  \"ready\": 1,\n  \"refused\": [\n    {\n      \"line\": 3,\n      "
       "\"reason\": \"size must be a number\"\n    }\n  ],\n  \"preview\": [\n    {\n      "
       "\"line\": 2,\n      \"values\": {\n        \"serial\": \"SN-1\",\n        \"size\": "
       "\"1\"\n      }\n    }\n  ],\n  \"mapping\": {\n    \"serial\": \"serial\",\n    \"size\": "
       "\"size\"\n  }\n}\n"},
      {"the import records what it can and succeeds",
       {"unit", "import", mixed, "--part", "Shield", "--revision", "1.2"},
       "Recorded 1, 1 not recorded.\n  line 3    size must be a number\n"},
      {"adding a recorded unit with other values warns on standard error",
       {"unit", "add", "--part", "Shield", "--revision", "1.2", "--value", "serial=SN-1", "--value",
        "size=2"},
       "Shield 1.2 - SN-1 was already recorded.\n",
       "warning: the unit already recorded holds other values for size; they were not changed — "
       "change them with 'tavrik unit set'\n"},
      {"a file that never ends is refused at the limit",
       {"unit", "import", "/dev/zero", "--part", "Shield", "--revision", "1.2"},
       "",
       "tavrik: /dev/zero is longer than 128 MiB: split it into smaller files\n",
       1},
      {"a wrong argument count",
       {"unit", "import"},
       "",
       "tavrik: accepts 1 arg(s), received 0\n",
       1},
  };
  // The cases share the fake cloud and run in order: the import case records SN-1 with size 1,
  // which is why the later add with size=2 finds it already recorded and warns about size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.env = env();
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(UnitProgram, TheGroupAlonePrintsItsHelp) {
  ProcessOptions opts;
  opts.env = env();
  auto r = testing_support::runProcess(TAVRIK_BINARY, {"units"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  // rfind with position 0 only matches at the start, so this checks the output begins with the
  // group's help line; the group is reached here by the name "units".
  EXPECT_EQ(r.out.rfind("List and record the units your organization tests.\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(UnitProgram, DeleteAsksAtATerminal) {
  v1::Unit u = records_.addUnit(shield_, {{"serial", "SN-7"}});
  u.set_state(v1::UNIT_STATE_ARCHIVED);
  records_.putUnit(u);
  // The same archived unit is deleted twice in order: "no" must leave it archived so the second
  // run, answering "y", still finds it and deletes it.
  for (const std::string answer : {"no\n", "y\n"}) {
    testkit::PtyRun pty(TAVRIK_BINARY, {"unit", "delete", "SN-7"}, env(), 80);
    ASSERT_TRUE(pty.started());
    // Typing only after the whole prompt, trailing space included, has appeared keeps the answer
    // from arriving before the program reads stdin.
    ASSERT_TRUE(pty.readUntil(
        "Delete Shield 1.2 - SN-7? Its Sessions keep its name, but it cannot be restored. [y/N] "))
        << pty.output();
    pty.type(answer);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(records_.unit(u.unit_id()).state(),
              answer == "y\n" ? v1::UNIT_STATE_DELETED : v1::UNIT_STATE_ARCHIVED);
  }
}

// The import has no signal handling of its own: Ctrl+C ends it at once,
// even while the cloud has not answered.
TEST_F(UnitProgram, AnInterruptEndsAnImport) {
  // The call is held until the client goes (or the test ends).
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The handler sleeps in 25 ms steps until the flag is set or sleepFor returns false, so
  // CreateUnits stays unanswered; capturing the shared_ptr by value keeps the flag alive for as
  // long as the handler holds it.
  cloud_.on(kCreateUnitsMethod, [release](testkit::RawStream& s) {
    while (!*release && s.sleepFor(25ms)) {
    }
    return grpc::Status::OK;
  });
  testkit::PtyRun pty(
      TAVRIK_BINARY,
      {"unit", "import", file("serial\nSN-1\n"), "--part", "Shield", "--revision", "1.2"}, env(),
      80);
  ASSERT_TRUE(pty.started());
  // SIGINT is sent only once the fake has seen the CreateUnits call, so the interrupt lands while
  // the import is waiting on the cloud.
  ASSERT_TRUE(testkit::eventually([&] { return !cloud_.callsTo(kCreateUnitsMethod).empty(); }, 30s))
      << pty.output();
  const auto sent = std::chrono::steady_clock::now();
  kill(pty.pid(), SIGINT);
  // -1 is also finish() killing a program that outlived its limit: ending
  // well before that is the signal's doing.
  EXPECT_EQ(pty.finish(60s), -1) << pty.output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
  // The interrupted import prints nothing at all, neither a partial report nor an error.
  EXPECT_EQ(pty.output(), "");
  *release = true;
}

}  // namespace
}  // namespace tavrik
