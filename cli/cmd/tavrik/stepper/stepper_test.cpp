// The stepper verbs run in-process against a fake Station whose axis moves
// between polls, reached through the fake cloud: command lines refused
// before any call, each verb's calls and output, and the polling loops on
// the run's fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/fake_motion.h"
#include "testing/station_bench.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;
using Sleeps = std::vector<std::chrono::nanoseconds>;

// Every test drives this single axis, which SetUp registers on the fake Station.
constexpr char kAxis[] = "axis0";
const std::string kOpen = R"(Open location: "axis0")";
// Each run's session is expected to get handle h1, because the previous run's session was closed
// first.
const std::string kClose = R"(Close handle { id: "h1" })";

// Formats a Station record, for example onH1("MoveTo", "position: 5") gives `MoveTo handle { id:
// "h1" } position: 5`; with no fields, the request carried only the handle.
std::string onH1(const std::string& call, const std::string& fields = "") {
  return call + R"( handle { id: "h1" })" + (fields.empty() ? "" : " " + fields);
}
const std::string kGetConfig = onH1("GetConfig");
const std::string kGetState = onH1("GetState");

// The verb's words after "stepper -p axis0".
Args onAxis(const Args& words) {
  // The axis is named with -p here instead of as the word after `stepper`.
  Args args = {"stepper", "-p", kAxis};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

// The bold-keyed view of printKVTable.
std::string kv(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Keys are padded to the widest key and values to the widest value, so every row of one table
  // has the same width.
  size_t keyWidth = 0, valueWidth = 0;
  for (const auto& [k, v] : rows) {
    keyWidth = std::max(keyWidth, k.size());
    valueWidth = std::max(valueWidth, v.size());
  }
  std::string out;
  for (const auto& [k, v] : rows) {
    // Each row is a leading space, the key between bold-on and reset escapes, its padding, two
    // spaces, the padded value and a trailing space.
    out += " \x1b[1m" + k + "\x1b[0m" + std::string(keyWidth - k.size(), ' ') + "  " + v +
           std::string(valueWidth - v.size(), ' ') + " \n";
  }
  return out;
}

std::string stateView(const std::string& position, const std::string& target, int velocity,
                      bool moving, bool reached, bool stalled) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // The six state rows in the order the `status` table is expected to print them.
  return kv({{"Position", position},
             {"Target", target},
             {"Velocity", std::to_string(velocity)},
             {"Moving", b(moving)},
             {"Target reached", b(reached)},
             {"Stalled", b(stalled)}});
}

// A case's expected status is implied by err: 1 when err is set, 0 otherwise.
struct Case {
  std::string name;
  Args args;
  Calls calls;
  std::string out;
  std::string err;
};

class StepperTest : public ::testing::Test {
 protected:
  // The geometry of 200 steps with 16 microsteps gives the tests 3200 microsteps per revolution.
  void SetUp() override { stepper_.add(kAxis, {.config = testkit::stepperGeometry(200, 16)}); }

  testkit::BenchRun run(const Args& args) {
    return bench_.run(testkit::addGroup<newStepperCommand>, args);
  }

  // Runs each case on the axis and checks output, status, the Station's
  // calls and that the session was closed.
  void expectRuns(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = run(onAxis(c.args));
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      // The exit status is checked against whether an error line is expected, not set per case.
      EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
      EXPECT_EQ(r.calls, c.calls);
      EXPECT_TRUE(bench_.station.openHandles().empty()) << "every session closed";
    }
  }

  // The clock's sleeps of the runs since the last call.
  Sleeps newSleeps() {
    // Only the sleeps recorded since the last call are returned; seen_ marks how many have been
    // consumed.
    const auto& all = bench_.cli().clock().sleeps();
    Sleeps out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  void moveAxis(const std::function<void(testkit::StepperAxis&)>& change) {
    // The axis is copied, changed and registered again, so every other field keeps its current
    // value.
    testkit::StepperAxis a = stepper_.axis(kAxis);
    change(a);
    stepper_.add(kAxis, a);
  }

  testkit::StationBench bench_;
  testkit::FakeStepper stepper_{bench_.station};
  size_t seen_ = 0;
};

TEST_F(StepperTest, BadInputIsRefusedBeforeAnyCall) {
  constexpr char kOne[] = "tavrik: specify exactly one of --to, --by, --rev, --deg\n";
  struct Mistake {
    Args args;
    std::string err;
  } cases[] = {
      {{"stepper", "status"},
       "tavrik: peripheral is required: name it after \"tavrik stepper\", as in: tavrik stepper "
       "<peripheral> status\n"},
      {onAxis({"move"}), kOne},
      {onAxis({"move", "--to", "0", "--by", "5"}), kOne},
      {onAxis({"move", "--rev", "1", "--deg", "1"}), kOne},
      {onAxis({"move", "--to", "3000000000"}),
       "tavrik: target position out of range (3000000000 microsteps)\n"},
      {onAxis({"move", "--by=-2147483649"}),
       "tavrik: target position out of range (-2147483649 microsteps)\n"},
      {onAxis({"move", "--rev", "NaN"}), "tavrik: --rev NaN is not a finite number\n"},
      {onAxis({"move", "--deg", "-inf"}), "tavrik: --deg -Inf is not a finite number\n"},
      {onAxis({"move", "--rev", "1e400"}),
       "tavrik: invalid argument \"1e400\" for \"--rev\" flag: \"1e400\" is out of range\n"},
      {onAxis({"move", "--to", "5", "--wait", "--interval", "0s"}),
       "tavrik: --interval must be positive, got 0s\n"},
      {onAxis({"status", "--watch", "--interval=-1s"}),
       "tavrik: --interval must be positive, got -1s\n"},
      {onAxis({"home", "--wait", "--interval", "-5ms"}),
       "tavrik: --interval must be positive, got -5ms\n"},
      {onAxis({"home", "--stop", "--status"}),
       "tavrik: --stop and --status are mutually exclusive\n"},
      {onAxis({"home", "--stop", "--wait"}),
       "tavrik: --wait applies only when starting a reference search\n"},
      {onAxis({"home", "--status", "--wait"}),
       "tavrik: --wait applies only when starting a reference search\n"},
      {onAxis({"rotate", "--direction", "Left", "--velocity", "100"}),
       "tavrik: invalid direction \"Left\": use 'right' or 'left'\n"},
      {onAxis({"rotate", "--velocity", "100"}), "tavrik: required flag(s) \"direction\" not set\n"},
      {onAxis({"rotate", "--direction", "left", "--velocity", "4294967296"}),
       "tavrik: invalid argument \"4294967296\" for \"--velocity\" flag: \"4294967296\" is out "
       "of range (0 to 4294967295)\n"},
      {onAxis({"config"}),
       "tavrik: nothing to set: pass at least one of --max-velocity, --max-accel, "
       "--run-current, --standby-current, --microsteps\n"},
      {onAxis({"config", "--run-current", "10", "--microsteps", "3"}),
       "tavrik: --microsteps must be a power of two between 1 and 256, got 3\n"},
      {onAxis({"zero", "--position", "2147483648"}),
       "tavrik: --position 2147483648 is out of range: the position counter holds -2147483648 "
       "to 2147483647\n"},
      {onAxis({"move", "1000"}), "tavrik: unknown command \"1000\" for \"tavrik stepper move\"\n"},
      {onAxis({"stop", "now"}), "tavrik: unknown command \"now\" for \"tavrik stepper stop\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Beyond the error text, every refusal must also make no Station call at all.
    EXPECT_EQ(r.calls, Calls{});
  }
  // The cloud is not contacted either, so these checks run before any station lookup.
  EXPECT_TRUE(bench_.cloud.calls().empty());
}

TEST_F(StepperTest, StateAndParameters) {
  expectRuns({
      {"state with revolutions",
       {"status"},
       {kOpen, kGetConfig, kGetState, kClose},
       stateView("0 microsteps (0.000 rev)", "0 microsteps (0.000 rev)", 0, false, true, false)},
      {"parameters with the geometry",
       {"show"},
       {kOpen, kGetConfig, kClose},
       kv({{"Max velocity", "51200"},
           {"Max acceleration", "1000"},
           {"Run current", "128"},
           {"Standby current", "8"},
           {"Microstep resolution", "16"},
           {"Steps per revolution", "200"}})},
      {"only the parameters given, a 0 among them, then what resulted",
       {"config", "--run-current", "0", "--microsteps", "256"},
       {kOpen, onH1("SetConfig", "run_current: 0 microstep_resolution: 256"), kGetConfig, kClose},
       kv({{"Max velocity", "51200"},
           {"Max acceleration", "1000"},
           {"Run current", "0"},
           {"Standby current", "8"},
           {"Microstep resolution", "256"}})},
  });
  // The config case's changes persist on the fake axis, including the explicit 0 run current.
  EXPECT_EQ(stepper_.axis(kAxis).config.microstep_resolution(), 256u);
  EXPECT_EQ(stepper_.axis(kAxis).config.run_current(), 0u);

  // A configuration that cannot be read only drops the revolutions.
  stepper_.fail("GetConfig", grpc::Status(grpc::StatusCode::UNAVAILABLE, "driver busy"));
  // The -200 position shows that `status` still reports the state when it has no geometry.
  moveAxis([](auto& a) { a.position = -200; });
  expectRuns({
      {"state without the geometry",
       {"status"},
       {kOpen, kGetConfig, kGetState, kClose},
       stateView("-200 microsteps", "0 microsteps", 0, false, false, false)},
      {"the refusal of the Station reaches the user",
       {"show"},
       {kOpen, kGetConfig, kClose},
       "",
       "tavrik: driver busy\n"},
  });
}

TEST_F(StepperTest, DrivingTheAxis) {
  expectRuns({
      {"rotate",
       {"rotate", "--direction", "left", "--velocity", "0"},
       {kOpen, onH1("Rotate", "direction: STEPPER_DIRECTION_LEFT"), kClose},
       "rotating left at velocity 0\n"},
      {"ramped stop", {"stop"}, {kOpen, onH1("Stop"), kClose}, "stopping (ramped)\n"},
      {"hard stop",
       {"stop", "--hard"},
       {kOpen, onH1("Stop", "hard: true"), kClose},
       "hard stop sent\n"},
      {"zero by default",
       {"zero"},
       {kOpen, onH1("SetActualPosition"), kClose},
       "position counter set to 0\n"},
      {"the counter set",
       {"zero", "--position=-2147483648"},
       {kOpen, onH1("SetActualPosition", "position: -2147483648"), kClose},
       "position counter set to -2147483648\n"},
      {"start a reference search",
       {"home"},
       {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_START"), kClose},
       "reference search started\n"},
      {"while it runs",
       {"home", "--status"},
       {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_STATUS"), kClose},
       "in_progress=true\n"},
      {"abort it",
       {"home", "--stop"},
       {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_STOP"), kClose},
       "reference search aborted\n"},
      {"none running",
       {"home", "--status"},
       {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_STATUS"), kClose},
       "in_progress=false\n"},
  });
  // The counter set by the zero case survives the later home cases, since their search was
  // aborted.
  EXPECT_EQ(stepper_.axis(kAxis).position, INT32_MIN);
}

TEST_F(StepperTest, MoveTargets) {
  const std::string config = kGetConfig;
  expectRuns({
      {"half a revolution",
       {"move", "--rev", "0.5"},
       {kOpen, config, onH1("MoveTo", "position: 1600"), kClose},
       "moving to 1600 microsteps (0.500 rev)\n"},
      {"a quarter turn",
       {"move", "--deg", "90"},
       {kOpen, config, onH1("MoveTo", "position: 800"), kClose},
       "moving to 800 microsteps (0.250 rev)\n"},
      {"one degree rounds up",
       {"move", "--deg", "1"},
       {kOpen, config, onH1("MoveTo", "position: 9"), kClose},
       "moving to 9 microsteps (0.003 rev)\n"},
      {"half back from where it stands",
       {"move", "--rev=-0.5", "--relative"},
       {kOpen, config, onH1("MoveTo", "position: -1600 relative: true"), kClose},
       "moving to -1600 microsteps (-0.500 rev)\n"},
      {"microsteps read no configuration",
       {"move", "--to", "1000"},
       {kOpen, onH1("MoveTo", "position: 1000"), kClose},
       "moving to 1000 microsteps\n"},
      {"--to 0 is a target",
       {"move", "--to", "0"},
       {kOpen, onH1("MoveTo"), kClose},
       "moving to 0 microsteps\n"},
      {"--by is relative",
       {"move", "--by=-50"},
       {kOpen, onH1("MoveTo", "position: -50 relative: true"), kClose},
       "moving to -50 microsteps\n"},
      {"a target past 32 bits once turned",
       {"move", "--rev", "671089"},
       {kOpen, config, kClose},
       "",
       "tavrik: target position out of range (2147484800 microsteps)\n"},
  });

  // A steps_per_rev of 0 leaves no revolution geometry, so --rev and --deg must be refused after
  // GetConfig.
  stepper_.add(kAxis, {.config = testkit::stepperGeometry(0, 16)});
  expectRuns({
      {"no geometry: microsteps only",
       {"move", "--deg", "45"},
       {kOpen, config, kClose},
       "",
       "tavrik: station reports no steps_per_rev/microstep_resolution; use --to (microsteps) "
       "instead of --rev/--deg\n"},
  });
}

TEST_F(StepperTest, MoveWaitsUntilTheTargetIsReached) {
  // 400 microsteps a poll: 400, 800, then 1000.
  expectRuns({{"reached",
               {"move", "--to", "1000", "--wait"},
               {kOpen, onH1("MoveTo", "position: 1000"), kGetState, kGetState, kGetState, kClose},
               "moving to 1000 microsteps\nreached 1000\n"}});
  // The first poll one interval after the move was sent.
  EXPECT_EQ(newSleeps(), (Sleeps{200ms, 200ms, 200ms}));

  // The axis now stands at 1000, so --by 300 targets 1300 and is reached in a single 400-microstep
  // poll.
  expectRuns({{"at the interval asked for",
               {"move", "--by", "300", "--wait", "--interval", "50ms"},
               {kOpen, onH1("MoveTo", "position: 300 relative: true"), kGetState, kClose},
               "moving to 1300 microsteps\nreached 1300\n"}});
  EXPECT_EQ(newSleeps(), (Sleeps{50ms}));
}

TEST_F(StepperTest, MoveWaitEndsOnAStallOrAMotorThatStoppedShort) {
  // The stall is set for the second poll, so the move toward 2000 stops at 800.
  moveAxis([](auto& a) { a.stallAtPoll = 2; });
  expectRuns({{"a stall",
               {"move", "--to", "2000", "--wait"},
               {kOpen, onH1("MoveTo", "position: 2000"), kGetState, kGetState, kClose},
               "moving to 2000 microsteps\n",
               "tavrik: stepper stalled at position 800 before reaching target\n"}});

  // Stalled at the very poll that reaches the target: the stall is told.
  moveAxis([](auto& a) { a.stallAtPoll = 1; });
  expectRuns({{"a stall at the target",
               {"move", "--by", "300", "--wait"},
               {kOpen, onH1("MoveTo", "position: 300 relative: true"), kGetState, kClose},
               "moving to 1100 microsteps\n",
               "tavrik: stepper stalled at position 1100 before reaching target\n"}});

  // Another session stops the motor while this one waits.
  moveAxis([](auto& a) { a.stallAtPoll = 0; });
  // Runs before every sleep; once the axis has been polled once, it is marked not moving, so a
  // move from 1100 toward 0 is seen halted at 700 on the next poll.
  bench_.cli().clock().onSleep = [this] {
    if (stepper_.axis(kAxis).polls == 1) moveAxis([](auto& a) { a.moving = false; });
  };
  expectRuns({{"stopped short",
               {"move", "--to", "0", "--wait"},
               {kOpen, onH1("MoveTo"), kGetState, kGetState, kClose},
               "moving to 0 microsteps\n",
               "tavrik: stepper stopped at position 700 before reaching target 0\n"}});
}

TEST_F(StepperTest, PollingLoopsEndQuietlyOnCtrlC) {
  // Ctrl+C during the second wait: what was printed stays, status 0, and
  // the session still closes.
  auto interruptAtSecondSleep = [this] {
    // Interrupts during the second sleep since seen_, which falls after the first poll and before
    // the second.
    if (bench_.cli().clock().sleeps().size() == seen_ + 2) bench_.cli().interrupt();
  };
  bench_.cli().clock().onSleep = interruptAtSecondSleep;
  expectRuns({{"move --wait",
               {"move", "--to", "4000", "--wait"},
               {kOpen, onH1("MoveTo", "position: 4000"), kGetState, kClose},
               "moving to 4000 microsteps\n"}});
  // The move's single poll lies between these two sleeps; the second wait returns at once on the
  // interrupt.
  EXPECT_EQ(newSleeps(), (Sleeps{200ms, 200ms}));

  // fresh() supplies a new CLI whose clock has no recorded sleeps, so seen_ is reset to match.
  bench_.fresh().clock().onSleep = interruptAtSecondSleep;
  seen_ = 0;
  expectRuns({{"home --wait",
               {"home", "--wait"},
               {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_START"),
                onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_STATUS"), kClose},
               "reference search started\n"}});
}

TEST_F(StepperTest, HomeWaitsUntilTheSearchEnds) {
  // The axis starts away from 0; the completed search leaves it at 0.
  moveAxis([](auto& a) {
    a.position = 5000;
    a.target = 5000;
    a.homingPolls = 2;
  });
  const std::string status = onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_STATUS");
  expectRuns({{"two polls in progress, the third done",
               {"home", "--wait", "--interval", "1s"},
               {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_START"), status, status,
                status, kClose},
               "reference search started\nreference search complete\n"}});
  EXPECT_EQ(newSleeps(), (Sleeps{1s, 1s, 1s}));
  EXPECT_EQ(stepper_.axis(kAxis).position, 0);

  // From here on the Station refuses every ReferenceSearch call, starting with START.
  stepper_.fail("ReferenceSearch",
                grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no home switch wired"));
  expectRuns({{"a refused search",
               {"home", "--wait"},
               {kOpen, onH1("ReferenceSearch", "command: STEPPER_REF_SEARCH_START"), kClose},
               "",
               "tavrik: no home switch wired\n"}});
}

TEST_F(StepperTest, StatusWatchPrintsALineAPollUntilCtrlC) {
  moveAxis([](auto& a) {
    a.target = 1000;
    a.moving = true;
  });
  // The count starts at 0 in this fixture, so the interrupt comes in the third 500ms sleep, after
  // three state lines.
  bench_.cli().clock().onSleep = [this] {
    if (bench_.cli().clock().sleeps().size() == 3) bench_.cli().interrupt();
  };
  auto r = run(onAxis({"status", "--watch"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Watching stepper state (Ctrl+C to stop)...\n");
  // The first line at once, then one a tick; the third tick never comes.
  EXPECT_EQ(r.out,
            "pos=400 (0.125 rev) target=1000 vel=400 moving=true reached=false stalled=false\n"
            "pos=800 (0.250 rev) target=1000 vel=400 moving=true reached=false stalled=false\n"
            "pos=1000 (0.312 rev) target=1000 vel=0 moving=false reached=true stalled=false\n");
  EXPECT_EQ(newSleeps(), (Sleeps{500ms, 500ms, 500ms}));
  // The geometry is read once for the whole watch, while GetState runs once per line.
  EXPECT_EQ(r.calls, (Calls{kOpen, kGetConfig, kGetState, kGetState, kGetState, kClose}));
  EXPECT_TRUE(bench_.station.openHandles().empty());
}

TEST_F(StepperTest, AFailedPollEndsTheWatchWithTheCall) {
  // Every sleep arms the failure, so the first poll succeeds and the one after the first sleep
  // fails.
  bench_.cli().clock().onSleep = [this] {
    stepper_.fail("GetState", grpc::Status(grpc::StatusCode::INTERNAL, "ERROR_CODE_READ_FAILED"));
  };
  // --debug adds the wrapped "StepperService.GetState" detail on a second error line.
  auto r = run(onAxis({"status", "--watch", "--interval", "1s", "--debug"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pos=0 (0.000 rev) target=0 vel=0 moving=false reached=true stalled=false\n");
  EXPECT_EQ(r.err,
            "Watching stepper state (Ctrl+C to stop)...\n"
            "tavrik: ERROR_CODE_READ_FAILED\n"
            "tavrik: debug: StepperService.GetState: rpc error: code = Internal desc = "
            "ERROR_CODE_READ_FAILED\n");
}

TEST_F(StepperTest, StationAndSessionFailures) {
  // A refused Open leaves no session, so neither a verb call nor a Close is recorded.
  bench_.station.failOpen(
      grpc::Status(grpc::StatusCode::NOT_FOUND, "ERROR_CODE_PERIPHERAL_NOT_FOUND: axis0"));
  expectRuns({{"no such axis",
               {"stop"},
               {kOpen},
               "",
               "tavrik: ERROR_CODE_PERIPHERAL_NOT_FOUND: axis0\n"}});
  // An OK status here clears the Open failure for the cases that follow.
  bench_.station.failOpen(grpc::Status::OK);

  // The Station's UNAVAILABLE after the session opened is expected to reach the user as the
  // offline message, and the session is still closed.
  stepper_.fail("MoveTo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"));
  expectRuns({{"the Station went away after the session opened",
               {"move", "--to", "5"},
               {kOpen, onH1("MoveTo", "position: 5"), kClose},
               "",
               "tavrik: cannot reach the station — it is offline\n"}});

  // Straight at the controller, as inside a runbook: no cloud involved.
  bench_.direct();
  // The count before the direct run, to show that the runbook path adds no cloud calls.
  const size_t cloudCalls = bench_.cloud.calls().size();
  stepper_.fail("MoveTo", grpc::Status::OK);
  expectRuns({{"inside a runbook",
               {"move", "--to", "5"},
               {kOpen, onH1("MoveTo", "position: 5"), kClose},
               "moving to 5 microsteps\n"}});
  EXPECT_EQ(bench_.cloud.calls().size(), cloudCalls);
}

}  // namespace
}  // namespace tavrik
