// What the stepper verbs make of their flags and of a driver's replies:
// targets in revolutions or degrees turned into microsteps, the
// configuration request with only the parameters given, and the texts of
// positions and motion state. No calls here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cmdutil/output.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/stepper.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// Microsteps in one revolution of the motor; 0 when the driver does not
// know its geometry, so positions show in microsteps alone.
using PerRev = int64_t;

// 1, 2, 4, ... 256.
bool isPowerOfTwoMicrostep(uint32_t v);

// "right" or "left", exactly; else "invalid direction %q: use 'right' or 'left'".
errs::Result<ap::StepperDirection> parseStepperDirection(std::string_view word);

// The --interval of a polling verb; the ticker needs a positive one.
errs::Error checkPollInterval(std::chrono::nanoseconds interval);

// The config flags the user gave; an absent one leaves the driver's value.
struct StepperConfigFlags {
  std::optional<uint32_t> maxVelocity;
  std::optional<uint32_t> maxAccel;
  std::optional<uint32_t> runCurrent;
  std::optional<uint32_t> standbyCurrent;
  std::optional<uint32_t> microsteps;
};

// The request carrying exactly the parameters given (a given 0 is sent as a
// present 0), without a handle; fails for a --microsteps that is not a power
// of two from 1 to 256 and when nothing was given.
errs::Result<ap::StepperSetConfigRequest> buildStepperSetConfig(const StepperConfigFlags& flags);

// steps_per_rev × microstep_resolution, or the error telling the user to
// give microsteps when either is 0.
errs::Result<PerRev> microstepsPerRev(const ap::StepperGetConfigResponse& config);

// The nearest whole position, halves away from zero; "target position out
// of range (%.0f microsteps)" beyond 32 bits or for a value that is not a
// number.
errs::Result<int32_t> roundToMicrosteps(double microsteps);
errs::Result<int32_t> revToMicrosteps(double rev, PerRev perRev);
errs::Result<int32_t> degToMicrosteps(double deg, PerRev perRev);

// The move flags as the command line gave them.
struct MoveFlags {
  int64_t to = 0;
  int64_t by = 0;
  double rev = 0;
  double deg = 0;
  bool toGiven = false;
  bool byGiven = false;
  bool revGiven = false;
  bool degGiven = false;
  bool relative = false;
};

// The target of a move: unit "microsteps", "rev" or "deg".
struct moveTarget {
  std::string unit;
  bool relative = false;
  double value = 0;

  // The position to send; perRev is needed for "rev" and "deg".
  errs::Result<int32_t> microsteps(PerRev perRev) const;
  // Whether the driver's geometry must be read first.
  bool needsConfig() const { return unit == "rev" || unit == "deg"; }
};

// Exactly one of --to, --by, --rev, --deg (one given at its default value
// counts); --by is always relative. A --to or --by beyond 32 bits and a
// --rev or --deg that is not a finite number fail here, before any call.
errs::Result<moveTarget> parseMoveTarget(const MoveFlags& flags);

// "1600 microsteps (0.500 rev)", or "1600 microsteps" without a geometry.
std::string stepperPosString(int32_t position, PerRev perRev);
// The key/value rows of `status`.
std::vector<Row> stepperStateRows(const ap::StepperGetStateResponse& state, PerRev perRev);
// One line of `status --watch`.
std::string stepperStateLine(const ap::StepperGetStateResponse& state, PerRev perRev);

}  // namespace tavrik
