/*
 * Turns the stepper verbs' flags into requests and a driver's replies into text, without making
 * calls. parseMoveTarget checks the move flags and keeps a unit and a value.
 * moveTarget::microsteps later converts that value, and it needs the PerRev from microstepsPerRev
 * only for revolutions and degrees. Every conversion ends in roundToMicrosteps, which keeps
 * results within 32 bits. Configuration requests carry only the optionals that were set, and the
 * state texts add revolutions whenever PerRev is positive.
 */
#include "cli/cmd/tavrik/stepper/motion.h"

#include <cmath>
#include <limits>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// These bounds are held as doubles so that both the rounded doubles and the 64-bit flag counts
// compare against them; each int32 bound is exact in a double.
constexpr double kMinPosition = std::numeric_limits<int32_t>::min();
constexpr double kMaxPosition = std::numeric_limits<int32_t>::max();

// With zero decimals the already rounded value prints whole; as the tests expect, NaN and
// infinities print as NaN, +Inf and -Inf.
errs::Error outOfRange(double microsteps) {
  return errs::New("target position out of range (" + textfmt::formatFixed(microsteps, 0) +
                   " microsteps)");
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// v & (v - 1) clears the lowest set bit, so it is 0 only when v has a single bit: 8 & 7 is 0,
// while 12 & 11 is 8. The v != 0 test is needed because 0 & UINT32_MAX is also 0.
bool isPowerOfTwoMicrostep(uint32_t v) { return v != 0 && v <= 256 && (v & (v - 1)) == 0; }

errs::Result<ap::StepperDirection> parseStepperDirection(std::string_view word) {
  if (word == "right") return ap::STEPPER_DIRECTION_RIGHT;
  if (word == "left") return ap::STEPPER_DIRECTION_LEFT;
  return errs::New("invalid direction " + textfmt::quote(word) + ": use 'right' or 'left'");
}

errs::Error checkPollInterval(std::chrono::nanoseconds interval) {
  if (interval.count() > 0) return {};
  return errs::New("--interval must be positive, got " + textfmt::formatDuration(interval));
}

errs::Result<ap::StepperSetConfigRequest> buildStepperSetConfig(const StepperConfigFlags& flags) {
  ap::StepperSetConfigRequest req;
  if (flags.maxVelocity) req.set_max_velocity(*flags.maxVelocity);
  if (flags.maxAccel) req.set_max_acceleration(*flags.maxAccel);
  if (flags.runCurrent) req.set_run_current(*flags.runCurrent);
  if (flags.standbyCurrent) req.set_standby_current(*flags.standbyCurrent);
  // An invalid --microsteps fails even when the other flags are valid, and no request is returned.
  if (flags.microsteps) {
    if (!isPowerOfTwoMicrostep(*flags.microsteps)) {
      return errs::New("--microsteps must be a power of two between 1 and 256, got " +
                       std::to_string(*flags.microsteps));
    }
    req.set_microstep_resolution(*flags.microsteps);
  }
  // This is tested after the setters; a present value of 0 still counts as given.
  if (!flags.maxVelocity && !flags.maxAccel && !flags.runCurrent && !flags.standbyCurrent &&
      !flags.microsteps) {
    return errs::New(
        "nothing to set: pass at least one of --max-velocity, --max-accel, --run-current, "
        "--standby-current, --microsteps");
  }
  return req;
}

errs::Result<PerRev> microstepsPerRev(const ap::StepperGetConfigResponse& config) {
  // Widening to 64 bits before the multiply keeps large products exact, where UINT32_MAX × 256
  // would wrap in 32-bit arithmetic. A 0 in either factor gives 0 and the error.
  const PerRev perRev = PerRev{config.steps_per_rev()} * config.microstep_resolution();
  if (perRev > 0) return perRev;
  return errs::New(
      "station reports no steps_per_rev/microstep_resolution; use --to (microsteps) instead of "
      "--rev/--deg");
}

errs::Result<int32_t> roundToMicrosteps(double microsteps) {
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3, so 2147483647.5 becomes
  // 2147483648, which is out of range.
  const double rounded = std::round(microsteps);
  // NaN fails both comparisons, so it is tested apart.
  if (std::isnan(rounded) || rounded < kMinPosition || rounded > kMaxPosition) {
    return outOfRange(rounded);
  }
  // The cast is defined only because the range check above has passed.
  return static_cast<int32_t>(rounded);
}

errs::Result<int32_t> revToMicrosteps(double rev, PerRev perRev) {
  return roundToMicrosteps(rev * static_cast<double>(perRev));
}

errs::Result<int32_t> degToMicrosteps(double deg, PerRev perRev) {
  // For 90 degrees at 3200 per revolution: 90 / 360 × 3200 = 800.
  return roundToMicrosteps((deg / 360) * static_cast<double>(perRev));
}

errs::Result<int32_t> moveTarget::microsteps(PerRev perRev) const {
  if (unit == "microsteps") return roundToMicrosteps(value);
  if (unit == "rev") return revToMicrosteps(value, perRev);
  if (unit == "deg") return degToMicrosteps(value, perRev);
  return errs::New("unknown move unit " + textfmt::quote(unit));
}

errs::Result<moveTarget> parseMoveTarget(const MoveFlags& f) {
  // Counts the flags given, not their values, so --to 0 alone is one target.
  if (int{f.toGiven} + int{f.byGiven} + int{f.revGiven} + int{f.degGiven} != 1) {
    return errs::New("specify exactly one of --to, --by, --rev, --deg");
  }
  // The counts came from 64-bit flags; the request carries 32 bits.
  auto counted = [](int64_t v, bool relative) -> errs::Result<moveTarget> {
    if (v < kMinPosition || v > kMaxPosition) return outOfRange(static_cast<double>(v));
    return moveTarget{"microsteps", relative, static_cast<double>(v)};
  };
  auto turned = [](const char* unit, double v, bool relative) -> errs::Result<moveTarget> {
    if (!std::isfinite(v)) {
      return errs::New(std::string("--") + unit + " " + textfmt::formatFloatG(v) +
                       " is not a finite number");
    }
    return moveTarget{unit, relative, v};
  };
  // --by is tested first and is always relative; --relative only affects --to, --rev and --deg.
  if (f.byGiven) return counted(f.by, true);
  if (f.toGiven) return counted(f.to, f.relative);
  if (f.revGiven) return turned("rev", f.rev, f.relative);
  return turned("deg", f.deg, f.relative);
}

std::string stepperPosString(int32_t position, PerRev perRev) {
  std::string s = std::to_string(position) + " microsteps";
  // position / perRev to three decimals: 1600 at 3200 is 0.500, and -1 gives -0.000 because the
  // sign survives rounding.
  if (perRev > 0)
    s += " (" + textfmt::formatFixed(position / static_cast<double>(perRev), 3) + " rev)";
  return s;
}

std::vector<Row> stepperStateRows(const ap::StepperGetStateResponse& state, PerRev perRev) {
  return {
      {"Position", stepperPosString(state.actual_position(), perRev)},
      {"Target", stepperPosString(state.target_position(), perRev)},
      {"Velocity", std::to_string(state.actual_velocity())},
      {"Moving", boolText(state.moving())},
      {"Target reached", boolText(state.target_reached())},
      {"Stalled", boolText(state.stalled())},
  };
}

std::string stepperStateLine(const ap::StepperGetStateResponse& state, PerRev perRev) {
  std::string line = "pos=" + std::to_string(state.actual_position());
  if (perRev > 0) {
    line += " (" + textfmt::formatFixed(state.actual_position() / static_cast<double>(perRev), 3) +
            " rev)";
  }
  line += " target=" + std::to_string(state.target_position()) +
          " vel=" + std::to_string(state.actual_velocity()) +
          " moving=" + boolText(state.moving()) + " reached=" + boolText(state.target_reached()) +
          " stalled=" + boolText(state.stalled());
  return line;
}

}  // namespace tavrik
