// runbook logs and runbook cancel in-process against the fake cloud: the
// run's details and transcript page by page or followed, and stopping a run
// with and without the question.
#include "cli/cmd/tavrik/runbook/logs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/quick_clock.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Full method paths as the fake cloud records them; callsTo filters recorded calls by these.
constexpr char kGetRunMethod[] = "/tavrik.v1.AdminService/GetRunbookRun";
constexpr char kGetLogs[] = "/tavrik.v1.AdminService/GetLogs";
constexpr char kCancelRunMethod[] = "/tavrik.v1.AdminService/CancelRunbookRun";
// 2026-01-01 00:00:00 UTC.
constexpr int64_t kJan1 = 1767225600;

// Builds a log entry offset seconds after kJan1, with an optional event name. Records with
// tavrik.peripheral, tavrik.system or tavrik.task event names are not printed in these tests.
v1::LogEntry logLine(int64_t offset, const std::string& severity, const std::string& body,
                    const std::string& event = "") {
  v1::LogEntry e;
  e.mutable_timestamp()->set_seconds(kJan1 + offset);
  e.set_severity(severity);
  e.set_body(body);
  e.set_event_name(event);
  return e;
}

// A run that ended: started a minute in, ended ten minutes in.
v1::RunbookRun failedRun() {
  // Status FAIL with exit code 2 renders as "fail (exit 2)" in kHeader. Its start at kJan1+60 and
  // end at kJan1+600 give the GetLogs window 1767225360 to 1767226500.
  v1::RunbookRun r;
  r.set_run_id("r-1");
  r.set_runbook_id("rb-1");
  r.set_runbook_name("Flash firmware");
  r.set_station_id("st-1");
  r.set_station_name("bench-1");
  r.set_session_id("sess-1");
  r.set_status(v1::RUNBOOK_RUN_STATUS_FAIL);
  r.set_exit_code(2);
  r.mutable_start_time()->set_seconds(kJan1 + 60);
  r.mutable_end_time()->set_seconds(kJan1 + 600);
  return r;
}

// Serves GetRunbookRun with run_, and CancelRunbookRun with a copy of run_ marked cancelled and
// given the request's reason, so the cancel output reflects what was sent. Each answer returns
// getStatus_ or cancelStatus_, which are OK unless a test changes them.
class EndedRunTest : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    // Times are formatted in UTC so the expected header strings hold regardless of the machine's
    // zone.
    zone("UTC");
    cli_.useCloud(cloud_);
    run_ = failedRun();
    cloud_.onUnary<v1::GetRunbookRunRequest, v1::GetRunbookRunResponse>(
        kGetRunMethod, [this](const auto&, auto* resp, const auto&) {
          // run_ is read under mu_, the same lock the cancel cases take when swapping it.
          std::lock_guard<std::mutex> lock(mu_);
          *resp->mutable_run() = run_;
          return getStatus_;
        });
    cloud_.onUnary<v1::CancelRunbookRunRequest, v1::CancelRunbookRunResponse>(
        kCancelRunMethod, [this](const v1::CancelRunbookRunRequest& req, auto* resp, const auto&) {
          std::lock_guard<std::mutex> lock(mu_);
          *resp->mutable_run() = run_;
          resp->mutable_run()->set_status(v1::RUNBOOK_RUN_STATUS_CANCELLED);
          resp->mutable_run()->set_status_reason(req.reason());
          return cancelStatus_;
        });
  }

  // Runs one command line in process through the runbook command group.
  testkit::CliResult run(const Args& args) { return cli_.run(testkit::addGroup<newRunbookCommand>, args); }

  // Returns the calls made from index from onward, as text, so each case checks only its own
  // calls.
  Calls callsSince(size_t from) const {
    return testkit::callTexts(cloud_.calls(), from);
  }

  testkit::FakeCloud cloud_;
  // Takes cloud_ at construction, so it must be declared after cloud_.
  testkit::FakeLogs logs_{cloud_};
  testkit::CliEnv cli_;
  std::mutex mu_;
  v1::RunbookRun run_;
  grpc::Status getStatus_;
  grpc::Status cancelStatus_;
};

using LogsTest = EndedRunTest;

// The header printRunHeader writes for failedRun; there is no Image line because the run has no
// digest.
const std::string kHeader =
    "Run:       r-1\n"
    "Runbook:   Flash firmware\n"
    "Station:   bench-1\n"
    "Status:    fail (exit 2)\n"
    "Started:   2026-01-01 00:01:00\n"
    "Ended:     2026-01-01 00:10:00\n"
    "--- logs ---\n";

// Of the seven entries, -400 falls before the padded start at -240, the relay and kernel records
// are hidden, and the ESC byte in "flashing" prints escaped. Because the fake serves two entries
// per page, three GetLogs calls are made.
TEST_F(LogsTest, TheRunAndItsTranscriptPageByPage) {
  logs_.setPageSize(2);
  logs_.add("st-1", logLine(-400, "INFO", "before the window"));
  logs_.add("st-1", logLine(-200, "INFO", "warming up"));
  logs_.add("st-1", logLine(61, "DEBUG", "relay on", "tavrik.peripheral.relay.set"));
  logs_.add("st-1", logLine(62, "INFO", "flashing\x1b[2J"));
  logs_.add("st-1", logLine(63, "INFO", "kernel", "tavrik.system.log"));
  logs_.add("st-1", logLine(599, "ERROR", "verify failed"));
  logs_.add("st-1", logLine(900, "INFO", "after the window"));

  auto r = run({"runbook", "logs", "r-1"});
  EXPECT_EQ(r.out, kHeader +
                       "2025-12-31 23:56:40 [INFO   ] warming up\n"
                       "2026-01-01 00:01:02 [INFO   ] flashing\\x1b[2J\n"
                       "2026-01-01 00:09:59 [ERROR  ] verify failed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto pages = cloud_.callsTo(kGetLogs);
  ASSERT_EQ(pages.size(), 3u);
  // Both bounds lie five minutes outside the run: 1767225600+60-300 and 1767225600+600+300.
  const std::string window =
      "GetLogs station_id: \"st-1\" start { seconds: "
      "1767225360 } end { seconds: 1767226500 } ";
  // The first page carries no after cursor.
  EXPECT_EQ(testkit::callText(pages[0]), window + "page_size: 200 session_id: \"sess-1\"");
  // Each further page asks after the previous answer's cursor.
  EXPECT_EQ(testkit::callText(pages[1]).rfind(window + "after: \"page:", 0), 0u)
      << testkit::callText(pages[1]);
  EXPECT_EQ(testkit::callText(cloud_.callsTo(kGetRunMethod)[0]), "GetRunbookRun run_id: \"r-1\"");
}

TEST_F(LogsTest, WhatTheHeaderShows) {
  // The runbook name is cleared so the header falls back to rb-1, and a marginal pass shows as
  // "pass (marginal)". The image is shown in short form with its digest appended.
  auto imaged = failedRun();
  imaged.set_runbook_name("");
  imaged.set_status(v1::RUNBOOK_RUN_STATUS_PASS);
  imaged.set_marginal(true);
  imaged.set_exit_code(0);
  imaged.set_image("registry.0.0.1:" + std::to_string(cloud_.port()) + "/org-1/flash:v3");
  imaged.set_image_digest("sha256:ab12");
  // With no times there are no Started or Ended lines and no window bounds; the ESC in the station
  // name prints escaped.
  auto pending = failedRun();
  pending.set_status(v1::RUNBOOK_RUN_STATUS_PENDING);
  pending.set_exit_code(0);
  pending.clear_start_time();
  pending.clear_end_time();
  pending.set_station_name("lab\x1b[1m");
  struct Case {
    std::string name;
    v1::RunbookRun run;
    std::string header;
  } cases[] = {
      {"a marginal pass with its image", imaged,
       "Run:       r-1\n"
       "Runbook:   rb-1\n"
       "Station:   bench-1\n"
       "Status:    pass (marginal) (exit 0)\n"
       "Started:   2026-01-01 00:01:00\n"
       "Ended:     2026-01-01 00:10:00\n"
       "Image:     flash:v3@sha256:ab12\n"
       "--- logs ---\n"},
      {"a run not started yet", pending,
       "Run:       r-1\n"
       "Runbook:   Flash firmware\n"
       "Station:   lab\\x1b[1m\n"
       "Status:    pending\n"
       "--- logs ---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_ = c.run;
    // Calls are counted before each run, so only this case's two calls are checked: GetRunbookRun,
    // then GetLogs.
    const size_t before = cloud_.calls().size();
    auto r = run({"runbook", "logs", "r-1"});
    EXPECT_EQ(r.out, c.header + "(no logs yet)\n");
    EXPECT_EQ(r.status, 0);
    const auto calls = callsSince(before);
    ASSERT_EQ(calls.size(), 2u);
    if (!c.run.has_start_time()) {
      // Neither start nor end: the whole session.
      EXPECT_EQ(calls[1], "GetLogs station_id: \"st-1\" page_size: 200 session_id: \"sess-1\"");
    }
  }
}

TEST_F(LogsTest, NoSessionNoLogs) {
  // Without a session id, neither format makes a GetLogs call, and JSON prints nothing at all, not
  // even the notice.
  run_.clear_session_id();
  auto r = run({"runbook", "logs", "r-1"});
  EXPECT_EQ(r.out, kHeader + "(run has no session id — no logs)\n");
  EXPECT_EQ(r.status, 0);
  r = run({"runbook", "logs", "r-1", "--format", "json"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cloud_.callsTo(kGetLogs).empty());
}

TEST_F(LogsTest, OnlyHardwareRecordsPrintNothingAfterTheHeader) {
  // A single hardware record still counts as a transcript. Text output is therefore the header
  // with no "(no logs yet)", and JSON output is empty.
  logs_.add("st-1", logLine(61, "DEBUG", "relay on", "tavrik.peripheral.relay.set"));
  auto r = run({"runbook", "logs", "r-1"});
  EXPECT_EQ(r.out, kHeader);
  r = run({"runbook", "logs", "r-1", "--format", "json"});
  EXPECT_EQ(r.out, "");
}

TEST_F(LogsTest, JSONIsTheTranscriptAlone) {
  // Each JSON line is parsed on its own. The body keeps the raw ESC byte, unlike the escaped text
  // form, and the spi record is left out.
  logs_.add("st-1", logLine(62, "INFO", "flashing\x1b"));
  logs_.add("st-1", logLine(63, "DEBUG", "spi", "tavrik.peripheral.spi.transfer"));
  logs_.add("st-1", logLine(64, "INFO", "done"));
  auto r = run({"runbook", "logs", "r-1", "--format", "json"});
  EXPECT_EQ(r.err, "");
  std::istringstream in(r.out);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["body"], "flashing\x1b");
  EXPECT_EQ(lines[1]["body"], "done");
}

TEST_F(LogsTest, AServerThatRepeatsItsCursorDoesNotHoldTheCommand) {
  // Replaces the fake's GetLogs handler with one that returns the same next cursor every time. The
  // command must stop after the second page instead of looping, and it prints the entries from
  // both pages.
  size_t served = 0;
  cloud_.onUnary<v1::GetLogsRequest, v1::GetLogsResponse>(
      kGetLogs, [&](const auto&, auto* resp, const auto&) {
        ++served;
        *resp->add_entries() = logLine(61 + static_cast<int64_t>(served), "INFO", "again");
        resp->set_next("the-same-cursor");
        return grpc::Status::OK;
      });
  auto r = run({"runbook", "logs", "r-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(served, 2u);
  EXPECT_EQ(r.out, kHeader +
                       "2026-01-01 00:01:02 [INFO   ] again\n"
                       "2026-01-01 00:01:03 [INFO   ] again\n");
}

TEST_F(LogsTest, Failures) {
  // A failed GetRunbookRun prints nothing to stdout. --debug adds the RPC name and the gRPC status
  // after the plain message, and the exit status is 1.
  getStatus_ = grpc::Status(grpc::StatusCode::NOT_FOUND, "no run r-9");
  auto r = run({"runbook", "logs", "r-9", "--debug"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: no run r-9\n"
            "tavrik: debug: GetRunbookRun: rpc error: code = NotFound "
            "desc = no run r-9\n");
  EXPECT_EQ(r.status, 1);

  getStatus_ = grpc::Status::OK;
  // The GetLogs refusal comes after the header has been written, so stdout holds the header and
  // the command still exits 1.
  logs_.setRefusal([](const v1::GetLogsRequest&) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "logs store down");
  });
  r = run({"runbook", "logs", "r-1", "--debug"});
  EXPECT_EQ(r.out, kHeader);
  EXPECT_EQ(r.err,
            "tavrik: logs store down\n"
            "tavrik: debug: GetLogs: rpc error: code = Unavailable desc "
            "= logs store down\n");
  EXPECT_EQ(r.status, 1);

  r = run({"runbook", "logs", "r-1", "--format", "yaml"});
  EXPECT_EQ(r.err, "tavrik: unknown --format \"yaml\" (want text or json)\n");
  // A missing run id is rejected by ExactArgs(1).
  r = run({"runbook", "logs"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(LogsTest, FollowUntilCtrlC) {
  testkit::QuickClock clock;
  cli_.useClock(clock);
  // Sets up one stream of three records; the callback interrupts the CLI as Ctrl+C would. Only the
  // plain INFO line prints, because the gpio and task.data records are hidden.
  logs_.setStreams({{{logLine(62, "INFO", "flashing"),
                      logLine(63, "DEBUG", "gpio", "tavrik.peripheral.gpio.write"),
                      logLine(64, "INFO", "data", "tavrik.task.data")}}},
                   [&] { cli_.interrupt(); });
  auto r = run({"runbook", "logs", "r-1", "-f"});
  EXPECT_EQ(r.out, kHeader + "2026-01-01 00:01:02 [INFO   ] flashing\n");
  EXPECT_EQ(r.err, "Following logs (Ctrl+C to stop)...\n");
  EXPECT_EQ(r.status, 0);
  auto watches = cloud_.callsTo("/tavrik.v1.AdminService/WatchLogs");
  ASSERT_FALSE(watches.empty());
  // WatchLogs starts from the padded start, 1767225360, the same bound the paged view uses, and it
  // sends no end.
  EXPECT_EQ(testkit::callText(watches[0]),
            "WatchLogs station_id: \"st-1\" session_id: \"sess-1\" since { "
            "seconds: 1767225360 }");
  // The follow does not stop when the run has ended; it polls nothing.
  EXPECT_EQ(cloud_.callsTo(kGetRunMethod).size(), 1u);
}

using CancelTest = EndedRunTest;

TEST_F(CancelTest, StopsARunInFlight) {
  // running has no end time. nameless has neither name, so its prompt shows rb-1 and st-1. unknown
  // has status 0, which the command still treats as in flight.
  auto running = failedRun();
  running.set_status(v1::RUNBOOK_RUN_STATUS_RUNNING);
  running.clear_end_time();
  auto nameless = running;
  nameless.set_runbook_name("");
  nameless.set_station_name("");
  nameless.set_status(v1::RUNBOOK_RUN_STATUS_COPYING);
  auto unknown = running;
  unknown.set_status(static_cast<v1::RunbookRunStatus>(0));
  const std::string cancelCall = "CancelRunbookRun run_id: \"r-1\"";
  struct Case {
    std::string name;
    v1::RunbookRun run;
    Args args;
    std::optional<std::string> answer;  // none: standard input is not a terminal
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {"forced",
       running,
       {"--force"},
       std::nullopt,
       {"GetRunbookRun run_id: \"r-1\"", cancelCall},
       "Run r-1: cancelled\n"},
      {"forced with a reason",
       running,
       {"--force", "--reason", "wrong unit\x1b"},
       std::nullopt,
       {"GetRunbookRun run_id: \"r-1\"", cancelCall + " reason: \"wrong unit\\033\""},
       "Run r-1: cancelled (wrong unit\\x1b)\n"},
      {"asked and confirmed",
       running,
       {},
       "yes\n",
       {"GetRunbookRun run_id: \"r-1\"", cancelCall},
       "Run r-1: cancelled\n",
       "Stop running run of \"Flash firmware\" on bench-1? [y/N] "},
      {"asked and declined",
       running,
       {},
       "n\n",
       {"GetRunbookRun run_id: \"r-1\""},
       "",
       "Stop running run of \"Flash firmware\" on bench-1? [y/N] Aborted.\n"},
      {"no names: the ids",
       nameless,
       {},
       "y\n",
       {"GetRunbookRun run_id: \"r-1\"", cancelCall},
       "Run r-1: cancelled\n",
       "Stop copying run of \"rb-1\" on st-1? [y/N] "},
      {"an unknown status counts as in flight",
       unknown,
       {"--force"},
       std::nullopt,
       {"GetRunbookRun run_id: \"r-1\"", cancelCall},
       "Run r-1: cancelled\n"},
      {"no terminal",
       running,
       {},
       std::nullopt,
       {"GetRunbookRun run_id: \"r-1\""},
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass "
       "--force to proceed "
       "without it\n",
       1},
      {"already finished",
       failedRun(),
       {"--force"},
       std::nullopt,
       {"GetRunbookRun run_id: \"r-1\""},
       "",
       "tavrik: run r-1 already finished (fail); there is nothing to stop\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // run_ is swapped under mu_ because the fake's handlers read it under the same lock.
      std::lock_guard<std::mutex> lock(mu_);
      run_ = c.run;
    }
    // A case with an answer gets a terminal stdin fed that answer. Without one, stdin is not a
    // terminal, so only --force lets the cancel through.
    cli_.stdinIsTerminal = c.answer.has_value();
    cli_.input = c.answer.value_or("");
    const size_t before = cloud_.calls().size();
    Args args = {"runbook", "cancel", "r-1"};
    // The case's flags are appended after the run id.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(callsSince(before), c.calls);
  }
}

TEST_F(CancelTest, JSONAndFailures) {
  // The JSON output is the cancelled run's protobuf JSON, camel-cased and indented, with the
  // reason echoed back by the fake.
  run_.set_status(v1::RUNBOOK_RUN_STATUS_RUNNING);
  auto r = run({"runbook", "cancel", "r-1", "--force", "--format", "json", "--reason", "x"});
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["runId"], "r-1");
  EXPECT_EQ(doc["status"], "RUNBOOK_RUN_STATUS_CANCELLED");
  EXPECT_EQ(doc["statusReason"], "x");
  EXPECT_NE(r.out.find("\n  \"runId\": \"r-1\""), std::string::npos) << "indented";

  // A refused CancelRunbookRun surfaces its gRPC message, and with --debug also the status code,
  // with exit status 1.
  cancelStatus_ = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "the run already ended");
  r = run({"runbook", "cancel", "r-1", "--force", "--debug"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: the run already ended\n"
            "tavrik: debug: CancelRunbookRun: rpc error: code = "
            "FailedPrecondition desc = the run "
            "already ended\n");
  EXPECT_EQ(r.status, 1);

  // An unknown format is rejected with the accepted values named in the message.
  r = run({"runbook", "cancel", "r-1", "--format", "yaml"});
  EXPECT_EQ(r.err, "tavrik: unknown --format \"yaml\" (want text or json)\n");
}

}  // namespace
}  // namespace tavrik
