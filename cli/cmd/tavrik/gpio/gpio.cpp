// The gpio group: list, read, write, watch and configure the pins of a GPIO
// interface. The interface comes from --peripheral or from a pin's name.
#include <grpcpp/client_context.h>

#include "cli/cmd/tavrik/gpio/pin_words.h"
#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/periphargs/names.h"
#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/gpio.grpc.pb.h"

namespace tavrik {

namespace {

using periphargs::pinIndex;
using peripheral::PeripheralSession;
using GpioStub = ap::GpioService::Stub;

// The pins' interface of a verb, opened (see periphargs::peripheralForTokens).
using GpioSession = periphargs::namedSession<pinIndex>;

// Every verb opens its interface through this function. tokens are the pin words the user gave,
// passed on so that peripheralForTokens can use them together with the target; list passes none.
errs::Result<GpioSession> openGpio(Env& env, const PeripheralTarget& target,
                                   const std::vector<std::string>& tokens) {
  return periphargs::peripheralForTokens(env, target, periphargs::kGpioNames, tokens);
}

// Prefixes the service and call name. For example, failed("ReadPins", e) yields
// "GpioService.ReadPins: " followed by e.
errs::Error failed(const std::string& call, const errs::Error& err) {
  return errs::Wrap("GpioService." + call + ": ", err);
}

// Prints a message instead of a table when nothing is shown; the wording depends on --all. Names
// go through terminalSafe, and every other column comes from an enum-to-string helper.
void printGpioPinTable(std::ostream& out, const std::vector<const ap::PinInfo*>& pins, bool all) {
  if (pins.empty()) {
    out << (all ? "No GPIO pins available.\n"
                : "No configured GPIO pins. Pass --all to see every pin.\n");
    return;
  }
  std::vector<std::string> headings = {"NAME",       "PIN",        "CHIP",     "GROUP", "DIR",
                                       "ACTIVE-LVL", "DRIVE-MODE", "STRENGTH", "SLEW"};
  // The CONFIGURED heading and cell are added under the same condition, so each row stays as wide
  // as the headings. Without --all, runGpioList shows only configured pins, so the column would
  // always read true.
  if (all) headings.push_back("CONFIGURED");
  std::vector<Row> rows;
  for (const ap::PinInfo* p : pins) {
    const ap::PinConfig& c = p->config();
    Row row = {textfmt::terminalSafe(p->name()),  std::to_string(p->pin()),
               std::to_string(p->physical_pin()), pinGroupString(p->group()),
               pinDirectionString(c.direction()), activeLevelString(c.active_level()),
               driveModeString(c.drive_mode()),   driveStrengthString(c.drive_strength()),
               slewRateString(c.slew_rate())};
    if (all) row.push_back(p->configured() ? "true" : "false");
    rows.push_back(std::move(row));
  }
  renderTable(headings, rows, out);
}

// Shared by read and write. Each name is looked up by pin number in the index, and a pin with no
// name shows "-".
void printGpioReadTable(std::ostream& out, const pinIndex& index,
                        const std::vector<ap::PinValue>& levels) {
  if (levels.empty()) {
    out << "No pins to display.\n";
    return;
  }
  std::vector<Row> rows;
  for (const ap::PinValue& v : levels) {
    const std::string& name = index.nameOf(v.pin());
    // An empty name is replaced with "-" rather than passed to terminalSafe.
    rows.push_back({name.empty() ? "-" : textfmt::terminalSafe(name), std::to_string(v.pin()),
                    pinLevelString(v.level())});
  }
  renderTable({"NAME", "PIN", "LEVEL"}, rows, out);
}

// Prints the pins the Station reports as updated, not the request that was sent. Each name is the
// index's label for that pin.
void printGpioConfigTable(std::ostream& out, const pinIndex& index,
                          const google::protobuf::RepeatedPtrField<ap::PinConfig>& pins) {
  if (pins.empty()) {
    out << "No pins updated.\n";
    return;
  }
  std::vector<Row> rows;
  for (const ap::PinConfig& c : pins) {
    rows.push_back({index.label(c.pin()), std::to_string(c.pin()),
                    pinDirectionString(c.direction()), activeLevelString(c.active_level()),
                    driveModeString(c.drive_mode())});
  }
  renderTable({"NAME", "PIN", "DIR", "ACTIVE-LVL", "DRIVE-MODE"}, rows, out);
}

struct GpioListOptions {
  bool all = false;
  PeripheralTarget target;
};

// Opens with no pin words. The index's pins are filtered to configured ones unless --all is set.
errs::Error runGpioList(const GpioListOptions& o, Env& env) {
  auto gpio = openGpio(env, o.target, {});
  if (!gpio) return gpio.error();
  auto index = gpio->index();
  if (!index) return index.error();
  // These pointers point into the index held by this function. They stay valid because printing
  // happens before index goes out of scope.
  std::vector<const ap::PinInfo*> shown;
  for (const ap::PinInfo& p : (*index)->pins()) {
    if (o.all || p.configured()) shown.push_back(&p);
  }
  printGpioPinTable(env.out, shown, o.all);
  return {};
}

std::unique_ptr<Command> newGpioListCommand() {
  return makeVerb<GpioListOptions>({
      .use = "list",
      .shortHelp = "List GPIO pins with name, group, and configuration",
      .longHelp = "List GPIO pins with name, group, and configuration.\n\n"
                  "Shows only pins declared under config.pins in peripherals.yaml. Pass --all to\n"
                  "also list every other pin the peripheral exposes.",
      .flags =
          [](FlagBinder& f, GpioListOptions& o) {
            f.boolean(&o.all, "all", "", false, "also show unconfigured pins");
            bindPeripheralTarget(f, o.target);
          },
      .run = runGpioList,
  });
}

// args holds the positional words and pins the --pin words. pinGiven records whether --pin was
// set, so listArgOrFlag can tell a given flag from its empty default.
struct GpioReadOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  bool pinGiven = false;
  bool all = false;
  PeripheralTarget target;
};

// Has two paths. Given pins are resolved to numbers and read one ReadPin call each, in the order
// given. With no pins, a single ReadPins call is made and its results are filtered. --all only
// affects the second path.
errs::Error runGpioRead(const GpioReadOptions& o, Env& env) {
  // Takes positional list 0 or the --pin flag. listArgOrFlag decides how the two combine.
  auto tokens = periphargs::listArgOrFlag(o.args, 0, {"pin", o.pins, o.pinGiven}, "pins");
  if (!tokens) return tokens.error();
  auto gpio = openGpio(env, o.target, *tokens);
  if (!gpio) return gpio.error();
  auto index = gpio->index();
  if (!index) return index.error();
  const pinIndex& pins = **index;

  std::vector<ap::PinValue> levels;
  if (!tokens->empty()) {
    auto numbers = periphargs::resolveAll(pins, *tokens);
    if (!numbers) return numbers.error();
    // The first failing read returns at once, so levels gathered so far are never printed.
    for (uint32_t pin : *numbers) {
      auto req = gpio->session.request<ap::GpioReadPinRequest>();
      req.set_pin(pin);
      ap::GpioReadPinResponse resp;
      if (auto err = gpio->session.call(&GpioStub::ReadPin, req, &resp)) {
        return failed("ReadPin(" + pins.label(pin) + ")", err);
      }
      // Builds each PinValue in place so the table rows follow the order of the given words.
      ap::PinValue& v = levels.emplace_back();
      v.set_pin(pin);
      v.set_level(resp.level());
    }
  } else {
    auto req = gpio->session.request<ap::GpioReadPinsRequest>();
    ap::GpioReadPinsResponse resp;
    if (auto err = gpio->session.call(&GpioStub::ReadPins, req, &resp)) {
      return failed("ReadPins", err);
    }
    for (const ap::PinValue& v : resp.pin_states()) {
      // Without --all, only pins the index marks as configured are kept. For example, if ReadPins
      // returns pins 1 to 8 and only 1 and 3 are configured, only those two rows are shown.
      if (o.all || pins.configured(v.pin())) levels.push_back(v);
    }
  }
  printGpioReadTable(env.out, pins, levels);
  return {};
}

std::unique_ptr<Command> newGpioReadCommand() {
  return makeVerb<GpioReadOptions>({
      .use = "read [pins]",
      .shortHelp = "Read GPIO pin state(s)",
      .longHelp = "Read pin state(s) as a table of NAME/PIN/LEVEL. Pins are a comma-separated\n"
                  "list of names or numbers; with none, reads all configured pins. Pass --all to\n"
                  "read every pin the peripheral exposes.\n\n"
                  "  tavrik gpio read cpu_pg,pmic_pg\n"
                  "  tavrik gpio read -p dut_io.gpio0\n"
                  "  tavrik gpio read -p dut_io.gpio0 --all\n"
                  "  tavrik gpio read -p dut_io.gpio0 1,3,4",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, GpioReadOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to read (or give as a positional list; omit "
                          "for all configured pins)");
            f.given(&o.pinGiven, "pin");
            f.boolean(&o.all, "all", "", false, "with no pins given, read unconfigured pins too");
            bindPeripheralTarget(f, o.target);
          },
      .run = runGpioRead,
  });
}

// Like GpioReadOptions, but with a second list for values and its own given flag.
struct GpioWriteOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  bool pinGiven = false;
  std::vector<std::string> values;
  bool valueGiven = false;
  PeripheralTarget target;
};

// Makes the pin an output unless it is one already, then drives it.
errs::Error gpioWriteOne(const PeripheralSession& s, const pinIndex& index, uint32_t pin,
                         ap::PinLevel level) {
  // Asks for this one pin's current configuration before writing.
  auto get = s.request<ap::GpioGetConfigRequest>();
  get.add_pin_ids(pin);
  ap::GpioGetConfigResponse current;
  if (auto err = s.call(&GpioStub::GetConfig, get, &current)) {
    return failed("GetConfig(" + index.label(pin) + ")", err);
  }
  // Reconfigures unless the reply holds exactly one pin that is already an output, so an
  // unexpected reply is treated as "not an output". Only pin and direction are set in this
  // request.
  if (current.pins_size() != 1 || current.pins(0).direction() != ap::PIN_DIRECTION_OUTPUT) {
    auto set = s.request<ap::GpioSetConfigRequest>();
    ap::PinConfig* c = set.add_pins();
    c->set_pin(pin);
    c->set_direction(ap::PIN_DIRECTION_OUTPUT);
    ap::GpioSetConfigResponse resp;
    if (auto err = s.call(&GpioStub::SetConfig, set, &resp)) {
      return failed("SetConfig (" + index.label(pin) + " → output)", err);
    }
  }
  // The write comes only after any direction change has succeeded. Any earlier failure returns
  // before the pin is driven.
  auto write = s.request<ap::GpioWritePinRequest>();
  write.set_pin(pin);
  write.set_level(level);
  ap::GpioWritePinResponse resp;
  if (auto err = s.call(&GpioStub::WritePin, write, &resp)) {
    return failed("WritePin(" + index.label(pin) + ")", err);
  }
  return {};
}

// Every value word is checked before anything is opened, so a bad value fails without contacting
// the Station. Pins are then written in order, and the first error stops the loop. Pins already
// written stay written, and nothing is printed.
errs::Error runGpioWrite(const GpioWriteOptions& o, Env& env) {
  auto tokens = periphargs::listArgOrFlag(o.args, 0, {"pin", o.pins, o.pinGiven}, "pins");
  if (!tokens) return tokens.error();
  auto values = periphargs::listArgOrFlag(o.args, 1, {"value", o.values, o.valueGiven}, "values");
  if (!values) return values.error();
  // Checks that the pin and value lists pair up. The help text requires equal length, for example
  // 1,3,4 with on,on,off.
  if (auto err = periphargs::zipTargetsValues(*tokens, *values)) return err;
  std::vector<ap::PinLevel> levels;
  for (const auto& v : *values) {
    auto level = parsePinLevel(v);
    if (!level) return level.error();
    levels.push_back(*level);
  }

  auto gpio = openGpio(env, o.target, *tokens);
  if (!gpio) return gpio.error();
  auto index = gpio->index();
  if (!index) return index.error();
  auto pins = periphargs::resolveAll(**index, *tokens);
  if (!pins) return pins.error();
  std::vector<ap::PinValue> written;
  // Pairs (*pins)[i] with levels[i], both indexed up to pins->size().
  for (size_t i = 0; i < pins->size(); ++i) {
    if (auto err = gpioWriteOne(gpio->session, **index, (*pins)[i], levels[i])) return err;
    ap::PinValue& v = written.emplace_back();
    v.set_pin((*pins)[i]);
    v.set_level(levels[i]);
  }
  // The table shows the levels that were requested, not levels read back from the pins.
  printGpioReadTable(env.out, **index, written);
  return {};
}

std::unique_ptr<Command> newGpioWriteCommand() {
  return makeVerb<GpioWriteOptions>({
      .use = "write <pins> <values>",
      .shortHelp = "Set GPIO output pin(s)",
      .longHelp =
          "Set one or more output pins. Pins and values are comma-separated lists of\n"
          "equal length (one value per pin). Values are high/low, on/off, or true/false.\n\n"
          "  tavrik gpio write powerbtn on\n"
          "  tavrik gpio write -p dut_io.gpio0 1,3,4 on,on,off",
      .args = cmdline::MaximumNArgs(2),
      .flags =
          [](FlagBinder& f, GpioWriteOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to write (or give as the first positional "
                          "list)");
            f.given(&o.pinGiven, "pin");
            f.stringSlice(&o.values, "value", "", {},
                          "value(s) high/low, on/off, or true/false, one per pin (or give as "
                          "the second positional list)");
            f.given(&o.valueGiven, "value");
            bindPeripheralTarget(f, o.target);
          },
      .run = runGpioWrite,
  });
}

// The same input fields as read, without --all.
struct GpioWatchOptions {
  std::vector<std::string> args;
  std::vector<std::string> pins;
  bool pinGiven = false;
  PeripheralTarget target;
};

// How often the Station samples the watched pins.
constexpr uint32_t kWatchPollMicros = 10000;

// Resolves every word before the stream starts, so an unknown pin fails before anything is
// watched. When no words are given, the request carries no pins.
errs::Error runGpioWatch(const GpioWatchOptions& o, Env& env) {
  auto tokens = periphargs::listArgOrFlag(o.args, 0, {"pin", o.pins, o.pinGiven}, "pins");
  if (!tokens) return tokens.error();
  auto gpio = openGpio(env, o.target, *tokens);
  if (!gpio) return gpio.error();
  auto index = gpio->index();
  if (!index) return index.error();
  const pinIndex& pins = **index;
  auto numbers = periphargs::resolveAll(pins, *tokens);
  if (!numbers) return numbers.error();

  auto req = gpio->session.request<ap::GpioWatchStreamRequest>();
  // 10000 µs is 10 ms, which is about 100 samples a second.
  req.set_poll_interval_us(kWatchPollMicros);
  // Heartbeats set answered but are never printed, so a Station that has sent only heartbeats
  // still counts as having answered.
  req.set_heartbeats(true);
  for (uint32_t pin : *numbers) {
    ap::PinWatchConfig* w = req.add_pins();
    w->set_pin(pin);
    // EDGE_TYPE_BOTH asks for rising and falling changes on every listed pin.
    w->set_edge(ap::EDGE_TYPE_BOTH);
  }
  auto stub = ap::GpioService::NewStub(gpio->session.Conn);
  grpc::ClientContext call;
  // The registration is held in a local, so it lasts until the function returns and covers the
  // stream through Finish.
  callctx::Registration cancelCall = gpio->session.Ctx.applyTo(call);
  auto stream = stub->WatchStream(&call, req);
  // The banner goes to stderr so stdout carries only event lines. It is flushed so it appears
  // before the first event, as the end-to-end test expects.
  env.err << "Watching for GPIO events (Ctrl+C to stop)...\n";
  env.err.flush();

  bool answered = false;
  ap::GpioPinEvent event;
  // Read blocks until an event arrives or the stream ends. Each printed line is flushed so a pipe
  // reader sees it at once.
  while (stream->Read(&event)) {
    answered = true;
    if (event.heartbeat()) continue;
    env.out << "pin=" << pins.label(event.pin()) << " level=" << pinLevelString(event.level())
            << " edge=" << edgeString(event.edge()) << " index=" << event.event_index() << "\n";
    env.out.flush();
  }
  // Finish is called once Read has returned false, to get the stream's final status.
  const grpc::Status status = stream->Finish();
  // Ctrl+C and SIGTERM are how a watch is meant to end.
  if (env.signals().cancelled()) return {};
  // A failure before any message arrived is reported as a WatchStream failure. After at least one
  // message, the end is reported as a Recv error, and an OK close becomes "WatchStream.Recv: EOF",
  // the text the end-to-end test expects.
  if (!status.ok() && !answered) return failed("WatchStream", callctx::statusError(status));
  // The watch has no end of its own: the Station closing it is a failure too.
  return errs::Wrap("WatchStream.Recv: ",
                    status.ok() ? errs::New("EOF") : callctx::statusError(status));
}

std::unique_ptr<Command> newGpioWatchCommand() {
  return makeVerb<GpioWatchOptions>({
      .use = "watch [pins]",
      .shortHelp = "Stream GPIO pin change events",
      .longHelp =
          "Stream pin events to stdout, starting with the current level of each pin\n"
          "(edge unspecified). Pins are a comma-separated list of names or numbers of\n"
          "configured pins; with none, watches all configured pins. Runs until interrupted\n"
          "(Ctrl+C).",
      .args = cmdline::MaximumNArgs(1),
      .flags =
          [](FlagBinder& f, GpioWatchOptions& o) {
            f.args(&o.args);
            f.stringSlice(&o.pins, "pin", "", {},
                          "pin name(s) or number(s) to watch (or give as a positional list; omit "
                          "for all configured pins)");
            f.given(&o.pinGiven, "pin");
            bindPeripheralTarget(f, o.target);
          },
      .run = runGpioWatch,
  });
}

// Holds the raw flag words; parseGpioPinSettings turns them into enums.
struct GpioConfigOptions {
  std::string pin;
  std::string direction;
  std::string activeLevel;
  std::string driveMode;
  PeripheralTarget target;
};

// The words of gpio config, read before anything is opened.
struct GpioPinSettings {
  ap::PinDirection direction;
  ap::ActiveLevel activeLevel;
  ap::DriveMode driveMode;
};

// Parses direction, then active level, then drive mode, returning the first error met. A
// non-output pin may only use push-pull.
errs::Result<GpioPinSettings> parseGpioPinSettings(const GpioConfigOptions& o) {
  auto direction = parsePinDirection(o.direction);
  if (!direction) return direction.error();
  auto level = parseActiveLevel(o.activeLevel);
  if (!level) return level.error();
  auto mode = parsePinDriveMode(o.driveMode);
  if (!mode) return mode.error();
  // Only an output drives a level: an input cannot drain or source.
  if (*direction != ap::PIN_DIRECTION_OUTPUT && *mode != ap::DRIVE_MODE_PUSH_PULL) {
    // For example, --direction input --drive-mode open_drain yields "--drive-mode open_drain
    // requires --direction output". Input with the default push_pull passes.
    return errs::New("--drive-mode " + o.driveMode + " requires --direction output");
  }
  return GpioPinSettings{*direction, *level, *mode};
}

// Parses all settings before opening the interface, so a bad word fails without connecting. The
// pin word is passed to openGpio and then resolved to a number for a single SetConfig call.
errs::Error runGpioConfig(const GpioConfigOptions& o, Env& env) {
  auto settings = parseGpioPinSettings(o);
  if (!settings) return settings.error();
  auto gpio = openGpio(env, o.target, {o.pin});
  if (!gpio) return gpio.error();
  auto index = gpio->index();
  if (!index) return index.error();
  auto pin = (*index)->resolve(o.pin);
  if (!pin) return pin.error();

  // The whole configuration: what is not given falls back to its default.
  auto req = gpio->session.request<ap::GpioSetConfigRequest>();
  // All three settings are always set on this pin's config, since parsing has already filled each
  // one from its flag or default.
  ap::PinConfig* c = req.add_pins();
  c->set_pin(*pin);
  c->set_direction(settings->direction);
  c->set_active_level(settings->activeLevel);
  c->set_drive_mode(settings->driveMode);
  ap::GpioSetConfigResponse resp;
  if (auto err = gpio->session.call(&GpioStub::SetConfig, req, &resp)) {
    return failed("SetConfig(" + (*index)->label(*pin) + ")", err);
  }
  // An empty updated_pins list prints "No pins updated." instead of a table.
  printGpioConfigTable(env.out, **index, resp.updated_pins());
  return {};
}

// No .args limit is given here, so positional handling is left to makeVerb.
std::unique_ptr<Command> newGpioConfigCommand() {
  return makeVerb<GpioConfigOptions>({
      .use = "config",
      .shortHelp = "Configure a GPIO pin's direction, polarity, and drive mode",
      .longHelp =
          "Configure a GPIO pin.\n\n"
          "This replaces the pin's whole configuration, so flags you omit fall back to\n"
          "their defaults (active-high, push-pull) rather than keeping their current value.\n\n"
          "Drive mode selects which levels the pin actively drives:\n\n"
          "  push_pull    both levels are driven (default)\n"
          "  open_drain   low is driven, high releases the pin to high impedance\n"
          "  open_source  high is driven, low releases the pin to high impedance\n\n"
          "A pin released to high impedance needs an external pull-up (open_drain) or\n"
          "pull-down (open_source) to reach a defined level, and reading it back samples\n"
          "the line rather than reporting the value that was written.",
      .flags =
          [](FlagBinder& f, GpioConfigOptions& o) {
            // pin and direction default to empty and are marked required below.
            f.string(&o.pin, "pin", "", "", "pin name or number to configure (required)");
            f.string(&o.direction, "direction", "", "",
                     "pin direction: input or output (required)");
            // The defaults "high" and "push_pull" are what parseGpioPinSettings receives when
            // these flags are omitted.
            f.string(&o.activeLevel, "active-level", "", "high", "logical polarity: high or low");
            f.string(&o.driveMode, "drive-mode", "", "push_pull",
                     "output drive mode: push_pull, open_drain, or open_source");
            f.command().markFlagRequired("pin");
            f.command().markFlagRequired("direction");
            bindPeripheralTarget(f, o.target);
          },
      .run = runGpioConfig,
  });
}

}  // namespace

// Registers the same persistent flags and the same five verbs, in the same order, as the other
// gpio group builder; here each verb is built with makeVerb.
std::unique_ptr<Command> newGpioCommand() {
  auto group = std::make_unique<Command>(
      "gpio", "GPIO pin control commands",
      "Control GPIO pins.\n\n"
      "A pin's operator-assigned name also identifies the GPIO interface that carries\n"
      "it, so --peripheral is only needed to address a pin by number, to address the\n"
      "whole interface, or when two interfaces share a name.");
  group->persistentFlags().addString(
      "peripheral", "p", "",
      "GPIO interface location, e.g. dut_io.gpio0 (optional when a pin name identifies it)");
  group->persistentFlags().addString("station", "", "", "station ID (overrides active station)");
  group->add(newGpioListCommand());
  group->add(newGpioReadCommand());
  group->add(newGpioWriteCommand());
  group->add(newGpioWatchCommand());
  group->add(newGpioConfigCommand());
  return group;
}

}  // namespace tavrik
