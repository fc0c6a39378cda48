// The report command in-process against the fake cloud: the request each
// command line makes, and the report written as a table, CSV and JSON.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/file_text.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_cwd.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Full method paths under which the fake cloud serves each RPC.
constexpr char kGetReport[] = "/tavrik.v1.AdminService/GetReport";
constexpr char kListRunbooks[] = "/tavrik.v1.AdminService/ListRunbooks";
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

using testkit::readFile;

// Builds one column; the type decides how CSV and JSON write its cells.
v1::ReportColumn column(const std::string& key, const std::string& label, v1::ReportColumnType t) {
  v1::ReportColumn c;
  c.set_key(key);
  c.set_label(label);
  c.set_type(t);
  return c;
}

// Each cell is its display text plus an optional number. An empty optional leaves the number
// unset, which the writers treat as text-only.
void addRow(v1::ReportTable* t, std::vector<std::pair<std::string, std::optional<double>>> cells,
            std::vector<std::string> runs) {
  auto* row = t->add_rows();
  for (const auto& [text, number] : cells) {
    auto* c = row->add_cells();
    c->set_text(text);
    if (number) c->set_number(*number);
  }
  for (const auto& r : runs) row->add_run_ids(r);
}

// Two days of yield, an empty table, four stats and two runs.
v1::Report yieldReport() {
  // The shared fixture report that kTable, kCSV and kJSON are expected to match.
  v1::Report rep;
  auto* t = rep.add_tables();
  t->set_title("First-pass yield by day");
  *t->add_columns() = column("day", "Day", v1::REPORT_COLUMN_TYPE_TIME);
  *t->add_columns() = column("yield", "Yield", v1::REPORT_COLUMN_TYPE_RATIO);
  *t->add_columns() = column("runs", "Runs", v1::REPORT_COLUMN_TYPE_NUMBER);
  *t->add_columns() = column("note", "Note", v1::REPORT_COLUMN_TYPE_TEXT);
  // A ratio cell with both text "50%" and number 0.5: the table shows the text, while CSV and JSON
  // show the number. The empty note shows as "-" in the table and null in JSON.
  addRow(t, {{"2026-11-01", {}}, {"50%", 0.5}, {"3", 3}, {"", {}}}, {"r1", "r2"});
  addRow(t, {{"2026-11-02", {}}, {"0.001%", 1e-05}, {"2", 2}, {" a, \"b\" <c> & d", {}}}, {});
  // A table with columns but no rows: "No runs counted." in the table, a lone header in CSV, and
  // "rows": [] in JSON.
  auto* empty = rep.add_tables();
  empty->set_title("Retests");
  *empty->add_columns() = column("unit", "Unit", v1::REPORT_COLUMN_TYPE_TEXT);
  // "First-pass yield" ends in lower-case "yield" and prints as a percentage. "Mean Yield" does
  // not, so it prints with four significant digits.
  for (const auto& [label, value] : std::vector<std::pair<std::string, double>>{
           {"First-pass yield", 0.975}, {"Runs", 12}, {"Mean Yield", 1.0 / 3}, {"Span", 12345.6}}) {
    auto* s = rep.add_stats();
    s->set_label(label);
    s->set_value(value);
  }
  auto* r1 = rep.add_runs();
  r1->set_run_id("r1");
  r1->set_runbook_id("rb-1");
  r1->set_runbook_name("flash");
  // The 500 nanoseconds set below are dropped by the JSON writer, which formats only the seconds.
  r1->mutable_started_at()->set_seconds(1793525400);  // 2026-11-01T09:30:00Z
  r1->mutable_started_at()->set_nanos(500);
  r1->set_station_name("lab-3");
  r1->set_unit_name("DUT-1");
  r1->set_status(v1::RUNBOOK_RUN_STATUS_PASS);
  auto* r2 = rep.add_runs();
  r2->set_run_id("r2");
  // A bare status value with no other fields set. The expected JSON shows empty strings, the epoch
  // start time and the label "unknown".
  r2->set_status(static_cast<v1::RunbookRunStatus>(3));
  return rep;
}

// The NOTE column is as wide as its widest cell. The second row's note keeps its leading space
// after the column gap.
const std::string kTable =
    "First-pass yield by day\n"
    " DAY         YIELD   RUNS  NOTE            \n"
    "───────────────────────────────────────────\n"
    " 2026-11-01  50%     3     -               \n"
    " 2026-11-02  0.001%  2      a, \"b\" <c> & d \n"
    "\n"
    "Retests\n"
    "No runs counted.\n"
    "\n"
    "First-pass yield: 97.5%\n"
    "Runs: 12\n"
    "Mean Yield: 0.3333\n"
    "Span: 1.235e+04\n";

// Ratio cells give their numbers (0.5, 1e-05), not their texts. The note is quoted for its leading
// space and comma, with inner quotes doubled.
const std::string kCSV =
    "day,yield,runs,note\n"
    "2026-11-01,0.5,3,\n"
    "2026-11-02,1e-05,2,\" a, \"\"b\"\" <c> & d\"\n"
    "\n"
    "unit\n";

const std::string kJSON = R"({
  "tables": [
    {
      "title": "First-pass yield by day",
      "rows": [
        {
          "day": "2026-11-01",
          "note": null,
          "runs": 3,
          "yield": 0.5
        },
        {
          "day": "2026-11-02",
          "note": " a, \"b\" \u003cc\u003e \u0026 d",
          "runs": 2,
          "yield": 0.00001
        }
      ]
    },
    {
      "title": "Retests",
      "rows": []
    }
  ],
  "stats": {
    "First-pass yield": 0.975,
    "Mean Yield": 0.3333333333333333,
    "Runs": 12,
    "Span": 12345.6
  },
  "runs": [
    {
      "dut": "DUT-1",
      "run": "r1",
      "runbook": "flash",
      "started_at": "2026-11-01T09:30:00Z",
      "station": "lab-3",
      "status": "pass",
      "unit": "DUT-1"
    },
    {
      "dut": "",
      "run": "r2",
      "runbook": "",
      "started_at": "1970-01-01T00:00:00Z",
      "station": "",
      "status": "unknown",
      "unit": ""
    }
  ]
}
)";

// Each test gets a fresh fake cloud serving the yield report, two runbooks and one Station.
class Report : public ::testing::Test {
 protected:
  // Registers handlers before any run. Tests that need a different response re-register the same
  // path afterwards.
  void SetUp() override {
    cli_.useCloud(cloud_);
    serveReport(yieldReport());
    // Two runbooks, both in acme/fw: flash is rb-1 and burn-in is rb-2, so a short slug alone
    // resolves to one of them.
    cloud_.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
        kListRunbooks, [](const auto&, auto* resp, const auto&) {
          for (const auto& [id, source, slug] : std::vector<std::array<std::string, 3>>{
                   {"rb-1", "acme/fw", "flash"}, {"rb-2", "acme/fw", "burn-in"}}) {
            auto* rb = resp->add_runbooks();
            rb->set_runbook_id(id);
            rb->set_source(source);
            rb->set_slug(slug);
          }
          return grpc::Status::OK;
        });
    // One Station, st-3, named lab-3, for the station-failures cases.
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [](const auto&, auto* resp, const auto&) {
          auto* c = resp->add_controllers();
          c->set_controller_id("st-3");
          c->set_name("lab-3");
          return grpc::Status::OK;
        });
  }
  // The report and status are captured by value, so later changes to the caller's report do not
  // reach the handler.
  void serveReport(v1::Report report, grpc::Status status = grpc::Status::OK) {
    cloud_.onUnary<v1::GetReportRequest, v1::Report>(
        kGetReport, [report, status](const auto&, auto* resp, const auto&) {
          *resp = report;
          return status;
        });
  }
  // Outside any repository unless a test says where.
  testkit::CliResult run(const Args& args, const std::string& cwd = "") {
    // Runs from an empty temporary directory by default, so no working tree can influence how a
    // runbook slug resolves.
    testkit::ScopedCwd in(cwd.empty() ? outside_.path() : cwd);
    return cli_.run(testkit::addGroup<newReportCommand>, args);
  }
  // Returns the fake cloud's calls as text, starting at index from, so each case compares only the
  // calls it made.
  Calls callsSince(size_t from) const { return testkit::callTexts(cloud_.calls(), from); }

  testing_support::TempDir outside_;
  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;
};

// The fake clock starts at 2026-01-01T00:00:00Z.
const std::string k720hBack = "started_after { seconds: 1764633600 }";
// 86400 seconds before the clock start; the control-chart case with 2025-12-31T00:00:00.5Z gives
// the same seconds plus 500000000 nanos.
const std::string k24hBack = "started_after { seconds: 1767139200 }";

// Each case checks the error text, the exit status and the exact requests sent. A case that fails
// before the cloud sees nothing expects an empty call list.
TEST_F(Report, Requests) {
  struct Case {
    std::string name;
    Args args;
    Calls calls;
    std::string err;
  } cases[] = {
      {"a yield over the default window",
       {"report", "yield", "--runbook", "acme/fw/flash"},
       {"ListRunbooks", "GetReport kind: REPORT_KIND_YIELD runbook_id: \"rb-1\" " + k720hBack}},
      {"a short slug, a day back, a version and a limit",
       {"report", "pareto", "--runbook", "burn-in", "--since", "24h", "--runbook-version", "v2",
        "--limit", "10", "--station", "ignored"},
       {"ListRunbooks", "GetReport kind: REPORT_KIND_STEP_PARETO runbook_id: \"rb-2\" " + k24hBack +
                            " runbook_version: \"v2\" limit: 10"}},
      {"a control chart takes its last points",
       {"report", "control-chart", "--runbook", "acme/fw/flash", "--step", "vbat", "--observation",
        "v", "--input", "FW"},
       {"ListRunbooks",
        "GetReport kind: REPORT_KIND_CONTROL_CHART runbook_id: \"rb-1\" step_key: "
        "\"vbat\" observation: \"v\" input_name: \"FW\""}},
      {"a control chart since a time",
       {"report", "control-chart", "--runbook", "flash", "--since", "2025-12-31T00:00:00.5Z"},
       {"ListRunbooks",
        "GetReport kind: REPORT_KIND_CONTROL_CHART runbook_id: \"rb-1\" "
        "started_after { seconds: 1767139200 nanos: 500000000 }"}},
      {"a negative limit leaves the count to the report",
       {"report", "reliability", "--runbook", "flash", "--limit", "-5"},
       {"ListRunbooks",
        "GetReport kind: REPORT_KIND_RELIABILITY runbook_id: \"rb-1\" " + k720hBack}},
      {"a limit past 32 bits is the largest one",
       {"report", "reliability", "--runbook", "flash", "--limit", "5000000000"},
       {"ListRunbooks", "GetReport kind: REPORT_KIND_RELIABILITY runbook_id: \"rb-1\" " +
                            k720hBack + " limit: 4294967295"}},
      {"a Station's failures",
       {"report", "station-failures", "--station", "LAB-3", "--runbook", "ignored"},
       {"ListAppliances",
        "GetReport kind: REPORT_KIND_BENCH_FAILURES station_id: \"st-3\" " + k720hBack}},
      {"the retired word",
       {"report", "bench-failures", "--station", "lab-3", "--since", "24h"},
       {"ListAppliances",
        "GetReport kind: REPORT_KIND_BENCH_FAILURES station_id: \"st-3\" " + k24hBack}},
      {"no runbook", {"report", "yield"}, {}, "tavrik: --runbook is required\n"},
      {"a runbook with a version",
       {"report", "yield", "--runbook", "flash@v2"},
       {"ListRunbooks"},
       "tavrik: this command takes a runbook without @v2: it works on every version\n"},
      {"an unknown runbook",
       {"report", "yield", "--runbook", "acme/fw/nope"},
       {"ListRunbooks"},
       "tavrik: no runbook named \"acme/fw/nope\"\n"},
      {"no Station",
       {"report", "station-failures"},
       {},
       "tavrik: no active account: run 'tavrik auth login <server>' first\n"},
  };
  // before is taken per case because the fake cloud's call log accumulates across the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cloud_.calls().size();
    auto r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(callsSince(before), c.calls);
  }
}

// Two runbooks share the slug flash. Inside a repository whose origin is acme/Tools, the short
// slug picks rb-3 in acme/tools, although the remote's case differs.
TEST_F(Report, TheWorkingTreeSettlesAShortSlugThatRepositoriesShare) {
  cloud_.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
      kListRunbooks, [](const auto&, auto* resp, const auto&) {
        for (const auto& [id, source] :
             std::vector<std::array<std::string, 2>>{{"rb-1", "acme/fw"}, {"rb-3", "acme/tools"}}) {
          auto* rb = resp->add_runbooks();
          rb->set_runbook_id(id);
          rb->set_source(source);
          rb->set_slug("flash");
        }
        return grpc::Status::OK;
      });
  // A temporary git repository; only its origin remote matters to the resolution.
  testkit::GitRepo tools;
  tools.git({"remote", "add", "origin", "git@github.com:acme/Tools.git"});
  auto r = run({"report", "yield", "--runbook", "flash"}, tools.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(callsSince(0),
            (Calls{"ListRunbooks",
                   "GetReport kind: REPORT_KIND_YIELD runbook_id: \"rb-3\" " + k720hBack}));

  // From the default directory outside any repository, the same slug is ambiguous and stops after
  // ListRunbooks with both full names listed.
  const size_t before = cloud_.calls().size();
  r = run({"report", "yield", "--runbook", "flash"});
  EXPECT_EQ(r.err,
            "tavrik: 2 runbooks are named \"flash\"; name one of them in full:\n"
            "  acme/fw/flash\n  acme/tools/flash\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(callsSince(before), Calls{"ListRunbooks"});
}

TEST_F(Report, InsideARunbookTheStationIsTheRunsOwn) {
  // With TAVRIK_ENDPOINT set, --station is not looked up. No ListAppliances call is made, and the
  // request carries no station_id.
  cli_.vars().set("TAVRIK_ENDPOINT", "127.0.0.1:1");
  auto r = run({"report", "station-failures", "--station", "lab-3"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(callsSince(0), Calls{"GetReport kind: REPORT_KIND_BENCH_FAILURES " + k720hBack});
}

// Every case fails in argument checking or --since parsing. The final check confirms that no case
// reached the fake cloud.
TEST_F(Report, RefusedBeforeAnyCall) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"report", "Yield", "--runbook", "flash"},
       "tavrik: unknown report \"Yield\": choose yield, pareto, control-chart, reliability or "
       "station-failures\n"},
      {{"report", "yield", "--runbook", "flash", "--format", "JSON"},
       "tavrik: unknown format \"JSON\" (use table, csv, or json)\n"},
      {{"report", "yield", "--runbook", "flash", "--since", "-1h"},
       "tavrik: --since must be a positive duration, not \"-1h\"\n"},
      {{"report", "yield", "--runbook", "flash", "--since", "7d"},
       "tavrik: --since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, not "
       "\"7d\"\n"},
      {{"report"}, "tavrik: accepts 1 arg(s), received 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // Covers all cases at once, since none of them may make a call.
  EXPECT_TRUE(cloud_.calls().empty());
}

// The same yield report in each of the three formats, compared byte for byte with the constants
// above.
TEST_F(Report, Formats) {
  struct Case {
    std::string format;
    std::string out;
  } cases[] = {{"table", kTable}, {"csv", kCSV}, {"json", kJSON}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = run({"report", "yield", "--runbook", "flash", "--format", c.format});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A report with an escape-bearing title, a row short of a cell and a row with one cell too many.
TEST_F(Report, OddReports) {
  v1::Report odd;
  auto* t = odd.add_tables();
  t->set_title("T\x1b]0;x\x07");
  *t->add_columns() = column("a", "A", v1::REPORT_COLUMN_TYPE_NUMBER);
  *t->add_columns() = column("b", "B", v1::REPORT_COLUMN_TYPE_TEXT);
  // The missing second cell shows as "-" in the table, as an empty field in CSV, and is absent
  // from the JSON object.
  addRow(t, {{"1", {}}}, {"r"});                         // a cell short
  // A number with empty text: "-" in the table, an empty field in CSV, and 2 in JSON, since column
  // a is numeric. The third cell is dropped everywhere.
  addRow(t, {{"", 2}, {"x", {}}, {"surplus", {}}}, {});  // a cell over
  serveReport(odd);
  struct Case {
    std::string format;
    std::string out;
  } cases[] = {
      {"table",
       "T\\x1b]0;x\\a\n"
       " A  B \n"
       "──────\n"
       " 1  - \n"
       " -  x \n"},
      {"csv", "a,b\n1,\n,x\n"},
      {"json",
       "{\n  \"tables\": [\n    {\n      \"title\": \"T\\u001b]0;x\\u0007\",\n      \"rows\": [\n"
       "        {\n          \"a\": \"1\",\n          \"runs\": [\n            \"r\"\n          ]\n"
       "        },\n        {\n          \"a\": 2,\n          \"b\": \"x\",\n          \"runs\": "
       "null\n        }\n      ]\n    }\n  ],\n  \"stats\": {},\n  \"runs\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = run({"report", "yield", "--runbook", "flash", "--format", c.format});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

// Text a device under test can fill reaches a terminal escaped in every
// format; CSV in a pipe or a file, and JSON anywhere, carry it exactly.
TEST_F(Report, ControlsFromTheCloud) {
  // Control bytes and C1 characters in the title, a column key, a label and the cells. Which of
  // them come out escaped depends on the format and on where the output goes.
  v1::Report hostile;
  auto* t = hostile.add_tables();
  t->set_title("T\xc2\x9b");
  *t->add_columns() = column("k\x1b[2J", "K\xc2\x9b", v1::REPORT_COLUMN_TYPE_TEXT);
  *t->add_columns() = column("n", "N", v1::REPORT_COLUMN_TYPE_TEXT);
  addRow(t, {{"\x1b]52;c;aGk=\x07", {}}, {"a,\x1b]0;x\x07\tb\xc2\x85", {}}}, {});
  serveReport(hostile);
  // Holds the -o target of the file case; the file is read after the loop.
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/r.csv";
  std::string rule;
  // The table's rule is one box-drawing character per column of its rendered width, 41 here.
  for (int i = 0; i < 41; ++i) rule += "\u2500";
  // Exactly the Cloud's bytes: the second field is quoted only for its comma, and its controls and
  // tab pass through.
  const std::string rawCSV = "k\x1b[2J,n\n\x1b]52;c;aGk=\x07,\"a,\x1b]0;x\x07\tb\xc2\x85\"\n";
  struct Case {
    std::string name;
    bool terminal;
    Args flags;
    std::string out;
  } cases[] = {
      {"CSV at a terminal",
       true,
       {"--format", "csv"},
       "k\\x1b[2J,n\n\\x1b]52;c;aGk=\\a,\"a,\\x1b]0;x\\a\tb\\u0085\"\n"},
      {"CSV in a pipe", false, {"--format", "csv"}, rawCSV},
      {"CSV into a file from a terminal", true, {"--format", "csv", "-o", file}, ""},
      {"a table at a terminal",
       true,
       {},
       "T\\u009b\n"
       " K\\u009b           N                     \n" +
           rule +
           "\n"
           " \\x1b]52;c;aGk=\\a  a,\\x1b]0;x\\a\\tb\\u0085 \n"},
      {"JSON anywhere",
       true,
       {"--format", "json"},
       "{\n  \"tables\": [\n    {\n      \"title\": \"T\\u009b\",\n      \"rows\": [\n        {\n"
       "          \"k\\u001b[2J\": \"\\u001b]52;c;aGk=\\u0007\",\n"
       "          \"n\": \"a,\\u001b]0;x\\u0007\\tb\\u0085\",\n          \"runs\": null\n        "
       "}\n"
       "      ]\n    }\n  ],\n  \"stats\": {},\n  \"runs\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set per case, because the CSV writer decides on escaping from this flag and from whether -o
    // was given.
    cli_.term.isTerminal = c.terminal;
    Args args = {"report", "yield", "--runbook", "flash"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // Written from a terminal, but the file still holds the unescaped CSV, because escaping applies
  // only to stdout.
  EXPECT_EQ(readFile(file), rawCSV);
}

// Checks that -o replaces the whole file, and that any failure leaves the previous contents in
// place.
TEST_F(Report, OutputFile) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/report.csv";
  // The old contents are longer than kCSV, so a missing truncation would leave trailing bytes and
  // fail the comparison.
  std::ofstream(path) << "an older report that is longer than the new one\n"
                      << std::string(200, 'x');

  auto r = run({"report", "yield", "--runbook", "flash", "--format", "csv", "-o", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(path), kCSV);

  // Nothing that fails touches the file: a refused call, a report JSON cannot hold.
  v1::Report nan = yieldReport();
  // A NaN stat cannot be encoded as JSON, so the failure comes from formatting after a successful
  // call.
  nan.mutable_stats(0)->set_value(std::nan(""));
  struct Case {
    std::string name;
    v1::Report report;
    grpc::Status status;
    std::string format;
    std::string err;
  } cases[] = {
      {"a failed call", yieldReport(), grpc::Status(grpc::StatusCode::NOT_FOUND, "no runs"), "csv",
       "tavrik: no runs\n"},
      {"a number JSON cannot hold", nan, grpc::Status::OK, "json",
       "tavrik: cannot write NaN as a JSON number\n"},
  };
  // Each case re-registers GetReport, so the case's report and status replace those set earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveReport(c.report, c.status);
    auto failed = run({"report", "yield", "--runbook", "flash", "--format", c.format, "-o", path});
    EXPECT_EQ(failed.err, c.err);
    EXPECT_EQ(failed.status, 1);
    // The file still holds the CSV written above, so neither the failed call nor the failed
    // encoding opened it.
    EXPECT_EQ(readFile(path), kCSV);
  }

  serveReport(yieldReport());
  // The parent directory does not exist, so open fails and the error names the path and the errno
  // text.
  const std::string nowhere = dir.path() + "/missing/report.csv";
  auto bad = run({"report", "yield", "--runbook", "flash", "-o", nowhere});
  EXPECT_EQ(bad.err,
            "tavrik: create output file: open " + nowhere + ": no such file or directory\n");
  EXPECT_EQ(bad.status, 1);
}

// Runs the built binary as a child process against a fake cloud over TLS. The exit code, stdout
// and the -o file are seen as a user would see them.
TEST(ReportProgram, ExitStatusesAndTheFile) {
  testkit::FakeCloud cloud;
  cloud.onUnary<v1::ListRunbooksRequest, v1::ListRunbooksResponse>(
      kListRunbooks, [](const auto&, auto* resp, const auto&) {
        auto* rb = resp->add_runbooks();
        rb->set_runbook_id("rb-1");
        rb->set_source("acme/fw");
        rb->set_slug("flash");
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::GetReportRequest, v1::Report>(kGetReport,
                                                  [](const auto&, auto* resp, const auto&) {
                                                    *resp = yieldReport();
                                                    return grpc::Status::OK;
                                                  });
  testing_support::TempDir home;
  testing_support::ProcessOptions opts;
  // A private home and config directory, with the API key, server address and CA file of the fake
  // cloud. The child therefore needs no login and reads no real configuration.
  opts.env = {{"HOME", home.path()},       {"TAVRIK_CONFIG_DIR", home.path() + "/config"},
              {"PATH", "/usr/bin:/bin"},   {"SSL_CERT_FILE", cloud.caFile()},
              {"TAVRIK_API_KEY", "key-1"}, {"TAVRIK_SERVER", cloud.address()}};
  const std::string path = home.path() + "/out.json";
  // With -o, stdout stays empty and the file must equal kJSON exactly.
  auto ok = testing_support::runProcess(
      TAVRIK_BINARY, {"report", "yield", "--runbook", "flash", "--format", "json", "-o", path},
      opts);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(readFile(path), kJSON);

  // A missing --runbook fails with exit code 1 and the error on stderr.
  auto bad = testing_support::runProcess(TAVRIK_BINARY, {"report", "yield"}, opts);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "tavrik: --runbook is required\n");
}

}  // namespace
}  // namespace tavrik
