// The task verbs in-process: the task state file they share in a temporary
// folder, the records a loopback collector receives, and what they print
// when no collector answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/task_test_fixture.h"
#include "common/pkg/runplan/runplan.h"

namespace tavrik::tasktest {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Matches lower-case hex in 8-4-4-4-12 groups, with the third group starting with 4 and the fourth
// with 8, 9, a or b. That is the layout of a random (version 4) UUID. It is used for ids that
// differ on every run, so the tests check only their shape.
constexpr char kUUID[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// flash declares vbat with hard and marginal limits and temp with hard ones.
constexpr char kPlan[] = R"({
  "nodes": [
    {"key": "board", "kind": "group", "name": "Board"},
    {"key": "flash", "parent": "board", "kind": "step", "name": "Flash firmware",
     "observations": [
       {"name": "vbat", "unit": "V", "lower": 4.1, "upper": 4.4,
        "marginal_lower": 4.15, "marginal_upper": 4.35},
       {"name": "temp", "unit": "C", "lower": 20, "upper": 30}]}]})";

// The body the plan verb is expected to send for kPlan. Whitespace is dropped and each object's
// keys are sorted in byte order, so "lower" comes before "marginal_lower" and "parent" moves after
// "observations". Numbers keep their written form: 4.1 and 20 stay as they are. Its
// runplan::Digest is the digest that both the file and the standard-input forms must report.
constexpr char kCanonicalPlan[] =
    R"({"nodes":[{"key":"board","kind":"group","name":"Board"},{"key":"flash","kind":"step",)"
    R"("name":"Flash firmware","observations":[{"lower":4.1,"marginal_lower":4.15,)"
    R"("marginal_upper":4.35,"name":"vbat","unit":"V","upper":4.4},{"lower":20,"name":"temp",)"
    R"("unit":"C","upper":30}],"parent":"board"}]})";

// Every refusal must exit with status 1 and print "tavrik: " plus the message on stderr, with
// nothing on stdout. It must send no record and leave the state file byte for byte as it was after
// the first start. Opening "Outer" first means the comparison runs against a state that already
// holds an open node run.
TEST_F(TaskTest, RefusalsChangeNothingAndSendNothing) {
  ok({"task", "start", "Outer"});
  const std::string before = fileText();
  // A path inside the temporary folder that is never created, so the plan verb fails to open it.
  const std::string missing = dir_.path() + "/missing.json";
  // input is fed to the verb as standard input. It is empty except in the oversized --stdin case,
  // where (4 << 20) + 1 = 4194305 spaces is one byte past the 4 MiB limit. /dev/zero never ends,
  // so only that same limit stops the read.
  struct Case {
    Args args;
    std::string err;
    std::string input;
  } cases[] = {
      {{"task", "start"}, "start needs a name, or --key"},
      {{"task", "start", "#", "!"},
       R"(the name "# !" has no letter or digit to make a key from: give --key)"},
      {{"task", "start", "x", "--iter", "slot"}, R"(invalid datapoint "slot": expected key=value)"},
      {{"task", "start", "x", "--attempt", "-1"}, "--attempt must be 1 or more, not -1"},
      {{"task", "start", "x", "--parent", "flash"}, R"(no open node run has key "flash")"},
      {{"task", "plan"}, "give a plan file, or --stdin"},
      {{"task", "plan", "a.json", "b.json"}, "accepts at most 1 arg(s), received 2"},
      {{"task", "plan", "--stdin", "a.json"}, "give a plan file, or --stdin"},
      {{"task", "plan", missing}, "read the plan: open " + missing + ": no such file or directory"},
      {{"task", "plan", file("bad.json", R"({"nodes":[]})")}, R"(the plan has no "nodes")"},
      {{"task", "plan", "/dev/zero"}, "read the plan: /dev/zero is longer than 4 MiB"},
      {{"task", "plan", "--stdin"},
       "read the plan: standard input is longer than 4 MiB",
       std::string((size_t{4} << 20) + 1, ' ')},
      {{"task", "stop"}, "stop needs --outcome"},
      {{"task", "stop", "--outcome", "skip"},
       R"(--outcome must be one of aborted, error, fail, inconclusive, pass, skipped, not "skip")"},
      {{"task", "end", "--outcome", "skip"},
       R"(--outcome must be one of aborted, error, fail, inconclusive, pass, skipped, not "skip")"},
      {{"task", "pass", "extra"}, R"(unknown command "extra" for "tavrik task pass")"},
      {{"task", "pass", "--source", "unit"}, "--source applies only to a fail or an error"},
      {{"task", "fail", "--source", "operator"},
       R"(--source must be unit, test or infrastructure, not "operator")"},
      {{"task", "fail", "--code", "FLASH", "--code", "flash"},
       R"(diagnosis code "flash" must be upper-case letters, digits and underscores)"},
      {{"task", "error", "boom", "--code", "e-flash"},
       R"(diagnosis code "e-flash" must be upper-case letters, digits and underscores)"},
      {{"task", "debug"}, "requires at least 1 arg(s), only received 0"},
      {{"task", "observe"}, "requires at least 1 arg(s), only received 0"},
      {{"task", "observe", "a=1", "b=2", "--unit", "V"},
       "--unit and the limits apply to one value: record several values with limits from the "
       "plan"},
      {{"task", "observe", "a=1", "b=2", "--min", "0"},
       "--unit and the limits apply to one value: record several values with limits from the "
       "plan"},
      {{"task", "observe", "novalue"}, R"(invalid datapoint "novalue": expected key=value)"},
      {{"task", "observe", "=1"}, R"(invalid datapoint "=1": expected key=value)"},
      {{"task", "data", "x=1", "--coord", "slot"},
       R"(invalid datapoint "slot": expected key=value)"},
      {{"task", "info", "message", "k"}, R"(invalid datapoint "k": expected key=value)"},
  };
  // Each case runs against the same state left by the start above. That is why fileText() can be
  // compared with the single snapshot taken before the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Set on every pass so the large input of one case never reaches the next one.
    cli_.input = c.input;
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    // sent() is expected to hold only the records of the latest verb, so empty here means this
    // refusal sent nothing.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fileText(), before);
  }
}

// The words after "start" are joined with spaces into the name "Flash slot a". The key is the
// lower-case words joined by hyphens, "flash-slot-a". With no --iter the series equals the key,
// and a first start has no parent.
TEST_F(TaskTest, StartOpensNestedNodeRuns) {
  // The session id comes from the environment and shows up as the tavrik.session.id attribute of
  // each record checked here.
  cli_.vars().set("TAVRIK_SESSION_ID", "sess-1");
  ok({"task", "start", "Flash", "slot", "a"});
  auto st = state();
  ASSERT_EQ(st.Open.size(), 1u);
  const taskstate::Node outer = st.Open[0];
  EXPECT_THAT(outer.ID, MatchesRegex(kUUID));
  EXPECT_EQ(outer.Key, "flash-slot-a");
  EXPECT_EQ(outer.Name, "Flash slot a");
  EXPECT_EQ(outer.Kind, "task");
  EXPECT_EQ(outer.Series, "flash-slot-a");
  EXPECT_EQ(outer.Parent, "");
  // The clock is a controllable fake, so start times can be compared for exact equality.
  EXPECT_EQ(outer.StartedAt.point(), cli_.clock().now());
  ASSERT_EQ(sent().size(), 1u);
  const CollectedRecord first = sent()[0];
  EXPECT_EQ(line(first), R"(tavrik.task.start INFO Started task "Flash slot a")");
  // 9 is the OpenTelemetry log severity number for INFO. The other tests expect 5 for DEBUG, 13
  // for WARN and 17 for ERROR.
  EXPECT_EQ(first.severityNumber, 9);
  // Both record timestamps must equal the fake clock in nanoseconds since the epoch, with no
  // separate observed time.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cli_.clock().now().time_since_epoch())
          .count();
  EXPECT_EQ(first.timeUnixNano, static_cast<uint64_t>(ns));
  EXPECT_EQ(first.observedTimeUnixNano, static_cast<uint64_t>(ns));
  // The fixed attributes first, then the record's own in byte order.
  std::vector<std::string> keys;
  // attributes keeps the order the collector received, so collecting the keys checks both the set
  // and the order. Of the record's own keys, attempt, kind, name and node come out sorted.
  for (const auto& [k, v] : first.attributes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tavrik.session.id", "tavrik.user.id", "tavrik.task.id", "tavrik.emitter.id",
                      "tavrik.event.count", "tavrik.event.id", "tavrik.task.attempt",
                      "tavrik.task.kind", "tavrik.task.name", "tavrik.task.node"}));
  EXPECT_EQ(first.attr("tavrik.session.id"), "sess-1");
  // A fixed expected user id. Unlike the task, emitter and event ids, it is compared exactly
  // rather than by shape.
  EXPECT_EQ(first.attr("tavrik.user.id"), "0de1f857-d141-566d-93ce-f07e8bb30720");
  EXPECT_EQ(first.attr("tavrik.task.id"), outer.ID);
  EXPECT_EQ(first.attr("tavrik.emitter.id"), st.EmitterID);
  EXPECT_THAT(st.EmitterID, MatchesRegex(kUUID));
  // The event count starts at 1 with the first record of a fresh state and grows by one per record
  // across invocations.
  EXPECT_EQ(first.attr("tavrik.event.count"), "1");
  EXPECT_THAT(first.attr("tavrik.event.id"), MatchesRegex(kUUID));
  EXPECT_EQ(first.attr("tavrik.task.attempt"), "1");
  EXPECT_EQ(first.attr("tavrik.task.kind"), "task");
  EXPECT_EQ(first.attr("tavrik.task.name"), "Flash slot a");
  EXPECT_EQ(first.attr("tavrik.task.node"), "flash-slot-a");

  cli_.clock().advance(1500ms);
  // With only --key, the name falls back to the key "vbat". The series is the key followed by each
  // iteration as key=value, sorted by key and separated by NUL bytes. Here that is "vbat", NUL,
  // "rail=3v3", NUL, "slot=c": 4 + 1 + 8 + 1 + 6 = 20 bytes.
  ok({"task", "start", "--key", "vbat", "--kind", "measure", "--iter", "slot=b", "--iter", "slot=c",
      "--iter", "rail=3v3"});
  st = state();
  ASSERT_EQ(st.Open.size(), 2u);
  const taskstate::Node& inner = st.Open[1];
  // A start with no --parent opens under the innermost open node run, which is outer here.
  EXPECT_EQ(inner.Parent, outer.ID);
  EXPECT_EQ(inner.Name, "vbat");
  EXPECT_EQ(inner.Series, std::string("vbat\0rail=3v3\0slot=c", 20));
  ASSERT_EQ(sent().size(), 1u);
  const auto attrs = sent()[0].attrs();
  EXPECT_EQ(attrs.at("tavrik.task.parent"), outer.ID);
  EXPECT_EQ(attrs.at("tavrik.task.kind"), "measure");
  EXPECT_EQ(attrs.at("tavrik.task.iteration.slot"), "c");  // the later one wins
  EXPECT_EQ(attrs.at("tavrik.task.iteration.rail"), "3v3");
  // The count of 2 and the unchanged emitter id show that both survive between invocations through
  // the state file.
  EXPECT_EQ(attrs.at("tavrik.event.count"), "2");
  EXPECT_EQ(attrs.at("tavrik.emitter.id"), st.EmitterID);
  // Each record gets its own event id, even within one emitter.
  EXPECT_NE(attrs.at("tavrik.event.id"), first.attr("tavrik.event.id"));
  EXPECT_EQ(inner.StartedAt.point(), cli_.clock().now());
}

// Attempt numbers are kept per series. A plain start takes the stored count plus one, and
// --attempt sets the attempt directly. Tracing k: 1, 2, then 5 by flag. After that a flagged 2 is
// sent but the stored 5 stays, so the next plain start gives 6. Each iteration set is its own
// series starting at 1. Reopening a series that is still open nests it and counts as the next
// attempt.
TEST_F(TaskTest, AttemptsCountPerSeries) {
  struct Step {
    Args args;
    std::string attempt;  // of the start record; "" for a close
  } steps[] = {
      {{"task", "start", "--key", "k"}, "1"},
      {{"task", "pass"}, ""},
      {{"task", "start", "--key", "k"}, "2"},
      {{"task", "pass"}, ""},
      {{"task", "start", "--key", "k", "--attempt", "5"}, "5"},
      {{"task", "pass"}, ""},
      {{"task", "start", "--key", "k", "--attempt", "2"}, "2"},  // does not lower the count
      {{"task", "pass"}, ""},
      {{"task", "start", "--key", "k"}, "6"},
      {{"task", "start", "--key", "k", "--iter", "slot=a"}, "1"},
      {{"task", "start", "--key", "k", "--iter", "slot=b"}, "1"},
      {{"task", "start", "--key", "k", "--iter", "slot=b"}, "2"},  // open twice: nested
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.args));
    ok(s.args);
    // Close steps carry an empty attempt and only have to succeed.
    if (!s.attempt.empty()) {
      ASSERT_EQ(sent().size(), 1u);
      EXPECT_EQ(sent()[0].attr("tavrik.task.attempt"), s.attempt);
    }
  }
  const auto st = state();
  // The open runs are k (attempt 6), k with slot=a, and k with slot=b twice. Each start nests in
  // the one before, because nothing closed after the "6" start.
  ASSERT_EQ(st.Open.size(), 4u);
  EXPECT_EQ(st.Open[3].Parent, st.Open[2].ID);
  EXPECT_EQ(st.Open[3].Series, st.Open[2].Series);
  // Keys of Attempts are whole series strings with their embedded NUL, so the 8-byte std::string
  // constructor is needed. A plain literal would stop at the NUL.
  EXPECT_EQ(st.Attempts,
            (std::map<std::string, int64_t>{
                {"k", 6}, {std::string("k\0slot=a", 8), 1}, {std::string("k\0slot=b", 8), 2}}));
}

// Two runs with key "a" are open; --parent must pick the one opened last, not the first match.
TEST_F(TaskTest, ParentNamesAnOpenNodeRunByKey) {
  ok({"task", "start", "--key", "a"});
  ok({"task", "start", "--key", "b"});
  ok({"task", "start", "--key", "a"});
  ok({"task", "start", "--key", "c", "--parent", "a"});
  auto st = state();
  ASSERT_EQ(st.Open.size(), 4u);
  EXPECT_EQ(st.Open[3].Parent, st.Open[2].ID);  // the innermost a
  // c closes first; its outcome goes to that a.
  ok({"task", "fail"});
  st = state();
  EXPECT_EQ(st.Open[2].Children.at("c").Result, "fail");
  EXPECT_TRUE(st.Open[1].Children.empty());
}

// Nothing is open, so the plan record carries no task id. Its body is the canonical form of kPlan,
// and its digest attribute is runplan::Digest of that canonical form.
TEST_F(TaskTest, PlanNamesNodesAndIsFixedOnceOneCloses) {
  ok({"task", "plan", file("plan.json", kPlan)});
  ASSERT_EQ(sent().size(), 1u);
  const CollectedRecord plan = sent()[0];
  EXPECT_EQ(line(plan), std::string("tavrik.task.plan INFO ") + kCanonicalPlan);
  EXPECT_EQ(plan.attr("tavrik.plan.digest"), runplan::Digest(kCanonicalPlan));
  EXPECT_FALSE(plan.has("tavrik.task.id"));

  // Replaced before a node run closes; the same plan from standard input.
  cli_.input = kPlan;
  // A second plan is accepted while no node run has closed. Sending the same text on stdin must
  // give the same digest.
  ok({"task", "plan", "--stdin"});
  EXPECT_EQ(sent()[0].attr("tavrik.plan.digest"), runplan::Digest(kCanonicalPlan));

  // A start by key alone takes the name "Flash firmware" and the kind "step" from the plan node
  // with that key.
  ok({"task", "start", "--key", "flash"});
  EXPECT_EQ(sent()[0].body, R"(Started task "Flash firmware")");
  EXPECT_EQ(sent()[0].attr("tavrik.task.kind"), "step");
  // Flags and a given name win over the plan's kind and name for "board".
  ok({"task", "start", "--key", "board", "--kind", "fixture", "Main board"});
  EXPECT_EQ(sent()[0].attr("tavrik.task.name"), "Main board");
  EXPECT_EQ(sent()[0].attr("tavrik.task.kind"), "fixture");
  // The first close fixes the plan, so the next plan verb is refused without sending anything.
  ok({"task", "pass"});

  auto r = run({"task", "plan", file("plan.json", kPlan)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: the plan cannot change once a node run has closed\n");
  EXPECT_TRUE(sent().empty());

  // After reset() the plan is accepted again. offline() makes the verb print "Declared plan" and
  // the digest on stdout instead of sending a record.
  offline();
  reset();
  r = run({"task", "plan", file("plan.json", kPlan)});
  EXPECT_EQ(r.out, "Declared plan " + runplan::Digest(kCanonicalPlan) + "\n");
  EXPECT_EQ(r.err, "");
}

// Plan limits for vbat are 4.1 to 4.4 hard and 4.15 to 4.35 marginal; temp is 20 to 30. temp=20
// and temp=30 pass, so the bounds are inclusive. 4.12 lies between 4.1 and 4.15, so it is
// marginal, not failed. Values that do not parse as finite numbers are text: 1e400 overflows a
// double, and NaN, Inf, 0x10 and " 1" are not accepted either. Only the first "=" splits, so a=1=2
// gives the text "1=2". Limits never judge text or bool values.
TEST_F(TaskTest, ObservationsAreJudgedAgainstFlagsAndPlan) {
  ok({"task", "plan", file("plan.json", kPlan)});
  // severity and body form the expected line(rec). notice is what must appear on stderr, and only
  // a fail or a marginal verdict prints one.
  struct Case {
    Args args;  // after "task observe"
    std::string type, verdict, severity, body;
    // lower and upper report only limits given by flag. The plan's limits judge the value but are
    // not sent, so vbat=4.21 alone has neither attribute. Flag limits are sent reformatted: --min
    // 1e6 is sent as "1e+06", while the observed value keeps its written text.
    std::string unit, lower, upper;  // "" for absent
    std::string notice;
  } cases[] = {
      {{"vbat=4.21"}, "num", "pass", "INFO", "Observed vbat=4.21 V", "V", "", "", ""},
      {{"vbat=4.21", "--max", "4.2"},
       "num",
       "fail",
       "WARN",
       "Observed vbat=4.21 V (fail)",
       "V",
       "",
       "4.2",
       "tavrik task: vbat=4.21 is outside its limits\n"},
      // --max replaces the plan's upper limit only: its lower one still holds.
      {{"vbat=4.0", "--max", "4.2"},
       "num",
       "fail",
       "WARN",
       "Observed vbat=4.0 V (fail)",
       "V",
       "",
       "4.2",
       "tavrik task: vbat=4.0 is outside its limits\n"},
      {{"vbat=4.12"},
       "num",
       "marginal",
       "INFO",
       "Observed vbat=4.12 V (marginal)",
       "V",
       "",
       "",
       "tavrik task: vbat=4.12 is outside its marginal limits\n"},
      {{"temp=20"}, "num", "pass", "INFO", "Observed temp=20 C", "C", "", "", ""},
      {{"temp=30"}, "num", "pass", "INFO", "Observed temp=30 C", "C", "", "", ""},
      {{"temp=30.5"},
       "num",
       "fail",
       "WARN",
       "Observed temp=30.5 C (fail)",
       "C",
       "",
       "",
       "tavrik task: temp=30.5 is outside its limits\n"},
      {{"vbat=4.21", "--unit", "mV"},
       "num",
       "pass",
       "INFO",
       "Observed vbat=4.21 mV",
       "mV",
       "",
       "",
       ""},
      {{"x=5"}, "num", "unset", "INFO", "Observed x=5", "", "", "", ""},
      {{"x=-2.5e3"}, "num", "unset", "INFO", "Observed x=-2.5e3", "", "", "", ""},
      {{"x=-1", "--min", "0"},
       "num",
       "fail",
       "WARN",
       "Observed x=-1 (fail)",
       "",
       "0",
       "",
       "tavrik task: x=-1 is outside its limits\n"},
      {{"x=5", "--min", "1e6"},
       "num",
       "fail",
       "WARN",
       "Observed x=5 (fail)",
       "",
       "1e+06",
       "",
       "tavrik task: x=5 is outside its limits\n"},
      {{"x=1", "--no-verdict", "--min", "3"},
       "num",
       "unset",
       "INFO",
       "Observed x=1",
       "",
       "3",
       "",
       ""},
      {{"x=6", "--marginal-max", "5"},
       "num",
       "marginal",
       "INFO",
       "Observed x=6 (marginal)",
       "",
       "",
       "",
       "tavrik task: x=6 is outside its marginal limits\n"},
      {{"ok=true"}, "bool", "unset", "INFO", "Observed ok=true", "", "", "", ""},
      {{"ok=true", "--max", "0"}, "bool", "unset", "INFO", "Observed ok=true", "", "", "0", ""},
      {{"note=hello"}, "text", "unset", "INFO", "Observed note=hello", "", "", "", ""},
      {{"x=1e400"}, "text", "unset", "INFO", "Observed x=1e400", "", "", "", ""},
      {{"x=NaN"}, "text", "unset", "INFO", "Observed x=NaN", "", "", "", ""},
      {{"x=Inf", "--min", "0"}, "text", "unset", "INFO", "Observed x=Inf", "", "0", "", ""},
      {{"x=0x10"}, "text", "unset", "INFO", "Observed x=0x10", "", "", "", ""},
      {{"x= 1"}, "text", "unset", "INFO", "Observed x= 1", "", "", "", ""},
      {{"a=1=2"}, "text", "unset", "INFO", "Observed a=1=2", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case opens a fresh flash run and aborts it at the end, so DataCount, FailedObservations
    // and Marginal reflect this one observation only.
    ok({"task", "start", "--key", "flash"});
    Args args = {"task", "observe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A failed observation still exits with status 0: the verdict goes into the record and the
    // notice, not the exit code.
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.notice);
    ASSERT_EQ(sent().size(), 1u);
    const CollectedRecord rec = sent()[0];
    EXPECT_EQ(line(rec), "tavrik.task.observe " + c.severity + " " + c.body);
    EXPECT_EQ(rec.attr("tavrik.observation.type"), c.type);
    EXPECT_EQ(rec.attr("tavrik.observation.verdict"), c.verdict);
    EXPECT_EQ(rec.attr("tavrik.observation.unit"), c.unit);
    // attr() gives "" both for an absent attribute and an empty one, so has() is checked too, to
    // prove that absent limits and units are left out rather than sent empty.
    EXPECT_EQ(rec.has("tavrik.observation.unit"), !c.unit.empty());
    EXPECT_EQ(rec.attr("tavrik.observation.lower"), c.lower);
    EXPECT_EQ(rec.has("tavrik.observation.lower"), !c.lower.empty());
    EXPECT_EQ(rec.attr("tavrik.observation.upper"), c.upper);
    EXPECT_EQ(rec.has("tavrik.observation.upper"), !c.upper.empty());
    const auto st = state();
    ASSERT_EQ(st.Open.size(), 1u);
    EXPECT_EQ(rec.attr("tavrik.task.id"), st.Open[0].ID);
    EXPECT_EQ(st.Open[0].DataCount, 1);
    // Only a fail adds to the run's FailedObservations, and only a marginal verdict sets Marginal.
    // Both matter later, when the run is closed.
    EXPECT_EQ(st.Open[0].FailedObservations.size(), c.verdict == "fail" ? 1u : 0u);
    EXPECT_EQ(st.Open[0].Marginal, c.verdict == "marginal");
    ok({"task", "abort"});
  }
}

// Data with no open node run first opens a run named "New task" with key new-task, then sends a
// WARN message, then one observe record per value. --coord pairs become
// tavrik.observation.coords.<key> attributes.
TEST_F(TaskTest, ValuesWithoutAnOpenNodeRunStartNewTask) {
  ok({"task", "data", "t=1", "t=2", "vbat=", "--coord", "slot=a"});
  const auto records = sent();
  EXPECT_EQ(lines(records),
            (Lines{R"(tavrik.task.start INFO Started task "New task")",
                   "tavrik.task.message WARN Task data was logged, but no task was running. The "
                   "system started a new task automatically.",
                   "tavrik.task.observe INFO Observed t=1", "tavrik.task.observe INFO Observed t=2",
                   "tavrik.task.observe INFO Observed vbat="}));
  const auto st = state();
  ASSERT_EQ(st.Open.size(), 1u);
  EXPECT_EQ(st.Open[0].Key, "new-task");
  // DataCount is 3 because the empty "vbat=" still counts as a datapoint.
  EXPECT_EQ(st.Open[0].DataCount, 3);
  // The auto-started task's own start record and the warning also carry its id.
  for (const auto& r : records) EXPECT_EQ(r.attr("tavrik.task.id"), st.Open[0].ID);
  EXPECT_EQ(records[2].attr("tavrik.observation.verdict"), "unset");
  EXPECT_EQ(records[2].attr("tavrik.observation.coords.slot"), "a");
  // An empty value is data, but an empty attribute is not sent.
  EXPECT_EQ(records[4].attr("tavrik.observation.type"), "text");
  EXPECT_FALSE(records[4].has("tavrik.observation.value"));

  // The run opened automatically stays open, so later data goes into it without a second start or
  // warning.
  ok({"task", "data", "t=3"});
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.observe INFO Observed t=3"}));
  EXPECT_EQ(state().Open[0].DataCount, 4);
}

// info describes the open chain outer > inner. It reports the innermost run's age and datapoint
// count, and never sends a record or writes the file. Traced ages: 350ms, then Inner after
// 123450ms prints as 2m3.5s. After Inner passes, Outer is 350 + 123450 = 123800ms old, shown as
// 2m3.8s.
TEST_F(TaskTest, InfoReportsTheOpenNodeRunsWithoutRecording) {
  struct Step {
    Args args;
    std::chrono::milliseconds wait;
    std::string out;  // of "task info" after the step
  } steps[] = {
      {{}, 0ms, "No task in progress\n"},
      {{"task", "start", "Outer"},
       350ms,
       "Task in progress: Outer (started 350ms ago, 0 datapoint(s))\n"},
      {{"task", "start", "Inner"},
       123450ms,
       "Task in progress: Outer > Inner (started 2m3.5s ago, 0 datapoint(s))\n"},
      {{"task", "data", "x=1", "y=2"},
       0ms,
       "Task in progress: Outer > Inner (started 2m3.5s ago, 2 datapoint(s))\n"},
      {{"task", "pass"}, 0ms, "Task in progress: Outer (started 2m3.8s ago, 0 datapoint(s))\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.args));
    // The first step runs no verb, to show the empty state.
    if (!s.args.empty()) ok(s.args);
    // The wait comes after the step, so the reported age is exactly this step's wait since the
    // innermost start.
    cli_.clock().advance(s.wait);
    const std::string before = fileText();
    auto r = run({"task", "info"});
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fileText(), before);
  }
  // Under another run the state is someone else's.
  cli_.vars().set("TAVRIK_RUN_ID", "run-2");
  const std::string before = fileText();
  EXPECT_EQ(run({"task", "info"}).out, "No task in progress\n");
  EXPECT_EQ(fileText(), before);
}

// A run id kept in the state ties it to TAVRIK_RUN_ID. Plan, start and data send one record each,
// so Count reaches 3.
TEST_F(TaskTest, AnotherRunStartsFromAnEmptyState) {
  cli_.vars().set("TAVRIK_RUN_ID", "run-1");
  ok({"task", "plan", file("plan.json", kPlan)});
  ok({"task", "start", "--key", "flash"});
  ok({"task", "data", "x=1"});
  const auto first = state();
  EXPECT_EQ(first.RunID, "run-1");
  EXPECT_EQ(first.Count, 3);
  EXPECT_EQ(sent()[0].attr("tavrik.run.id"), "run-1");
  EXPECT_EQ(sent()[0].attr("tavrik.event.count"), "3");

  // A start under another run id discards the old state: the count restarts at 1, a new emitter id
  // is made and the plan is dropped.
  cli_.vars().set("TAVRIK_RUN_ID", "run-2");
  ok({"task", "start", "--key", "flash"});
  const auto second = state();
  EXPECT_EQ(second.RunID, "run-2");
  EXPECT_EQ(second.Count, 1);
  EXPECT_NE(second.EmitterID, first.EmitterID);
  ASSERT_EQ(second.Open.size(), 1u);
  EXPECT_FALSE(second.Plan.has_value());
  EXPECT_EQ(second.Open[0].Name, "flash");  // no plan any more
  EXPECT_EQ(sent()[0].attr("tavrik.event.count"), "1");
  EXPECT_EQ(sent()[0].attr("tavrik.run.id"), "run-2");

  // Unsetting the id also counts as another run. The state starts over with an empty RunID, and
  // records then carry no tavrik.run.id.
  cli_.vars().unset("TAVRIK_RUN_ID");
  ok({"task", "start", "x"});
  EXPECT_EQ(state().RunID, "");
  EXPECT_EQ(state().Open.size(), 1u);
  EXPECT_FALSE(sent()[0].has("tavrik.run.id"));
}

// The records a close sends: "event SEVERITY body" and the attributes that
// tell outcomes apart.
struct Close {
  // Describes the case in SCOPED_TRACE.
  std::string name;
  // Verbs run first, each of which must exit with status 0.
  std::vector<Args> setup;
  Args args;
  // Each entry is one sent record in "event SEVERITY body" form, in send order.
  Lines records;
  // An empty map at an index checks nothing for that record, and a shorter list leaves later
  // records unchecked.
  std::vector<std::map<std::string, std::string>> attrs;  // per record, those to check
  // The expected stderr of the close verb; empty unless a case gives one.
  std::string err;
  // Outcome of each top-level node run by key, as result and marginal flag.
  std::map<std::string, taskstate::Outcome> top;  // after the close
};

// A pass is turned into a fail by a failed observation or by a child that errored. It is not
// turned into a fail by an aborted child, or by a failed child attempt that a later attempt
// passed. The last attempt of a child series is the one that counts. A fail drops --marginal,
// while a marginal child makes its parent's pass marginal. Each diagnosis code sends its own
// message, whose text is the reason when one is given.
TEST_F(TaskTest, ClosingJudgesTheOutcome) {
  // The value expected for tavrik.task.id when no node run is open, where the attribute is absent.
  const std::string none = "";
  // "end" aborts whatever is open with a fixed reason, then sends "Run ended" with the worst
  // top-level outcome, where aborted beats skip. A marginal pass next to a skip still ends as a
  // marginal pass. With no runs the end is a pass, and an explicit --outcome overrides the worst
  // outcome.
  const Close cases[] = {
      {.name = "a pass with a failed observation is a fail",
       .setup = {{"task", "start", "Flash"}, {"task", "observe", "vbat=4.0", "--min", "4.1"}},
       .args = {"task", "pass", "--marginal"},
       .records =
           {"tavrik.task.message ERROR Passed, but observation vbat failed",
            R"(tavrik.task.stop ERROR Task "Flash" failed: Passed, but observation vbat failed)"},
       .attrs = {{},
                 {{"tavrik.task.result", "fail"},
                  {"tavrik.task.marginal", "false"},
                  {"tavrik.task.reason", "Passed, but observation vbat failed"}}},
       .err = "tavrik task: \"Flash\" is recorded as failed: observation vbat failed\n",
       .top = {{"flash", {"fail", false}}}},
      {.name = "a child that errored fails the pass",
       .setup = {{"task", "start", "P"},
                 {"task", "start", "C"},
                 {"task", "stop", "--outcome", "error"}},
       .args = {"task", "pass"},
       .records = {"tavrik.task.message ERROR Passed, but a child node errored",
                   R"(tavrik.task.stop ERROR Task "P" failed: Passed, but a child node errored)"},
       .attrs = {{}, {{"tavrik.task.result", "fail"}}},
       .err = "tavrik task: \"P\" is recorded as failed: a child node errored\n",
       .top = {{"p", {"fail", false}}}},
      {.name = "an aborted child does not",
       .setup = {{"task", "start", "P"}, {"task", "start", "C"}, {"task", "abort"}},
       .args = {"task", "pass"},
       .records = {R"(tavrik.task.stop INFO Task "P" passed)"},
       .attrs = {{{"tavrik.task.result", "pass"}, {"tavrik.task.marginal", "false"}}},
       .top = {{"p", {"pass", false}}}},
      {.name = "the last attempt of a child series counts",
       .setup = {{"task", "start", "P"},
                 {"task", "start", "C"},
                 {"task", "fail"},
                 {"task", "start", "C"},
                 {"task", "pass"}},
       .args = {"task", "pass"},
       .records = {R"(tavrik.task.stop INFO Task "P" passed)"},
       .top = {{"p", {"pass", false}}}},
      {.name = "a marginal child makes a marginal pass",
       .setup = {{"task", "start", "P"}, {"task", "start", "C"}, {"task", "pass", "--marginal"}},
       .args = {"task", "pass"},
       .records = {R"(tavrik.task.stop INFO Task "P" passed)"},
       .attrs = {{{"tavrik.task.marginal", "true"}}},
       .top = {{"p", {"pass", true}}}},
      {.name = "a fail is never marginal",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "stop", "--outcome", "fail", "--marginal"},
       .records = {"tavrik.task.message ERROR Task failed",
                   R"(tavrik.task.stop ERROR Task "X" failed)"},
       .attrs = {{}, {{"tavrik.task.marginal", "false"}}},
       .top = {{"x", {"fail", false}}}},
      {.name = "diagnosis codes replace the failure message",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "fail", "--code", "FLASH_TIMEOUT", "--code", "VERIFY"},
       .records = {"tavrik.task.message ERROR Diagnosis FLASH_TIMEOUT",
                   "tavrik.task.message ERROR Diagnosis VERIFY",
                   R"(tavrik.task.stop ERROR Task "X" failed)"},
       .attrs = {{{"tavrik.code", "FLASH_TIMEOUT"}}, {{"tavrik.code", "VERIFY"}}, {}},
       .top = {{"x", {"fail", false}}}},
      {.name = "with a reason every code's message carries it",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "fail", "--code", "E1", "--code", "E2", "flash", "timed", "out"},
       .records = {"tavrik.task.message ERROR flash timed out",
                   "tavrik.task.message ERROR flash timed out",
                   R"(tavrik.task.stop ERROR Task "X" failed: flash timed out)"},
       .attrs = {{{"tavrik.code", "E1"}},
                 {{"tavrik.code", "E2"}},
                 {{"tavrik.task.reason", "flash timed out"}}},
       .top = {{"x", {"fail", false}}}},
      {.name = "the unit is sent as dut",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "fail", "--source", "unit"},
       .records = {"tavrik.task.message ERROR Task failed",
                   R"(tavrik.task.stop ERROR Task "X" failed)"},
       .attrs = {{}, {{"tavrik.task.error_source", "dut"}}},
       .top = {{"x", {"fail", false}}}},
      {.name = "the retired dut still works",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "stop", "--outcome", "error", "--source", "dut"},
       .records = {"tavrik.task.message ERROR Task failed",
                   R"(tavrik.task.stop ERROR Task "X" errored)"},
       .attrs = {{}, {{"tavrik.task.error_source", "dut"}, {"tavrik.task.result", "error"}}},
       .err = "tavrik task: --source dut is deprecated, use --source unit\n",
       .top = {{"x", {"error", false}}}},
      {.name = "skipped is stored and sent as skip",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "stop", "--outcome", "skipped"},
       .records = {"tavrik.task.message INFO Task skipped",
                   R"(tavrik.task.stop INFO Task "X" skipped)"},
       .attrs = {{}, {{"tavrik.task.result", "skip"}}},
       .top = {{"x", {"skip", false}}}},
      {.name = "inconclusive",
       .setup = {{"task", "start", "X"}},
       .args = {"task", "stop", "--outcome", "inconclusive", "timeout"},
       .records = {R"(tavrik.task.stop INFO Task "X" was inconclusive: timeout)"},
       .top = {{"x", {"inconclusive", false}}}},
      {.name = "nothing open: a warning, and success",
       .args = {"task", "fail"},
       .records = {"tavrik.task.message WARN Tried to stop a task with the 'fail' result, but no "
                   "task was running."},
       .attrs = {{{"tavrik.task.id", none}}}},
      {.name = "nothing open, skip",
       .args = {"task", "skip"},
       .records = {"tavrik.task.message WARN Tried to stop a task with the 'skip' result, but no "
                   "task was running."}},
      {.name = "abort --all closes innermost first",
       .setup = {{"task", "start", "A"}, {"task", "start", "B"}, {"task", "start", "C"}},
       .args = {"task", "abort", "--all", "interrupted"},
       .records = {R"(tavrik.task.stop INFO Task "C" aborted: interrupted)",
                   R"(tavrik.task.stop INFO Task "B" aborted: interrupted)",
                   R"(tavrik.task.stop INFO Task "A" aborted: interrupted)"},
       .top = {{"a", {"aborted", false}}}},
      {.name = "end closes what is open and takes the worst top outcome",
       .setup = {{"task", "start", "A"},
                 {"task", "skip"},
                 {"task", "start", "B"},
                 {"task", "start", "C"}},
       .args = {"task", "end"},
       .records = {R"(tavrik.task.stop INFO Task "C" aborted: The run ended with this node open)",
                   R"(tavrik.task.stop INFO Task "B" aborted: The run ended with this node open)",
                   "tavrik.task.stop INFO Run ended: aborted"},
       .attrs = {{}, {}, {{"tavrik.task.result", "aborted"}, {"tavrik.task.id", none}}},
       .top = {{"a", {"skip", false}}, {"b", {"aborted", false}}}},
      {.name = "end of a run with no node run",
       .args = {"task", "end", "all", "done"},
       .records = {"tavrik.task.stop INFO Run ended: pass: all done"},
       .attrs = {{{"tavrik.task.marginal", "false"}, {"tavrik.task.reason", "all done"}}}},
      {.name = "a marginal top-level pass makes the run marginal",
       .setup = {{"task", "start", "A"},
                 {"task", "pass", "--marginal"},
                 {"task", "start", "B"},
                 {"task", "skip"}},
       .args = {"task", "end"},
       .records = {"tavrik.task.stop INFO Run ended: pass"},
       .attrs = {{{"tavrik.task.marginal", "true"}}},
       .top = {{"a", {"pass", true}}, {"b", {"skip", false}}}},
      {.name = "a given outcome wins and a fail is not marginal",
       .setup = {{"task", "start", "A"}, {"task", "pass", "--marginal"}},
       .args = {"task", "end", "--outcome", "fail", "--marginal"},
       .records = {"tavrik.task.stop ERROR Run ended: fail"},
       .attrs = {{{"tavrik.task.marginal", "false"}, {"tavrik.task.result", "fail"}}},
       .top = {{"a", {"pass", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state, so attempt numbers, counts and the plan never carry
    // over between cases.
    reset();
    // An ASSERT here returns from the whole test, so a failing setup step also skips the cases
    // after it.
    for (const auto& s : c.setup) ASSERT_EQ(run(s).status, 0) << testing::PrintToString(s);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    const auto records = sent();
    EXPECT_EQ(lines(records), c.records);
    // The index is bounded by both sizes so that a missing record is reported once, by the lines()
    // check, and nothing is read out of range.
    for (size_t i = 0; i < c.attrs.size() && i < records.size(); ++i) {
      for (const auto& [k, v] : c.attrs[i]) EXPECT_EQ(records[i].attr(k), v) << k << " of " << i;
    }
    const auto st = state();
    // Top holds only top-level runs, so nested closes leave just "a" after "abort --all".
    EXPECT_EQ(st.Top, c.top);
    // Every case with setup closes a node run, which must fix the plan.
    if (!c.setup.empty()) {
      EXPECT_TRUE(st.PlanFixed);
    }
  }
}

// The second end recomputes from the kept Top, and its --outcome applies to that end only. Count 5
// is start 1, fail 2 (message and stop), and one for each end.
TEST_F(TaskTest, EndKeepsTheStateForAnotherEnd) {
  ok({"task", "start", "A"});
  ok({"task", "fail"});
  ok({"task", "end"});
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.stop ERROR Run ended: fail"}));
  ok({"task", "end", "--outcome", "pass"});
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.stop INFO Run ended: pass"}));
  const auto st = state();
  EXPECT_EQ(st.Top.at("a").Result, "fail");
  EXPECT_EQ(st.Attempts.at("a"), 1);
  EXPECT_EQ(st.Count, 5);
}

TEST_F(TaskTest, MessagesCarryDataAndCodes) {
  // An error message with a code and no open run has severity 17 and a tavrik.code attribute, but
  // no task id.
  ok({"task", "error", "--code", "E_FLASH", "flash failed"});
  ASSERT_EQ(sent().size(), 1u);
  CollectedRecord rec = sent()[0];
  EXPECT_EQ(line(rec), "tavrik.task.message ERROR flash failed");
  EXPECT_EQ(rec.severityNumber, 17);
  EXPECT_EQ(rec.attr("tavrik.code"), "E_FLASH");
  EXPECT_FALSE(rec.has("tavrik.task.id"));

  ok({"task", "start", "Outer"});
  ok({"task", "start", "Inner"});
  // The message is a template over the datapoints, and the hyphenated key is reached with index.
  // "volts" is given twice and the later 4.25 wins. "empty=" is still kept as a data attribute,
  // unlike an empty observation value.
  ok({"task", "info", "read {{.volts}} V at {{index . \"rail-name\"}}", "volts=4.2",
      "rail-name=3v3", "empty=", "volts=4.25"});
  rec = sent()[0];
  EXPECT_EQ(line(rec), "tavrik.task.message INFO read 4.25 V at 3v3");
  EXPECT_EQ(rec.severityNumber, 9);
  // Messages attach to the innermost open run, here Inner.
  EXPECT_EQ(rec.attr("tavrik.task.id"), state().Open[1].ID);
  EXPECT_EQ(rec.attr("tavrik.task.data.volts"), "4.25");
  EXPECT_EQ(rec.attr("tavrik.task.data.rail-name"), "3v3");
  EXPECT_TRUE(rec.has("tavrik.task.data.empty"));  // data keeps empty values
  EXPECT_FALSE(rec.has("tavrik.code"));

  ok({"task", "debug", "d"});
  EXPECT_EQ(sent()[0].severityNumber, 5);
  EXPECT_EQ(sent()[0].severityText, "DEBUG");
  // A template that names an absent key does not fail the verb. The notice goes to stderr and the
  // raw template text is sent as the body, at WARN severity 13.
  auto r = run({"task", "warn", "at {{.pct}} %"});
  EXPECT_EQ(r.err,
            "tavrik task: message template not applied: template: message:1:5: executing "
            "\"message\" at <.pct>: map has no entry for key \"pct\"\n");
  EXPECT_EQ(lines(sent()), (Lines{"tavrik.task.message WARN at {{.pct}} %"}));
  EXPECT_EQ(sent()[0].severityNumber, 13);
  // A message never changes a node run.
  EXPECT_EQ(state().Open.size(), 2u);
  EXPECT_EQ(state().Open[1].DataCount, 0);
}

// With no collector each record is printed instead. INFO and DEBUG lines go to stdout, while WARN,
// ERROR and failed observations go to stderr. Messages print as "[level] body" and their data as a
// key-sorted object with quotes and control bytes escaped. The final end prints the auto task's
// abort on stdout but "Run ended: fail" on stderr, because Flash failed.
TEST_F(TaskTest, WithoutACollectorRecordsArePrinted) {
  offline();
  struct Case {
    Args args;
    std::string out, err;
  } cases[] = {
      {{"task", "info", "read {{.volts}} V", "volts=4.2"},
       "[info] read 4.2 V { \"volts\": \"4.2\" }\n",
       ""},
      {{"task", "info", "plain"}, "[info] plain\n", ""},
      {{"task", "debug", "q", "b=\"x\"", "a=\x01"},
       "[debug] q { \"a\": \"\\x01\", \"b\": \"\\\"x\\\"\" }\n",
       ""},
      {{"task", "warn", "at {{.pct}} %"},
       "",
       "tavrik task: message template not applied: template: message:1:5: executing \"message\" "
       "at <.pct>: map has no entry for key \"pct\"\n[warn] at {{.pct}} %\n"},
      {{"task", "start", "Flash"}, "Started task \"Flash\"\n", ""},
      {{"task", "observe", "v=5", "--max", "4"},
       "",
       "tavrik task: v=5 is outside its limits\nObserved v=5 (fail)\n"},
      {{"task", "pass"},
       "",
       "tavrik task: \"Flash\" is recorded as failed: observation v failed\n"
       "[error] Passed, but observation v failed\nTask \"Flash\" failed: Passed, but observation v "
       "failed\n"},
      {{"task", "data", "x=1"},
       "Started task \"New task\"\nObserved x=1\n",
       "[warn] Task data was logged, but no task was running. The system started a new task "
       "automatically.\n"},
      {{"task", "end"},
       "Task \"New task\" aborted: The run ended with this node open\n",
       "Run ended: fail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No request reaches the collector, yet the event count still advances.
  EXPECT_EQ(collector_.requests(), 0u);
  // 13 = four messages, then start, observe, two records for the failed pass, three for the
  // auto-started data, and two for end.
  EXPECT_EQ(state().Count, 13);
}

// The collector answers 503 to every request. The verb still exits with 0, prints a single export
// notice and keeps the state it recorded.
TEST_F(TaskTest, ACollectorThatRefusesRecordsIsReportedOnce) {
  collector_.respondWith(503);
  auto r = run({"task", "data", "x=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik task: telemetry export failed: failed to send logs to " +
                       collector_.endpoint() + "/v1/logs: HTTP status 503\n");
  EXPECT_EQ(collector_.requests(), 3u);  // one request per record
  // The start, the warning and the observe were all counted even though none was accepted.
  EXPECT_EQ(state().Count, 3);
}

TEST_F(TaskTest, AStateFileThatCannotBeUsedFailsTheVerb) {
  // The lock file sits beside the state file as its path plus ".lock". In a folder that does not
  // exist, opening it fails before anything is recorded.
  const std::string missing = dir_.path() + "/no/such/dir/task.json";
  cli_.vars().set("TAVRIK_TASK_STATE", missing);
  auto r = run({"task", "start", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tavrik: taskstate: open: open " + missing + ".lock: no such file or directory\n");
  EXPECT_TRUE(sent().empty());
  r = run({"task", "info"});
  EXPECT_EQ(r.out, "No task in progress\n");  // a missing file is an empty state

  // Unparseable state fails even info. Only the prefix is checked, since the rest of the message
  // comes from the JSON parser.
  cli_.vars().set("TAVRIK_TASK_STATE", file("broken.json", "{not json"));
  r = run({"task", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              ::testing::StartsWith("tavrik: taskstate: parse " + dir_.path() + "/broken.json: "));
}

}  // namespace
}  // namespace tavrik::tasktest
