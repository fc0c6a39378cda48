// controller logs runs in-process against the fake cloud's log store: the
// refusals before any call, the lines it prints, the pages it asks for and
// the polls of --follow on the run's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The full gRPC method path that FakeCloud records GetLogs calls under; getLogsCalls and
// requestsSince count and decode only calls to this path.
constexpr char kGetLogs[] = "/tavrik.v1.AdminService/GetLogs";
// 2026-01-01 00:00:00 UTC, the fake clock's start.
constexpr int64_t kT0 = 1767225600;
// The Station that selectStation makes active and that the fake log store files entries under;
// every request is checked for this station_id.
constexpr char kStation[] = "st-1";

// Builds a protobuf Timestamp from seconds and nanos. It serves both the whole-second entry times
// and the half-second stamps of the follow test.
google::protobuf::Timestamp at(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// An entry kT0 + offset seconds (may be negative); none leaves the time
// unset. peripheral is the attribute naming the Peripheral, when given.
v1::LogEntry logEntry(std::optional<int64_t> offset, const std::string& severity,
                   const std::string& body, const std::string& unit = "",
                   std::optional<std::string> peripheral = std::nullopt) {
  v1::LogEntry e;
  // A missing offset leaves the timestamp unset. Lines expects such an entry to print as the Unix
  // epoch in text, with no timestamp member in JSON.
  if (offset) *e.mutable_timestamp() = at(kT0 + *offset);
  e.set_severity(severity);
  e.set_body(body);
  e.set_unit(unit);
  // The attribute is set even to an empty string, so "present but empty" differs from "absent". In
  // Lines the text form falls back past the empty name, while JSON still prints it.
  if (peripheral) (*e.mutable_attributes())["tavrik.peripheral.name"] = *peripheral;
  return e;
}

// The single error line that each station-less refusal prints; NoStationDebugLine expects a debug
// line after it.
const std::string kNoStation =
    "tavrik: no station selected: use --station or run 'tavrik station use'\n";

// Each test gets one FakeCloud and the log store on it, plus a CLI environment that can be rebuilt
// against that same cloud.
class ControllerLogs : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    // In UTC, printed local times equal UTC times: an entry at kT0 - 60 prints as 2025-12-31
    // 23:59:00.
    zone("UTC");
    fresh();
  }

  // Resetting before emplacing destroys the old environment first. A case that skips selectStation
  // then starts with no active account, as Refusals needs. The cloud keeps its recorded calls, so
  // tests count from an index taken before the run.
  testkit::CliEnv& fresh() {
    cli_.reset();
    cli_.emplace();
    cli_->useCloud(cloud_);
    return *cli_;
  }

  // An active account whose active Station is st-1.
  void selectStation() {
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    // Each cliauth call returns an error that is empty on success; ASSERT_FALSE stops the test at
    // the first failure. Server points the account at the fake cloud.
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
    ASSERT_FALSE(cliauth::SetActiveStation("acct", kStation, "lab-1"));
  }

  // The group added by addGroupWithBench answers to both "controller" and "bench", as the "bench
  // logs" case in TheWindowAndFilters shows.
  testkit::CliResult run(const Args& args) { return cli_->run(testkit::addGroupWithBench<newControllerCommand>, args); }

  // Decodes only the GetLogs requests recorded from index from onward, so a test sees just the
  // calls of its own run.
  std::vector<v1::GetLogsRequest> requestsSince(size_t from) const {
    std::vector<v1::GetLogsRequest> out;
    const auto calls = cloud_.callsTo(kGetLogs);
    for (size_t i = from; i < calls.size(); ++i) {
      out.push_back(calls[i].request<v1::GetLogsRequest>());
    }
    return out;
  }
  size_t getLogsCalls() const { return cloud_.callsTo(kGetLogs).size(); }

  testkit::FakeCloud cloud_;
  // Declared after cloud_ because it is constructed from it, and members are built in declaration
  // order.
  testkit::FakeLogs logs_{cloud_};
  // Optional, so fresh() can destroy the environment and build a new one in place.
  std::optional<testkit::CliEnv> cli_;
};

// Every refusal must exit with status 1, print nothing to stdout and make no GetLogs call: the
// checks happen before any request.
TEST_F(ControllerLogs, Refusals) {
  struct Case {
    std::string name;
    Args args;
    bool selected = true;
    std::string endpoint;
    std::string err;
  } cases[] = {
      {"no active account", {"controller", "logs"}, false, "", kNoStation},
      {"no station inside a run", {"controller", "logs"}, true, "127.0.0.1:7443", kNoStation},
      {"a start it cannot read",
       {"controller", "logs", "soon"},
       true,
       "",
       "tavrik: invalid start time: unrecognized time format: \"soon\"\n"},
      {"an empty start",
       {"controller", "logs", " "},
       true,
       "",
       "tavrik: invalid start time: empty time string\n"},
      {"an end it cannot read",
       {"controller", "logs", "1h", "2026-13-01"},
       true,
       "",
       "tavrik: invalid end time: unrecognized time format: \"2026-13-01\"\n"},
      {"a bad end while following too",
       {"controller", "logs", "-f", "1h", "later"},
       true,
       "",
       "tavrik: invalid end time: unrecognized time format: \"later\"\n"},
  };
  // Both time arguments are checked even with -f, as the last case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.selected) selectStation();
    // With TAVRIK_ENDPOINT set, the Station selected by selectStation is not used, so this case
    // still fails with kNoStation.
    if (!c.endpoint.empty()) cli_->vars().set("TAVRIK_ENDPOINT", c.endpoint);
    // The call count is taken before the run because the cloud's count carries over across
    // fresh().
    const size_t before = getLogsCalls();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(getLogsCalls(), before);
  }
}

// Why no Station was found is kept for the debug line.
TEST_F(ControllerLogs, NoStationDebugLine) {
  // selectStation is not called here, so the debug line gives the reason: there is no active
  // account.
  auto r = run({"--debug", "controller", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      kNoStation + "tavrik: debug: no active account: run 'tavrik auth login <server>' first\n");
}

TEST_F(ControllerLogs, Lines) {
  selectStation();
  const std::string hostile = "x\x1b[2J\ny";
  logs_.add(kStation, logEntry(-60, "INFO", "from a peripheral", "tavrikd.service", "uart0"));
  logs_.add(kStation, logEntry(-50, "WARNING", "from a unit", "sshd.service"));
  // An empty peripheral attribute falls back to the unit, then to "-".
  logs_.add(kStation, logEntry(5, "ERR", "from nowhere", "", ""));
  logs_.add(kStation, logEntry(-40, "CRITICAL", hostile, "", hostile));
  logs_.add(kStation, logEntry(std::nullopt, "DEBUG", "no time"));
  // Lines are sorted by time, not by insertion: the untimed entry comes first and the +5 entry
  // last. Severity is padded to seven characters; CRITICAL is longer and gets no padding. The
  // column shows the peripheral, else the unit, else "-".
  const std::string text =
      "1970-01-01 00:00:00 [DEBUG  ] - no time\n"
      "2025-12-31 23:59:00 [INFO   ] uart0 from a peripheral\n"
      "2025-12-31 23:59:10 [WARNING] sshd.service from a unit\n"
      "2025-12-31 23:59:20 [CRITICAL] x\\x1b[2J\\ny x\\x1b[2J\\ny\n"
      "2026-01-01 00:00:05 [ERR    ] - from nowhere\n";
  // JSON omits unset fields, including the timestamp of the untimed entry, and keeps the empty
  // peripheral attribute.
  const std::string json =
      R"({"severity":"DEBUG","body":"no time"})"
      "\n"
      R"({"timestamp":"2025-12-31T23:59:00Z","severity":"INFO","body":"from a peripheral",)"
      R"("attributes":{"tavrik.peripheral.name":"uart0"},"unit":"tavrikd.service"})"
      "\n"
      R"({"timestamp":"2025-12-31T23:59:10Z","severity":"WARNING","body":"from a unit",)"
      R"("unit":"sshd.service"})"
      "\n"
      R"({"timestamp":"2025-12-31T23:59:20Z","severity":"CRITICAL","body":"x\u001b[2J\ny",)"
      R"("attributes":{"tavrik.peripheral.name":"x\u001b[2J\ny"}})"
      "\n"
      R"({"timestamp":"2026-01-01T00:00:05Z","severity":"ERR","body":"from nowhere",)"
      R"("attributes":{"tavrik.peripheral.name":""}})"
      "\n";
  // --format matches exactly. Only "json" gives JSON; "JSON" and "yaml" fall back to text with
  // status 0 and nothing on stderr.
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"controller", "logs", "1970-01-01", "2026-01-02"}, text},
      {{"controller", "logs", "1970-01-01", "2026-01-02", "--format", "json"}, json},
      {{"controller", "logs", "1970-01-01", "2026-01-02", "--format", "JSON"}, text},
      {{"controller", "logs", "1970-01-01", "2026-01-02", "--format", "yaml"}, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Worked windows: the default is the last hour. "2h" gives -7200 and "30m" gives -1800, and a
// third positional is ignored. "yesterday" is UTC midnight, -86400. 12:00+02:00 is 10:00 UTC, 14
// hours before kT0, so -50400. Severity is passed through unchecked, even "nonsense".
TEST_F(ControllerLogs, TheWindowAndFilters) {
  selectStation();
  struct Case {
    Args args;
    // Offsets are from kT0, the fake clock's time at the run.
    int64_t start;  // seconds from now
    int64_t end;
    std::string severity;
    std::string unit;
  } cases[] = {
      {{"controller", "logs"}, -3600, 0},
      {{"controller", "logs", "2h", "now"}, -7200, 0},
      {{"controller", "logs", "2h", "30m", "ignored"}, -7200, -1800},
      {{"controller", "logs", "yesterday"}, -86400, 0},
      {{"controller", "logs", "2025-12-31T12:00:00+02:00", "2025-12-31 23:00:00"}, -50400, -3600},
      {{"controller", "logs", "--severity", "warn", "--unit", "sshd.service"},
       -3600,
       0,
       "warn",
       "sshd.service"},
      {{"bench", "logs", "--severity", "nonsense"}, -3600, 0, "nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const size_t from = getLogsCalls();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = requestsSince(from);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].station_id(), kStation);
    EXPECT_EQ(reqs[0].start().seconds(), kT0 + c.start);
    EXPECT_EQ(reqs[0].end().seconds(), kT0 + c.end);
    // The first request of a run always carries an empty after token and a page size of 200.
    EXPECT_EQ(reqs[0].after(), "");
    EXPECT_EQ(reqs[0].page_size(), 200);
    EXPECT_EQ(reqs[0].severity(), c.severity);
    EXPECT_EQ(reqs[0].unit(), c.unit);
    EXPECT_EQ(reqs[0].session_id(), "");
    EXPECT_EQ(reqs[0].signal(), "");
  }
}

TEST_F(ControllerLogs, PagesToTheEnd) {
  selectStation();
  logs_.setPageSize(2);
  std::string want;
  for (int i = 0; i < 5; ++i) {
    // Offsets -50 to -46 give 23:59:10 through 23:59:14, which is why the expected seconds end in
    // the digit i.
    logs_.add(kStation, logEntry(-50 + i, "INFO", "line " + std::to_string(i)));
    want +=
        "2025-12-31 23:59:1" + std::to_string(i) + " [INFO   ] - line " + std::to_string(i) + "\n";
  }
  const size_t from = getLogsCalls();
  auto r = run({"controller", "logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  std::vector<std::string> afters;
  for (const auto& req : requestsSince(from)) afters.push_back(req.after());
  // The fake store's token names the window start (seconds, nanos) and the count served so far.
  // Two-entry pages over five entries give three requests: "", then after 2, then after 4.
  const std::string walk = "page:" + std::to_string(kT0 - 3600) + ":0:";
  EXPECT_EQ(afters, (std::vector<std::string>{"", walk + "2", walk + "4"}));
}

// A page that fails ends the listing; the lines before it stay printed.
TEST_F(ControllerLogs, APageFails) {
  selectStation();
  logs_.setPageSize(1);
  logs_.add(kStation, logEntry(-20, "INFO", "first"));
  logs_.add(kStation, logEntry(-10, "INFO", "second"));
  logs_.setRefusal([](const v1::GetLogsRequest& req) {
    if (req.after().empty()) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "log store restarting");
  });
  auto r = run({"--debug", "controller", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2025-12-31 23:59:40 [INFO   ] - first\n");
  // The user sees only the status message; --debug adds the method name and the gRPC code.
  EXPECT_EQ(r.err,
            "tavrik: log store restarting\n"
            "tavrik: debug: GetLogs: rpc error: code = Unavailable desc = log store restarting\n");
}

// --follow polls once a second for the lines after the newest one printed,
// and prints each line once, also when the cloud sends the newest again.
TEST_F(ControllerLogs, FollowPrintsEachLineOnce) {
  selectStation();
  logs_.setPageSize(2);
  logs_.add(kStation, logEntry(-30, "INFO", "a"));
  logs_.add(kStation, logEntry(-20, "INFO", "b"));
  logs_.add(kStation, logEntry(-10, "INFO", "c"));
  int polls = 0;
  auto& clock = cli_->clock();
  // Lines arrive between polls, stamped half a second before the next one.
  clock.onSleep = [&] {
    ++polls;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    auto stamped = [&](const std::string& body) {
      v1::LogEntry e = logEntry(0, "INFO", body);
      *e.mutable_timestamp() = at(now - 1, 500000000);
      return e;
    };
    if (polls == 2) logs_.add(kStation, stamped("d"));
    if (polls == 4) {
      logs_.add(kStation, stamped("e"));
      logs_.add(kStation, stamped("f"));
    }
    // The interrupt during the sixth sleep ends follow with status 0 before a sixth poll is sent.
    if (polls == 6) cli_->interrupt();
  };
  const size_t from = getLogsCalls();
  auto r = run({"controller", "logs", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "2025-12-31 23:59:30 [INFO   ] - a\n"
            "2025-12-31 23:59:40 [INFO   ] - b\n"
            "2025-12-31 23:59:50 [INFO   ] - c\n"
            "2026-01-01 00:00:01 [INFO   ] - d\n"
            "2026-01-01 00:00:03 [INFO   ] - e\n"
            "2026-01-01 00:00:03 [INFO   ] - f\n");
  // Six one-second sleeps: one after the backlog and one after each of the five polls.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(6, 1s));

  // The backlog by pages, then each poll from the newest line printed, up
  // to the time of the request; a poll's own pages follow its next tokens.
  auto reqs = requestsSince(from);
  std::vector<std::string> afters;
  for (const auto& req : reqs) {
    afters.push_back(req.after());
    EXPECT_EQ(req.start().seconds(), kT0 - 3600);
  }
  const std::string page2 = "page:" + std::to_string(kT0 - 3600) + ":0:2";
  const std::string fromD = "page:" + std::to_string(kT0 + 1) + ":500000000:2";
  // Each poll's after is the newest printed time, so that line can come back and is skipped. Poll
  // 4, after d's time, gets d and e, then follows fromD for f; poll 5 starts after e and f at
  // 00:00:03.5.
  EXPECT_EQ(afters,
            (std::vector<std::string>{"", page2, "2025-12-31T23:59:50Z", "2025-12-31T23:59:50Z",
                                      "2026-01-01T00:00:01.5Z", "2026-01-01T00:00:01.5Z", fromD,
                                      "2026-01-01T00:00:03.5Z"}));
  // Eight requests: two backlog pages, five polls and the one extra page of the fourth poll.
  ASSERT_EQ(reqs.size(), 8u);
  // A poll's end is the request time: kT0 + 1 for the first poll, after one sleep, and kT0 + 5 for
  // the fifth.
  EXPECT_EQ(reqs[2].end().seconds(), kT0 + 1);
  EXPECT_EQ(reqs[7].end().seconds(), kT0 + 5);
}

// Following, a poll that fails ends the command at once.
TEST_F(ControllerLogs, FollowStopsAtAFailedPoll) {
  selectStation();
  logs_.add(kStation, logEntry(-30, "INFO", "a"));
  // The backlog request has an empty after and succeeds; the first poll has one and is denied. So
  // one line prints, one sleep happens, and PERMISSION_DENIED maps to the access message.
  logs_.setRefusal([](const v1::GetLogsRequest& req) {
    if (req.after().empty()) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
  });
  auto r = run({"controller", "logs", "--follow"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2025-12-31 23:59:30 [INFO   ] - a\n");
  EXPECT_EQ(r.err, "tavrik: not authorized — ask an Admin of your organization for access\n");
  EXPECT_EQ(cli_->clock().sleeps(), std::vector<std::chrono::nanoseconds>{1s});
}

}  // namespace
}  // namespace tavrik
