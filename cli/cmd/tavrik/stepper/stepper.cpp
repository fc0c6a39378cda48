// The stepper group: motion state, parameters and moves of one stepper axis.
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

using std::chrono::milliseconds;

struct StepperStatusOptions {
  bool watch = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperStatusCommand() {
  return makeVerb<StepperStatusOptions>({
      .use = "status",
      .shortHelp = "Show live motion state (position, velocity, flags)",
      .flags =
          [](FlagBinder& f, StepperStatusOptions& o) {
            f.boolean(&o.watch, "watch", "", false, "poll continuously until Ctrl+C");
            f.duration(&o.interval, "interval", "", milliseconds(500), "poll interval for --watch");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperShowOptions {
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperShowCommand() {
  return makeVerb<StepperShowOptions>({
      .use = "show",
      .shortHelp = "Show the configured motion parameters",
      .flags = [](FlagBinder& f, StepperShowOptions& o) { bindPeripheralTarget(f, o.target); },
  });
}

struct StepperConfigOptions {
  uint64_t maxVelocity = 0;
  uint64_t maxAccel = 0;
  uint64_t runCurrent = 0;
  uint64_t standbyCurrent = 0;
  uint64_t microsteps = 0;
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperConfigCommand() {
  return makeVerb<StepperConfigOptions>({
      .use = "config",
      .shortHelp = "Tune motion parameters (only the flags you set are changed)",
      .flags =
          [](FlagBinder& f, StepperConfigOptions& o) {
            f.uint32(&o.maxVelocity, "max-velocity", "", 0,
                     "maximum positioning speed, controller-native units");
            f.uint32(&o.maxAccel, "max-accel", "", 0,
                     "acceleration/deceleration ramp, controller-native units");
            f.uint32(&o.runCurrent, "run-current", "", 0, "run current while moving (raw 0-255)");
            f.uint32(&o.standbyCurrent, "standby-current", "", 0,
                     "standby (hold) current at rest (raw 0-255)");
            f.uint32(&o.microsteps, "microsteps", "", 0,
                     "microsteps per full step (power of two 1-256)");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperRotateOptions {
  std::string direction;
  uint64_t velocity = 0;
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperRotateCommand() {
  return makeVerb<StepperRotateOptions>({
      .use = "rotate",
      .shortHelp = "Rotate continuously at a fixed velocity",
      .flags =
          [](FlagBinder& f, StepperRotateOptions& o) {
            f.string(&o.direction, "direction", "", "",
                     "rotation direction: right or left (required)");
            f.uint32(&o.velocity, "velocity", "", 0,
                     "rotation speed, controller-native units (required)");
            f.command().markFlagRequired("direction");
            f.command().markFlagRequired("velocity");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperStopOptions {
  bool hard = false;
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperStopCommand() {
  return makeVerb<StepperStopOptions>({
      .use = "stop",
      .shortHelp = "Stop motion (soft ramp, or --hard for immediate halt)",
      .flags =
          [](FlagBinder& f, StepperStopOptions& o) {
            f.boolean(&o.hard, "hard", "", false,
                      "best-effort immediate halt instead of a ramped stop");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperMoveOptions {
  int64_t to = 0;
  int64_t by = 0;
  double rev = 0;
  double deg = 0;
  bool relative = false;
  bool wait = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperMoveCommand() {
  return makeVerb<StepperMoveOptions>({
      .use = "move",
      .shortHelp = "Move to a target position",
      .longHelp =
          "Move to a target position and ramp to a stop there.\n\n"
          "Specify exactly one target: --to (absolute microsteps), --by (relative\n"
          "microsteps), --rev (revolutions), or --deg (degrees). --rev/--deg are absolute\n"
          "unless --relative is given. The move runs in the background; pass --wait to poll\n"
          "until it completes.",
      .flags =
          [](FlagBinder& f, StepperMoveOptions& o) {
            f.integer(&o.to, "to", "", 0, "absolute target position, microsteps");
            f.integer(&o.by, "by", "", 0, "relative offset from the current position, microsteps");
            f.float64(&o.rev, "rev", "", 0, "target in revolutions");
            f.float64(&o.deg, "deg", "", 0, "target in degrees");
            f.boolean(&o.relative, "relative", "", false,
                      "interpret --to/--rev/--deg as an offset from the current position");
            f.boolean(&o.wait, "wait", "", false, "poll until the move completes");
            f.duration(&o.interval, "interval", "", milliseconds(200), "poll interval for --wait");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperZeroOptions {
  int64_t position = 0;
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperZeroCommand() {
  return makeVerb<StepperZeroOptions>({
      .use = "zero",
      .shortHelp = "Redefine the current position counter without moving",
      .longHelp = "Redefine the position counter (default 0) without moving the motor, e.g. to "
                  "declare the present location as home after manual positioning.",
      .flags =
          [](FlagBinder& f, StepperZeroOptions& o) {
            f.integer(&o.position, "position", "", 0,
                      "value to set the position counter to, microsteps");
            bindPeripheralTarget(f, o.target);
          },
  });
}

struct StepperHomeOptions {
  bool stop = false;
  bool status = false;
  bool wait = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

std::unique_ptr<Command> newStepperHomeCommand() {
  return makeVerb<StepperHomeOptions>({
      .use = "home",
      .shortHelp = "Run a reference (home) search against the end/home switches",
      .longHelp = "Drive a reference search. Bare starts one; --stop aborts an in-progress "
                  "search; --status reports whether one is running; --wait polls until it "
                  "completes.",
      .flags =
          [](FlagBinder& f, StepperHomeOptions& o) {
            f.boolean(&o.stop, "stop", "", false, "abort an in-progress reference search");
            f.boolean(&o.status, "status", "", false,
                      "report whether a reference search is running");
            f.boolean(&o.wait, "wait", "", false, "poll until the reference search completes");
            f.duration(&o.interval, "interval", "", milliseconds(200), "poll interval for --wait");
            bindPeripheralTarget(f, o.target);
          },
  });
}

}  // namespace

std::unique_ptr<Command> newStepperCommand() {
  auto group = std::make_unique<Command>(
      "stepper <peripheral>", "Stepper motor control commands",
      "Operate a stepper-motor peripheral (e.g. Trinamic PD-1180).\n\n"
      "The axis is named right after the command (tavrik stepper <peripheral> move). Position "
      "is in\n"
      "microsteps; --rev/--deg convert using the station's configured steps_per_rev\n"
      "and microstep_resolution. Velocity, acceleration, and current are\n"
      "controller-native units.");
  addPeripheralFlag(*group, "/dev/serial/by-id/usb-Trinamic_PD-1180-if00/stepper0");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newStepperStatusCommand());
  group->add(newStepperShowCommand());
  group->add(newStepperConfigCommand());
  group->add(newStepperRotateCommand());
  group->add(newStepperStopCommand());
  group->add(newStepperMoveCommand());
  group->add(newStepperZeroCommand());
  group->add(newStepperHomeCommand());
  return group;
}

}  // namespace tavrik
