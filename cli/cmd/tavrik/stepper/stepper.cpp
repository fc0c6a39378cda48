// The stepper group: motion state, parameters and moves of one stepper axis.
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/stepper/motion.h"
#include "cli/cmd/tavrik/stepper/ticker.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/periphargs/open.h"
#include "tavrik/appliance/v1/stepper.grpc.pb.h"

namespace tavrik {

namespace {

using peripheral::PeripheralSession;
using std::chrono::milliseconds;
using StepperStub = ap::StepperService::Stub;

// Builds the error with a "StepperService.<call>: " prefix; the tests show this prefix only in the
// --debug detail, while the plain error line carries just the Station's message.
errs::Error failed(const char* call, const errs::Error& err) {
  return errs::Wrap(std::string("StepperService.") + call + ": ", err);
}

// The axis a verb drives, open under the context Ctrl+C and SIGTERM cancel.
errs::Result<PeripheralSession> openStepper(Env& env, const PeripheralTarget& target) {
  // Every verb checks this result before using the session and returns its error unchanged; the
  // tests expect a Close record after each opened session, whether the verb succeeds or fails.
  return periphargs::openLocation(env, target);
}

// The microsteps per revolution for showing positions; 0 when the
// configuration cannot be read, which only drops the revolution figures.
PerRev stepperPerRevQuiet(const PeripheralSession& s) {
  ap::StepperGetConfigResponse config;
  // Any GetConfig failure is dropped here and gives 0, so `status` still shows positions; the
  // tests' "driver busy" refusal gives "-200 microsteps" with no revolution figure.
  if (s.call(&StepperStub::GetConfig, s.request<ap::StepperGetConfigRequest>(), &config)) return 0;
  // With the tests' geometry of 200 steps and 16 microsteps, 1600 microsteps show as 0.500 rev; a
  // configuration that gives no per-revolution figure falls back to 0 instead of an error.
  auto perRev = microstepsPerRev(config);
  return perRev ? *perRev : 0;
}

// Writes and shows one line at once; a full disk ends a watch (a closed
// pipe ends the process first).
errs::Error emit(Env& env, const std::string& line) {
  env.out << line << "\n";
  env.out.flush();
  // The stream state is checked after the flush, so a write that failed inside the buffer is still
  // caught here.
  if (!env.out) return errs::New("cannot write to standard output");
  return {};
}

// The interval matters only with watch; without --watch it is neither checked nor used.
struct StepperStatusOptions {
  bool watch = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

errs::Error runStepperStatus(const StepperStatusOptions& o, Env& env) {
  // The interval is checked before the session opens, so "--interval=-1s" is refused with no
  // Station call.
  if (o.watch) {
    if (auto err = checkPollInterval(o.interval)) return err;
  }
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  // The geometry is read once per run, before any state poll, so the call order is Open,
  // GetConfig, then GetState; a later change of configuration does not alter the revolution
  // figures during a watch.
  const PerRev perRev = stepperPerRevQuiet(*s);
  // The same request, carrying the session's handle, is reused for every poll.
  const auto req = s->request<ap::StepperGetStateRequest>();
  ap::StepperGetStateResponse state;
  // The one-shot form prints a key/value table; the watch form below prints one compact line per
  // poll.
  if (!o.watch) {
    if (auto err = s->call(&StepperStub::GetState, req, &state)) return failed("GetState", err);
    printKVTable(stepperStateRows(state, perRev), env.out);
    return {};
  }

  // The banner goes to standard error, so standard output holds only state lines.
  env.err << "Watching stepper state (Ctrl+C to stop)...\n";
  env.err.flush();
  const callctx::Context& stop = env.signals();
  // The ticker is built after the banner, so its waits start counting only once the watch begins.
  PollTicker ticker(env.clock, o.interval);
  // This is a do/while, so the first state line appears at once and only later lines wait a tick;
  // the tests see three lines for three 500ms sleeps when Ctrl+C arrives in the third.
  do {
    if (auto err = s->call(&StepperStub::GetState, req, &state)) {
      // Ctrl+C and SIGTERM are how a watch is meant to end.
      if (stop.cancelled()) return {};
      return failed("GetState", err);
    }
    // A failed write ends the watch with that error rather than polling on with nowhere to print.
    if (auto err = emit(env, stepperStateLine(state, perRev))) return err;
  } while (ticker.wait(stop));
  // Reached only after an interrupted wait, so a watch stopped by a signal exits with status 0.
  return {};
}

std::unique_ptr<Command> newStepperStatusCommand() {
  return makeVerb<StepperStatusOptions>({
      .use = "status",
      .shortHelp = "Show live motion state (position, velocity, flags)",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperStatusOptions& o) {
            f.boolean(&o.watch, "watch", "", false, "poll continuously until Ctrl+C");
            // The default poll is 500ms; checkPollInterval rejects zero or negative values, but
            // only when --watch is set.
            f.duration(&o.interval, "interval", "", milliseconds(500), "poll interval for --watch");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperStatus,
  });
}

struct StepperShowOptions {
  PeripheralTarget target;
};

// The motion parameters in force; with the geometry for `show`.
std::vector<Row> stepperConfigRows(const ap::StepperGetConfigResponse& c, bool geometry) {
  std::vector<Row> rows = {
      {"Max velocity", std::to_string(c.max_velocity())},
      {"Max acceleration", std::to_string(c.max_acceleration())},
      {"Run current", std::to_string(c.run_current())},
      {"Standby current", std::to_string(c.standby_current())},
      {"Microstep resolution", std::to_string(c.microstep_resolution())},
  };
  if (geometry) rows.push_back({"Steps per revolution", std::to_string(c.steps_per_rev())});
  return rows;
}

errs::Error runStepperShow(const StepperShowOptions& o, Env& env) {
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  ap::StepperGetConfigResponse config;
  if (auto err =
          s->call(&StepperStub::GetConfig, s->request<ap::StepperGetConfigRequest>(), &config)) {
    // A refused GetConfig ends `show` with no table printed; the tests expect only "tavrik: driver
    // busy" on standard error.
    return failed("GetConfig", err);
  }
  printKVTable(stepperConfigRows(config, true), env.out);
  return {};
}

std::unique_ptr<Command> newStepperShowCommand() {
  return makeVerb<StepperShowOptions>({
      .use = "show",
      .shortHelp = "Show the configured motion parameters",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, StepperShowOptions& o) { bindPeripheralTarget(f, o.target); },
      .run = runStepperShow,
  });
}

// Each value has a matching Given flag, so an explicit 0 (for example --run-current 0) is sent,
// while an unset flag leaves that parameter unchanged on the Station.
struct StepperConfigOptions {
  uint64_t maxVelocity = 0;
  uint64_t maxAccel = 0;
  uint64_t runCurrent = 0;
  uint64_t standbyCurrent = 0;
  uint64_t microsteps = 0;
  bool maxVelocityGiven = false;
  bool maxAccelGiven = false;
  bool runCurrentGiven = false;
  bool standbyCurrentGiven = false;
  bool microstepsGiven = false;
  PeripheralTarget target;
};

// The config flags added to a verb, with whether each was given.
void addStepperConfigFlags(FlagBinder& f, StepperConfigOptions& o) {
  // The flags are bound as 32-bit, so the parser refuses anything above 4294967295 before the run
  // starts; the 0-255 and power-of-two ranges in the help text are not checked in this function.
  f.uint32(&o.maxVelocity, "max-velocity", "", 0,
           "maximum positioning speed, controller-native units");
  f.uint32(&o.maxAccel, "max-accel", "", 0,
           "acceleration/deceleration ramp, controller-native units");
  f.uint32(&o.runCurrent, "run-current", "", 0, "run current while moving (raw 0-255)");
  f.uint32(&o.standbyCurrent, "standby-current", "", 0,
           "standby (hold) current at rest (raw 0-255)");
  f.uint32(&o.microsteps, "microsteps", "", 0, "microsteps per full step (power of two 1-256)");
  // These record whether each flag appeared on the command line, independent of its value.
  f.given(&o.maxVelocityGiven, "max-velocity");
  f.given(&o.maxAccelGiven, "max-accel");
  f.given(&o.runCurrentGiven, "run-current");
  f.given(&o.standbyCurrentGiven, "standby-current");
  f.given(&o.microstepsGiven, "microsteps");
}

errs::Error runStepperConfig(const StepperConfigOptions& o, Env& env) {
  // The flags are 32-bit ones: the command line refused anything larger.
  auto given = [](bool set, uint64_t v) {
    // An unset flag becomes nullopt, so buildStepperSetConfig leaves that field out of the
    // request.
    return set ? std::optional<uint32_t>(static_cast<uint32_t>(v)) : std::nullopt;
  };
  // A mistake in the flags is told before the Station is contacted.
  auto built = buildStepperSetConfig({
      .maxVelocity = given(o.maxVelocityGiven, o.maxVelocity),
      .maxAccel = given(o.maxAccelGiven, o.maxAccel),
      .runCurrent = given(o.runCurrentGiven, o.runCurrent),
      .standbyCurrent = given(o.standbyCurrentGiven, o.standbyCurrent),
      .microsteps = given(o.microstepsGiven, o.microsteps),
  });
  if (!built) return built.error();
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  // The session supplies a request that already holds its handle; MergeFrom adds only the fields
  // built above, so the recorded call reads "SetConfig handle {...} run_current: 0
  // microstep_resolution: 256".
  auto req = s->request<ap::StepperSetConfigRequest>();
  req.MergeFrom(*built);
  ap::StepperSetConfigResponse set;
  if (auto err = s->call(&StepperStub::SetConfig, req, &set)) return failed("SetConfig", err);
  // The configuration is read back after SetConfig, so the table shows what the Station now holds,
  // including the parameters that were not changed.
  ap::StepperGetConfigResponse config;
  if (auto err =
          s->call(&StepperStub::GetConfig, s->request<ap::StepperGetConfigRequest>(), &config)) {
    return failed("GetConfig", err);
  }
  printKVTable(stepperConfigRows(config, false), env.out);
  return {};
}

std::unique_ptr<Command> newStepperConfigCommand() {
  return makeVerb<StepperConfigOptions>({
      .use = "config",
      .shortHelp = "Tune motion parameters (only the flags you set are changed)",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperConfigOptions& o) {
            addStepperConfigFlags(f, o);
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperConfig,
  });
}

struct StepperRotateOptions {
  std::string direction;
  uint64_t velocity = 0;
  PeripheralTarget target;
};

errs::Error runStepperRotate(const StepperRotateOptions& o, Env& env) {
  // Parsing is case-sensitive and happens before the session opens: "Left" is refused with no
  // Station call.
  auto direction = parseStepperDirection(o.direction);
  if (!direction) return direction.error();
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  auto req = s->request<ap::StepperRotateRequest>();
  req.set_direction(*direction);
  // The flag parser already limited the value to 32 bits, so this narrowing keeps the number
  // given.
  req.set_velocity(static_cast<uint32_t>(o.velocity));
  ap::StepperRotateResponse resp;
  if (auto err = s->call(&StepperStub::Rotate, req, &resp)) return failed("Rotate", err);
  // The direction is echoed as typed, and the velocity is read back from the request, so a
  // --velocity 0 prints "at velocity 0".
  env.out << "rotating " << o.direction << " at velocity " << req.velocity() << "\n";
  return {};
}

std::unique_ptr<Command> newStepperRotateCommand() {
  return makeVerb<StepperRotateOptions>({
      .use = "rotate",
      .shortHelp = "Rotate continuously at a fixed velocity",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperRotateOptions& o) {
            f.string(&o.direction, "direction", "", "",
                     "rotation direction: right or left (required)");
            f.uint32(&o.velocity, "velocity", "", 0,
                     "rotation speed, controller-native units (required)");
            // A missing required flag is refused by the command line before run is called; the
            // required check looks only at presence, so --velocity 0 is accepted.
            f.command().markFlagRequired("direction");
            f.command().markFlagRequired("velocity");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperRotate,
  });
}

struct StepperStopOptions {
  bool hard = false;
  PeripheralTarget target;
};

errs::Error runStepperStop(const StepperStopOptions& o, Env& env) {
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  auto req = s->request<ap::StepperStopRequest>();
  // The request is always sent; a false value gives a ramped stop and is recorded without a hard
  // field.
  req.set_hard(o.hard);
  ap::StepperStopResponse resp;
  if (auto err = s->call(&StepperStub::Stop, req, &resp)) return failed("Stop", err);
  env.out << (o.hard ? "hard stop sent" : "stopping (ramped)") << "\n";
  return {};
}

std::unique_ptr<Command> newStepperStopCommand() {
  return makeVerb<StepperStopOptions>({
      .use = "stop",
      .shortHelp = "Stop motion (soft ramp, or --hard for immediate halt)",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperStopOptions& o) {
            f.boolean(&o.hard, "hard", "", false,
                      "best-effort immediate halt instead of a ramped stop");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperStop,
  });
}

// The interval is used only with wait and is checked only then.
struct StepperMoveOptions {
  MoveFlags move;
  bool wait = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

// Polls the state until the motor stands at its target. A stall, or a motor
// that stopped short (another session's stop), ends the wait with an error;
// Ctrl+C and SIGTERM end it quietly.
errs::Error waitForMove(Env& env, const PeripheralSession& s, std::chrono::nanoseconds interval) {
  const callctx::Context& stop = env.signals();
  PollTicker ticker(env.clock, interval);
  const auto req = s.request<ap::StepperGetStateRequest>();
  // Unlike the status watch, the first wait comes before the first poll, so the move has one
  // interval to start; a --wait at 200ms with three polls records three 200ms sleeps.
  while (ticker.wait(stop)) {
    ap::StepperGetStateResponse state;
    // A GetState failure after Ctrl+C or SIGTERM counts as the signal ending the wait, not as a
    // failed call.
    if (auto err = s.call(&StepperStub::GetState, req, &state)) {
      if (stop.cancelled()) return {};
      return failed("GetState", err);
    }
    // A stall wins over a target reached in the same reply.
    if (state.stalled()) {
      return errs::New("stepper stalled at position " + std::to_string(state.actual_position()) +
                       " before reaching target");
    }
    if (state.target_reached()) {
      // The message reports the actual position, not the requested target, so a --by move prints
      // the absolute place reached.
      env.out << "reached " << state.actual_position() << "\n";
      return {};
    }
    // Neither stalled, reached nor moving means the motor halted short: in the tests a move from
    // 1100 toward 0 stopped by another session reports position 700 before target 0.
    if (!state.moving()) {
      return errs::New("stepper stopped at position " + std::to_string(state.actual_position()) +
                       " before reaching target " + std::to_string(state.target_position()));
    }
  }
  // Reached only when the wait returned false after a signal, so an interrupted --wait exits with
  // status 0 and keeps what it already printed.
  return {};
}

errs::Error runStepperMove(const StepperMoveOptions& o, Env& env) {
  // Flag mistakes are refused here before any session opens: none or several of
  // --to/--by/--rev/--deg, or a NaN or infinite --rev or --deg.
  auto target = parseMoveTarget(o.move);
  if (!target) return target.error();
  if (o.wait) {
    if (auto err = checkPollInterval(o.interval)) return err;
  }
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  PerRev perRev = 0;  // microsteps are sent as given, shown without revolutions
  // Only --rev and --deg need the geometry; --to and --by go out as microsteps with no GetConfig
  // call.
  if (target->needsConfig()) {
    ap::StepperGetConfigResponse config;
    if (auto err =
            s->call(&StepperStub::GetConfig, s->request<ap::StepperGetConfigRequest>(), &config)) {
      return failed("GetConfig", err);
    }
    auto known = microstepsPerRev(config);
    // Here, unlike `status`, a missing geometry is an error: with steps_per_rev 0 the tests expect
    // the message telling the user to use --to instead.
    if (!known) return known.error();
    perRev = *known;
  }
  // Converts and range-checks the target: with 3200 microsteps per revolution, --rev 0.5 gives
  // 1600 and --deg 1 gives 9 (8.9 rounded up); --rev 671089 gives 2147484800 and is refused as
  // beyond 32 bits.
  auto position = target->microsteps(perRev);
  if (!position) return position.error();

  auto req = s->request<ap::StepperMoveToRequest>();
  req.set_position(*position);
  req.set_relative(target->relative);
  ap::StepperMoveToResponse resp;
  if (auto err = s->call(&StepperStub::MoveTo, req, &resp)) return failed("MoveTo", err);
  // The Station's absolute target is printed, not the request: --by 300 from 1000 prints "moving
  // to 1300 microsteps".
  env.out << "moving to " << stepperPosString(resp.target_position(), perRev) << "\n";
  // Flushed so the line is visible before a --wait that may run for a long time.
  env.out.flush();
  if (!o.wait) return {};
  return waitForMove(env, *s, o.interval);
}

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
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperMoveOptions& o) {
            MoveFlags& m = o.move;
            // With the Given flags, --to 0 counts as a target; without any of them parseMoveTarget
            // reports that none was given.
            f.integer(&m.to, "to", "", 0, "absolute target position, microsteps");
            f.integer(&m.by, "by", "", 0, "relative offset from the current position, microsteps");
            f.float64(&m.rev, "rev", "", 0, "target in revolutions");
            f.float64(&m.deg, "deg", "", 0, "target in degrees");
            f.boolean(&m.relative, "relative", "", false,
                      "interpret --to/--rev/--deg as an offset from the current position");
            f.given(&m.toGiven, "to");
            f.given(&m.byGiven, "by");
            f.given(&m.revGiven, "rev");
            f.given(&m.degGiven, "deg");
            f.boolean(&o.wait, "wait", "", false, "poll until the move completes");
            // The default poll for a move is 200ms, shorter than the 500ms used by the status
            // watch.
            f.duration(&o.interval, "interval", "", milliseconds(200), "poll interval for --wait");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperMove,
  });
}

struct StepperZeroOptions {
  int64_t position = 0;
  PeripheralTarget target;
};

errs::Error runStepperZero(const StepperZeroOptions& o, Env& env) {
  // The counter is 32 bits; the flag takes 64.
  if (o.position < INT32_MIN || o.position > INT32_MAX) {
    // The check runs before the session opens, so an out-of-range value makes no Station call.
    return errs::New("--position " + std::to_string(o.position) +
                     " is out of range: the position counter holds -2147483648 to 2147483647");
  }
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  auto req = s->request<ap::StepperSetActualPositionRequest>();
  // The range check above makes this narrowing exact; for example, --position=-2147483648 is
  // stored as it is.
  req.set_position(static_cast<int32_t>(o.position));
  ap::StepperSetActualPositionResponse resp;
  if (auto err = s->call(&StepperStub::SetActualPosition, req, &resp)) {
    return failed("SetActualPosition", err);
  }
  env.out << "position counter set to " << req.position() << "\n";
  return {};
}

std::unique_ptr<Command> newStepperZeroCommand() {
  return makeVerb<StepperZeroOptions>({
      .use = "zero",
      .shortHelp = "Redefine the current position counter without moving",
      .longHelp = "Redefine the position counter (default 0) without moving the motor, e.g. to "
                  "declare the present location as home after manual positioning.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperZeroOptions& o) {
            f.integer(&o.position, "position", "", 0,
                      "value to set the position counter to, microsteps");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperZero,
  });
}

struct StepperHomeOptions {
  bool stop = false;
  bool status = false;
  bool wait = false;
  std::chrono::nanoseconds interval{};
  PeripheralTarget target;
};

errs::Error runStepperHome(const StepperHomeOptions& o, Env& env) {
  // Both checks come before the interval check and before any Station call, so contradictory flags
  // fail first.
  if (o.stop && o.status) return errs::New("--stop and --status are mutually exclusive");
  if (o.wait && (o.stop || o.status)) {
    return errs::New("--wait applies only when starting a reference search");
  }
  if (o.wait) {
    if (auto err = checkPollInterval(o.interval)) return err;
  }
  // The flags select a single ReferenceSearch command: --stop sends STOP, --status sends STATUS,
  // and a bare `home` sends START.
  const ap::StepperRefSearch command = o.stop     ? ap::STEPPER_REF_SEARCH_STOP
                                       : o.status ? ap::STEPPER_REF_SEARCH_STATUS
                                                  : ap::STEPPER_REF_SEARCH_START;
  auto s = openStepper(env, o.target);
  if (!s) return s.error();
  // Builds a new request on the same session for each call, so the START call and every STATUS
  // poll carry the same handle.
  auto search = [&](ap::StepperRefSearch cmd, ap::StepperReferenceSearchResponse* resp) {
    auto req = s->request<ap::StepperReferenceSearchRequest>();
    req.set_command(cmd);
    return s->call(&StepperStub::ReferenceSearch, req, resp);
  };
  ap::StepperReferenceSearchResponse resp;
  // A refused START, such as "no home switch wired", ends the run before any polling.
  if (auto err = search(command, &resp)) return failed("ReferenceSearch", err);
  if (o.stop) {
    env.out << "reference search aborted\n";
    return {};
  }
  if (o.status) {
    env.out << "in_progress=" << (resp.in_progress() ? "true" : "false") << "\n";
    return {};
  }
  env.out << "reference search started\n";
  // Flushed so "started" is shown before the wait loop begins.
  env.out.flush();
  if (!o.wait) return {};

  const callctx::Context& stop = env.signals();
  PollTicker ticker(env.clock, o.interval);
  // The first STATUS query comes one interval after START; in the tests a search that stays busy
  // for two polls takes three queries and three sleeps.
  while (ticker.wait(stop)) {
    if (auto err = search(ap::STEPPER_REF_SEARCH_STATUS, &resp)) {
      if (stop.cancelled()) return {};
      return failed("ReferenceSearch", err);
    }
    // The search counts as done once in_progress turns false; the run does not report how or where
    // it ended.
    if (!resp.in_progress()) {
      env.out << "reference search complete\n";
      return {};
    }
  }
  return {};
}

std::unique_ptr<Command> newStepperHomeCommand() {
  return makeVerb<StepperHomeOptions>({
      .use = "home",
      .shortHelp = "Run a reference (home) search against the end/home switches",
      .longHelp = "Drive a reference search. Bare starts one; --stop aborts an in-progress "
                  "search; --status reports whether one is running; --wait polls until it "
                  "completes.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StepperHomeOptions& o) {
            f.boolean(&o.stop, "stop", "", false, "abort an in-progress reference search");
            f.boolean(&o.status, "status", "", false,
                      "report whether a reference search is running");
            f.boolean(&o.wait, "wait", "", false, "poll until the reference search completes");
            f.duration(&o.interval, "interval", "", milliseconds(200), "poll interval for --wait");
            bindPeripheralTarget(f, o.target);
          },
      .run = runStepperHome,
  });
}

}  // namespace

// Builds the `stepper` group; each verb builder above sits in the unnamed namespace, so this
// function is the only way to reach them.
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
  // A persistent flag, so every verb added below accepts --station.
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
