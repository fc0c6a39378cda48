// Monitors against a fake controller reached straight, as inside a
// runbook: what start sends, what stop records, and the monitors that
// closing a node run stops.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/task_test_fixture.h"
#include "tavrik/appliance/v1/run_report.pb.h"
#include "testing/fake_peripherals.h"
#include "testing/fakestation.h"

namespace tavrik::tasktest {
namespace {

namespace ap = tavrik::appliance::v1;

constexpr char kStart[] = "/tavrik.appliance.v1.RunReportService/StartMonitor";
constexpr char kStop[] = "/tavrik.appliance.v1.RunReportService/StopMonitor";

// Builds a canned series for the fake StopMonitor to return. Only the first stamp carries nanos
// (250000000, a quarter second), so the stop test can check a fractional from-time against a
// whole-second to-time.
ap::MonitorSeries series(uint32_t count, double min, double max, const std::string& verdict,
                         uint32_t errors = 0) {
  ap::MonitorSeries s;
  s.set_count(count);
  s.set_min(min);
  s.set_max(max);
  s.set_verdict(verdict);
  s.set_errors(errors);
  s.mutable_first()->set_seconds(1767225600);
  s.mutable_first()->set_nanos(250000000);
  s.mutable_last()->set_seconds(1767225612);
  return s;
}

// Wires the fake controller's StartMonitor and StopMonitor to fields the tests set. It also
// registers a board with pins 4 READY and 7 RESET and a relay rly with channels 1 pump and 2 fan,
// for the name look-ups.
class MonitorTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // With both variables set, every run counts as inside a runbook; tests unset one to reach the
    // outside case.
    cli_.vars().set("TAVRIK_ENDPOINT", station_.address());
    cli_.vars().set("TAVRIK_RUN_TOKEN", "run-token-1");
    gpio_.add("board", {testkit::gpioPin(4, "READY"), testkit::gpioPin(7, "RESET")});
    relay_.add("rly", {{1, "pump"}, {2, "fan"}});
    // Each accepted start gets the next id: m1, m2 and so on. A refusal returns before the counter
    // moves, so it uses up no id.
    station_.onUnary<ap::StartMonitorRequest, ap::Monitor>(
        kStart,
        [this](const ap::StartMonitorRequest&, ap::Monitor* resp, const testkit::CallInfo&) {
          std::lock_guard<std::mutex> l(mu_);
          if (!startRefusal_.ok()) return startRefusal_;
          resp->set_id("m" + std::to_string(++started_));
          return grpc::Status::OK;
        });
    station_.onUnary<ap::StopMonitorRequest, ap::MonitorSeries>(
        kStop, [this](const ap::StopMonitorRequest& req, ap::MonitorSeries* resp,
                      const testkit::CallInfo&) {
          std::lock_guard<std::mutex> l(mu_);
          // A refusal set for the id wins. Otherwise the canned series for the id is returned, and
          // an id with no canned series gets an empty series with OK.
          if (auto it = stopRefusals_.find(req.id()); it != stopRefusals_.end()) return it->second;
          if (auto it = series_.find(req.id()); it != series_.end()) *resp = it->second;
          return grpc::Status::OK;
        });
  }

  // The Station calls since the last mark, by their short names.
  std::vector<std::string> callsSinceMark() {
    std::vector<std::string> out;
    const auto calls = station_.calls();
    for (size_t i = mark_; i < calls.size(); ++i) {
      const std::string& m = calls[i].info.method;
      // Keeps the text after the last slash, so /tavrik.appliance.v1.RunReportService/StartMonitor
      // becomes StartMonitor.
      out.push_back(m.substr(m.rfind('/') + 1));
    }
    // Moving the mark makes the next call return only calls made after this one.
    mark_ = calls.size();
    return out;
  }
  void markCalls() { mark_ = station_.calls().size(); }

  ap::StartMonitorRequest lastStart() {
    return station_.callsTo(kStart).back().request<ap::StartMonitorRequest>();
  }
  // Ids of every StopMonitor request since the fixture began, in call order; unlike
  // callsSinceMark, it has no mark.
  std::vector<std::string> stoppedIDs() {
    std::vector<std::string> out;
    for (const auto& c : station_.callsTo(kStop))
      out.push_back(c.request<ap::StopMonitorRequest>().id());
    return out;
  }

  testkit::FakeStation station_;
  testkit::FakeGpio gpio_{station_};
  testkit::FakeRelay relay_{station_};
  // Held by both handlers while they read the refusal and series maps and bump started_.
  std::mutex mu_;
  int started_ = 0;
  grpc::Status startRefusal_ = grpc::Status::OK;
  // Keyed by monitor id, as are series_ below.
  std::map<std::string, grpc::Status> stopRefusals_;
  std::map<std::string, ap::MonitorSeries> series_;
  size_t mark_ = 0;
};

// Each refused start must exit 1 with its message, make only the listed calls, leave the state
// file unchanged and send no record. Step with vbus running gives the duplicate-name case
// something to clash with.
TEST_F(MonitorTest, StartRefusals) {
  station_.failOpenAt("nowhere",
                      grpc::Status(grpc::StatusCode::NOT_FOUND, "no peripheral at nowhere"));
  ok({"task", "start", "Step"});
  ok({"task", "monitor", "start", "vbus", "--software", "meter"});
  const std::string before = fileText();
  using Calls = std::vector<std::string>;
  struct Case {
    Args args;  // after "task monitor start"
    std::string err;
    Calls calls;
    bool outside = false;  // TAVRIK_RUN_TOKEN unset
  } cases[] = {
      {{"v", "--software", "meter"},
       "monitor runs only inside a runbook: TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN are not set",
       {},
       true},
      {{"v", "--gpio", "board"}, R"(--gpio takes location:pin, not "board")", {}},
      {{"v", "--gpio", ":4"}, R"(--gpio takes location:pin, not ":4")", {}},
      {{"v", "--gpio", "board:"}, R"(--gpio takes location:pin, not "board:")", {}},
      {{"v", "--relay", "rly"}, R"(--relay takes location:pin, not "rly")", {}},
      {{"v", "--gpio", "board:NOPE"},
       "unknown pin \"NOPE\" — known pins: READY, RESET",
       {"Open", "ListPins", "Close"}},
      {{"v", "--relay", "rly:heater"},
       "unknown relay \"heater\" — known names: pump (1), fan (2)",
       {"Open", "ListChannels", "Close"}},
      {{"v", "--gpio", "board:READY", "--parse", "x"},
       "--parse applies only to --software",
       {"Open", "ListPins", "Close"}},
      {{"v", "--gpio", "nowhere:1"}, "no peripheral at nowhere", {"Open"}},
      {{"v"}, "at least one of the flags in the group [gpio relay software] is required", {}},
      {{"v", "--gpio", "board:4", "--software", "meter"},
       "if any flags in the group [gpio relay software] are set none of the others can be; "
       "[gpio software] were all set",
       {}},
      {{"v", "--software", "meter", "--every", "-1s"},
       "--every must be from 0s to 1193h2m47.295s, not -1s",
       {}},
      {{"v", "--software", "meter", "--every", "1200h"},
       "--every must be from 0s to 1193h2m47.295s, not 1200h0m0s",
       {}},
      {{"v", "--software", "meter", "--parse", "([0-9]+"},
       "--parse \"([0-9]+\" is not a valid regular expression: missing ): ([0-9]+",
       {}},
      {{"vbus", "--software", "meter"}, R"(monitor "vbus" is already running in "Step")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case gets its own environment scope, so the unset token applies to the outside case
    // alone.
    testkit::ScopedEnv env;
    if (c.outside) env.unset("TAVRIK_RUN_TOKEN");
    markCalls();
    Args args = {"task", "monitor", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    // Flag-syntax and flag-group errors make no calls. Unknown pins, unknown relays and a
    // misplaced --parse fail only after the look-up's Open, list call and Close.
    EXPECT_EQ(callsSinceMark(), c.calls);
    EXPECT_EQ(fileText(), before);
    EXPECT_TRUE(sent().empty());
  }
  // No peripheral session is left open after any case, including those that failed after Open.
  EXPECT_TRUE(station_.openHandles().empty());

  // The controller's refusal, in its words; nothing kept.
  startRefusal_ = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "meter is busy");
  markCalls();
  auto r = run({"task", "monitor", "start", "v2", "--software", "meter"});
  EXPECT_EQ(r.err, "tavrik: meter is busy\n");
  // A software source needs no peripheral look-up, so StartMonitor is the only call.
  EXPECT_EQ(callsSinceMark(), (Calls{"StartMonitor"}));
  EXPECT_EQ(fileText(), before);

  // With no node run open the source is looked up, and nothing started.
  ok({"task", "abort"});
  markCalls();
  r = run({"task", "monitor", "start", "v", "--gpio", "board:READY"});
  EXPECT_EQ(r.err,
            "tavrik: a monitor samples into a node run, and none is open: run `tavrik task start` "
            "first\n");
  // The pin is looked up before the missing node run is noticed, and StartMonitor is never
  // reached.
  EXPECT_EQ(callsSinceMark(), (Calls{"Open", "ListPins", "Close"}));
}

TEST_F(MonitorTest, StartSendsTheSourceLimitsAndNodeRun) {
  ok({"task", "start", "Outer"});
  ok({"task", "start", "Step"});
  // open[1] is Step, the innermost node run; every request must name it.
  const auto open = state().Open;
  struct Case {
    Args args;  // after "task monitor start"
    std::string name;
    uint32_t everyMs;
    std::string source;  // as the request's text format shows it
    std::optional<double> lower, upper, marginalLower, marginalUpper;
    std::string unit;
  } cases[] = {
      {{"vbus", "--software", "meter", "--parse", "([0-9.]+) V", "--unit", "V", "--min", "4.75",
        "--max", "5.25"},
       "vbus",
       100,
       R"(software_read { location: "meter" pattern: "([0-9.]+) V" })",
       4.75,
       5.25,
       std::nullopt,
       std::nullopt,
       "V"},
      {{"ready", "--gpio", "board:ready", "--every", "50ms", "--min", "1"},
       "ready",
       50,
       R"(gpio_pin { location: "board" pin: 4 })",
       1,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       ""},
      {{"reset", "--gpio", "board:3", "--every", "1500us"},
       "reset",
       1,
       R"(gpio_pin { location: "board" pin: 3 })",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       ""},
      {{"fan", "--relay", "rly:FAN", "--every", "500us", "--min", "0", "--marginal-min", "0.5",
        "--marginal-max", "0"},
       "fan",
       0,
       R"(relay_channel { location: "rly" channel: 2 })",
       0,
       std::nullopt,
       0.5,
       0.0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"task", "monitor", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    markCalls();
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sent().empty());  // a start records nothing
    const ap::StartMonitorRequest req = lastStart();
    EXPECT_EQ(req.name(), c.name);
    EXPECT_EQ(req.node_run_id(), open[1].ID);
    EXPECT_EQ(req.every_ms(), c.everyMs);
    EXPECT_EQ(req.unit(), c.unit);
    // The source is matched as a substring of the text form, so one string covers the location,
    // the pin or channel, and the pattern.
    std::string text = req.ShortDebugString();
    EXPECT_NE(text.find(c.source), std::string::npos) << text;
    // The has_ checks keep an unset limit apart from a limit of 0: in the fan case, --min 0 and
    // --marginal-max 0 must both arrive as 0.
    EXPECT_EQ(req.has_lower() ? std::optional(req.lower()) : std::nullopt, c.lower);
    EXPECT_EQ(req.has_upper() ? std::optional(req.upper()) : std::nullopt, c.upper);
    EXPECT_EQ(req.has_marginal_lower() ? std::optional(req.marginal_lower()) : std::nullopt,
              c.marginalLower);
    EXPECT_EQ(req.has_marginal_upper() ? std::optional(req.marginal_upper()) : std::nullopt,
              c.marginalUpper);
    // The state keeps the id, the unit and the hard limits only.
    const taskstate::Monitor kept = state().Open[1].Monitors.at(c.name);
    // started_ is the count after this start, so the kept id is the one the fake just returned.
    EXPECT_EQ(kept, (taskstate::Monitor{"m" + std::to_string(started_), c.unit, c.lower, c.upper}));
  }
  // Peripheral look-ups carry the open node run; the run-report calls
  // carry the run's token alone.
  for (const auto& call : station_.calls()) {
    SCOPED_TRACE(call.info.method);
    EXPECT_EQ(call.info.meta("x-tavrik-run-token"), "run-token-1");
    EXPECT_FALSE(call.info.hasMeta("authorization"));
    if (call.info.method.find("RunReportService") != std::string::npos) {
      EXPECT_FALSE(call.info.hasMeta("x-tavrik-task-id"));
    } else {
      EXPECT_EQ(call.info.meta("x-tavrik-task-id"), open[1].ID);
    }
  }
  EXPECT_TRUE(station_.openHandles().empty());
  // The same name may run in an outer and an inner node run.
  ok({"task", "start", "Inner"});
  ok({"task", "monitor", "start", "vbus", "--software", "meter"});
  // Open[1] is Step and Open[2] is Inner; each holds its own vbus.
  EXPECT_EQ(state().Open[1].Monitors.count("vbus"), 1u);
  EXPECT_EQ(state().Open[2].Monitors.count("vbus"), 1u);
}

TEST_F(MonitorTest, StopRecordsTheSeries) {
  ok({"task", "start", "Step"});
  ok({"task", "monitor", "start", "vbus", "--software", "meter", "--unit", "V", "--min", "4.75"});
  ok({"task", "start", "Inner"});
  ok({"task", "monitor", "start", "vbus", "--software", "meter2"});
  // m1 is Step's vbus and m2 is Inner's. m2's min above its max is reported as given, and its 2
  // errors must produce a warning.
  series_["m1"] = series(12, 4.8, 5.125, "pass");
  series_["m2"] = series(3, 1000000, 1e-05, "fail", 2);
  const auto open = state().Open;

  // The innermost first.
  auto r = run({"task", "monitor", "stop", "vbus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "tavrik task: monitor vbus went outside its limits\n"
            "tavrik task: monitor vbus could not read 2 samples\n");
  // Only Inner's m2 is stopped; Step's vbus of the same name still runs.
  EXPECT_EQ(stoppedIDs(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(lines(sent()),
            (Lines{"tavrik.task.observe WARN Monitored vbus: 3 samples, 1e+06 to 1e-05 (fail)"}));
  EXPECT_EQ(sent()[0].attr("tavrik.task.id"), open[1].ID);
  // Open[1] is Inner here; the failed observation is kept on it.
  EXPECT_EQ(state().Open[1].FailedObservations, (std::vector<std::string>{"vbus"}));
  EXPECT_TRUE(state().Open[1].Monitors.empty());

  r = run({"task", "monitor", "stop", "vbus"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stoppedIDs(), (std::vector<std::string>{"m2", "m1"}));
  // sent() holds only this run's records, so index 0 is m1's.
  const CollectedRecord rec = sent().at(0);
  EXPECT_EQ(line(rec), "tavrik.task.observe INFO Monitored vbus: 12 samples, 4.8 to 5.125 V");
  EXPECT_EQ(rec.attr("tavrik.task.id"), open[0].ID);
  EXPECT_EQ(rec.attr("tavrik.observation.name"), "vbus");
  EXPECT_EQ(rec.attr("tavrik.observation.verdict"), "pass");
  EXPECT_EQ(rec.attr("tavrik.observation.series.rows"), "12");
  EXPECT_EQ(rec.attr("tavrik.observation.unit"), "V");
  EXPECT_EQ(rec.attr("tavrik.observation.lower"), "4.75");
  // No upper attribute is expected, because Step's vbus was started without --max.
  EXPECT_FALSE(rec.has("tavrik.observation.upper"));
  EXPECT_EQ(rec.attr("tavrik.observation.series.from"), "2026-01-01T00:00:00.25Z");
  EXPECT_EQ(rec.attr("tavrik.observation.series.to"), "2026-01-01T00:00:12Z");
  for (const auto& call : station_.callsTo(kStop)) {
    EXPECT_EQ(call.info.meta("x-tavrik-run-token"), "run-token-1");
    EXPECT_FALSE(call.info.hasMeta("x-tavrik-task-id"));
  }

  // Neither node has a vbus left.
  r = run({"task", "monitor", "stop", "vbus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: no monitor \"vbus\" is running\n");

  // A refused stop leaves the monitor listed.
  ok({"task", "monitor", "start", "temp", "--software", "meter"});
  // temp got m3, the third accepted start.
  stopRefusals_["m3"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "no monitor m3");
  const std::string before = fileText();
  r = run({"task", "monitor", "stop", "temp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: no monitor m3\n");
  // The refused stop leaves the state file unchanged, so temp is still listed.
  EXPECT_EQ(fileText(), before);
}

TEST_F(MonitorTest, ClosingANodeRunStopsItsMonitorsFirst) {
  ok({"task", "start", "Outer"});
  ok({"task", "monitor", "start", "b", "--software", "meter"});  // m1
  ok({"task", "start", "Step"});
  ok({"task", "monitor", "start", "z", "--software", "meter"});  // m2
  ok({"task", "monitor", "start", "a", "--software", "meter"});  // m3
  series_["m2"] = series(5, 1, 2, "marginal");
  series_["m3"] = series(4, 0, 9, "fail");
  auto r = run({"task", "pass"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "tavrik task: monitor a went outside its limits\n"
            "tavrik task: \"Step\" is recorded as failed: observation a failed\n");
  // Within Step, stops go by name: a (m3) comes before z (m2), though z started first.
  EXPECT_EQ(stoppedIDs(), (std::vector<std::string>{"m3", "m2"}));  // by name
  // The marginal series stays INFO, while the failed observation turns the pass into an ERROR
  // stop.
  EXPECT_EQ(
      lines(sent()),
      (Lines{"tavrik.task.observe WARN Monitored a: 4 samples, 0 to 9 (fail)",
             "tavrik.task.observe INFO Monitored z: 5 samples, 1 to 2 (marginal)",
             "tavrik.task.message ERROR Passed, but observation a failed",
             "tavrik.task.stop ERROR Task \"Step\" failed: Passed, but observation a failed"}));
  // The outer node run's monitor runs on.
  ASSERT_EQ(state().Open.size(), 1u);
  EXPECT_EQ(state().Open[0].Monitors.count("b"), 1u);

  // A stop that fails warns and the others go on; all leave the state.
  ok({"task", "start", "Inner"});
  ok({"task", "monitor", "start", "x", "--software", "meter"});  // m4
  // The refusal's text holds a control byte, which the warning must show escaped.
  stopRefusals_["m4"] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "meter \x1b[2Jgone");
  // An empty series gives "0 samples", with no range and no verdict suffix.
  series_["m1"] = series(0, 0, 0, "");
  r = run({"task", "abort", "--all", "interrupted"});
  EXPECT_EQ(r.status, 0);
  // The warning carries the gRPC code and description, with the control byte written out as text.
  EXPECT_EQ(r.err,
            "tavrik task: monitor x was not stopped: rpc error: code = Unavailable desc = meter "
            "\\x1b[2Jgone\n");
  // Inner's x is stopped before Outer's b, though Outer's b was started first.
  EXPECT_EQ(stoppedIDs(), (std::vector<std::string>{"m3", "m2", "m4", "m1"}));
  // x gets no observe record, yet both node runs still close and the state ends empty.
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.observe INFO Monitored b: 0 samples",
                                  "tavrik.task.stop INFO Task \"Inner\" aborted: interrupted",
                                  "tavrik.task.stop INFO Task \"Outer\" aborted: interrupted"}));
  EXPECT_TRUE(state().Open.empty());
}

TEST_F(MonitorTest, EndStopsEveryMonitorAndNodesWithoutNeedNoController) {
  ok({"task", "start", "A"});
  ok({"task", "monitor", "start", "m", "--software", "meter"});
  ok({"task", "start", "B"});
  ok({"task", "monitor", "start", "n", "--software", "meter"});
  ok({"task", "end"});
  // n (m2, in B) is stopped before m (m1, in A).
  EXPECT_EQ(stoppedIDs(), (std::vector<std::string>{"m2", "m1"}));
  // The observe records of both nodes come before any stop record.
  EXPECT_EQ(lines(sent()),
            (Lines{"tavrik.task.observe INFO Monitored n: 0 samples",
                   "tavrik.task.observe INFO Monitored m: 0 samples",
                   "tavrik.task.stop INFO Task \"B\" aborted: The run ended with this node open",
                   "tavrik.task.stop INFO Task \"A\" aborted: The run ended with this node open",
                   "tavrik.task.stop INFO Run ended: aborted"}));

  // No monitor: no controller is needed, not even inside a runbook.
  cli_.vars().unset("TAVRIK_ENDPOINT");
  markCalls();
  ok({"task", "start", "C"});
  ok({"task", "pass"});
  // Neither the start nor the pass reached the fake.
  EXPECT_TRUE(callsSinceMark().empty());

  // A monitor and no controller to stop it: a warning, and the close goes on.
  cli_.vars().set("TAVRIK_ENDPOINT", station_.address());
  ok({"task", "start", "D"});
  ok({"task", "monitor", "start", "m", "--software", "meter"});
  // Unsetting the endpoint after m has started leaves a monitor with no way to stop it.
  cli_.vars().unset("TAVRIK_ENDPOINT");
  auto r = run({"task", "pass"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "tavrik task: monitors were not stopped: monitor runs only inside a runbook: "
            "TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN are not set\n");
  // m's series was never fetched, so only the stop record is sent.
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.stop INFO Task \"D\" passed"}));
}

// Each close is refused at its flags before any monitor is stopped: exit 1, no StopMonitor, and
// the state file and records untouched.
TEST_F(MonitorTest, ARefusedCloseLeavesTheMonitorsRunning) {
  ok({"task", "start", "A"});
  ok({"task", "monitor", "start", "m", "--software", "meter"});
  const std::string before = fileText();
  for (const Args& args :
       {Args{"task", "pass", "--source", "unit"}, Args{"task", "fail", "--code", "lower-case"},
        Args{"task", "end", "--outcome", "skip"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // stoppedIDs has no mark, so an empty list shows that no pass of the loop stopped anything.
    EXPECT_TRUE(stoppedIDs().empty());
    EXPECT_EQ(fileText(), before);
    EXPECT_TRUE(sent().empty());
  }
}

}  // namespace
}  // namespace tavrik::tasktest
