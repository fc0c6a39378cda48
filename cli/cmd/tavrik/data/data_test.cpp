// The data verbs run in-process against the fake cloud over TLS: command
// lines refused before any call, the calls made and what they print, and
// --output on real files.
#include <dirent.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/file_text.h"
#include "testing/process.h"
#include "testing/program_env.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;

// Full gRPC method paths, used both to install the fake's handlers and to count the calls it
// recorded.
constexpr char kQueryData[] = "/tavrik.v1.AdminService/QueryData";
constexpr char kListDatasets[] = "/tavrik.v1.AdminService/ListDatasets";

// The SQL that "data query logs" builds with no flags: the default window of one hour and the
// default limit of 1000, as the show-sql and query cases expect.
const std::string kLogsLastHour =
    "SELECT Timestamp, SeverityText, ServiceName, EventName, Body, controller_id\n"
    "FROM tavrik_otel.appliance_logs\n"
    "WHERE Timestamp >= now() - INTERVAL 1 HOUR\n"
    "ORDER BY Timestamp DESC\n"
    "LIMIT 1000";

// gRPC stays initialised for the whole test run: shutting it down after a
// large answer may wait ten seconds for an executor thread's poll to end.
const int kGrpcHeld = (grpc_init(), 0);

using testkit::entries;
using testkit::readFile;

// The answer the fake gives: time and Value of two rows.
v1::QueryDataResponse twoRows() {
  v1::QueryDataResponse r;
  r.add_columns()->set_name("time");
  r.add_columns()->set_name("Value");
  auto* a = r.add_rows();
  a->add_values("2026-01-01 10:00:00");
  a->add_values("0.5");
  auto* b = r.add_rows();
  b->add_values("2026-01-01 09:59:00");
  b->add_values("<12 & \"x\">");
  r.set_total_rows(99);
  return r;
}

// Each column is padded to its widest cell: 19 for the timestamps and 10 for the Value cell with
// the quotes. Cells are joined by two spaces, with one space at each end of the line.
const std::string kTwoRowsTable =
    " time                 Value      \n"
    "─────────────────────────────────\n"
    " 2026-01-01 10:00:00  0.5        \n"
    " 2026-01-01 09:59:00  <12 & \"x\"> \n"
    "\n2 row(s)\n";
// The field with double quotes is wrapped in quotes and each inner quote is doubled. The fields
// without quotes are written bare.
const std::string kTwoRowsCSV =
    "time,Value\n2026-01-01 10:00:00,0.5\n2026-01-01 09:59:00,\"<12 & \"\"x\"\">\"\n";
const std::string kTwoRowsJSON =
    "[\n  {\n    \"Value\": \"0.5\",\n    \"time\": \"2026-01-01 10:00:00\"\n  },\n"
    "  {\n    \"Value\": \"\\u003c12 \\u0026 \\\"x\\\"\\u003e\",\n"
    "    \"time\": \"2026-01-01 09:59:00\"\n  }\n]\n";

// Each test starts in UTC with a fresh CliEnv pointed at the fake cloud. QueryData answers twoRows
// until a test calls answer again.
class DataTest : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    cli_.emplace();
    cli_->useCloud(cloud_);
    answer(twoRows());
  }

  // Replaces the QueryData handler. The response and status are captured by value, so every later
  // call gets this answer until the next answer call.
  void answer(v1::QueryDataResponse resp, grpc::Status status = grpc::Status::OK) {
    cloud_.onUnary<v1::QueryDataRequest, v1::QueryDataResponse>(
        kQueryData, [resp, status](const auto&, auto* out, const auto&) {
          *out = resp;
          return status;
        });
  }

  // Runs the command line in-process with only the data group added to the root command.
  testkit::CliResult run(const Args& args) {
    return cli_->run(testkit::addGroup<newDataCommand>, args);
  }

  // The QueryData requests the fake saw.
  std::vector<v1::QueryDataRequest> queries() const {
    // Collects every QueryData request the fake has seen in this test, not only the last run's.
    // Callers compare sizes before and after a run. It also checks that each request carried the
    // test key as a bearer token.
    std::vector<v1::QueryDataRequest> out;
    for (const auto& c : cloud_.callsTo(kQueryData)) {
      out.push_back(c.request<v1::QueryDataRequest>());
      EXPECT_EQ(c.info.meta("authorization"), "Bearer test-key");
    }
    return out;
  }

  testkit::FakeCloud cloud_;
  std::optional<testkit::CliEnv> cli_;
};

// ---- data list

TEST_F(DataTest, ListShowsTheDatasets) {
  v1::Dataset cpu;
  cpu.set_name("system.cpu.utilization");
  cpu.set_kind("gauge");
  cpu.set_unit("1");
  cpu.set_description("CPU use");
  v1::Dataset temp;
  // The name contains an ESC control sequence. The table must show it as the literal text \x1b
  // instead of passing it to the terminal.
  temp.set_name("board.temp\x1b[2J");
  temp.set_kind("gauge");
  temp.set_unit("Cel");
  v1::Dataset logs;
  logs.set_name("logs");
  logs.set_kind("logs");
  logs.set_description("Station log records");
  struct Case {
    std::string name;
    std::vector<v1::Dataset> datasets;
    grpc::Status status;
    std::string out, err;
    int code = 0;
  } cases[] = {
      {"a unit of 1 shows as nothing; names are escaped for the terminal",
       {cpu, temp, logs},
       grpc::Status::OK,
       " DATASET                 KIND   UNIT  DESCRIPTION         \n"
       "──────────────────────────────────────────────────────────\n"
       " system.cpu.utilization  gauge        CPU use             \n"
       " board.temp\\x1b[2J       gauge  Cel                       \n"
       " logs                    logs         Station log records \n",
       ""},
      {"none", {}, grpc::Status::OK, "No datasets found.\n", ""},
      {"a refusal",
       {},
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "telemetry is down"),
       "",
       "tavrik: telemetry is down\n",
       1},
  };
  // The handler is installed again for each case. It captures c by reference, which holds because
  // cases lives until the test ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.onUnary<v1::ListDatasetsRequest, v1::ListDatasetsResponse>(
        kListDatasets, [&c](const auto&, auto* resp, const auto&) {
          for (const auto& d : c.datasets) *resp->add_datasets() = d;
          return c.status;
        });
    // The extra positional word does not make list refuse the command line.
    auto r = run({"data", "list", "ignored"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.code);
  }
  // One ListDatasets call per case, the refused one included.
  EXPECT_EQ(cloud_.callsTo(kListDatasets).size(), 3u);
}

// ---- data query and data sqlquery

TEST_F(DataTest, MistakesAreRefusedBeforeAnyCall) {
  testing_support::TempDir dir;
  const std::string out = dir.path() + "/out.csv";
  // The tail shared by every invalid --since or --until message.
  const std::string forms =
      "want now, a whole number of s, m, h, d or w (30m, 6h, 7d), or a time (2026-01-02, "
      "\"2026-01-02 15:04:05\", 2026-01-02T15:04:05Z)\n";
  // --limit must fit 1 to 2147483647. A word that is not a whole number, or one too large to parse
  // at all, gets the flag-parse message instead. Format names are case-sensitive. An impossible
  // calendar date is refused. --show-sql does not skip these checks. The output file is opened
  // before any call, so a missing folder or a directory fails here.
  const std::pair<Args, std::string> cases[] = {
      {{"data", "query"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"data", "query", "a", "b"}, "tavrik: accepts 1 arg(s), received 2\n"},
      {{"data", "query", "logs", "--limit", "0", "-o", out},
       "tavrik: invalid --limit 0: want a whole number from 1 to 2147483647\n"},
      {{"data", "query", "logs", "--limit=-5", "--show-sql"},
       "tavrik: invalid --limit -5: want a whole number from 1 to 2147483647\n"},
      {{"data", "sqlquery", "SELECT 1", "--limit", "2147483648"},
       "tavrik: invalid --limit 2147483648: want a whole number from 1 to 2147483647\n"},
      {{"data", "query", "logs", "--limit", "ten"},
       "tavrik: invalid argument \"ten\" for \"--limit\" flag: \"ten\" is not a whole number\n"},
      {{"data", "sqlquery", "SELECT 1", "--limit", "1e3"},
       "tavrik: invalid argument \"1e3\" for \"--limit\" flag: \"1e3\" is not a whole number\n"},
      {{"data", "query", "logs", "--limit", "99999999999999999999"},
       "tavrik: invalid argument \"99999999999999999999\" for \"--limit\" flag: "
       "\"99999999999999999999\" is out of range\n"},
      {{"data", "query", "logs", "--format", "xml", "-o", out},
       "tavrik: unknown format \"xml\" (use table, csv, or json)\n"},
      {{"data", "sqlquery", "SELECT 1", "--format", "CSV", "--output", out},
       "tavrik: unknown format \"CSV\" (use table, csv, or json)\n"},
      {{"data", "query", "logs", "--since", "30 s", "-o", out},
       "tavrik: invalid --since \"30 s\": " + forms},
      {{"data", "query", "logs", "--since", "1.5h"}, "tavrik: invalid --since \"1.5h\": " + forms},
      {{"data", "query", "logs", "--until", "+3h"}, "tavrik: invalid --until \"+3h\": " + forms},
      {{"data", "query", "logs", "--since", "d", "--show-sql"},
       "tavrik: invalid --since \"d\": " + forms},
      {{"data", "query", "logs", "--since", "2026-02-30"},
       "tavrik: invalid --since \"2026-02-30\": " + forms},
      {{"data", "query", "logs", "-o", dir.path() + "/no/out.csv"},
       "tavrik: create output file: open " + dir.path() +
           "/no/out.csv: no such file or directory\n"},
      {{"data", "sqlquery", "SELECT 1", "-o", dir.path()},
       "tavrik: create output file: open " + dir.path() + ": is a directory\n"},
  };
  // Every case ends with status 1 and nothing on standard output.
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.err, err) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // No RPC of any kind was made. No file was left in the folder, not even by cases whose -o path
  // was valid but which failed on another flag.
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(DataTest, ShowSQLNeedsNoSignInAndContactsNothing) {
  // No API key, no account, no server: the query is printed all the same.
  testkit::CliEnv bare;
  // The bare environment has no credentials and is not tied to cloud_. --format xml passes here
  // because only the SQL is printed.
  auto r = bare.run(testkit::addGroup<newDataCommand>,
                    {"data", "query", "logs", "--show-sql", "--format", "xml"});
  EXPECT_EQ(r.out, kLogsLastHour + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // And with the cloud at hand, nothing goes to it.
  r = run({"data", "query", "system.memory.utilization", "--show-sql", "--since", "6h", "--station",
           "st'1", "--limit", "50"});
  EXPECT_EQ(r.out,
            "SELECT toDateTime(TimeUnix) AS time, Value, MetricUnit, controller_id AS "
            "appliance_id\n"
            "FROM tavrik_otel.appliance_metrics_gauge\n"
            "WHERE MetricName = 'system.memory.utilization'\n"
            "  AND TimeUnix >= now() - INTERVAL 6 HOUR\n"
            "  AND controller_id = 'st\\'1'\n"
            "ORDER BY time DESC\n"
            "LIMIT 50\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cloud_.calls().empty());

  // Without --show-sql the same bare run needs a credential.
  r = bare.run(testkit::addGroup<newDataCommand>, {"data", "query", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(DataTest, QueriesRunAndPrintEachForm) {
  struct Case {
    Args args;
    std::string sql;
    int32_t limit;
    std::string out;
  } cases[] = {
      {{"data", "query", "logs"}, kLogsLastHour, 1000, kTwoRowsTable},
      {{"data", "query", "audit", "--since", "24h", "--station", "st-1", "--format", "json",
        "--limit", "10001"},
       "SELECT Timestamp, EventType, ActorEmail, TargetType, TargetID\n"
       "FROM tavrik_otel.audit_logs\n"
       "WHERE Timestamp >= now() - INTERVAL 24 HOUR\n"
       "ORDER BY Timestamp DESC\n"
       "LIMIT 10001",
       10001,
       kTwoRowsJSON},
      {{"data", "sqlquery", "--format", "csv", "SELECT", "'a''b' AS \"x\\\"\";", "--limit", "7"},
       "SELECT 'a''b' AS \"x\\\"\";",
       7,
       kTwoRowsCSV},
      {{"data", "sqlquery", " "}, " ", 1000, kTwoRowsTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The count before the run, so the new request can be singled out.
    const size_t before = queries().size();
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto sent = queries();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().sql(), c.sql);
    EXPECT_EQ(sent.back().limit(), c.limit);
  }
}

TEST_F(DataTest, EmptyAnswers) {
  v1::QueryDataResponse none;
  none.add_columns()->set_name("time");
  none.add_columns()->set_name("Value");
  // Columns but no rows: the table prints a notice, CSV prints only the header, JSON prints null.
  answer(none);
  const std::pair<std::string, std::string> cases[] = {
      {"table", "No results.\n"}, {"csv", "time,Value\n"}, {"json", "null\n"}};
  for (const auto& [format, want] : cases) {
    auto r = run({"data", "query", "cpu", "--format", format});
    EXPECT_EQ(r.out, want) << format;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(DataTest, SQLFromStandardInput) {
  // A query of 1 MiB exactly, the most standard input may hold.
  const std::string atLimit = "SELECT '" + std::string((1 << 20) - 9, 'a') + "'";
  const std::string none = "tavrik: no SQL query provided — pass as argument or pipe via stdin\n";
  struct Case {
    std::string input;
    bool terminal;
    std::optional<std::string> sent;  // none: refused with err
    std::string err{};
  } cases[] = {
      {"  SELECT count() FROM tavrik_otel.audit_logs\n\n", false,
       "SELECT count() FROM tavrik_otel.audit_logs"},
      {"SELECT 1\n-- a comment\n", false, "SELECT 1\n-- a comment"},
      {"SELECT 1", true, std::nullopt, none},
      {" \n\t", false, std::nullopt, none},
      {"", false, std::nullopt, none},
      {"SELECT '\xff'", false, std::nullopt, "tavrik: the SQL query is not valid UTF-8\n"},
      {atLimit, false, atLimit},
      {atLimit + "\n", false, std::nullopt, "tavrik: read stdin: longer than 1 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    cli_->input = c.input;
    cli_->stdinIsTerminal = c.terminal;
    const size_t before = queries().size();
    // No SQL argument is given, so the query must come from standard input.
    auto r = run({"data", "sqlquery", "--format", "csv"});
    if (c.sent) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kTwoRowsCSV);
      ASSERT_EQ(queries().size(), before + 1);
      EXPECT_EQ(queries().back().sql(), *c.sent);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(queries().size(), before);
    }
  }
}

TEST_F(DataTest, FailingQueries) {
  answer({}, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Code: 62. Syntax error: failed at position 8"));
  auto r = run({"data", "sqlquery", "SELECT FROM"});
  // The server's message is printed as it stands after the program prefix.
  EXPECT_EQ(r.err, "tavrik: Code: 62. Syntax error: failed at position 8\n");
  EXPECT_EQ(r.status, 1);

  r = run({"data", "sqlquery", "SELECT FROM", "--debug"});
  // --debug adds a second line naming the RPC and the status code, which is spelled
  // InvalidArgument.
  EXPECT_EQ(r.err,
            "tavrik: Code: 62. Syntax error: failed at position 8\n"
            "tavrik: debug: QueryData: rpc error: code = InvalidArgument desc = Code: 62. Syntax "
            "error: failed at position 8\n");

  answer({}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  r = run({"data", "query", "logs"});
  // PERMISSION_DENIED gets a fixed message, and the server's own text "no" is not shown.
  EXPECT_EQ(r.err, "tavrik: not authorized — ask an Admin of your organization for access\n");
  EXPECT_EQ(r.status, 1);
}

// A large answer: more than gRPC's default limit on a received message.
TEST_F(DataTest, LargeAnswers) {
  v1::QueryDataResponse big;
  big.add_columns()->set_name("Body");
  // 3000 rows of 2000 bytes, about 6 MB, above gRPC's default 4 MiB receive limit.
  for (int i = 0; i < 3000; ++i) big.add_rows()->add_values(std::string(2000, 'a' + i % 26));
  answer(big);
  auto r = run({"data", "sqlquery", "SELECT Body", "--format", "csv"});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  // The header "Body\n" is 5 bytes and each row 2000 letters plus a newline. None need quoting.
  EXPECT_EQ(r.out.size(), 5u + 3000 * 2001);
}

// ---- --output

TEST_F(DataTest, OutputGoesToTheFileOnlyWhenAllWent) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/result.json";
  // With --output, nothing goes to standard output.
  auto r = run({"data", "query", "logs", "--format", "json", "--output", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(path), kTwoRowsJSON);

  // Replaced whole by the next answer.
  r = run({"data", "sqlquery", "SELECT 1", "-o", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(path), kTwoRowsTable);

  // A failed call leaves the file as it was and nothing beside it.
  answer({}, grpc::Status(grpc::StatusCode::INTERNAL, "query failed"));
  r = run({"data", "sqlquery", "SELECT 1", "-o", path, "--format", "csv"});
  EXPECT_EQ(r.err, "tavrik: query failed\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(path), kTwoRowsTable);
  r = run({"data", "sqlquery", "SELECT 1", "-o", dir.path() + "/new.csv"});
  EXPECT_EQ(r.status, 1);
  // Only result.json remains: the failed run to a new path created neither the file nor any
  // scratch file.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.json"});

  // Interrupted: the call ends, the file is not written.
  answer(twoRows());
  // The interrupt is raised before the run, so the call ends and the named path is reported as not
  // written.
  cli_->interrupt();
  r = run({"data", "sqlquery", "SELECT 1", "-o", dir.path() + "/new.csv"});
  EXPECT_EQ(r.err, "tavrik: interrupted: \"" + dir.path() + "/new.csv\" was not written\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.json"});
}

TEST_F(DataTest, FailedWritesFailTheCommand) {
  // Opening /dev/full succeeds, but writing to it fails with ENOSPC, and that failure must fail
  // the command.
  auto r = run({"data", "query", "logs", "-o", "/dev/full"});
  EXPECT_EQ(r.err, "tavrik: write output file: write /dev/full: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// The built program with SQL piped from an input that never ends: refused at
// 1 MiB. Held to 512 MiB of address space, a program that read it on would
// abort.
TEST(DataProgramInput, SQLFromAnInputThatNeverEndsIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer the program cannot run inside the memory limit, so the test is
  // skipped.
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  testing_support::TempDir home;
  testkit::FakeCloud cloud;
  testing_support::ProcessOptions opts;
  // The environment points the built binary at this fake and at a scratch home.
  opts.env = testkit::cloudEnv(home.path(), cloud);
  // Standard input is /dev/zero, which never ends. The run must stop at 1 MiB with status 1 and
  // make no QueryData call.
  auto r = testing_support::runHeldToMemory(TAVRIK_BINARY, {"data", "sqlquery"}, opts, "/dev/zero");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: read stdin: longer than 1 MiB\n");
  EXPECT_TRUE(cloud.callsTo(kQueryData).empty());
}

}  // namespace
}  // namespace tavrik
