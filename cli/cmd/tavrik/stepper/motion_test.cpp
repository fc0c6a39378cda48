/*
 * Table tests for the helpers in motion.h, run without a driver: move targets, rounding and its
 * 32-bit range, the one-target rule, set-config requests down to their wire bytes, geometry,
 * direction words, poll intervals and state texts. Most tests loop over a case array under
 * SCOPED_TRACE, so a failure names its case. expectResult compares either a value or an error
 * text, chosen by whether the case's error is empty.
 */
#include "cli/cmd/tavrik/stepper/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace tavrik {
namespace {

// Not-a-number and infinite inputs exercise the range and finiteness checks, which plain
// comparisons would let through for NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 200 full steps of 16 microsteps.
constexpr PerRev kPerRev = 3200;

// An empty err means success is expected; otherwise the result must fail with exactly that text.
// The ASSERT on each branch stops before the wrong side is dereferenced and prints what came
// instead.
template <class T>
void expectResult(const errs::Result<T>& got, const T& want, const std::string& err) {
  if (err.empty()) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got) << "gave " << *got;
    EXPECT_EQ(got.error().text(), err);
  }
}

TEST(Microsteps, TargetsTurnedIntoPositions) {
  struct Case {
    std::string name;
    moveTarget target;
    PerRev perRev;
    int32_t want;
    std::string err;
  } cases[] = {
      {"half a revolution", {"rev", false, 0.5}, kPerRev, 1600},
      {"half back", {"rev", true, -0.5}, kPerRev, -1600},
      {"a quarter turn", {"deg", false, 90}, kPerRev, 800},
      {"one degree rounds 8.89 up", {"deg", false, 1}, kPerRev, 9},
      {"one degree at 256 microsteps", {"deg", false, 1}, 200 * 256, 142},
      {"counts pass unchanged", {"microsteps", false, -2147483648.0}, 0, INT32_MIN},
      {"the last revolution that fits", {"rev", false, 671088}, kPerRev, 2147481600},
      {"one past the range",
       {"rev", false, 671089},
       kPerRev,
       0,
       "target position out of range (2147484800 microsteps)"},
      {"far below the range",
       {"deg", false, -1e12},
       kPerRev,
       0,
       "target position out of range (-8888888888889 microsteps)"},
      {"too large to multiply",
       {"rev", false, 1e306},
       kPerRev,
       0,
       "target position out of range (+Inf microsteps)"},
      {"an unknown unit", {"mm", false, 1}, kPerRev, 0, "unknown move unit \"mm\""},
  };
  // Traced: 671088 rev × 3200 is 2147481600, under INT32_MAX, while 671089 rev is 2147484800, over
  // it. -1e12 degrees is -1e12 / 360 × 3200 ≈ -8888888888888.9, which rounds to -8888888888889.
  // 1e306 × 3200 overflows the double to +Inf before rounding. One degree at 200 × 256 is 51200 /
  // 360 ≈ 142.2, so 142.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(c.target.microsteps(c.perRev), c.want, c.err);
  }
}

// Exercises both ends of the int32 range: a half past a bound rounds outward and fails, while a
// fraction under a half stays in range.
TEST(Microsteps, RoundHalvesAwayFromZeroWithinThirtyTwoBits) {
  struct Case {
    double in;
    int32_t want;
    std::string err;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {-0.4, 0},
      {2147483647.4, INT32_MAX},
      {-2147483648.4, INT32_MIN},
      {2147483647.5, 0, "target position out of range (2147483648 microsteps)"},
      {-2147483648.5, 0, "target position out of range (-2147483649 microsteps)"},
      // A value that is not a number must not reach the integer conversion.
      {kNaN, 0, "target position out of range (NaN microsteps)"},
      {-kInf, 0, "target position out of range (-Inf microsteps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    expectResult(roundToMicrosteps(c.in), c.want, c.err);
  }
}

TEST(MoveTarget, ExactlyOneTargetFlag) {
  // Shared by every case where the count of given flags is not one.
  constexpr char kOne[] = "specify exactly one of --to, --by, --rev, --deg";
  // Designated initialisers in the cases set only the given flags; the rest keep the MoveFlags
  // defaults of 0 and false.
  struct Case {
    std::string name;
    MoveFlags flags;
    std::string unit;
    bool relative;
    double value;
    std::string err;
  } cases[] = {
      {"none", {}, "", false, 0, kOne},
      {"--to 0 is a target", {.toGiven = true}, "microsteps", false, 0},
      {"--to 0 and --by 5", {.by = 5, .toGiven = true, .byGiven = true}, "", false, 0, kOne},
      {"--rev and --deg", {.revGiven = true, .degGiven = true}, "", false, 0, kOne},
      {"--to with --relative",
       {.to = 1000, .toGiven = true, .relative = true},
       "microsteps",
       true,
       1000},
      {"--by is always relative", {.by = -50, .byGiven = true}, "microsteps", true, -50},
      {"--rev absolute", {.rev = 0.5, .revGiven = true}, "rev", false, 0.5},
      {"--deg relative", {.deg = -90, .degGiven = true, .relative = true}, "deg", true, -90},
      {"--to past 32 bits",
       {.to = 3000000000, .toGiven = true},
       "",
       false,
       0,
       "target position out of range (3000000000 microsteps)"},
      {"--by below 32 bits",
       {.by = -2147483649, .byGiven = true},
       "",
       false,
       0,
       "target position out of range (-2147483649 microsteps)"},
      {"--rev NaN",
       {.rev = kNaN, .revGiven = true},
       "",
       false,
       0,
       "--rev NaN is not a finite number"},
      {"--deg Inf",
       {.deg = kInf, .degGiven = true},
       "",
       false,
       0,
       "--deg +Inf is not a finite number"},
      {"--rev -Inf",
       {.rev = -kInf, .revGiven = true},
       "",
       false,
       0,
       "--rev -Inf is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMoveTarget(c.flags);
    // A failing case checks only the error text.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->unit, c.unit);
    EXPECT_EQ(got->relative, c.relative);
    EXPECT_EQ(got->value, c.value);
    // needsConfig must agree with the unit: true for rev and deg, false for microsteps.
    EXPECT_EQ(got->needsConfig(), c.unit != "microsteps");
  }
}

// ShortDebugString shows a field only when it is present, so run_current: 0 proves that a given 0
// was set. The 0 microsteps case checks that a bad --microsteps fails despite a valid
// --max-velocity.
TEST(StepperSetConfig, OnlyTheParametersGiven) {
  constexpr char kNothing[] =
      "nothing to set: pass at least one of --max-velocity, --max-accel, --run-current, "
      "--standby-current, --microsteps";
  struct Case {
    std::string name;
    StepperConfigFlags flags;
    std::string want;  // the request in text form
    std::string err;
  } cases[] = {
      {"a given 0 is present", {.runCurrent = 0}, "run_current: 0"},
      {"microsteps alone", {.microsteps = 16}, "microstep_resolution: 16"},
      {"all five",
       {.maxVelocity = 1, .maxAccel = 2, .runCurrent = 3, .standbyCurrent = 4, .microsteps = 256},
       "max_velocity: 1 max_acceleration: 2 run_current: 3 standby_current: 4 "
       "microstep_resolution: 256"},
      {"1 microstep", {.microsteps = 1}, "microstep_resolution: 1"},
      {"nothing", {}, "", kNothing},
      {"0 microsteps",
       {.maxVelocity = 5, .microsteps = 0},
       "",
       "--microsteps must be a power of two between 1 and 256, got 0"},
      {"3 microsteps",
       {.microsteps = 3},
       "",
       "--microsteps must be a power of two between 1 and 256, got 3"},
      {"257 microsteps",
       {.microsteps = 257},
       "",
       "--microsteps must be a power of two between 1 and 256, got 257"},
      {"512 microsteps",
       {.microsteps = 512},
       "",
       "--microsteps must be a power of two between 1 and 256, got 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildStepperSetConfig(c.flags);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ShortDebugString(), c.want);
  }
}

TEST(StepperSetConfig, AGivenZeroTravelsOnTheWire) {
  auto zero = buildStepperSetConfig({.runCurrent = 0});
  ASSERT_TRUE(zero);
  // Field 5, varint, value 0: present, unlike a field left out.
  EXPECT_EQ(zero->SerializeAsString(), std::string("\x28\x00", 2));
  // A nonzero parameter on its own, for comparison with the given 0 above.
  auto alone = buildStepperSetConfig({.microsteps = 8});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->SerializeAsString(), "\x38\x08");
}

// Sweeps every value from 0 to 1024 against the nine accepted powers, then two 32-bit extremes:
// all bits set, and the top bit alone, which is a power of two past 256.
TEST(StepperSetConfig, PowersOfTwoUpTo256) {
  const std::set<uint32_t> good = {1, 2, 4, 8, 16, 32, 64, 128, 256};
  for (uint32_t v = 0; v <= 1024; ++v) EXPECT_EQ(isPowerOfTwoMicrostep(v), good.count(v) == 1) << v;
  EXPECT_FALSE(isPowerOfTwoMicrostep(UINT32_MAX));
  EXPECT_FALSE(isPowerOfTwoMicrostep(0x80000000u));
}

// The second case needs a 64-bit product, since 4294967295 × 256 exceeds 32 bits.
TEST(Geometry, MicrostepsPerRevolution) {
  constexpr char kNone[] =
      "station reports no steps_per_rev/microstep_resolution; use --to (microsteps) instead of "
      "--rev/--deg";
  struct Case {
    uint32_t steps;
    uint32_t resolution;
    PerRev want;
    std::string err;
  } cases[] = {
      {200, 16, 3200},
      {UINT32_MAX, 256, PerRev{UINT32_MAX} * 256},  // 64-bit product
      {0, 16, 0, kNone},
      {200, 0, 0, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.steps) + "x" + std::to_string(c.resolution));
    ap::StepperGetConfigResponse config;
    config.set_steps_per_rev(c.steps);
    config.set_microstep_resolution(c.resolution);
    expectResult(microstepsPerRev(config), c.want, c.err);
  }
}

TEST(Words, DirectionsAndIntervals) {
  EXPECT_EQ(*parseStepperDirection("right"), ap::STEPPER_DIRECTION_RIGHT);
  EXPECT_EQ(*parseStepperDirection("left"), ap::STEPPER_DIRECTION_LEFT);
  // Direction words are matched exactly, so case variants, the empty word and an abbreviation all
  // fail with the same message.
  for (const char* word : {"Left", "RIGHT", "", "l"}) {
    auto got = parseStepperDirection(word);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().text(),
              "invalid direction \"" + std::string(word) + "\": use 'right' or 'left'");
  }
  using namespace std::chrono_literals;
  // 1ns, the smallest positive interval, passes; 0s and -200ms fail with their value formatted.
  EXPECT_FALSE(checkPollInterval(1ns));
  EXPECT_EQ(checkPollInterval(0s).text(), "--interval must be positive, got 0s");
  EXPECT_EQ(checkPollInterval(-200ms).text(), "--interval must be positive, got -200ms");
}

TEST(StateText, PositionsWithRevolutionsWhenKnown) {
  EXPECT_EQ(stepperPosString(1600, kPerRev), "1600 microsteps (0.500 rev)");
  // -1 / 3200 rounds to zero at three decimals yet keeps its minus sign.
  EXPECT_EQ(stepperPosString(-1, kPerRev), "-1 microsteps (-0.000 rev)");
  EXPECT_EQ(stepperPosString(1000, 0), "1000 microsteps");

  // target_reached and stalled are left unset, so they print false.
  ap::StepperGetStateResponse s;
  s.set_actual_position(-4800);
  s.set_target_position(-6400);
  s.set_actual_velocity(-1200);
  s.set_moving(true);
  EXPECT_EQ(stepperStateLine(s, kPerRev),
            "pos=-4800 (-1.500 rev) target=-6400 vel=-1200 moving=true reached=false "
            "stalled=false");
  // With perRev 0 the revolutions are left out entirely.
  EXPECT_EQ(stepperStateLine(s, 0),
            "pos=-4800 target=-6400 vel=-1200 moving=true reached=false stalled=false");
  // -4800 / 3200 is -1.500 rev and -6400 / 3200 is -2.000 rev.
  EXPECT_EQ(stepperStateRows(s, kPerRev),
            (std::vector<Row>{{"Position", "-4800 microsteps (-1.500 rev)"},
                              {"Target", "-6400 microsteps (-2.000 rev)"},
                              {"Velocity", "-1200"},
                              {"Moving", "true"},
                              {"Target reached", "false"},
                              {"Stalled", "false"}}));
}

}  // namespace
}  // namespace tavrik
