// The stepper group: motion state, parameters and moves of one stepper axis.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

using std::chrono::milliseconds;

// Each default is 0, yet a given 0 is a real value to set: buildStepperSetConfig takes optionals
// and sends a given 0 as a present 0. So whether a flag was given, not its value, has to decide
// what is changed. Of the ranges in these help texts, buildStepperSetConfig checks the
// --microsteps one, through isPowerOfTwoMicrostep.
void addStepperConfigFlags(Command& cmd) {
  cmdline::FlagSet& f = cmd.flags();
  f.addUint32("max-velocity", "", 0, "maximum positioning speed, controller-native units");
  f.addUint32("max-accel", "", 0, "acceleration/deceleration ramp, controller-native units");
  f.addUint32("run-current", "", 0, "run current while moving (raw 0-255)");
  f.addUint32("standby-current", "", 0, "standby (hold) current at rest (raw 0-255)");
  f.addUint32("microsteps", "", 0, "microsteps per full step (power of two 1-256)");
}

std::unique_ptr<Command> newStepperStatusCommand() {
  // The 500ms default passes checkPollInterval, which rejects 0 and negative intervals such as
  // --interval 0s.
  auto cmd = newVerb("status", "Show live motion state (position, velocity, flags)");
  cmd->flags().addBool("watch", "", false, "poll continuously until Ctrl+C");
  cmd->flags().addDuration("interval", "", milliseconds(500), "poll interval for --watch");
  return cmd;
}

std::unique_ptr<Command> newStepperConfigCommand() {
  // Shares its flags with addStepperConfigFlags; leaving every flag out is an error in
  // buildStepperSetConfig, not a no-op.
  auto cmd = newVerb("config", "Tune motion parameters (only the flags you set are changed)");
  addStepperConfigFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStepperRotateCommand() {
  auto cmd = newVerb("rotate", "Rotate continuously at a fixed velocity");
  // parseStepperDirection accepts only the exact lower-case words right and left, so Left or RIGHT
  // fails.
  cmd->flags().addString("direction", "", "", "rotation direction: right or left (required)");
  cmd->flags().addUint32("velocity", "", 0, "rotation speed, controller-native units (required)");
  cmd->markFlagRequired("direction");
  cmd->markFlagRequired("velocity");
  return cmd;
}

std::unique_ptr<Command> newStepperStopCommand() {
  auto cmd = newVerb("stop", "Stop motion (soft ramp, or --hard for immediate halt)");
  cmd->flags().addBool("hard", "", false, "best-effort immediate halt instead of a ramped stop");
  return cmd;
}

std::unique_ptr<Command> newStepperMoveCommand() {
  auto cmd =
      newVerb("move", "Move to a target position",
              "Move to a target position and ramp to a stop there.\n\n"
              "Specify exactly one target: --to (absolute microsteps), --by (relative\n"
              "microsteps), --rev (revolutions), or --deg (degrees). --rev/--deg are absolute\n"
              "unless --relative is given. The move runs in the background; pass --wait to poll\n"
              "until it completes.");
  // Exactly one target is not enforced by the flag set but by parseMoveTarget, which counts the
  // flags given. So --to 0 alone is a valid target, while --to together with --by fails. --by is
  // relative whether or not --relative is given.
  cmdline::FlagSet& f = cmd->flags();
  f.addInt("to", "", 0, "absolute target position, microsteps");
  f.addInt("by", "", 0, "relative offset from the current position, microsteps");
  f.addFloat64("rev", "", 0, "target in revolutions");
  f.addFloat64("deg", "", 0, "target in degrees");
  f.addBool("relative", "", false,
            "interpret --to/--rev/--deg as an offset from the current position");
  f.addBool("wait", "", false, "poll until the move completes");
  // Like the other --interval flags here, it has a positive default, as checkPollInterval demands.
  f.addDuration("interval", "", milliseconds(200), "poll interval for --wait");
  return cmd;
}

std::unique_ptr<Command> newStepperZeroCommand() {
  auto cmd = newVerb(
      "zero", "Redefine the current position counter without moving",
      "Redefine the position counter (default 0) without moving the motor, e.g. to declare the "
      "present location as home after manual positioning.");
  // Defaults to 0, so a bare zero sets the counter to 0; the value is in microsteps, with no --rev
  // or --deg form.
  cmd->flags().addInt("position", "", 0, "value to set the position counter to, microsteps");
  return cmd;
}

std::unique_ptr<Command> newStepperHomeCommand() {
  auto cmd = newVerb(
      "home", "Run a reference (home) search against the end/home switches",
      "Drive a reference search. Bare starts one; --stop aborts an in-progress search; --status "
      "reports whether one is running; --wait polls until it completes.");
  cmdline::FlagSet& f = cmd->flags();
  f.addBool("stop", "", false, "abort an in-progress reference search");
  f.addBool("status", "", false, "report whether a reference search is running");
  f.addBool("wait", "", false, "poll until the reference search completes");
  f.addDuration("interval", "", milliseconds(200), "poll interval for --wait");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newStepperCommand() {
  // Positions given as --rev or --deg become microsteps through steps_per_rev times
  // microstep_resolution: for example, 0.5 rev at 200 × 16 is 1600.
  auto group = std::make_unique<Command>(
      "stepper <peripheral>", "Stepper motor control commands",
      "Operate a stepper-motor peripheral (e.g. Trinamic PD-1180).\n\n"
      "The axis is named right after the command (tavrik stepper <peripheral> move). Position "
      "is in\n"
      "microsteps; --rev/--deg convert using the station's configured steps_per_rev\n"
      "and microstep_resolution. Velocity, acceleration, and current are\n"
      "controller-native units.");
  addPeripheralFlag(*group, "/dev/serial/by-id/usb-Trinamic_PD-1180-if00/stepper0");
  // Persistent, so every verb below inherits --station; resolveStationTarget reads it by that
  // name, and a set TAVRIK_ENDPOINT takes precedence over it.
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newStepperStatusCommand());
  // show has no flags of its own, so it is built inline.
  group->add(newVerb("show", "Show the configured motion parameters"));
  group->add(newStepperConfigCommand());
  group->add(newStepperRotateCommand());
  group->add(newStepperStopCommand());
  group->add(newStepperMoveCommand());
  group->add(newStepperZeroCommand());
  group->add(newStepperHomeCommand());
  return group;
}

}  // namespace tavrik
