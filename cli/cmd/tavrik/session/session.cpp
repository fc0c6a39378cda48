// The session group: telemetry sessions of the active Station and their logs.
#include <ostream>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/logfollow/logfollow.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

using Stub = v1::AdminService::Stub;

namespace {

// Each GetLogs request asks for at most 200 entries per page.
constexpr int kLogPageSize = 200;

// Outside text for the terminal.
std::string safe(const std::string& s) { return textfmt::terminalSafe(s); }

// Joins the items with ", " after passing each through safe; an empty list gives "".
std::string safeJoined(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + safe(item);
  return out;
}

// The flag binder in newSessionStartCommand fills these before runSessionStart runs; args are the
// unit IDs.
struct StartOptions {
  std::vector<std::string> args;
  std::string info;
  std::string name;
};

// Stop and list take no flags or arguments, so their options are empty.
struct StopOptions {};

struct ListOptions {};

// The verbs whose only input is their argument.
struct ArgOptions {
  std::vector<std::string> args;
};

// Shared by set-info and show, which bind only their positional arguments.
void bindArgs(FlagBinder& f, ArgOptions& o) { f.args(&o.args); }

struct LogsOptions {
  std::vector<std::string> args;
  bool follow = false;
  // Only the value "json" changes the output; any other value prints text lines.
  std::string format;
};

// The Station a change acts on. The cloud session opens first, so a missing
// sign-in is reported before a missing Station.
errs::Result<stationTarget> changedStation(Env& env) {
  if (auto err = env.cloud().open()) return err;
  return requireSelectedStation(env);
}

errs::Error runSessionStart(const StartOptions& o, Env& env) {
  auto station = changedStation(env);
  if (!station) return station.error();
  v1::StartSessionRequest req;
  req.set_station_id(station->ID);
  // Unit IDs go in the order given, and info and name are sent as given, even when empty.
  for (const auto& id : o.args) req.add_unit_ids(id);
  req.set_info(o.info);
  req.set_name(o.name);
  v1::StartSessionResponse resp;
  if (auto err = env.cloud().call("StartSession", &Stub::StartSession, req, &resp)) return err;
  // The cloud's name and ID pass through safe before they are printed.
  env.out << "Session started: " << safe(resp.name()) << " (" << safe(resp.session_id()) << ")\n";
  // The Units line appears only when IDs were given, listing them from the request.
  if (!o.args.empty()) env.out << "Units: " << safeJoined(req.unit_ids()) << "\n";
  return {};
}

errs::Error runSessionStop(const StopOptions&, Env& env) {
  auto station = changedStation(env);
  if (!station) return station.error();
  // The request carries only the station, not a session ID.
  v1::EndSessionRequest req;
  req.set_station_id(station->ID);
  v1::EndSessionResponse resp;
  if (auto err = env.cloud().call("EndSession", &Stub::EndSession, req, &resp)) return err;
  env.out << "Session stopped.\n";
  return {};
}

errs::Error runSessionSetInfo(const ArgOptions& o, Env& env) {
  auto station = changedStation(env);
  if (!station) return station.error();
  v1::SetSessionInfoRequest req;
  req.set_station_id(station->ID);
  // args[0] exists because ExactArgs(1) rejected any other count before run.
  req.set_info(o.args[0]);
  v1::SetSessionInfoResponse resp;
  if (auto err = env.cloud().call("SetSessionInfo", &Stub::SetSessionInfo, req, &resp)) {
    return err;
  }
  env.out << "Session info updated.\n";
  return {};
}

// Gives null for an unset time so formatTS is never handed the zero timestamp in its place; has
// must come from the matching has_ accessor.
const google::protobuf::Timestamp* timeOrNone(bool has, const google::protobuf::Timestamp& t) {
  return has ? &t : nullptr;
}

// Show needs no selected station and makes no separate open call, unlike the verbs that go through
// changedStation.
errs::Error runSessionShow(const ArgOptions& o, Env& env) {
  v1::GetSessionRequest req;
  req.set_session_id(o.args[0]);
  v1::GetSessionResponse resp;
  if (auto err = env.cloud().call("GetSession", &Stub::GetSession, req, &resp)) return err;
  // A response without a session becomes a user error naming the quoted ID.
  if (!resp.has_session()) return errs::User("session " + textfmt::quote(o.args[0]) + " not found");
  const v1::SessionSummary& s = resp.session();
  env.out << "Name:         " << safe(s.name()) << "\n";
  env.out << "Session ID:   " << safe(s.session_id()) << "\n";
  env.out << "Station ID:     " << safe(s.station_id()) << "\n";
  // Units and Info lines appear only when they are non-empty, while name, IDs and both times
  // always print.
  if (!s.unit_ids().empty()) env.out << "Units:        " << safeJoined(s.unit_ids()) << "\n";
  if (!s.info().empty()) env.out << "Info:         " << safe(s.info()) << "\n";
  env.out << "First Data:   " << formatTS(timeOrNone(s.has_first_data(), s.first_data())) << "\n";
  env.out << "Last Data:    " << formatTS(timeOrNone(s.has_last_data(), s.last_data())) << "\n";
  return {};
}

// The text cut to keep bytes and "..." when it is longer than limit bytes;
// a cut never splits a character.
std::string shortened(const std::string& text, size_t limit, size_t keep) {
  // Text of up to limit bytes is returned whole; for example a 15-byte name with limit 12 and keep
  // 9 becomes its first 9 bytes plus "...", 12 bytes in all.
  if (text.size() <= limit) return text;
  return std::string(textfmt::prefixBytes(text, keep)) + "...";
}

void printSessionRow(std::ostream& out, const std::string& name, const std::string& id,
                     const std::string& station, const std::string& first,
                     const std::string& last) {
  // Columns are 12, 40, 20, 22 and 22 wide with single spaces between, and the header goes through
  // the same call so titles line up.
  out << textfmt::padRight(name, 12) << " " << textfmt::padRight(id, 40) << " "
      << textfmt::padRight(station, 20) << " " << textfmt::padRight(first, 22) << " "
      << textfmt::padRight(last, 22) << "\n";
}

errs::Error runSessionList(const ListOptions&, Env& env) {
  // Without a selected Station the cloud lists every Station's sessions.
  v1::ListSessionsRequest req;
  // A failed station lookup is not an error here; it only leaves station_id empty.
  if (auto station = requireSelectedStation(env)) req.set_station_id(station->ID);
  v1::ListSessionsResponse resp;
  if (auto err = env.cloud().call("ListSessions", &Stub::ListSessions, req, &resp)) return err;
  if (resp.sessions().empty()) {
    env.out << "No sessions found.\n";
    return {};
  }
  printSessionRow(env.out, "NAME", "SESSION ID", "STATION", "FIRST DATA", "LAST DATA");
  for (const auto& s : resp.sessions()) {
    // A session whose station has no name shows the station ID instead.
    const std::string& station = s.station_name().empty() ? s.station_id() : s.station_name();
    // Name and station are made safe before shortening, so escaped text counts toward the 12- and
    // 20-byte limits, and keeping 9 and 17 bytes leaves room for "..." within them; the session ID
    // is printed whole.
    printSessionRow(env.out, shortened(safe(s.name()), 12, 9), safe(s.session_id()),
                    shortened(safe(station), 20, 17),
                    formatTS(timeOrNone(s.has_first_data(), s.first_data())),
                    formatTS(timeOrNone(s.has_last_data(), s.last_data())));
  }
  return {};
}

errs::Error runSessionLogs(const LogsOptions& o, Env& env) {
  // args[0] exists because ExactArgs(1) rejected any other count before run.
  const std::string& sessionID = o.args[0];
  v1::GetSessionWindowsRequest req;
  req.set_session_id(sessionID);
  v1::GetSessionWindowsResponse windows;
  // The windows come first because they give the station ID and the time ranges to fetch.
  if (auto err = env.cloud().call("GetSessionWindows", &Stub::GetSessionWindows, req, &windows)) {
    return err;
  }
  if (windows.windows().empty()) {
    env.out << "No session data found.\n";
    return {};
  }
  const bool json = o.format == "json";
  const LinePrinter print = logLinePrinter(env.out, env.err, json);

  // Following starts at the first window's start and hands over to runLogFollow, so the loop over
  // windows below is skipped.
  if (o.follow) {
    FollowTarget target;
    target.stationID = windows.station_id();
    target.sessionID = sessionID;
    target.since = windows.windows(0).start();  // none is the epoch
    return runLogFollow(env, target, print);
  }

  bool first = true;
  for (const auto& window : windows.windows()) {
    // "..." goes between windows, never before the first, and only in text output, so JSON output
    // holds entries alone.
    if (!first && !json) env.out << "...\n";
    first = false;
    // Each callback fetches one page, sending the token it is given as after and returning the
    // response's next as the token for the following page; a failed call returns its error
    // instead.
    errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
      v1::GetLogsRequest logs;
      logs.set_station_id(windows.station_id());
      // A window still open has no end, and the request leaves it out too.
      if (window.has_start()) *logs.mutable_start() = window.start();
      if (window.has_end()) *logs.mutable_end() = window.end();
      logs.set_after(token);
      logs.set_page_size(kLogPageSize);
      v1::GetLogsResponse resp;
      if (auto err = env.cloud().call("GetLogs", &Stub::GetLogs, logs, &resp)) return err;
      // Entries are printed in the order the page holds them.
      for (const auto& e : resp.entries()) print(e);
      return resp.next();
    });
    // An error in any window ends the command, and later windows are not fetched.
    if (err) return err;
  }
  return {};
}

std::unique_ptr<Command> newSessionStartCommand() {
  // The flags lambda binds the unit IDs and both strings into StartOptions, which runSessionStart
  // then receives.
  return makeVerb<StartOptions>({
      .use = "start [unitid ...]",
      .shortHelp = "Start a telemetry session on the active station",
      .longHelp = "Start a new telemetry session on the active station.\n\n"
                  "Until 'tavrik session stop', everything the station emits to telemetry is\n"
                  "tagged with the session ID. The optional unit IDs name the devices under test.",
      .flags =
          [](FlagBinder& f, StartOptions& o) {
            f.args(&o.args);
            f.string(&o.info, "info", "", "", "user-defined session info");
            f.string(&o.name, "name", "", "",
                     "short, org-unique session name (auto-generated if omitted)");
          },
      .run = runSessionStart,
  });
}

std::unique_ptr<Command> newSessionStopCommand() {
  // With no flags binder, stop takes nothing beyond its name.
  return makeVerb<StopOptions>({
      .use = "stop",
      .shortHelp = "Stop the active session on the active station",
      .run = runSessionStop,
  });
}

std::unique_ptr<Command> newSessionSetInfoCommand() {
  // bindArgs gives set-info only its positional argument, and ExactArgs(1) demands exactly one.
  return makeVerb<ArgOptions>({
      .use = "set-info <info>",
      .shortHelp = "Set info on the active session",
      .args = cmdline::ExactArgs(1),
      .flags = bindArgs,
      .run = runSessionSetInfo,
  });
}

std::unique_ptr<Command> newSessionShowCommand() {
  return makeVerb<ArgOptions>({
      .use = "show [session-id]",
      .shortHelp = "Show session details",
      .args = cmdline::ExactArgs(1),
      .flags = bindArgs,
      .run = runSessionShow,
  });
}

std::unique_ptr<Command> newSessionListCommand() {
  return makeVerb<ListOptions>({
      .use = "list",
      .shortHelp = "List sessions",
      .longHelp = "List known sessions, ordered by first data time.\n\n"
                  "When a station is selected, only its sessions are listed.",
      .run = runSessionList,
  });
}

std::unique_ptr<Command> newSessionLogsCommand() {
  return makeVerb<LogsOptions>({
      .use = "logs <session-id>",
      .shortHelp = "Show system logs from a session",
      .longHelp = "Show the station's system logs (journald) from the session's active time\n"
                  "windows.\n\n"
                  "Gaps between windows are shown as \"...\" lines.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LogsOptions& o) {
            f.args(&o.args);
            f.boolean(&o.follow, "follow", "f", false,
                      "stream new logs live as they arrive (Ctrl+C to stop)");
            // The chosen format lands in o.format, which runSessionLogs compares with "json".
            addFormatFlag(f, &o.format);
          },
      .run = runSessionLogs,
  });
}

}  // namespace

// Builds the session group and adds its six verbs in this order.
std::unique_ptr<Command> newSessionCommand() {
  auto session = std::make_unique<Command>("session", "Manage telemetry sessions");
  session->add(newSessionStartCommand());
  session->add(newSessionStopCommand());
  session->add(newSessionSetInfoCommand());
  session->add(newSessionShowCommand());
  session->add(newSessionListCommand());
  session->add(newSessionLogsCommand());
  return session;
}

}  // namespace tavrik
