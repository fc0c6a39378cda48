// The peripheral group: a Station's peripheral inventory, its configuration
// file, activation and the live activity watch.
#include <yaml-cpp/yaml.h>

#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/peripheral/activity.h"
#include "cli/cmd/tavrik/peripheral/info.h"
#include "cli/cmd/tavrik/peripheral/inventory.h"
#include "cli/cmd/tavrik/peripheral/open.h"
#include "cli/internal/callctx/readstream.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/network.grpc.pb.h"
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

// Shared by every verb's --station flag, so the help text reads the same everywhere.
constexpr const char* kStationUsage = "station ID (overrides active station)";

struct ListOptions {
  std::string station;
  // Defaults to true here and in the --show-missing flag, so list includes missing hardware unless
  // told otherwise.
  bool showMissing = true;
};

struct StationOptions {
  std::string station;
};

void bindStation(FlagBinder& f, StationOptions& o) {
  f.string(&o.station, "station", "", "", kStationUsage);
}

// --station and --format of info, config and config-set.
struct ShowOptions {
  // Filled only by bindShowArg. info and config-set read args[0], which their ExactArgs(1)
  // guarantees.
  std::vector<std::string> args;
  std::string station;
  std::string format;
};

void bindShow(FlagBinder& f, ShowOptions& o) {
  f.string(&o.station, "station", "", "", kStationUsage);
  addFormatFlag(f, &o.format);
}

// The same for the verbs that take their subject as the argument.
void bindShowArg(FlagBinder& f, ShowOptions& o) {
  f.args(&o.args);
  bindShow(f, o);
}

struct ActivateOptions {
  // Holds a peripheral and a config, or nothing when setup is given; checkActivateArgs enforces
  // which.
  std::vector<std::string> args;
  std::string station;
  std::string setup;
};

namespace v1 = tavrik::v1;
using AdminStub = v1::AdminService::Stub;
using PeripheralStub = ap::PeripheralService::Stub;

// ---- list, refresh

// One call of the Station's PeripheralService without a session.
template <class Req, class Resp>
errs::Error peripheralCall(const StationDial& dial,
                           grpc::Status (PeripheralStub::*fn)(grpc::ClientContext*, const Req&,
                                                              Resp*),
                           const Req& req, Resp* resp) {
  // A fresh stub is made on the dial's connection for each call, and fn selects the stub method.
  // callctx::call runs it under dial.Ctx and returns the outcome as an errs::Error.
  auto stub = ap::PeripheralService::NewStub(dial.Conn);
  return callctx::call(dial.Ctx, [&](grpc::ClientContext* c) { return (*stub.*fn)(c, req, resp); });
}

errs::Error runPeripheralList(const ListOptions& o, Env& env) {
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  // No interrupt handling: Ctrl+C ends the process as usual.
  auto dial = peripheralDial(env, callctx::Context(), target->ID);
  if (!dial) return dial.error();
  ap::ListPeripheralsRequest req;
  // include_absent follows --show-missing, and the same flag is passed on to
  // printPeripheralTable's own filter.
  req.set_include_absent(o.showMissing);
  ap::ListPeripheralsResponse resp;
  if (auto err = peripheralCall(*dial, &PeripheralStub::ListPeripherals, req, &resp)) {
    // stationOpError gets the Station id, name and a short action, so the message can say what
    // failed on which Station.
    return stationOpError(errs::Wrap("ListPeripherals: ", err), target->ID, target->Name,
                          "list peripherals");
  }
  printPeripheralTable(env.out, env.term, resp.peripherals(), o.showMissing, stationLabel(*target));
  return {};
}

errs::Error runPeripheralRefresh(const StationOptions& o, Env& env) {
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  auto dial = peripheralDial(env, callctx::Context(), target->ID);
  if (!dial) return dial.error();
  ap::RefreshPeripheralsResponse resp;
  if (auto err = peripheralCall(*dial, &PeripheralStub::RefreshPeripherals,
                                ap::RefreshPeripheralsRequest(), &resp)) {
    return stationOpError(errs::Wrap("RefreshPeripherals: ", err), target->ID, target->Name,
                          "refresh peripherals");
  }
  env.out << "Peripheral refresh complete.\n";
  // Refresh always includes missing hardware, since it has no --show-missing flag.
  printPeripheralTable(env.out, env.term, resp.peripherals(), true, stationLabel(*target));
  return {};
}

// ---- config, config-set

// The Station whose peripherals.yaml is read or deployed. The cloud session
// opens first, so a missing sign-in is reported before a missing Station; a
// --station that names no Station says so rather than "no station selected".
errs::Result<stationTarget> configStation(Env& env, const std::string& stationFlag) {
  if (auto err = env.cloud().open()) return err;
  // --station is resolved directly only when TAVRIK_ENDPOINT is unset. Otherwise, and whenever the
  // flag is empty, a selected station is required.
  if (!stationFlag.empty() && Env::var("TAVRIK_ENDPOINT").empty()) {
    return resolveStationTarget(env, stationFlag);
  }
  return requireSelectedStation(env);
}

// The most of a peripherals.yaml that is deployed. It reaches the Station
// in one call through the cloud, which takes 4 MiB at most; a Station's
// declaration runs to a few KiB, so 1 MiB leaves ample room and keeps the
// YAML check below small.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// The Station takes the file as it stands; a file that is not YAML at all
// is refused here, with its line, before anything is deployed.
errs::Error checkYAML(const std::string& path, const std::string& text) {
  try {
    (void)YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    std::string where;
    // The mark's line and column are zero-based, hence the + 1. An exception without a mark gets
    // no position in the message.
    if (!e.mark.is_null()) {
      where = "line " + std::to_string(e.mark.line + 1) + ", column " +
              std::to_string(e.mark.column + 1) + ": ";
    }
    return errs::User(textfmt::quote(path) + " is not valid YAML (" + where + e.msg +
                      "); nothing was deployed");
  }
  return {};
}

// Text of the file for standard output: on a terminal, control characters
// other than line breaks and tabs are shown escaped.
std::string yamlForOutput(const TerminalInfo& term, const std::string& text) {
  // Off a terminal, the text goes out byte for byte.
  if (!term.isTerminal) return text;
  std::string out;
  size_t start = 0;
  // The loop also runs with start equal to size, so the piece after the last separator is handled,
  // even when it is empty. For example, "a\r\nb" gives the piece "a\r", written as escaped "a"
  // with "\r" and "\n" put back, and then the piece "b".
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\t", start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    // A carriage return is kept raw only right before a newline, so CRLF files keep their line
    // ends. Any other "\r" is left to terminalSafe.
    const bool crlf = piece.ends_with('\r') && end < text.size() && text[end] == '\n';
    if (crlf) piece.remove_suffix(1);
    out += textfmt::terminalSafe(piece);
    if (crlf) out += '\r';
    // The separator itself, a newline or a tab, is copied as it is.
    if (end < text.size()) out += text[end];
    start = end + 1;
  }
  return out;
}

errs::Error runPeripheralConfig(const ShowOptions& o, Env& env) {
  auto station = configStation(env, o.station);
  if (!station) return station.error();
  v1::RefreshPeripheralConfigRequest req;
  req.set_station_id(station->ID);
  v1::RefreshPeripheralConfigResponse resp;
  if (auto err = env.cloud().call("RefreshPeripheralConfig", &AdminStub::RefreshPeripheralConfig,
                                  req, &resp)) {
    return err;
  }
  // JSON shows the whole reply, while the text form prints just the YAML.
  if (o.format == "json") return writeProtoJSON(env.out, resp, false);
  const std::string& yaml = resp.yaml_content();
  env.out << yamlForOutput(env.term, yaml);
  // Adds a newline when the file lacks one, so the output always ends with one, even for an empty
  // file.
  if (yaml.empty() || yaml.back() != '\n') env.out << "\n";
  return {};
}

errs::Error runPeripheralConfigSet(const ShowOptions& o, Env& env) {
  // ExactArgs(1) on config-set guarantees the path is present.
  const std::string& path = o.args[0];
  // The file is read under the 1 MiB bound and checked as YAML before any sign-in or Station
  // lookup, so a bad file fails without reaching the cloud.
  auto text = boundedread::readFile(path, kMaxConfigBytes);
  if (!text) return errs::Wrap("read config " + textfmt::quote(path) + ": ", text.error());
  if (auto err = checkYAML(path, *text)) return err;
  auto station = configStation(env, o.station);
  if (!station) return station.error();
  v1::DeployPeripheralConfigRequest req;
  req.set_station_id(station->ID);
  // The text is moved into the request and not used afterwards.
  req.set_yaml_content(std::move(*text));
  v1::DeployPeripheralConfigResponse resp;
  if (auto err = env.cloud().call("DeployPeripheralConfig", &AdminStub::DeployPeripheralConfig, req,
                                  &resp)) {
    return err;
  }
  if (o.format == "json") return writeProtoJSON(env.out, resp, false);
  env.out << "Deployed peripherals.yaml to " << textfmt::terminalSafe(station->ID)
          << " (reloaded in place).\n";
  return {};
}

// ---- activate

errs::Error checkActivateArgs(const std::string& setup, const std::vector<std::string>& args) {
  // Mixing --setup with positional names is refused, and without --setup exactly a peripheral and
  // a config are needed. The command's ArbitraryArgs leaves this whole check to this function.
  if (!setup.empty() && !args.empty()) {
    return errs::New("--setup activates a whole setup, so it takes no peripheral or config");
  }
  if (setup.empty() && args.size() != 2) {
    return errs::New("activate takes a peripheral and a config, or --setup <name>");
  }
  return {};
}

errs::Error runPeripheralActivate(const ActivateOptions& o, Env& env) {
  // Arguments are checked before any Station lookup or connection.
  if (auto err = checkActivateArgs(o.setup, o.args)) return err;
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  auto dial = peripheralDial(env, callctx::Context(), target->ID);
  if (!dial) return dial.error();
  // The setup path returns on its own, so the config request below is built only without --setup.
  if (!o.setup.empty()) {
    ap::ActivateSetupRequest req;
    req.set_setup(o.setup);
    ap::ActivateSetupResponse resp;
    if (auto err = peripheralCall(*dial, &PeripheralStub::ActivateSetup, req, &resp)) {
      return stationOpError(errs::Wrap("ActivateSetup: ", err), target->ID, target->Name,
                            "activate setup " + o.setup);
    }
    env.out << "Setup " << textfmt::quote(o.setup) << " is active.\n";
    return {};
  }
  ap::ActivateConfigRequest req;
  req.set_peripheral(o.args[0]);
  req.set_config(o.args[1]);
  ap::ActivateConfigResponse resp;
  if (auto err = peripheralCall(*dial, &PeripheralStub::ActivateConfig, req, &resp)) {
    return stationOpError(errs::Wrap("ActivateConfig: ", err), target->ID, target->Name,
                          "activate config " + o.args[1] + " on " + o.args[0]);
  }
  env.out << textfmt::terminalSafe(o.args[0]) << " is running config " << textfmt::quote(o.args[1])
          << ".\n";
  return {};
}

// ---- info

errs::Error runPeripheralInfo(const ShowOptions& o, Env& env) {
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  // Unlike list, the session runs under env.signals() rather than a fresh callctx::Context. A
  // missing peripheral comes back as openNamedPeripheral's one-line user error.
  auto session = openNamedPeripheral(env, env.signals(), *target, o.args[0]);
  if (!session) return session.error();

  auto peripherals = ap::PeripheralService::NewStub(session->Conn);
  const auto configReq = session->request<ap::PeripheralGetConfigRequest>();
  ap::PeripheralGetConfigResponse config;
  if (auto err = callctx::call(session->Ctx, [&](grpc::ClientContext* c) {
        return peripherals->GetConfig(c, configReq, &config);
      })) {
    return stationOpError(errs::Wrap("PeripheralService.GetConfig: ", err), target->ID,
                          target->Name, "read the peripheral");
  }

  // status is declared outside the if because network points into it and is read after the block.
  ap::GetNetworkStatusResponse status;
  const ap::NetworkInterfaceStatus* network = nullptr;
  if (hasNetworkStatus(config.interface().type())) {
    auto net = ap::NetworkService::NewStub(session->Conn);
    const auto statusReq = session->request<ap::GetNetworkStatusRequest>();
    if (auto err = callctx::call(session->Ctx, [&](grpc::ClientContext* c) {
          return net->GetStatus(c, statusReq, &status);
        })) {
      return stationOpError(errs::Wrap("NetworkService.GetStatus: ", err), target->ID, target->Name,
                            "read the network interface");
    }
    // A reply without a network message leaves network null, and the info then shows no network
    // section.
    if (status.has_network()) network = &status.network();
  }
  // The session is closed once both replies are in, before any output is written.
  session->Close();

  if (o.format == "json") return printPeripheralInfoJSON(env.out, config, network);
  printPeripheralInfo(env.out, env.term, config, network);
  return {};
}

// ---- watch

errs::Error runPeripheralWatch(const WatchOptions& o, Env& env) {
  // The watch flags are turned into a request against the current time first, so their errors come
  // before the Station lookup.
  auto req = buildWatchRequest(o, env.clock.now());
  if (!req) return req.error();
  const PayloadMode mode = *parsePayloadMode(o.payload);
  const bool json = o.format == "json";

  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();
  req->set_station_id(target->ID);
  // Ctrl+C and SIGTERM end the watch, and they end it well.
  const callctx::Context& stop = env.signals();
  auto stub = env.cloud().stub<AdminStub>();
  if (!stub) return stub.error();
  auto ctx = env.cloud().context();
  if (!ctx) return ctx.error();

  grpc::CompletionQueue cq;
  grpc::ClientContext call;
  // The registration from applyTo stays in cancelCall until the function returns, covering the
  // whole stream read.
  callctx::Registration cancelCall = ctx->applyTo(call);
  auto stream = (*stub)->PrepareAsyncWatchPeripheralActivity(&call, *req, &cq);

  ActivityLook look;
  // JSON lines are never escaped or coloured. Text is escaped only on a terminal and coloured only
  // when colour is shown.
  look.escape = !json && env.term.isTerminal;
  look.colour = !json && env.term.colourShown() != ColourLevel::None;
  if (!json) {
    // The banner goes to standard error and only for text output, so standard output carries
    // nothing but activity. Flushing shows it before the first event.
    env.err << "Watching peripheral activity on "
            << (target->ID.empty() ? "this station" : textfmt::terminalSafe(target->ID))
            << " (Ctrl+C to stop)...\n";
    env.err.flush();
  }

  // Lines wait here only while further events have already arrived: each
  // burst leaves in one write, and no line waits for an event to come.
  constexpr size_t kMaxPending = 64 * 1024;
  // Past kMaxPending bytes the buffer is written out even while events keep arriving.
  std::string pending;
  std::string line;
  bool received = false;
  bool writeFailed = false;
  // Returns true when there was nothing to write or the write succeeded. writeFailed keeps the
  // failure for the check after the stream ends.
  auto writePending = [&] {
    if (pending.empty()) return true;
    env.out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    env.out.flush();
    pending.clear();
    // A full disk, say; a closed pipe ends the process with SIGPIPE first.
    writeFailed = !env.out;
    return !writeFailed;
  };
  // Each event becomes one line in pending. JSON comes from activityJSONLine, plain text is
  // appended directly, and text whose colours must be reduced is built in line first.
  auto show = [&](const v1::PeripheralActivityEvent& event) {
    received = true;
    if (json) {
      pending += activityJSONLine(event);
    } else if (look.colour && env.term.colour < ColourLevel::Palette256) {
      // Palette colours reduced to what the terminal shows.
      line.clear();
      appendActivityLine(line, event, mode, o.maxBytes, look);
      pending += reduceColour(line, env.term.colour);
    } else {
      appendActivityLine(pending, event, mode, o.maxBytes, look);
    }
    pending += '\n';
    // show returns false only after a failed write, and that result is handed back to readStream.
    return pending.size() < kMaxPending || writePending();
  };
  const grpc::Status status = callctx::readStream(call, cq, *stream, show, writePending);
  // Whatever is still pending is written after the stream ends. A failure during or after the
  // stream becomes this one error.
  if (writeFailed || !writePending()) {
    return errs::New("cannot write the activity to standard output");
  }
  // A watch cancelled by Ctrl+C or SIGTERM ends without error once its output is written.
  if (stop.cancelled()) return {};
  // A stream that closes with OK still ends in an error, reported as an unexpected EOF.
  if (status.ok()) return errs::Wrap("WatchPeripheralActivity.Recv: ", errs::New("EOF"));
  // A stream that never got going failed to open rather than to read.
  if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return errs::Wrap("WatchPeripheralActivity: ", callctx::statusError(status));
  }
  return errs::Wrap("WatchPeripheralActivity.Recv: ", callctx::statusError(status));
}

std::unique_ptr<Command> newPeripheralListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List peripherals on the selected station",
      .flags =
          [](FlagBinder& f, ListOptions& o) {
            f.string(&o.station, "station", "", "", kStationUsage);
            // Default true, matching ListOptions, so missing hardware is listed unless the flag is
            // turned off.
            f.boolean(&o.showMissing, "show-missing", "", true,
                      "include peripherals whose hardware is currently missing");
          },
      .run = runPeripheralList,
  });
}

std::unique_ptr<Command> newPeripheralInfoCommand() {
  // ExactArgs(1) lets runPeripheralInfo read args[0] without a check.
  return makeVerb<ShowOptions>({
      .use = "info <peripheral-path-id>",
      .shortHelp = "Show peripheral details",
      .args = cmdline::ExactArgs(1),
      .flags = bindShowArg,
      .run = runPeripheralInfo,
  });
}

std::unique_ptr<Command> newPeripheralRefreshCommand() {
  return makeVerb<StationOptions>({
      .use = "refresh",
      .shortHelp = "Force re-detection of all peripherals",
      .longHelp = "Forces the station to immediately re-probe all configured peripherals, "
                  "re-opening any that were previously missing.",
      .flags = bindStation,
      .run = runPeripheralRefresh,
  });
}

std::unique_ptr<Command> newPeripheralActivateCommand() {
  // ArbitraryArgs because the valid count depends on --setup, which checkActivateArgs handles.
  auto cmd = makeVerb<ActivateOptions>({
      .use = "activate <peripheral> <config>",
      .shortHelp = "Switch a peripheral to one of its declared configs, or the station to a setup",
      .longHelp =
          "Switches a multi-config peripheral to a different config, closing the one in force.\n\n"
          "With --setup, activates every config a named setup lists instead.\n\n"
          "Both names come from the station's peripherals.yaml. This changes what is running "
          "now; it does not edit the declaration, so the next reload restores what the file "
          "says.",
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, ActivateOptions& o) {
            f.args(&o.args);
            f.string(&o.station, "station", "", "", kStationUsage);
            f.string(&o.setup, "setup", "", "",
                     "activate a named setup instead of one peripheral's config");
          },
      .run = runPeripheralActivate,
  });
  // example is set on the built command after makeVerb returns.
  cmd->example =
      "  tavrik peripheral activate radio ap\n"
      "  tavrik peripheral activate --setup testing";
  return cmd;
}

std::unique_ptr<Command> newPeripheralConfigCommand() {
  // No .args is set here, and runPeripheralConfig reads no arguments.
  return makeVerb<ShowOptions>({
      .use = "config",
      .shortHelp = "Show the station's peripherals.yaml (pulled live from the station)",
      .flags = bindShow,
      .run = runPeripheralConfig,
  });
}

std::unique_ptr<Command> newPeripheralConfigSetCommand() {
  return makeVerb<ShowOptions>({
      .use = "config-set <infile>",
      .shortHelp = "Deploy peripherals.yaml to the station from a file (reloaded in place)",
      .args = cmdline::ExactArgs(1),
      .flags = bindShowArg,
      .run = runPeripheralConfigSet,
  });
}

std::unique_ptr<Command> newPeripheralWatchCommand() {
  // NoArgs, because every filter comes from a flag.
  return makeVerb<WatchOptions>({
      .use = "watch",
      .shortHelp = "Stream live peripheral activity from a station",
      .longHelp = "Stream peripheral activity for a Station as it happens: discovery and\n"
                  "configuration, GPIO pin transitions, and the bytes carried over buses such as\n"
                  "SPI.\n\n"
                  "Activity is read from the Station's telemetry, so the tail trails real time by\n"
                  "a few seconds and can also replay recent history with --since.\n\n"
                  "Each line is the readable description the Controller recorded.\n\n"
                  "Output is one line per record. With --format json, one JSON object per line.",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, WatchOptions& o) {
            f.string(&o.station, "station", "", "", kStationUsage);
            f.stringSlice(&o.peripherals, "peripheral", "p", {},
                          "only show activity for these peripherals; accepts a Peripheral name "
                          "such as dut_control (repeatable)");
            f.stringSlice(&o.protocols, "protocol", "", {},
                          "only show activity for these protocols, e.g. spi,gpio (repeatable)");
            f.string(&o.session, "session", "", "",
                     "only show activity recorded during this session");
            // --direction defaults to both and --payload to auto.
            f.string(&o.direction, "direction", "", "both", "bus data to show: tx, rx, or both");
            f.string(&o.since, "since", "", "",
                     "replay activity from this point first, e.g. 15m, today, or an RFC3339 "
                     "timestamp");
            f.boolean(&o.noData, "no-data", "", false,
                      "omit bus payloads, showing only operations");
            f.boolean(&o.noEvents, "no-events", "", false,
                      "omit operations, showing only bus payloads");
            f.string(&o.payload, "payload", "", "auto", "payload rendering: auto, hex, or text");
            // Caps each record's shown payload, 64 bytes by default.
            f.integer(&o.maxBytes, "max-bytes", "", 64,
                      "maximum payload bytes to display per record");
            addFormatFlag(f, &o.format);
          },
      .run = runPeripheralWatch,
  });
}

}  // namespace

std::unique_ptr<Command> newPeripheralCommand() {
  // The only function outside the unnamed namespace. It builds the group and adds the seven verbs
  // in this order.
  auto group = std::make_unique<Command>("peripheral", "Manage peripherals on the active station");
  group->add(newPeripheralListCommand());
  group->add(newPeripheralInfoCommand());
  group->add(newPeripheralRefreshCommand());
  group->add(newPeripheralActivateCommand());
  group->add(newPeripheralConfigCommand());
  group->add(newPeripheralConfigSetCommand());
  group->add(newPeripheralWatchCommand());
  return group;
}

}  // namespace tavrik
