// Following a started run in-process against the fake cloud: the transcript
// from the WatchLogs stream, the status poll, the drain after the end and
// the exit status; waits on a clock the test moves or one that runs fast.
#include "cli/cmd/tavrik/runbook/follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/eventually.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/manual_clock.h"
#include "testing/quick_clock.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;

// Full method paths used to count the fake cloud's calls. The test checks the cancel path is never
// called, to show that the follow leaves the run alone.
constexpr char kGetRun[] = "/tavrik.v1.AdminService/GetRunbookRun";
constexpr char kWatchLogs[] = "/tavrik.v1.AdminService/WatchLogs";
constexpr char kCancelRun[] = "/tavrik.v1.AdminService/CancelRunbookRun";
// 2026-01-01 00:00:00 UTC, where the test clocks start.
constexpr int64_t kT0 = 1767225600;

// The run the follow verb below follows, as runbook run hands it over.
v1::RunbookRun gStarted;

// A stand-alone follow verb that takes only --format. It lets the tests drive followRunbookRun
// through the command line without starting a run.
struct FollowOptions {
  std::string format;
};

errs::Error runFollow(const FollowOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  return followRunbookRun(env, gStarted, *json);
}

// The verb goes through the same format flag and JSON choice as other commands, so --format json
// picks the JSON sink.
void addFollow(cmdline::Command& root) {
  root.add(makeVerb<FollowOptions>({
      .use = "follow",
      .shortHelp = "follow the started run",
      .flags = [](FlagBinder& f, FollowOptions& o) { addFormatFlag(f, &o.format); },
      .run = runFollow,
  }));
}

// Running, and started 60 s after kT0, which places the transcript's since at kT0 − 240 s.
v1::RunbookRun startedRun() {
  v1::RunbookRun r;
  r.set_run_id("r-1");
  r.set_station_id("st-1");
  r.set_session_id("sess-1");
  r.set_status(v1::RUNBOOK_RUN_STATUS_RUNNING);
  r.mutable_start_time()->set_seconds(kT0 + 60);
  return r;
}

// status is a raw enum number cast to RunbookRunStatus. In the cases below, 5, 7, 8, 9, 10 and 11
// print as cancelled, pass, fail, error, aborted and skipped.
v1::RunbookRun endedRun(int status, int exitCode, bool marginal = false,
                        const std::string& reason = "") {
  v1::RunbookRun r = startedRun();
  r.set_status(static_cast<v1::RunbookRunStatus>(status));
  r.set_exit_code(exitCode);
  r.set_marginal(marginal);
  r.set_status_reason(reason);
  return r;
}

// offset is in seconds from kT0, so record(61, …) is stamped 00:01:01 in UTC.
v1::LogEntry record(int64_t offset, const std::string& severity, const std::string& body,
                    const std::string& event = "",
                    const std::map<std::string, std::string>& attrs = {}) {
  v1::LogEntry e;
  e.mutable_timestamp()->set_seconds(kT0 + offset);
  e.set_severity(severity);
  e.set_body(body);
  e.set_event_name(event);
  for (const auto& [k, v] : attrs) (*e.mutable_attributes())[k] = v;
  return e;
}

class FollowTest : public testkit::TimeZoneTest {
 protected:
  // The handler takes mu_ because it runs on the fake's threads while the test and the onFlush
  // hook change the same fields. The first refusedPolls_ polls answer UNAVAILABLE. After that,
  // each poll answers the running run until released_ is set, and ended_ from then on.
  void SetUp() override {
    zone("UTC");
    gStarted = startedRun();
    cli_.useCloud(cloud_);
    cloud_.onUnary<v1::GetRunbookRunRequest, v1::GetRunbookRunResponse>(
        kGetRun, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> lock(mu_);
          const size_t poll = polls_++;
          if (poll < refusedPolls_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
          *resp->mutable_run() = released_ ? ended_ : startedRun();
          return grpc::Status::OK;
        });
  }

  // The poll answers the ended run once the output holds text (at once
  // when text is empty), so that the stream's records are in first.
  void endWhenPrinted(const v1::RunbookRun& ended, const std::string& text = "") {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = ended;
    released_ = text.empty();
    // Output is checked on every flush. The first flush whose text contains the marker releases
    // the end, so the records the test waits for are printed before any poll can report the run as
    // ended.
    cli_.onFlush = [this, text](const std::string& out) {
      if (text.empty() || out.find(text) == std::string::npos) return;
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    };
  }

  testkit::CliResult follow(const std::vector<std::string>& args = {}) {
    std::vector<std::string> words = {"follow"};
    words.insert(words.end(), args.begin(), args.end());
    return cli_.run(addFollow, words);
  }

  // Counts the waits of exactly d among those the clock recorded.
  size_t sleepsOf(const std::vector<std::chrono::nanoseconds>& sleeps,
                  std::chrono::nanoseconds d) const {
    return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), d));
  }

  testkit::FakeCloud cloud_;
  testkit::FakeLogs logs_{cloud_};
  testkit::CliEnv cli_;
  std::mutex mu_;
  size_t polls_ = 0;
  size_t refusedPolls_ = 0;
  bool released_ = false;
  v1::RunbookRun ended_;
};

TEST_F(FollowTest, ExitsWithTheRunsEnd) {
  struct Case {
    std::string name;
    v1::RunbookRun ended;
    std::string line;
    int status;
  } cases[] = {
      {"pass", endedRun(7, 0), "Run r-1: pass (exit 0)\n", 0},
      {"a marginal pass", endedRun(7, 0, true), "Run r-1: pass (marginal) (exit 0)\n", 0},
      {"skipped", endedRun(11, 0), "Run r-1: skipped (exit 0)\n", 0},
      {"fail", endedRun(8, 0), "Run r-1: fail (exit 0)\n", 1},
      {"error", endedRun(9, 0), "Run r-1: error (exit 0)\n", 1},
      {"aborted", endedRun(10, 0), "Run r-1: aborted (exit 0)\n", 1},
      {"cancelled without a reason", endedRun(5, 0), "Run r-1: cancelled\n", 1},
      {"cancelled with one", endedRun(5, 0, false, "stopped by Ada"),
       "Run r-1: cancelled (stopped by Ada)\n", 1},
      {"the run's own code", endedRun(8, 3), "Run r-1: fail (exit 3)\n", 3},
      {"a code on a pass", endedRun(7, 3), "Run r-1: pass (exit 3)\n", 3},
      // 256 would leave the process with status 0.
      {"a code the process status cuts to 0", endedRun(8, 256), "Run r-1: fail (exit 256)\n", 1},
      {"a reason from the Station, escaped", endedRun(9, 2, false, "oom\x1b[2J"),
       "Run r-1: error (oom\\x1b[2J)\n", 2},
  };
  // The same clock serves every case. Each pass resets the streams to none and sets the end to be
  // released at once.
  testkit::QuickClock clock;
  cli_.useClock(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.setStreams({}, nullptr);
    endWhenPrinted(c.ended);
    auto r = follow();
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
  // No case calls CancelRunbookRun; following never cancels the run.
  EXPECT_TRUE(cloud_.callsTo(kCancelRun).empty());
}

TEST_F(FollowTest, PrintsTheTranscript) {
  // The hardware rows (the two peripheral events and the system log line) are absent from the
  // output. The data record drops "other", and its pairs come out sorted by key. The data record
  // without pairs prints nothing. The stream ends with UNAVAILABLE after its records, and no error
  // follows.
  logs_.setStreams(
      {{{record(1, "INFO", "Started task \"flash\"", "tavrik.task.start"),
         record(2, "INFO", "plan", "tavrik.task.plan", {{"tavrik.plan.digest", "sha256:9f2c"}}),
         record(2, "INFO", "plan without a digest", "tavrik.task.plan"),
         record(3, "DEBUG", "gpio write", "tavrik.peripheral.gpio.write"),
         record(3, "DEBUG", "odd", "tavrik.peripheral."),
         record(3, "INFO", "kernel: usb 1-1", "tavrik.system.log"),
         record(4, "INFO", "data", "tavrik.task.data",
                {{"tavrik.task.data.vbat", "3.31"},
                 {"tavrik.task.data.a.b", "1"},
                 {"tavrik.task.data.a", "2"},
                 {"other", "x"}}),
         record(4, "INFO", "no pairs", "tavrik.task.data"),
         record(5, "WARNING", "Observed vbat=3.31 V", "tavrik.task.observe",
                {{"tavrik.task.data.coord", "x\x1b"}}),
         record(6, "ERROR", "flash failed\x1b[31m")},
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")}},
      nullptr);
  // The poll answers the failed run only after the last transcript line has been flushed.
  endWhenPrinted(endedRun(8, 4), "flash failed");
  testkit::QuickClock clock(100);
  cli_.useClock(clock);

  auto r = follow();
  EXPECT_EQ(r.out,
            "2026-01-01 00:00:01 [INFO   ] Started task \"flash\"\n"
            "2026-01-01 00:00:02 [INFO   ] plan sha256:9f2c\n"
            "2026-01-01 00:00:02 [INFO   ] plan \n"
            "2026-01-01 00:00:04 [INFO   ] data a.b=1 a=2 vbat=3.31\n"
            "2026-01-01 00:00:05 [WARNING] Observed vbat=3.31 V coord=x\\x1b\n"
            "2026-01-01 00:00:06 [ERROR  ] flash failed\\x1b[31m\n"
            "Run r-1: fail (exit 4)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);

  // The transcript starts 5 minutes before the run.
  auto watches = cloud_.callsTo(kWatchLogs);
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(testkit::callText(watches[0]),
            "WatchLogs station_id: \"st-1\" session_id: \"sess-1\" since { seconds: 1767225360 }");
  EXPECT_EQ(watches[0].info.meta("authorization"), "Bearer test-key");
  auto polls = cloud_.callsTo(kGetRun);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(testkit::callText(polls[0]), "GetRunbookRun run_id: \"r-1\"");
  EXPECT_EQ(polls[0].info.meta("authorization"), "Bearer test-key");
  // The poller sleeps 2 s before each of its polls, so the count of 2 s sleeps matches the count
  // of polls.
  EXPECT_EQ(clock.sleepsOf(2s), polls.size());
}

TEST_F(FollowTest, JSONLinesAndTheFinalRun) {
  logs_.setStreams(
      {{{record(1, "INFO", "hello\x1b"),
         record(2, "DEBUG", "relay on", "tavrik.peripheral.relay.set"), record(3, "INFO", "bye")}}},
      nullptr);
  endWhenPrinted(endedRun(7, 0), "bye");
  testkit::QuickClock clock(100);
  cli_.useClock(clock);

  // The peripheral record is dropped here too, leaving two transcript lines and the final run.
  auto r = follow({"--format", "json"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Each JSON value takes exactly one line, with no indented continuation.
    EXPECT_EQ(line.find("\n  "), std::string::npos);
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["body"], "hello\x1b");  // JSON carries it exactly
  EXPECT_EQ(lines[1]["body"], "bye");
  EXPECT_EQ(lines[2]["runId"], "r-1");
  EXPECT_EQ(lines[2]["status"], "RUNBOOK_RUN_STATUS_PASS");
  EXPECT_EQ(lines[2]["exitCode"], 0);
}

TEST_F(FollowTest, FailedPollsAreTriedAgainSilently) {
  // The first two polls fail silently, and the third sees the ended run, which makes three calls
  // in all.
  refusedPolls_ = 2;
  logs_.setStreams({}, nullptr);
  endWhenPrinted(endedRun(7, 0));
  testkit::QuickClock clock;
  cli_.useClock(clock);
  auto r = follow();
  EXPECT_EQ(r.out, "Run r-1: pass (exit 0)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(cloud_.callsTo(kGetRun).size(), 3u);
}

// The run never ends, so a signal is the only way out. The follow then reports that it stopped,
// exits 0 and cancels nothing.
TEST_F(FollowTest, CtrlCStopsFollowingNotTheRun) {
  testkit::QuickClock clock;
  cli_.useClock(clock);
  std::atomic<bool> polled{false};
  cloud_.onUnary<v1::GetRunbookRunRequest, v1::GetRunbookRunResponse>(
      kGetRun, [&](const auto&, auto* resp, const auto&) {
        *resp->mutable_run() = startedRun();
        polled = true;
        return grpc::Status::OK;
      });
  // Ctrl+C once the stream is open and the run was polled at least once.
  logs_.setStreams({}, [&] {
    while (!polled) std::this_thread::sleep_for(1ms);
    cli_.interrupt();
  });
  auto r = follow();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "stopped following; the run continues on the station\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cloud_.callsTo(kCancelRun).empty());
}

TEST_F(FollowTest, AStreamThatFailsForGoodEndsTheFollow) {
  testkit::QuickClock clock;
  cli_.useClock(clock);
  // PERMISSION_DENIED ends the stream for good. The record already read is printed, the debug line
  // carries the "WatchLogs: " cause, and the status is 1.
  logs_.setStreams({{{record(1, "INFO", "one")},
                     grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "session of another org")}},
                   nullptr);
  auto r = follow({"--debug"});
  EXPECT_EQ(r.out, "2026-01-01 00:00:01 [INFO   ] one\n");
  EXPECT_EQ(r.err,
            "tavrik: not authorized — ask an Admin of your organization for access\n"
            "tavrik: debug: WatchLogs: rpc error: code = PermissionDenied desc = session of "
            "another org\n");
  EXPECT_EQ(r.status, 1);
}

// Runs the follow on a thread of its own while the test moves the clock:
// each wait the follow begins is carried to its end, one at a time.
class ClockedFollow {
 public:
  // The follow runs on its own thread, so the test thread is free to move the manual clock.
  ClockedFollow(testkit::CliEnv& cli, testkit::ManualClock& clock) : clock_(clock) {
    cli.useClock(clock);
    thread_ = std::thread([&] {
      result_ = cli.run(addFollow, {"follow"});
      done_ = true;
    });
  }
  ~ClockedFollow() { finish(); }

  // Carries every wait begun to its end until the follow ends; before each
  // advance, hook may act (for an interrupt, say).
  testkit::CliResult finish(const std::function<bool(std::chrono::nanoseconds)>& hook = {}) {
    size_t handled = 0;
    while (!done_) {
      const auto sleeps = clock_.sleeps();
      if (handled < sleeps.size()) {
        const auto d = sleeps[handled++];
        // A hook that returns false leaves that wait without advancing the time; the follow must
        // then end by some other way, such as an interrupt.
        if (hook && !hook(d)) continue;
        // Only once that wait is under way does moving the time end it.
        if (!clock_.waitForSleep(d, 1s)) continue;
        clock_.advance(d);
        advanced_.push_back(d);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    // The result is read only after done_, which the run's thread sets after storing result_.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::vector<std::chrono::nanoseconds>& advanced() const { return advanced_; }

 private:
  testkit::ManualClock& clock_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  testkit::CliResult result_;
  std::vector<std::chrono::nanoseconds> advanced_;
};

TEST_F(FollowTest, TheDrainEndsOnceTheStreamIsQuietForMoreThan3Seconds) {
  // One record at the start, then a stream that stays open and quiet.
  cloud_.onServerStream<v1::WatchLogsRequest, v1::LogEntry>(
      kWatchLogs, [](const v1::WatchLogsRequest&, testkit::Writer<v1::LogEntry>& w) {
        // One record, then a stream that stays open long past the drain, so only the quiet rule
        // can end the follow.
        w.write(record(61, "INFO", "flashing"));
        w.sleepFor(30s);
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "held");
      });
  endWhenPrinted(endedRun(7, 0), "flashing");
  testkit::ManualClock clock;
  ClockedFollow f(cli_, clock);
  // The record is in before the time moves.
  auto r = f.finish([&](std::chrono::nanoseconds) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (released_) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(r.out, "2026-01-01 00:01:01 [INFO   ] flashing\nRun r-1: pass (exit 0)\n");
  EXPECT_EQ(r.status, 0);
  // The record came at 0 s; the run was seen ended at the 2 s poll; the
  // drain's ticks at 2.5 and 3 s find the stream quiet for 3 s at most, the
  // one at 3.5 s for more.
  EXPECT_EQ(sleepsOf(clock.sleeps(), 2s), 1u);
  EXPECT_EQ(sleepsOf(clock.sleeps(), 500ms), 3u);
}

// No record is ever stamped, so the quiet rule never holds; 12 s / 500 ms gives 24 ticks before
// the bound cancels.
TEST_F(FollowTest, WithoutAnyRecordTheDrainWaits12Seconds) {
  std::atomic<bool> watching{false};
  logs_.setStreams({}, [&] { watching = true; });
  endWhenPrinted(endedRun(11, 0));
  // Without a start time, since is the clock's starting time, kT0 itself.
  gStarted.clear_start_time();
  testkit::ManualClock clock;
  ClockedFollow f(cli_, clock);
  // The stream is open before the time moves: else the follow could end
  // before its request reached the cloud.
  auto r = f.finish([&](std::chrono::nanoseconds) {
    testkit::eventually([&] { return watching.load(); }, 30s);
    return true;
  });
  EXPECT_EQ(r.out, "Run r-1: skipped (exit 0)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sleepsOf(clock.sleeps(), 500ms), 24u);
  // A run without a start time is followed from the current time.
  auto watches = cloud_.callsTo(kWatchLogs);
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(testkit::callText(watches[0]),
            "WatchLogs station_id: \"st-1\" session_id: \"sess-1\" since { seconds: 1767225600 }");
}

// The interrupt comes at the first 500 ms wait, the drain's first tick, after the poller has
// already stored the final run. The command still prints the run and exits with its code, 5.
TEST_F(FollowTest, CtrlCDuringTheDrainStillEndsWithTheRunsCode) {
  logs_.setStreams({}, nullptr);
  endWhenPrinted(endedRun(8, 5));
  testkit::ManualClock clock;
  ClockedFollow f(cli_, clock);
  auto r = f.finish([&](std::chrono::nanoseconds d) {
    // Only the drain waits 500 ms here, so every other wait is carried forward as usual.
    if (d != 500ms) return true;
    cli_.interrupt();
    return false;
  });
  EXPECT_EQ(r.out, "Run r-1: fail (exit 5)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 5);
}

// Only exact event names match here, or any name that starts with the full peripheral prefix;
// "tavrik.peripheral" without its dot, and a name that extends the system log name, do not count.
TEST(RunTranscript, HardwareRows) {
  auto named = [](const std::string& event) {
    v1::LogEntry e;
    e.set_event_name(event);
    return e;
  };
  struct Case {
    std::string event;
    bool hardware;
  } cases[] = {
      {"tavrik.peripheral.gpio.write", true},
      {"tavrik.peripheral.", true},
      {"tavrik.system.log", true},
      {"tavrik.system.log.x", false},
      {"tavrik.peripheral", false},
      {"tavrik.task.data", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto e = named(c.event);
    EXPECT_EQ(isHardwareRow(&e), c.hardware) << c.event;
  }
  EXPECT_FALSE(isHardwareRow(nullptr));
}

}  // namespace
}  // namespace tavrik
