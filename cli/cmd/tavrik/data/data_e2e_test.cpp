// What only the built program shows: exit statuses, its real standard
// streams and files. The verbs' behaviour is tested in-process in data_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"
#include "testing/file_text.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using testing_support::ProcessOptions;
using testing_support::TempDir;

// Method path the fake cloud answers; each test counts calls to it to tell whether the program
// reached the cloud at all.
constexpr char kQueryDataMethod[] = "/tavrik.v1.AdminService/QueryData";

using testkit::readFile;

// Runs the built binary as a child process against a fake cloud whose QueryData answers one column
// "sql" holding the SQL it was sent, so standard output shows exactly what SQL the program built.
class DataProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQL that is exactly SLOW polls release_ every 10 ms, up to 3000 times, so the child blocks
    // inside the call; any SQL containing FAIL is refused as INVALID_ARGUMENT, which the program
    // reports on standard error.
    cloud_.onUnary<v1::QueryDataRequest, v1::QueryDataResponse>(
        kQueryDataMethod, [this](const auto& req, auto* resp, const auto&) {
          // A call that waits until the test lets it go, or thirty seconds.
          for (int i = 0; req.sql() == "SLOW" && !release_ && i < 3000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (req.sql().find("FAIL") != std::string::npos) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown table FAIL");
          }
          resp->add_columns()->set_name("sql");
          resp->add_rows()->add_values(req.sql());
          return grpc::Status::OK;
        });
  }

  // The child's environment: an API key for the fake cloud, or nothing at all.
  std::map<std::string, std::string> env(bool signedIn = true) const {
    // Signed out, the child gets only a home directory, so any verb that needs a credential cannot
    // reach the cloud.
    return signedIn ? testkit::cloudEnv(home_.path(), cloud_) : testkit::homeEnv(home_.path());
  }

  TempDir home_;
  // Atomic because the fake cloud's handler reads it on a server thread while the test body sets
  // it.
  std::atomic<bool> release_{false};
  // Declared after release_, so it is destroyed first, before the flag its handler reads.
  testkit::FakeCloud cloud_;
};

// Cases with calls = 0 show the program stopped before the cloud: --show-sql prints SQL unsigned,
// and a bad --limit or --format is refused first. The piped case trims the input to SELECT 1 AS
// "one", which CSV quotes with its inner quotes doubled.
TEST_F(DataProgram, ExitStatuses) {
  const std::string file = home_.path() + "/out.csv";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool signedIn = true;
    std::string input;
    std::string out, err;
    int status = 0;
    size_t calls = 0;
  } cases[] = {
      {.name = "--show-sql with no credential at all",
       .args = {"data", "query", "audit", "--show-sql", "--since", "2w"},
       .signedIn = false,
       .out = "SELECT Timestamp, EventType, ActorEmail, TargetType, TargetID\n"
              "FROM tavrik_otel.audit_logs\n"
              "WHERE Timestamp >= now() - INTERVAL 2 WEEK\n"
              "ORDER BY Timestamp DESC\n"
              "LIMIT 1000\n"},
      {.name = "SQL piped into standard input",
       .args = {"data", "sqlquery", "--format", "csv"},
       .input = "\n  SELECT 1 AS \"one\"\n",
       .out = "sql\n\"SELECT 1 AS \"\"one\"\"\"\n",
       .calls = 1},
      {.name = "SQL as arguments, as JSON",
       .args = {"data", "sqlquery", "SELECT", "'<a>'", "--format", "json"},
       .out = "[\n  {\n    \"sql\": \"SELECT '\\u003ca\\u003e'\"\n  }\n]\n",
       .calls = 1},
      {.name = "the cloud's bytes reach a pipe as they are",
       .args = {"data", "sqlquery", "SELECT '\x1b]52;c;aGk=\x07\xc2\x9b'", "--format", "csv"},
       .out = "sql\nSELECT '\x1b]52;c;aGk=\x07\xc2\x9b'\n",
       .calls = 1},
      {.name = "C0 and C1 controls as JSON escapes",
       .args = {"data", "sqlquery", "SELECT '\x1b\xc2\x9b'", "--format", "json"},
       .out = "[\n  {\n    \"sql\": \"SELECT '\\u001b\\u009b'\"\n  }\n]\n",
       .calls = 1},
      {.name = "a refused query",
       .args = {"data", "sqlquery", "SELECT * FROM FAIL"},
       .err = "tavrik: Unknown table FAIL\n",
       .status = 1,
       .calls = 1},
      {.name = "a limit out of range",
       .args = {"data", "sqlquery", "SELECT 1", "--limit", "0"},
       .err = "tavrik: invalid --limit 0: want a whole number from 1 to 2147483647\n",
       .status = 1},
      {.name = "an unknown format is refused before the file is made",
       .args = {"data", "sqlquery", "SELECT 1", "--format", "yaml", "-o", file},
       .err = "tavrik: unknown format \"yaml\" (use table, csv, or json)\n",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's call log keeps growing across cases, so only the calls this case adds are
    // compared.
    const size_t before = cloud_.callsTo(kQueryDataMethod).size();
    ProcessOptions opts;
    opts.env = env(c.signedIn);
    opts.stdinData = c.input;
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cloud_.callsTo(kQueryDataMethod).size(), before + c.calls);
  }
  struct stat st {};
  // The yaml case named this file with -o; stat failing proves the format was refused before any
  // file was made.
  EXPECT_NE(::stat(file.c_str(), &st), 0);
}

// The shell starts the program in the background, polls up to 3000 × 10 ms until the output folder
// holds an entry, hangs up, and prints the wait status; 129 is 128 plus SIGHUP's number 1.
TEST_F(DataProgram, AHangUpDuringTheCallLeavesNoTemporaryFile) {
  TempDir out;
  ProcessOptions opts;
  opts.env = env();
  // Hang up once the temporary file stands beside the output.
  auto r = testing_support::runProcess(
      "/bin/sh",
      {"-c",
       "\"$0\" data sqlquery SLOW --format csv -o \"$1/q.csv\" & pid=$!\n"
       "i=0; while [ -z \"$(ls -A \"$1\")\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
       "kill -HUP $pid; wait $pid; echo \"status $?\"",
       TAVRIK_BINARY, out.path()},
      opts);
  // Set only after the child is gone, so the blocked SLOW handler returns and the fake cloud can
  // shut down.
  release_ = true;
  EXPECT_EQ(r.out, "status 129\n") << r.err;
  // An empty folder means the temporary file the hang-up found was removed and no q.csv was made.
  EXPECT_EQ(testkit::entries(out.path()), std::vector<std::string>{});
}

TEST_F(DataProgram, CSVAtATerminalIsEscaped) {
  testkit::PtyRun pty(
      TAVRIK_BINARY,
      {"data", "sqlquery", "SELECT '\x1b]0;title\x07\x1b[2J\xc2\x9b'", "--format", "csv"}, env(),
      80);
  ASSERT_TRUE(pty.started());
  EXPECT_EQ(pty.finish(), 0);
  EXPECT_EQ(pty.output(), "sql\nSELECT '\\x1b]0;title\\a\\x1b[2J\\u009b'\n");
}

// With umask 027 the new file is 0666 & ~027 = 0640.
TEST_F(DataProgram, OutputFilesAndFullDisks) {
  // A new file gets 0666 less the program's umask.
  const std::string file = home_.path() + "/q.csv";
  ProcessOptions opts;
  opts.env = env();
  auto r = testing_support::runProcess(
      "/bin/sh",
      {"-c", "umask 027 && exec \"$0\" data sqlquery 'SELECT 2' --format csv -o \"$1\"",
       TAVRIK_BINARY, file},
      opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(file), "sql\nSELECT 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Standard output that cannot take the answer fails the command.
  r = testing_support::runProcess(
      "/bin/sh", {"-c", "exec \"$0\" data sqlquery 'SELECT 3' > /dev/full", TAVRIK_BINARY}, opts);
  // /dev/full fails every write with ENOSPC; the failure is reported once and the status is 1.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: write standard output: no space left on device\n");
}

}  // namespace
}  // namespace tavrik
