// Log lines as printed, the set of lines seen, and the follower run
// in-process against the fake cloud's WatchLogs stream.
#include "cli/internal/logfollow/logfollow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/errors.h"
#include "testing/cli_env.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;

// The method path under which the fake cloud records WatchLogs calls.
constexpr char kWatchLogs[] = "/tavrik.v1.AdminService/WatchLogs";
// 2026-01-01 00:00:00 UTC, the fake clock's start.
constexpr int64_t kT0 = 1767225600;

google::protobuf::Timestamp at(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// An entry kT0 + offset seconds; offset none leaves the time unset.
v1::LogEntry entry(std::optional<int64_t> offset, const std::string& severity,
                   const std::string& body, const std::string& unit = "") {
  v1::LogEntry e;
  // Without an offset the timestamp stays unset, which the text form shows as "-" and JSON omits.
  if (offset) *e.mutable_timestamp() = at(kT0 + *offset);
  e.set_severity(severity);
  e.set_body(body);
  e.set_unit(unit);
  return e;
}

class LogLines : public testkit::TimeZoneTest {
 protected:
  // Fixes the zone so that printed times read as UTC whatever the machine's zone.
  void SetUp() override { zone("UTC"); }
};

TEST_F(LogLines, TextAndJSON) {
  // Attributes, event name and unit reach only the JSON form; the text line shows none of them.
  v1::LogEntry attributed = entry(9, "INFO", "ready", "tavrikd.service");
  (*attributed.mutable_attributes())["tavrik.peripheral.name"] = "uart0";
  (*attributed.mutable_attributes())["a"] = "1";
  attributed.set_event_name("boot");
  struct Case {
    std::string name;
    v1::LogEntry e;
    std::string text;
    std::string json;  // "" when the entry cannot be encoded
    std::string jsonErr;
  } cases[] = {
      {"a plain line", entry(9, "INFO", "boot ok"), "2026-01-01 00:00:09 [INFO   ] boot ok\n",
       R"({"timestamp":"2026-01-01T00:00:09Z","severity":"INFO","body":"boot ok",)"
       R"("attributes":{},"eventName":"","unit":""})"},
      {"seven letters fill the bracket", entry(0, "WARNING", "hot"),
       "2026-01-01 00:00:00 [WARNING] hot\n",
       R"({"timestamp":"2026-01-01T00:00:00Z","severity":"WARNING","body":"hot",)"
       R"("attributes":{},"eventName":"","unit":""})"},
      {"a longer severity widens it", entry(0, "CRITICAL", "fire"),
       "2026-01-01 00:00:00 [CRITICAL] fire\n",
       R"({"timestamp":"2026-01-01T00:00:00Z","severity":"CRITICAL","body":"fire",)"
       R"("attributes":{},"eventName":"","unit":""})"},
      {"no time and no severity", entry(std::nullopt, "", "bare"), "- [       ] bare\n",
       R"({"severity":"","body":"bare","attributes":{},"eventName":"","unit":""})"},
      // Text lines show outside text escaped; JSON carries it exactly.
      {"outside text", entry(1, "E\x1b[31m", "a\x1b]52;c;aGk=\x07\nb\xe2\x80\xae"),
       "2026-01-01 00:00:01 [E\\x1b[31m] a\\x1b]52;c;aGk=\\a\\nb\\u202e\n",
       R"({"timestamp":"2026-01-01T00:00:01Z","severity":"E\u001b[31m",)"
       R"("body":"a\u001b]52;c;aGk=\u0007\nb)"
       "\xe2\x80\xae"
       R"(","attributes":{},"eventName":"","unit":""})"},
      {"attributes, event and unit in JSON only", attributed,
       "2026-01-01 00:00:09 [INFO   ] ready\n",
       R"({"timestamp":"2026-01-01T00:00:09Z","severity":"INFO","body":"ready",)"
       R"("attributes":{"a":"1","tavrik.peripheral.name":"uart0"},"eventName":"boot",)"
       R"("unit":"tavrikd.service"})"},
      {"a time JSON cannot carry",
       [] {
         // Text prints this time with a five-digit year, while JSON encoding fails, so out stays
         // empty and err gets the error line.
         v1::LogEntry e = entry(0, "INFO", "far");
         *e.mutable_timestamp() = at(253402300800);  // the year 10000
         return e;
       }(),
       "10000-01-01 00:00:00 [INFO   ] far\n", "",
       "marshal json: invalid google.protobuf.Timestamp value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream text;
    printLogLine(text, c.e);
    EXPECT_EQ(text.str(), c.text);
    std::ostringstream out, err;
    printLogLineJSON(out, err, c.e);
    // An empty json field means nothing may reach out.
    EXPECT_EQ(out.str(), c.json.empty() ? "" : c.json + "\n");
    EXPECT_EQ(err.str(), c.jsonErr);
  }
}

TEST_F(LogLines, SecondsInTheLocalZone) {
  // 3661 s is one hour, one minute and one second after kT0. Asia/Kolkata is five and a half hours
  // ahead of UTC, so the same instant reads 06:31:01.
  const auto t = at(kT0 + 3661);
  EXPECT_EQ(formatTS(nullptr), "-");
  EXPECT_EQ(formatTS(&t), "2026-01-01 01:01:01");
  zone("Asia/Kolkata");
  EXPECT_EQ(formatTS(&t), "2026-01-01 06:31:01");
}

// Which entries count as the same line, and for how long.
TEST(SeenLinesTest, SameLines) {
  v1::LogEntry a = entry(10, "INFO", "x", "u");
  // Copies of a that differ only in fields the key leaves out, or only in the nanoseconds.
  v1::LogEntry attributes = a;
  (*attributes.mutable_attributes())["k"] = "v";
  attributes.set_event_name("e");
  v1::LogEntry otherNanos = a;
  otherNanos.mutable_timestamp()->set_nanos(1);
  struct Case {
    std::string name;
    std::vector<v1::LogEntry> lines;
    std::vector<bool> fresh;
  } cases[] = {
      {"attributes and event name do not count", {a, attributes}, {true, false}},
      {"time to the nanosecond counts", {a, otherNanos}, {true, true}},
      {"so do severity, unit and body",
       {a, entry(10, "WARN", "x", "u"), entry(10, "INFO", "x", "v"), entry(10, "INFO", "y", "u")},
       {true, true, true, true}},
      {"no time is the epoch",
       {entry(std::nullopt, "I", "b"),
        [] {
          // An unset time and an explicit epoch give the same key and Instant, so the second one
          // counts as seen.
          v1::LogEntry e = entry(std::nullopt, "I", "b");
          *e.mutable_timestamp() = at(0);
          return e;
        }()},
       {true, false}},
      {"kept for 30 s behind the newest", {a, entry(40, "I", "n"), a}, {true, true, false}},
      {"forgotten after that", {a, entry(41, "I", "n"), a}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at the epoch keeps the start from holding the cursor, since every entry near kT0 is
    // newer.
    SeenLines seen(at(0));
    std::vector<bool> fresh;
    for (const auto& e : c.lines) fresh.push_back(seen.add(e));
    // In the 30 s cases, the entry at 40 s sets the horizon at 10 s, where a still sits, so a
    // repeats. At 41 s the horizon passes a, which is erased and is new again.
    EXPECT_EQ(fresh, c.fresh);
  }
}

TEST(SeenLinesTest, StaysSmallOverAnHour) {
  SeenLines seen(at(kT0));
  // Ten lines a second for an hour.
  for (int64_t i = 0; i < 36000; ++i) {
    // Entries are 0.1 s apart from kT0, so the last one, number 35999, is at kT0 + 3599.9 s.
    v1::LogEntry e = entry(0, "INFO", "tick " + std::to_string(i));
    *e.mutable_timestamp() = at(kT0 + i / 10, static_cast<int32_t>(i % 10) * 100000000);
    ASSERT_TRUE(seen.add(e));
  }
  // The newest line and the 30 s before it.
  EXPECT_EQ(seen.size(), 301u);
  // 301 entries remain: the horizon at 3569.9 s keeps 3569.9 through 3599.9 inclusive, 30 × 10 +
  // 1. The cursor is the last entry's time.
  EXPECT_EQ(seen.cursor().seconds(), kT0 + 3599);
  EXPECT_EQ(seen.cursor().nanos(), 900000000);
}

TEST(SeenLinesTest, TheCursorNeverGoesBack) {
  SeenLines seen(at(kT0 + 100));
  // An entry before the start is new, but it leaves the cursor at the start.
  EXPECT_TRUE(seen.add(entry(50, "I", "late")));
  EXPECT_EQ(seen.cursor().seconds(), kT0 + 100);
  EXPECT_TRUE(seen.add(entry(120, "I", "new")));
  EXPECT_EQ(seen.cursor().seconds(), kT0 + 120);
}

using StreamScript = testkit::LogStream;

// UNAVAILABLE is not among the fatal codes, so streams ending with it are retried.
const grpc::Status kUnavailable(grpc::StatusCode::UNAVAILABLE, "connection reset");

class Follow : public testkit::TimeZoneTest {
 protected:
  void SetUp() override { zone("UTC"); }

  // A fresh environment (an interrupt stays for the environment's life).
  testkit::CliEnv& fresh() {
    // The old environment goes first, so an interrupt from the previous case does not carry over.
    cli_.reset();
    cli_.emplace();
    cli_->useCloud(cloud_);
    return *cli_;
  }

  // Call i of WatchLogs plays scripts[i]; the call after the last one
  // interrupts the run, as Ctrl+C would while the stream is open.
  void serve(std::vector<StreamScript> scripts) {
    // The callback runs at the call after the last script and interrupts the run, so followLogs
    // returns success. With no scripts, the first call interrupts.
    logs_.setStreams(std::move(scripts), [this] { cli_->interrupt(); });
  }

  testkit::CliResult follow(bool json = false, const std::string& station = "st-1") {
    FollowTarget target;
    target.stationID = station;
    target.sessionID = "sess-1";
    target.since = at(kT0);
    // Runs runLogFollow as a command body: an error is reported with its debug line and gives
    // status 1.
    return cli_->runWith(
        [&](const std::vector<std::string>&, Env& env) {
          errs::Error err = runLogFollow(env, target, logLinePrinter(env.out, env.err, json));
          if (!err) return 0;
          reportError(env.err, err, true);
          return 1;
        },
        {});
  }

  // The since of each WatchLogs call from the one numbered from on, in
  // seconds after kT0.
  std::vector<int64_t> sinces(size_t from) const {
    std::vector<int64_t> out;
    // cloud_ lives across every case while fresh() replaces only the environment, so calls
    // accumulate and from skips those of earlier cases.
    const auto calls = cloud_.callsTo(kWatchLogs);
    for (size_t i = from; i < calls.size(); ++i) {
      out.push_back(calls[i].request<v1::WatchLogsRequest>().since().seconds() - kT0);
    }
    return out;
  }

  std::vector<std::chrono::nanoseconds> sleeps() { return cli_->clock().sleeps(); }

  // Declared before logs_, which is built on it; members are built in declaration order.
  testkit::FakeCloud cloud_;
  testkit::FakeLogs logs_{cloud_};
  std::optional<testkit::CliEnv> cli_;
};

const std::string kNotice = "Following logs (Ctrl+C to stop)...\n";

std::string line(int64_t offset, const std::string& body) {
  // Only for offsets below 60, as the minute is fixed at 00.
  return "2026-01-01 00:00:" + std::string(offset < 10 ? "0" : "") + std::to_string(offset) +
         " [INFO   ] " + body + "\n";
}

// What is printed: each line once, however often the stream sends it.
TEST_F(Follow, PrintsEachLineOnce) {
  const auto a = entry(1, "INFO", "a");
  const auto b = entry(2, "INFO", "b");
  const auto c = entry(3, "INFO", "c");
  // At 45 s, a (1 s) is 44 s behind the newest, past the 30 s that are kept.
  const auto late = entry(45, "INFO", "late");
  // In the first case, stream one prints a and b and then fails. Call two asks from 2 s, drops the
  // replayed b, prints c and ends orderly. Call three asks from 3 s and interrupts.
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    std::string out;
    std::vector<int64_t> sinces;
  } cases[] = {
      {"a reconnect replays from the newest time",
       {{{a, b}, kUnavailable}, {{b, c}, grpc::Status::OK}},
       line(1, "a") + line(2, "b") + line(3, "c"),
       {0, 2, 3}},
      {"a line sent twice in one stream",
       {{{a, b, a, b, c}}},
       line(1, "a") + line(2, "b") + line(3, "c"),
       {0, 3}},
      {"the same line 30 s behind the newest may come again",
       {{{a, late, a}}},
       line(1, "a") + "2026-01-01 00:00:45 [INFO   ] late\n" + line(1, "a"),
       {0, 45}},
      {"lines equal but in time",
       {{{a, entry(4, "INFO", "a")}}},
       line(1, "a") + line(4, "a"),
       {0, 4}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fresh();
    serve(tc.scripts);
    // Calls from earlier cases stay recorded in cloud_, so sinces counts from here.
    const size_t from = cloud_.callsTo(kWatchLogs).size();
    auto r = follow();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, kNotice);
    // The last since belongs to the interrupting call made after the final script.
    EXPECT_EQ(sinces(from), tc.sinces);
  }
}

// When it reconnects: the back-off after each failed or ended stream, and
// the codes that end the follow.
TEST_F(Follow, ReconnectsWithBackOff) {
  const auto a = entry(1, "INFO", "a");
  const auto b = entry(2, "INFO", "b");
  // A stream that sends nothing and then fails.
  const StreamScript down{{}, kUnavailable};
  using Sleeps = std::vector<std::chrono::nanoseconds>;
  // Six failed streams wait 1, 2, 4, 8, then 15 s twice, and the seventh call interrupts before
  // any further wait. A line printed before a failure resets the next wait to 1 s. A replayed a is
  // dropped, so the wait goes on to 2 and 4 s. An orderly end, including an empty {} script, waits
  // like a failure.
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    Sleeps sleeps;
  } cases[] = {
      {"doubling up to 15 s", {down, down, down, down, down, down}, {1s, 2s, 4s, 8s, 15s, 15s}},
      {"a new line starts again at 1 s", {down, down, {{a}, kUnavailable}, down}, {1s, 2s, 1s, 2s}},
      {"a replayed line does not", {{{a}, kUnavailable}, {{a}, kUnavailable}, down}, {1s, 2s, 4s}},
      {"an orderly end is reopened", {{{a}}, {}, {{b}}}, {1s, 2s, 1s}},
      {"other failures are retried",
       {{{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom")},
        {{}, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow")},
        {{}, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy")}},
       {1s, 2s, 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    serve(c.scripts);
    auto r = follow();
    // An interrupt ends the follow as a success, with only the notice on err.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kNotice);
    EXPECT_EQ(sleeps(), c.sleeps);
  }
}

TEST_F(Follow, FatalCodesEndIt) {
  struct Case {
    grpc::StatusCode code;
    std::string name;
    std::string shown;
  } cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", "gone"},
      {grpc::StatusCode::NOT_FOUND, "NotFound", "gone"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied",
       "not authorized — ask an Admin of your organization for access"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented",
       "this cloud does not support that operation — it may need an upgrade"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated",
       "not signed in — run 'tavrik auth login <server>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The first stream fails with a retried code after printing a, so one 1 s wait is recorded.
    // The fatal status after b then ends the follow without another wait.
    serve({{{entry(1, "INFO", "a")}, kUnavailable},
           {{entry(2, "INFO", "b")}, grpc::Status(c.code, "gone")}});
    auto r = follow();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line(1, "a") + line(2, "b")) << "lines before the end stay printed";
    // The user line depends on the status code. The debug line carries the "WatchLogs: " prefix,
    // gRPC's code name and the description.
    EXPECT_EQ(r.err, kNotice + "tavrik: " + c.shown +
                         "\ntavrik: debug: WatchLogs: rpc error: code = " + c.name +
                         " desc = gone\n");
    EXPECT_EQ(sleeps(), std::vector<std::chrono::nanoseconds>{1s});
  }
}

TEST_F(Follow, AnInterruptDuringTheBackOffEndsIt) {
  fresh();
  serve({{{}, kUnavailable}, {{}, kUnavailable}, {{}, kUnavailable}});
  int n = 0;
  // onSleep runs at each wait, and interrupting on the second makes that wait report the end, so
  // followLogs returns without a third call.
  cli_->clock().onSleep = [&] {
    if (++n == 2) cli_->interrupt();
  };
  const size_t from = cloud_.callsTo(kWatchLogs).size();
  auto r = follow();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kNotice);
  // The interrupted 2 s wait is still recorded.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(cloud_.callsTo(kWatchLogs).size() - from, 2u) << "no call after the interrupt";
}

TEST_F(Follow, TheRequest) {
  fresh();
  // With no scripts the very first call interrupts, leaving exactly one recorded request.
  serve({});
  auto r = follow(false, "st-9");
  EXPECT_EQ(r.status, 0);
  const auto calls = cloud_.callsTo(kWatchLogs);
  ASSERT_EQ(calls.size(), 1u);
  const auto req = calls[0].request<v1::WatchLogsRequest>();
  EXPECT_EQ(req.station_id(), "st-9");
  EXPECT_EQ(req.session_id(), "sess-1");
  // Fields that FollowTarget leaves unset stay empty in the request, and since is the target's
  // start.
  EXPECT_EQ(req.signal(), "");
  EXPECT_EQ(req.since().seconds(), kT0);
  EXPECT_EQ(req.severity(), "");
  EXPECT_EQ(req.unit(), "");
  EXPECT_EQ(req.task_id(), "");
  // The bearer token is the API key that the test environment supplies.
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
}

// A line JSON cannot carry goes to standard error, and the follow goes on.
TEST_F(Follow, JSONLines) {
  fresh();
  v1::LogEntry far = entry(1, "INFO", "far");
  *far.mutable_timestamp() = at(253402300800);
  // The far entry sits between two entries that can be encoded: its error goes to err, and b still
  // prints.
  serve({{{entry(1, "INFO", "a"), far, entry(2, "WARN", "b")}}});
  auto r = follow(true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"timestamp":"2026-01-01T00:00:01Z","severity":"INFO","body":"a","attributes":{},)"
            R"("eventName":"","unit":""})"
            "\n"
            R"({"timestamp":"2026-01-01T00:00:02Z","severity":"WARN","body":"b","attributes":{},)"
            R"("eventName":"","unit":""})"
            "\n");
  EXPECT_EQ(r.err, kNotice + "marshal json: invalid google.protobuf.Timestamp value\n");
}

// Without a way to reach the cloud the follow fails before its notice.
TEST_F(Follow, NoCloudNoNotice) {
  // Only emplace, with no useCloud. With no API key or account the stub or context fails, so
  // runLogFollow returns before the notice and no WatchLogs call is made.
  cli_.emplace();  // no API key, no account
  auto r = follow();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Following"), std::string::npos) << r.err;
  EXPECT_TRUE(cloud_.callsTo(kWatchLogs).empty());
}

}  // namespace
}  // namespace tavrik
