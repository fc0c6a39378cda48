// The controller group: adopt a new controller, list Controllers and read
// their system logs.
#include <chrono>
#include <ostream>

#include "cli/cmd/tavrik/controller/adopt.h"
#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/station/station.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/logfollow/logfollow.h"
#include "cli/internal/timeparse/timeparse.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

using namespace std::chrono_literals;

namespace {

// Builds the adopt verb. Flag parsing fills an AdoptOptions, which is then handed to
// runControllerAdopt.
std::unique_ptr<Command> newControllerAdoptCommand() {
  return makeVerb<AdoptOptions>({
      .use = "adopt",
      .shortHelp = "Adopt a new controller on the local network",
      .longHelp = "Discovers an unprovisioned TAVRIK controller via mDNS (or connects to the\n"
                  "hostname or IP you give), requests a cloud-issued enrollment payload bound to\n"
                  "the active organization, and delivers it to the controller over the LAN.\n\n"
                  "The payload is end-to-end encrypted and signed cloud-to-controller: the CLI\n"
                  "never sees the cleartext and acts only as a transport conduit.",
      .flags =
          [](FlagBinder& f, AdoptOptions& o) {
            // The hostname defaults to empty, which the help text says means discovery over mDNS.
            f.string(&o.hostname, "hostname", "", "",
                     "controller hostname or IP (skips mDNS discovery)");
            f.string(&o.name, "name", "", "",
                     "friendly name to register with the cloud (required)");
          },
      .run = runControllerAdopt,
  });
}

std::unique_ptr<Command> newControllerListCommand() {
  // Reuses the Station listing command, with a short help of its own and an empty long help.
  auto cmd = newStationListingCommand("List Controllers you have access to", "");
  // Unlike station list, this listing has always ignored stray arguments.
  cmd->args = {};
  return cmd;
}

// The options for controller logs. args holds up to two positional times, start then end. A format
// of exactly "json" selects NDJSON, and any other value prints text lines.
struct LogsOptions {
  std::vector<std::string> args;
  bool follow = false;
  std::string severity;
  std::string unit;
  std::string format;
};

// The number of entries asked for in each GetLogs call. Every page is a separate call.
constexpr int kLogPageSize = 200;

// Splits a time into whole seconds and a nanosecond remainder. Flooring keeps nanos in [0, 1e9)
// even before the epoch. For example, 1.25 s gives seconds 1 and nanos 250000000, while -0.5 s
// gives seconds -1 and nanos 500000000.
google::protobuf::Timestamp timestampOf(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds.time_since_epoch().count());
  ts.set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count()));
  return ts;
}

// The time argument at index i, or def when there is none.
errs::Result<google::protobuf::Timestamp> timeArg(const std::vector<std::string>& args, size_t i,
                                                  std::chrono::system_clock::time_point def,
                                                  std::chrono::system_clock::time_point now,
                                                  const char* what) {
  // With no arguments, runControllerLogs gets a start of now minus one hour and an end of now.
  if (i >= args.size()) return timestampOf(def);
  // Relative forms such as 2h resolve against the same now used for the defaults, so start and end
  // share one reference.
  auto t = timeparse::Parse(args[i], now);
  // For the argument "soon" this reads "invalid start time: unrecognized time format: \"soon\"".
  if (!t) return errs::Wrap(std::string("invalid ") + what + " time: ", t.error());
  return timestampOf(*t);
}

// "<time> [<severity>] <source> <body>": the source is the Peripheral that
// wrote the line, else its systemd unit, else "-"; no time reads as the epoch.
void printControllerLogLine(std::ostream& out, const v1::LogEntry& e) {
  std::string source;
  // An attribute that is present but empty still falls through to the unit, because only emptiness
  // is checked next.
  if (auto it = e.attributes().find("tavrik.peripheral.name"); it != e.attributes().end()) {
    source = it->second;
  }
  if (source.empty()) source = e.unit();
  if (source.empty()) source = "-";
  // Severity is padded to 7 columns, so INFO prints as "[INFO   ]". Each text field goes through
  // terminalSafe.
  out << formatTS(&e.timestamp()) << " ["
      << textfmt::padRight(textfmt::terminalSafe(e.severity()), 7) << "] "
      << textfmt::terminalSafe(source) << " " << textfmt::terminalSafe(e.body()) << "\n";
}

// Opens the cloud connection, resolves the selected Station and parses the time window, then pages
// through GetLogs. With follow, it repeats about every second from a cursor until a signal or an
// error.
errs::Error runControllerLogs(const LogsOptions& o, Env& env) {
  // Ctrl+C ends a follow as a finished listing ends.
  if (o.follow) env.signals();
  if (auto err = env.cloud().open()) return err;
  // Fails when no Station is selected. Its ID scopes every request.
  auto station = requireSelectedStation(env);
  if (!station) return station.error();
  const bool json = o.format == "json";

  // A single clock reading is shared by both time arguments.
  const auto now = env.clock.now();
  auto start = timeArg(o.args, 0, now - 1h, now, "start");
  if (!start) return start.error();
  // In follow mode this end is parsed but not used. Each request takes the current clock instead.
  auto end = timeArg(o.args, 1, now, now, "end");
  if (!end) return end.error();

  // base holds the fields common to every request. Each page copies it and adds end and after.
  v1::GetLogsRequest base;
  base.set_station_id(station->ID);
  *base.mutable_start() = *start;
  base.set_page_size(kLogPageSize);
  base.set_severity(o.severity);
  base.set_unit(o.unit);

  // Following, each poll asks for the lines after the newest one printed,
  // and lines at that same time that come again are dropped.
  SeenLines seen(*start);
  // These persist across follow polls. after starts empty, so the first pass begins at start.
  bool printedAny = false;
  std::string after;
  google::protobuf::Timestamp lastEnd;
  for (;;) {
    // The lambda returns resp.next(), and a non-empty token passed back in takes precedence over
    // after.
    errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
      v1::GetLogsRequest req = base;
      *req.mutable_end() = o.follow ? timestampOf(env.clock.now()) : *end;
      req.set_after(token.empty() ? after : token);
      v1::GetLogsResponse resp;
      if (auto err = env.cloud().call("GetLogs", &v1::AdminService::Stub::GetLogs, req, &resp)) {
        return err;
      }
      // Keeps the end of the last request, so a poll that has printed nothing resumes from there
      // instead of re-reading from start.
      lastEnd = req.end();
      for (const auto& e : resp.entries()) {
        // Only following deduplicates. A plain listing prints every entry it receives.
        if (o.follow && !seen.add(e)) continue;
        printedAny = true;
        if (!json) {
          printControllerLogLine(env.out, e);
          continue;
        }
        // A failed conversion aborts the whole listing with that error.
        auto line = protoJSONLine(e, false);
        if (!line) return line.error();
        env.out << *line << "\n";
      }
      // Flushes after each page so that followed lines appear as they arrive, even when output is
      // piped.
      env.out.flush();
      return resp.next();
    });
    // Cancellation is checked before err, so an interrupted follow ends with success whatever the
    // interrupted call returned.
    if (o.follow && env.signals().cancelled()) return {};
    if (err) return err;
    if (!o.follow) return {};
    // A sleep that returns true ends the follow with success.
    if (env.clock.sleep(1s, env.signals())) return {};
    // For example, after a line stamped 12:00:05.25 is printed, the next poll asks for entries
    // after 12:00:05.25. If nothing has been printed yet, it continues from the last request's
    // end.
    const google::protobuf::Timestamp from = printedAny ? seen.cursor() : lastEnd;
    after = textfmt::formatRFC3339Nano(from.seconds(), from.nanos(), false);
  }
}

std::unique_ptr<Command> newControllerLogsCommand() {
  auto cmd = makeVerb<LogsOptions>({
      .use = "logs [start [end]]",
      .shortHelp = "Show system logs from the selected Station's Controller",
      .longHelp = "Show system logs from the Controller of the selected Station.\n\n"
                  "Time arguments accept RFC 3339 times, dates, durations such as 1h or 30m, and\n"
                  "the keywords now, today and yesterday. Each line shows the Peripheral or the\n"
                  "systemd unit that wrote it.\n\n"
                  "--severity is the lowest level to show; --unit is the exact name of a systemd\n"
                  "unit.",
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            // Positionals land in args. runControllerLogs reads only indices 0 and 1.
            f.args(&o.args);
            f.boolean(&o.follow, "follow", "f", false, "follow mode: wait for new log entries");
            f.string(&o.severity, "severity", "", "",
                     "lowest severity to show: debug, info, warn, error or fatal");
            f.string(&o.unit, "unit", "", "", "show only this systemd unit, such as sshd.service");
            // Defaults to text. Any value other than "json" also prints text.
            f.string(&o.format, "format", "", "text",
                     "output format: text or json (NDJSON — one entry per line, includes "
                     "attributes)");
          },
      .run = runControllerLogs,
  });
  cmd->example =
      "  tavrik controller logs                        # last hour\n"
      "  tavrik controller logs 2h                     # last 2 hours\n"
      "  tavrik controller logs yesterday              # since midnight yesterday\n"
      "  tavrik controller logs 2026-06-01             # since that day\n"
      "  tavrik controller logs 1h now                 # last hour, explicit end\n"
      "  tavrik controller logs -f                     # follow mode\n"
      "  tavrik controller logs --severity warn        # warnings and worse\n"
      "  tavrik controller logs --unit sshd.service    # one systemd unit";
  return cmd;
}

}  // namespace

// Assembles the controller group. Each of the three subcommands is added through addWithBenchCopy
// together with bench.
std::unique_ptr<Command> newControllerCommand(Command& bench) {
  auto controller = std::make_unique<Command>("controller", "Adopt and inspect Controllers");
  addWithBenchCopy(*controller, bench, newControllerAdoptCommand());
  addWithBenchCopy(*controller, bench, newControllerListCommand());
  addWithBenchCopy(*controller, bench, newControllerLogsCommand());
  return controller;
}

}  // namespace tavrik
