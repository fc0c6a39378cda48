// The session verbs run in-process against the fake cloud: the calls each
// makes and what it prints, the listing's columns, and the logs of a
// session's windows, printed or followed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_logs.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

constexpr char kAdmin[] = "/tavrik.v1.AdminService/";
// 2026-01-01 00:00:00 UTC, the fake clock's start.
constexpr int64_t kT0 = 1767225600;

const std::string kNoStation =
    "tavrik: no station selected: use --station or run 'tavrik station use'\n";
// What a follow writes to standard error before it streams; the Follow cases expect it to be the
// whole of r.err.
const std::string kNotice = "Following logs (Ctrl+C to stop)...\n";
// A value that holds raw control bytes. It is put into names, units and info to check that the CLI
// never prints such bytes as they are.
const std::string kHostile = "x\x1b]0;pwned\x07y";
// How kHostile is expected to appear in output: each control byte is written as a visible
// backslash escape.
const std::string kHostileShown = "x\\x1b]0;pwned\\ay";

// A timestamp offset seconds from kT0; at(-60) gives 2025-12-31 23:59:00, the Last Data of the
// first List row.
google::protobuf::Timestamp at(int64_t offset) {
  google::protobuf::Timestamp t;
  t.set_seconds(kT0 + offset);
  return t;
}

// An INFO entry at kT0 + offset; entry(-590, ...) prints as 2025-12-31 23:50:10.
v1::LogEntry entry(int64_t offset, const std::string& body) {
  v1::LogEntry e;
  *e.mutable_timestamp() = at(offset);
  e.set_severity("INFO");
  e.set_body(body);
  return e;
}

v1::SessionSummary summary(const std::string& id, const std::string& name,
                           const std::string& stationID, const std::string& stationName) {
  v1::SessionSummary s;
  s.set_session_id(id);
  s.set_name(name);
  s.set_station_id(stationID);
  s.set_station_name(stationName);
  return s;
}

// Builds SCOPED_TRACE labels by joining args with single spaces, so {"session", "show"} becomes
// "session show".
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Each test runs with a fresh signed-in CliEnv. expectRun checks the output, the status and the
// cloud calls of a single run.
class Session : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    // The zone is set before the environment is built, so every time in the expected output reads
    // as UTC.
    zone("UTC");
    fresh();
  }

  // signedIn: with an API key for the fake cloud; else with no credential.
  testkit::CliEnv& fresh(bool signedIn = true) {
    // The old environment is destroyed before the new one is built, so two never exist at once. A
    // signed-out one is never given the cloud, which the "not configured" case relies on.
    cli_.reset();
    cli_.emplace();
    if (signedIn) cli_->useCloud(cloud_);
    return *cli_;
  }

  // An active account whose active Station is st-1.
  void selectStation() {
    // The account points at the fake cloud's address. It is stored, made active, then given st-1
    // (named lab-1) as its Station. ASSERT_FALSE checks that each cliauth call returns no error.
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
    ASSERT_FALSE(cliauth::SetActiveStation("acct", "st-1", "lab-1"));
  }

  // Registers a unary handler under kAdmin + call. Req and Resp must be the method's own request
  // and response types.
  template <class Req, class Resp>
  void on(const std::string& call,
          std::function<grpc::Status(const Req&, Resp*, const testkit::CallInfo&)> fn) {
    cloud_.onUnary<Req, Resp>(kAdmin + call, std::move(fn));
  }

  testkit::CliResult expectRun(const Args& args, const Calls& calls, const std::string& out,
                               const std::string& err, int status) {
    // Only calls recorded from here on are compared, so calls from setup or from earlier runs in
    // the same test are left out.
    const size_t from = cloud_.calls().size();
    auto r = cli_->run(testkit::addGroup<newSessionCommand>, args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
    Calls seen;
    const auto recorded = cloud_.calls();
    // Each call is compared in its text form: the method name followed by its request fields, as
    // in StartSession station_id: "st-1".
    for (size_t i = from; i < recorded.size(); ++i) seen.push_back(testkit::callText(recorded[i]));
    EXPECT_EQ(seen, calls);
    return r;
  }

  testkit::FakeCloud cloud_;
  testkit::FakeLogs logs_{cloud_};
  std::optional<testkit::CliEnv> cli_;
};

// Each bad command line must fail with status 1 before any cloud call, hence the empty call list.
TEST_F(Session, CommandLineMistakes) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"session", "set-info"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"session", "set-info", "a", "b"}, "tavrik: accepts 1 arg(s), received 2\n"},
      {{"session", "show"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"session", "logs"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"session", "start", "--bogus"}, "tavrik: unknown flag: --bogus\n"},
  };
  // With a Station selected, the only error left to hit is the argument or flag check.
  selectStation();
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    expectRun(c.args, {}, "", c.err, 1);
  }
}

// start, stop and set-info act on the active Station, and refuse to run
// without one rather than send an empty Station ID.
TEST_F(Session, Changes) {
  on<v1::StartSessionRequest, v1::StartSessionResponse>(
      "StartSession", [](const auto& req, auto* resp, const auto&) {
        // With info "hostile", the server returns kHostile as the name, to check that the CLI
        // escapes what it prints from a response. An empty requested name gets a name chosen by
        // the server.
        if (req.info() == "hostile") {
          resp->set_name(kHostile);
        } else {
          resp->set_name(req.name().empty() ? "brisk-otter" : req.name());
        }
        resp->set_session_id("0190-aa");
        return grpc::Status::OK;
      });
  on<v1::EndSessionRequest, v1::EndSessionResponse>(
      "EndSession", [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  on<v1::SetSessionInfoRequest, v1::SetSessionInfoResponse>(
      "SetSessionInfo", [](const auto& req, auto*, const auto&) {
        // Only info "refused" fails; the CLI is expected to print its message after "tavrik: ".
        if (req.info() == "refused") {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no session is open");
        }
        return grpc::Status::OK;
      });
  struct Case {
    Args args;
    bool selected;
    Calls calls;
    std::string out;
    std::string err;
    // By default a case succeeds in a signed-in environment; only the last case signs out.
    int status = 0;
    bool signedIn = true;
  } cases[] = {
      {{"session", "start"},
       true,
       {R"(StartSession station_id: "st-1")"},
       "Session started: brisk-otter (0190-aa)\n"},
      {{"session", "start", "u1", "u2,u3", "--info", "rev B", "--name", "evt-7"},
       true,
       {R"(StartSession station_id: "st-1" unit_ids: "u1" unit_ids: "u2,u3" info: "rev B" )"
        R"(name: "evt-7")"},
       "Session started: evt-7 (0190-aa)\nUnits: u1, u2,u3\n"},
      {{"session", "start", "--info", "hostile"},
       true,
       {R"(StartSession station_id: "st-1" info: "hostile")"},
       "Session started: " + kHostileShown + " (0190-aa)\n"},
      {{"session", "stop", "ignored"},
       true,
       {R"(EndSession station_id: "st-1")"},
       "Session stopped.\n"},
      {{"session", "set-info", "rev B"},
       true,
       {R"(SetSessionInfo station_id: "st-1" info: "rev B")"},
       "Session info updated.\n"},
      {{"session", "set-info", "refused"},
       true,
       {R"(SetSessionInfo station_id: "st-1" info: "refused")"},
       "",
       "tavrik: no session is open\n",
       1},
      {{"session", "start", "u1"}, false, {}, "", kNoStation, 1},
      {{"session", "stop"}, false, {}, "", kNoStation, 1},
      {{"session", "set-info", "x"}, false, {}, "", kNoStation, 1},
      // Signing in comes first.
      {{"session", "stop"},
       false,
       {},
       "",
       "tavrik: not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run "
       "without a sign-in\n",
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Every case starts from a fresh environment, so a selection made in one case does not reach
    // the later no-Station cases.
    fresh(c.signedIn);
    if (c.selected) selectStation();
    expectRun(c.args, c.calls, c.out, c.err, c.status);
  }
}

TEST_F(Session, NoStationInsideARun) {
  selectStation();
  // This makes the environment look like the inside of a run. Even with st-1 selected, stop
  // reports no station and makes no call.
  cli_->vars().set("TAVRIK_ENDPOINT", "127.0.0.1:7443");
  expectRun({"session", "stop"}, {}, "", kNoStation, 1);
}

TEST_F(Session, Show) {
  // Every field is filled, with kHostile in a unit and in info. at(-3599) and at(61) print as
  // 23:00:01 and 00:01:01.
  v1::SessionSummary full = summary("0190-aa", "evt-7", "st-1", "lab-1");
  full.add_unit_ids("u1");
  full.add_unit_ids(kHostile);
  full.set_info("rev B " + kHostile);
  *full.mutable_first_data() = at(-3599);
  *full.mutable_last_data() = at(61);
  on<v1::GetSessionRequest, v1::GetSessionResponse>(
      "GetSession", [full](const auto& req, auto* resp, const auto&) {
        // Ids other than 0190-aa, bare and gone get OK with no session. "none" is one of these,
        // and the CLI reports it as not found with the id quoted; gone's server message is printed
        // as sent.
        if (req.session_id() == "0190-aa") *resp->mutable_session() = full;
        // A session with only its id: the expected output has no Units or Info lines and shows "-"
        // for both data times.
        if (req.session_id() == "bare") *resp->mutable_session() = summary("bare", "", "", "");
        if (req.session_id() == "gone") {
          return grpc::Status(grpc::StatusCode::NOT_FOUND, "session gone not found");
        }
        return grpc::Status::OK;
      });
  struct Case {
    std::string id;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {"0190-aa",
       "Name:         evt-7\n"
       "Session ID:   0190-aa\n"
       "Station ID:     st-1\n"
       "Units:        u1, " +
           kHostileShown +
           "\n"
           "Info:         rev B " +
           kHostileShown +
           "\n"
           "First Data:   2025-12-31 23:00:01\n"
           "Last Data:    2026-01-01 00:01:01\n"},
      {"bare",
       "Name:         \n"
       "Session ID:   bare\n"
       "Station ID:     \n"
       "First Data:   -\n"
       "Last Data:    -\n"},
      {"none", "", "tavrik: session \"none\" not found\n", 1},
      {"gone", "", "tavrik: session gone not found\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Every show makes exactly one GetSession call, with the id as given.
    expectRun({"session", "show", c.id}, {R"(GetSession session_id: ")" + c.id + "\""}, c.out,
              c.err, c.status);
  }
}

TEST_F(Session, List) {
  // Each row tests a cut. "thirteen-byte" has 13 bytes, so 9 are kept before "...". In the
  // Japanese name, "ab" plus two 3-byte characters is 8 bytes and a third would make 11, so 8 are
  // kept; the cell is then padded by characters (7 of them, then 6 spaces). "Messplatz-Nord-Süd-2"
  // has 21 bytes and stops at 16, since ü would end at byte 18. The doubled kHostile is cut after
  // escaping: its shown text keeps 9 bytes, the escape counting 4.
  std::vector<v1::SessionSummary> sessions = {
      summary("0190-aa", "exactly12byt", "st-1", "lab-1"),
      summary("0190-bb", "thirteen-byte", "st-2", "station-name-21-bytes"),
      // Cuts by bytes keep characters whole.
      summary("0190-cc", "ab\u65e5\u672c\u8a9e\u30c6\u30b9\u30c8", "st-3",
              "Messplatz-Nord-S\u00fcd-2"),
      summary("0190-dd", "no-name", "st-4", ""),
      summary("0190-ee", kHostile + kHostile, "", ""),
  };
  *sessions[0].mutable_first_data() = at(-3600);
  *sessions[0].mutable_last_data() = at(-60);
  // st-9 gets an empty list, which prints "No sessions found.". Any other request, with or without
  // station_id, gets all five rows.
  on<v1::ListSessionsRequest, v1::ListSessionsResponse>(
      "ListSessions", [sessions](const auto& req, auto* resp, const auto&) {
        if (req.station_id() == "st-9") return grpc::Status::OK;
        for (const auto& s : sessions) *resp->add_sessions() = s;
        return grpc::Status::OK;
      });
  // Columns of 12, 40, 20, 22 and 22 characters; names cut at 12 bytes and
  // Stations at 20, to 9 and 17 bytes and "...".
  const std::string table =
      "NAME         SESSION ID                               STATION              "
      "FIRST DATA             LAST DATA             \n"
      "exactly12byt 0190-aa                                  lab-1                "
      "2025-12-31 23:00:00    2025-12-31 23:59:00   \n"
      "thirteen-... 0190-bb                                  station-name-21-b... "
      "-                      -                     \n"
      "ab\u65e5\u672c...      0190-cc                                  Messplatz-Nord-S...  "
      "-                      -                     \n"
      "no-name      0190-dd                                  st-4                 "
      "-                      -                     \n"
      "x\\x1b]0;p... 0190-ee                                                       "
      "-                      -                     \n";
  struct Case {
    std::string name;
    std::optional<std::string> station;
    Calls calls;
    std::string out;
  } cases[] = {
      {"every Station's sessions without a selection", std::nullopt, {"ListSessions"}, table},
      {"the selected Station's", "st-1", {R"(ListSessions station_id: "st-1")"}, table},
      {"none", "st-9", {R"(ListSessions station_id: "st-9")"}, "No sessions found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The Station is selected and then replaced by *c.station, so ListSessions carries that id.
    // With no selection, the request carries none and lists every Station's sessions.
    if (c.station) {
      selectStation();
      ASSERT_FALSE(cliauth::SetActiveStation("acct", *c.station, ""));
    }
    // The extra "ignored" argument is accepted and changes nothing in the call.
    expectRun({"session", "list", "ignored"}, c.calls, c.out, "", 0);
  }
}

class SessionLogs : public Session {
 protected:
  // Three windows of st-7: the first and last hold lines, the middle none.
  // Session "open" has one window that has not ended.
  void SetUp() override {
    Session::SetUp();
    // Besides the three windows: "empty" has no windows and no Station, "gone" fails with
    // NOT_FOUND, and "unstarted" gets the same three windows with no starts.
    on<v1::GetSessionWindowsRequest, v1::GetSessionWindowsResponse>(
        "GetSessionWindows", [](const auto& req, auto* resp, const auto&) {
          if (req.session_id() == "empty") return grpc::Status::OK;
          if (req.session_id() == "gone") {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "no session gone");
          }
          resp->set_station_id("st-7");
          if (req.session_id() == "open") {
            *resp->add_windows()->mutable_start() = at(-200);
            return grpc::Status::OK;
          }
          // The windows are -600..-500, -400..-300 and -200..-100. The -450 entry falls between
          // the first two, and -150 falls inside the last.
          for (auto [start, end] : {std::pair{-600, -500}, {-400, -300}, {-200, -100}}) {
            auto* w = resp->add_windows();
            if (req.session_id() != "unstarted") *w->mutable_start() = at(start);
            *w->mutable_end() = at(end);
          }
          return grpc::Status::OK;
        });
    logs_.add("st-7", entry(-590, "one"));
    logs_.add("st-7", entry(-550, "two"));
    logs_.add("st-7", entry(-450, "between windows"));
    logs_.add("st-7", entry(-150, "three"));
    // The same time on st-1 never appears in any expected output. This shows that logs are read
    // from the Station the windows name, not from the selected one.
    logs_.add("st-1", entry(-150, "another station"));
  }
};

// The JSON line of entry(-590, "one"). attributes, eventName and unit are present even though they
// are empty.
const std::string kJSONOne =
    R"({"timestamp":"2025-12-31T23:50:10Z","severity":"INFO","body":"one","attributes":{},)"
    R"("eventName":"","unit":""})"
    "\n";

TEST_F(SessionLogs, Windows) {
  // One entry per page, so the first window, which holds "one" and "two", needs a second GetLogs
  // call that carries the page token in after.
  logs_.setPageSize(1);
  const std::string logs = R"(GetLogs station_id: "st-7" start { seconds: )";
  // The text form of one window's GetLogs call. window(-600, -500) starts at kT0 - 600 seconds,
  // and the CLI is expected to ask for 200 per page though the fake returns 1.
  auto window = [&](int64_t start, int64_t end, const std::string& after = "") {
    std::string s = logs + std::to_string(kT0 + start) +
                    " } end { seconds: " + std::to_string(kT0 + end) + " }";
    if (!after.empty()) s += R"( after: ")" + after + "\"";
    return s + " page_size: 200";
  };
  // The token the fake returns after the first page of the first window, built here to match what
  // the CLI must send back.
  const std::string walk = "page:" + std::to_string(kT0 - 600) + ":0:1";
  // One window lookup, then two calls for the first window, one for the empty middle window and
  // one for the last, in that order.
  const Calls calls = {R"(GetSessionWindows session_id: "s1")", window(-600, -500),
                       window(-600, -500, walk), window(-400, -300), window(-200, -100)};
  struct Case {
    Args args;
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {{"session", "logs", "s1"},
       calls,
       "2025-12-31 23:50:10 [INFO   ] one\n"
       "2025-12-31 23:50:50 [INFO   ] two\n"
       "...\n"
       "...\n"
       "2025-12-31 23:57:30 [INFO   ] three\n"},
      {{"session", "logs", "s1", "--format", "json"},
       calls,
       kJSONOne +
           R"({"timestamp":"2025-12-31T23:50:50Z","severity":"INFO","body":"two","attributes":{},)"
           R"("eventName":"","unit":""})"
           "\n"
           R"({"timestamp":"2025-12-31T23:57:30Z","severity":"INFO","body":"three",)"
           R"("attributes":{},"eventName":"","unit":""})"
           "\n"},
      {{"session", "logs", "open"},
       {R"(GetSessionWindows session_id: "open")",
        logs + std::to_string(kT0 - 200) + " } page_size: 200"},
       "2025-12-31 23:57:30 [INFO   ] three\n"},
      {{"session", "logs", "empty"},
       {R"(GetSessionWindows session_id: "empty")"},
       "No session data found.\n"},
      {{"session", "logs", "empty", "-f"},
       {R"(GetSessionWindows session_id: "empty")"},
       "No session data found.\n"},
      {{"session", "logs", "gone"},
       {R"(GetSessionWindows session_id: "gone")"},
       "",
       "tavrik: no session gone\n",
       1},
  };
  // Text output puts one "..." line between each pair of windows, even around the empty middle
  // one, so three windows give two; JSON has no separators. "open" is read from its start with no
  // end. "empty" prints its notice even with -f, without opening a stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    expectRun(c.args, c.calls, c.out, c.err, c.status);
  }
}

// A window whose logs fail ends the command after what came before.
TEST_F(SessionLogs, AFailedWindow) {
  // Only the middle window's request (start kT0 - 400) fails. By then the first window's lines and
  // the separator after it are already printed.
  logs_.setRefusal([](const v1::GetLogsRequest& req) {
    if (req.start().seconds() != kT0 - 400) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "log store restarting");
  });
  // --debug adds a second stderr line with the wrapped RPC error; the last window's line is not
  // printed.
  auto r = cli_->run(testkit::addGroup<newSessionCommand>, {"--debug", "session", "logs", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "2025-12-31 23:50:10 [INFO   ] one\n"
            "2025-12-31 23:50:50 [INFO   ] two\n"
            "...\n");
  EXPECT_EQ(r.err,
            "tavrik: log store restarting\n"
            "tavrik: debug: GetLogs: rpc error: code = Unavailable desc = log store restarting\n");
}

// --follow streams the session from its first window on, until Ctrl+C.
TEST_F(SessionLogs, Follow) {
  struct Case {
    Args args;
    int64_t since;
    std::string out;
  } cases[] = {
      {{"session", "logs", "s1", "-f"},
       kT0 - 600,
       "2025-12-31 23:50:10 [INFO   ] one\n2025-12-31 23:50:10 [INFO   ] x\\ny\n"},
      {{"session", "logs", "s1", "--follow", "--format", "json"},
       kT0 - 600,
       kJSONOne + R"({"timestamp":"2025-12-31T23:50:10Z","severity":"INFO","body":"x\ny",)"
                  R"("attributes":{},"eventName":"","unit":""})"
                  "\n"},
      // A window without a start begins at the epoch.
      {{"session", "logs", "unstarted", "-f"},
       0,
       "2025-12-31 23:50:10 [INFO   ] one\n2025-12-31 23:50:10 [INFO   ] x\\ny\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    fresh();
    selectStation();  // the session's Station is followed, not the active one
    // One scripted stream sends three entries and then breaks with UNAVAILABLE. When the stream is
    // opened again, the callback interrupts the CLI as Ctrl+C would.
    logs_.setStreams({{{entry(-590, "one"), entry(-590, "x\ny"), entry(-590, "one")},
                       grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")}},
                     [this] { cli_->interrupt(); });
    // Counted before the run, since the fixture's cloud keeps the calls of earlier cases.
    const size_t from = cloud_.callsTo("/tavrik.v1.AdminService/WatchLogs").size();
    auto r = cli_->run(testkit::addGroup<newSessionCommand>, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The repeated "one" at the same time is expected only once. The newline inside "x\ny" is
    // shown escaped in text.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kNotice);
    // There is exactly one pause, of one second, between the broken stream and its reopening.
    EXPECT_EQ(cli_->clock().sleeps(), std::vector<std::chrono::nanoseconds>{1s});
    auto calls = cloud_.callsTo("/tavrik.v1.AdminService/WatchLogs");
    // Two WatchLogs calls: the first one, and the reopening.
    ASSERT_EQ(calls.size() - from, 2u);
    const auto req = calls[from].request<v1::WatchLogsRequest>();
    EXPECT_EQ(req.station_id(), "st-7");
    EXPECT_EQ(req.session_id(), c.args[2]);
    EXPECT_EQ(req.signal(), "");
    // The first stream starts at the start of the session's first window: kT0 - 600, or 0 for a
    // window without a start. The reopening resumes from kT0 - 590, the time of the last entry
    // received.
    EXPECT_EQ(req.since().seconds(), c.since);
    EXPECT_EQ(calls[from + 1].request<v1::WatchLogsRequest>().since().seconds(), kT0 - 590);
  }
}

}  // namespace
}  // namespace tavrik
