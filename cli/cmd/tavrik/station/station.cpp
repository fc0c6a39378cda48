// The station group: the Station listing and selection, reservations and
// hand-over, the held unit and (in label.cpp) the labels.
#include "cli/cmd/tavrik/station/station.h"

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/station/labels.h"
#include "cli/cmd/tavrik/station/reservation.h"
#include "cli/cmd/tavrik/station/table.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/unitapi/unitapi.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

using Stub = v1::AdminService::Stub;

// Validates --format before any request and translates --label names into label IDs for the
// ListAppliances filter. It then prints either the raw controllers as JSON or the table with the
// active Station marked.
errs::Error runStationList(const StationListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();

  v1::ListAppliancesRequest req;
  if (!o.labels.empty()) {
    // Label lookup failures are returned as they are; stationLabelIDs decides how unknown names
    // are reported.
    auto ids = stationLabelIDs(listStationLabelsCall(env.cloud()), o.labels);
    if (!ids) return ids.error();
    for (const auto& id : *ids) req.add_label_ids(id);
  }
  v1::ListAppliancesResponse resp;
  // ListAppliances errors go through stationLabelError, because a label filter may have been sent
  // with the request.
  if (auto err = env.cloud().call("ListAppliances", &Stub::ListAppliances, req, &resp)) {
    return stationLabelError(err);
  }

  // JSON output skips the active marker and the empty-result sentence, so an empty list prints as
  // an empty JSON list.
  if (*json) return writeProtoListJSON(env.out, resp.controllers());

  // The marker column is a nicety: an unreadable selection just leaves it out.
  std::string activeID;
  // The marker needs a nonempty active key and a stored selection; an error reading either one
  // leaves activeID empty.
  if (const auto& key = env.accounts.activeKey(); key && !key->empty()) {
    if (auto sel = env.accounts.activeStation(); sel && sel->has_value()) activeID = (*sel)->ID;
  }
  // An empty list without a label filter still prints the table, so only a filtered empty result
  // gets a sentence. The sentence is singular for one label and plural for several, since several
  // labels must all be carried.
  if (!resp.controllers().empty() || o.labels.empty()) {
    printStationTable(resp.controllers(), activeID, env.out, env.term);
    return {};
  }
  env.out << (o.labels.size() == 1 ? "No Station carries that label.\n"
                                   : "No Station carries every one of those labels.\n");
  return {};
}

// The caller supplies the help texts; the verb takes no positional arguments.
std::unique_ptr<Command> newStationListingCommand(std::string shortHelp, std::string longHelp) {
  return makeVerb<StationListOptions>({
      .use = "list",
      .shortHelp = std::move(shortHelp),
      .longHelp = std::move(longHelp),
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, StationListOptions& o) {
            f.stringArray(&o.labels, "label", "", {},
                          "list only Stations that carry this label; repeat to require several");
            addFormatFlag(f, &o.format);
          },
      .run = runStationList,
  });
}

namespace {

struct UseOptions {
  std::vector<std::string> args;
};

// Resolves the reference against the Cloud before looking at the account, then stores both the
// controller ID and the name under the active key. args[0] exists because the command takes
// exactly one argument.
errs::Error runStationUse(const UseOptions& o, Env& env) {
  auto station = resolveStationRef(env.cloud(), o.args[0]);
  if (!station) return station.error();

  const auto& key = env.accounts.activeKey();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  // An empty key means no account is logged in, which is an error here, unlike in clear.
  if (key->empty()) return errs::New("no active account: run 'tavrik auth login <server>' first");
  if (errs::Error err =
          env.accounts.setActiveStation(*key, station->controller_id(), station->name())) {
    return errs::Wrap("persist active station: ", err);
  }
  // The name is quoted so that names with spaces or empty names stay readable.
  env.out << "You are now using " << textfmt::quote(station->name()) << "\n";
  return {};
}

struct ClearOptions {};

// Clearing with no active account is not an error: it prints a note and succeeds.
errs::Error runStationClear(const ClearOptions&, Env& env) {
  const auto& key = env.accounts.activeKey();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  if (key->empty()) {
    env.out << "No active account.\n";
    return {};
  }
  // An active key that names no account has no selection to clear.
  if (const auto& account = env.accounts.activeAccount(); !account) {
    return errs::Wrap("resolve active account: ", account.error());
  }
  if (errs::Error err = env.accounts.clearActiveStation(*key)) {
    return errs::Wrap("clear active station: ", err);
  }
  env.out << "Active Station cleared.\n";
  return {};
}

// The reservation of a reply, or nullptr when it carries none.
template <class Reply>
const v1::Reservation* reservationOf(const Reply& reply) {
  // The pointer points into reply, so it is only valid while that reply lives; every caller here
  // passes it on within the same scope.
  return reply.has_reservation() ? &reply.reservation() : nullptr;
}

// --station and --format of the commands that act on one Station.
struct TargetOptions {
  std::string station;
  std::string format;
};

// Shared by status, request, handoff and reserve, so all four take the same --station and
// --format.
void bindTarget(FlagBinder& f, TargetOptions& o) {
  f.string(&o.station, "station", "", "", "Station name or ID (defaults to the selected Station)");
  addFormatFlag(f, &o.format);
}

struct ReserveVerbOptions {
  ReserveOptions reserve;
  TargetOptions target;
};

// Declared ahead so that runStationReserve can wrap it and learn, through shown, the label it
// settled on.
errs::Error reserveStation(const ReserveVerbOptions& o, Env& env, std::string* shown);

errs::Error runStationReserve(const ReserveVerbOptions& o, Env& env) {
  // shown starts as the raw --station text, so an error before the target resolves still names
  // something; reserveStation replaces it with the resolved label.
  std::string shown = o.target.station;
  errs::Error err = reserveStation(o, env, &shown);
  // An interrupt that cut a call short ends the wait as one in a pause does.
  if (err && o.reserve.wait && env.signals().cancelled() && !err.isUser()) {
    return errs::User("stopped waiting for " + shown, err);
  }
  return err;
}

// All local checks (the format, the flag rules and the time-out) run before any network call, so a
// bad command line fails without touching the Cloud.
errs::Error reserveStation(const ReserveVerbOptions& o, Env& env, std::string* shown) {
  auto json = wantJSON(o.target.format);
  if (!json) return json.error();
  const ReserveOptions& opts = o.reserve;
  if (errs::Error err = checkReserveFlags(opts)) return err;
  auto idle = parseIdleTimeout(opts.timeout);
  if (!idle) return idle.error();
  // Catch the signals from here on, so one that arrives during a request
  // still ends the wait with its own message.
  if (opts.wait) env.signals();

  auto target = resolveStationTarget(env, o.target.station);
  if (!target) return target.error();
  const std::string& id = target->ID;
  const std::string& name = target->Name;
  *shown = target->Label();

  const ReserveAction action = reserveAction(opts);
  switch (action) {
    case ReserveAction::ForceRelease:
    case ReserveAction::ForceTake: {
      // Only a take carries a reason and a time-out. A release sends just the Station and the
      // action, since checkReserveFlags has already rejected --reason and --timeout with --free.
      const bool take = action == ReserveAction::ForceTake;
      v1::OverrideReservationRequest req;
      req.set_station_id(id);
      if (take) {
        req.set_action(v1::OVERRIDE_ACTION_TAKE);
        req.set_reason(opts.reason);
        if (idle->has_value()) req.set_idle_timeout_seconds(**idle);
      } else {
        req.set_action(v1::OVERRIDE_ACTION_RELEASE);
      }
      v1::OverrideReservationResponse resp;
      if (auto err =
              env.cloud().call("OverrideReservation", &Stub::OverrideReservation, req, &resp)) {
        return err;
      }
      // A release has no reservation to show, so JSON output is {} and the text is the freed
      // sentence.
      if (!take) return printReservationResult(env.out, *json, nullptr, freedMessage(id, name));
      return printReservationResult(env.out, *json, reservationOf(resp),
                                    heldMessage(id, name, reservationOf(resp)));
    }
    case ReserveAction::Release: {
      v1::ReleaseApplianceRequest req;
      req.set_station_id(id);
      v1::ReleaseApplianceResponse resp;
      if (auto err = env.cloud().call("ReleaseAppliance", &Stub::ReleaseAppliance, req, &resp)) {
        return err;
      }
      // Release failures, like override failures, come back without the ReserveAppliance prefix
      // that reserveUntilHeld adds.
      return printReservationResult(env.out, *json, nullptr, freedMessage(id, name));
    }
    case ReserveAction::Reserve:
      break;
  }

  // The request is built once, and the lambda sends that same request on every attempt. Its
  // response is discarded because the hold is read back afterwards.
  v1::ReserveApplianceRequest req;
  req.set_station_id(id);
  req.set_reason(opts.reason);
  if (idle->has_value()) req.set_idle_timeout_seconds(**idle);
  auto reserve = [&]() -> errs::Error {
    v1::ReserveApplianceResponse resp;
    return env.cloud().call("ReserveAppliance", &Stub::ReserveAppliance, req, &resp);
  };
  // The sleep gets the signal watcher, so an interrupt ends the pause early with the cancellation
  // that reserveUntilHeld turns into a user error.
  auto pause = [&]() -> errs::Error {
    return env.clock.sleep(kReserveRetryInterval, env.signals());
  };
  // The label passed here is the resolved target's, so the Waiting lines and the stop message name
  // the Station the way the user sees it.
  if (errs::Error err = reserveUntilHeld(reserve, opts.wait, pause, env.err, target->Label())) {
    return err;
  }

  // After a successful reserve the hold is fetched with GetReservation, so the printed view and
  // sentence show what the Cloud now stores.
  v1::GetReservationRequest get;
  get.set_station_id(id);
  v1::GetReservationResponse held;
  if (auto err = env.cloud().call("GetReservation", &Stub::GetReservation, get, &held)) {
    return err;
  }
  return printReservationResult(env.out, *json, reservationOf(held),
                                heldMessage(id, name, reservationOf(held)));
}

// JSON prints the whole GetReservationResponse, so a free Station gives a response with no
// reservation. Text output adds the line break that renderReservation leaves off.
errs::Error runStationStatus(const TargetOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto target = resolveStationTarget(env, o.station);
  if (!target) return target.error();

  v1::GetReservationRequest req;
  req.set_station_id(target->ID);
  v1::GetReservationResponse resp;
  if (auto err = env.cloud().call("GetReservation", &Stub::GetReservation, req, &resp)) {
    return err;
  }
  if (*json) return writeProtoJSON(env.out, resp);
  env.out << renderReservation(target->ID, target->Name, reservationOf(resp), env.clock.now())
          << "\n";
  return {};
}

struct RequestOptions {
  std::string message;
  TargetOptions target;
};

// The message may be empty; the sentence is built from the reservation in the reply.
errs::Error runStationRequest(const RequestOptions& o, Env& env) {
  auto json = wantJSON(o.target.format);
  if (!json) return json.error();
  auto target = resolveStationTarget(env, o.target.station);
  if (!target) return target.error();

  v1::RequestReservationRequest req;
  req.set_station_id(target->ID);
  req.set_message(o.message);
  v1::RequestReservationResponse resp;
  if (auto err = env.cloud().call("RequestReservation", &Stub::RequestReservation, req, &resp)) {
    return err;
  }
  return printReservationResult(env.out, *json, reservationOf(resp),
                                requestedMessage(target->ID, target->Name, reservationOf(resp)));
}

struct HandoffOptions {
  std::vector<std::string> args;
  TargetOptions target;
};

errs::Error runStationHandoff(const HandoffOptions& o, Env& env) {
  auto json = wantJSON(o.target.format);
  if (!json) return json.error();
  // The answer is parsed before the target is resolved, so a wrong word fails without any Cloud
  // call; args[0] exists because of ExactArgs(1).
  auto accept = parseHandoffAnswer(o.args[0]);
  if (!accept) return accept.error();
  auto target = resolveStationTarget(env, o.target.station);
  if (!target) return target.error();

  v1::AnswerReservationRequestRequest req;
  req.set_station_id(target->ID);
  req.set_accept(*accept);
  v1::AnswerReservationRequestResponse resp;
  if (auto err = env.cloud().call("AnswerReservationRequest", &Stub::AnswerReservationRequest, req,
                                  &resp)) {
    return err;
  }
  // The sentence uses the reply's reservation, which after an accept is the new holder's and after
  // a decline is still the caller's.
  return printReservationResult(
      env.out, *json, reservationOf(resp),
      handoffMessage(target->ID, target->Name, *accept, reservationOf(resp)));
}

// One verb covers four Cloud calls, and reserveAction picks among them from --free and --force.
std::unique_ptr<Command> newStationReserveCommand() {
  return makeVerb<ReserveVerbOptions>({
      .use = "reserve",
      .shortHelp = "Reserve the active Station, or free it",
      .longHelp = "Reserve the active Station, or free it.\n\n"
                  "While you hold a Station, only you can change its Peripherals; everyone who\n"
                  "can see it still sees its status, telemetry and logs. TAVRIK Cloud frees your\n"
                  "reservation once the Station has been idle for its idle time-out: the\n"
                  "Organization's default (8 hours unless changed), or the one you give with\n"
                  "--timeout.\n\n"
                  "Runbook runs and software updates hold Stations too; your own runbook runs\n"
                  "run under your reservation. Freeing or taking someone else's reservation\n"
                  "needs --force and the controller.reservation_override permission (the Admin\n"
                  "role holds it); forcing a runbook run's hold cancels that run.\n\n"
                  "Examples:\n"
                  "  tavrik station reserve --reason \"rev B bring-up\"\n"
                  "  tavrik station reserve --timeout 2h --station lab-7\n"
                  "  tavrik station reserve --timeout never\n"
                  "  tavrik station reserve --wait            # wait until the Station is free\n"
                  "  tavrik station reserve --free            # free your reservation\n"
                  "  tavrik station reserve --free --force    # free someone else's\n"
                  "  tavrik station reserve --force           # take it from someone else",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, ReserveVerbOptions& o) {
            f.string(&o.reserve.reason, "reason", "", "",
                     "why you hold the Station, shown to others");
            f.string(&o.reserve.timeout, "timeout", "", "",
                     "free it after this long without activity, such as 2h, or never (default: "
                     "the Organization's)");
            f.boolean(&o.reserve.wait, "wait", "", false,
                      "wait until the Station is free, then reserve it");
            f.boolean(&o.reserve.free, "free", "", false,
                      "free the Station instead of reserving it");
            f.boolean(&o.reserve.force, "force", "", false,
                      "override someone else's reservation (needs "
                      "controller.reservation_override)");
            bindTarget(f, o.target);
          },
      .run = runStationReserve,
  });
}

// bindTarget is the whole flag set here, since status takes only --station and --format.
std::unique_ptr<Command> newStationStatusCommand() {
  return makeVerb<TargetOptions>({
      .use = "status",
      .shortHelp = "Show who holds the active Station",
      .args = cmdline::NoArgs(),
      .flags = bindTarget,
      .run = runStationStatus,
  });
}

std::unique_ptr<Command> newStationRequestCommand() {
  return makeVerb<RequestOptions>({
      .use = "request",
      .shortHelp = "Ask the holder of the active Station to hand it over",
      .longHelp =
          "Ask the holder of the active Station to hand it over.\n\n"
          "The holder gets a notification and answers with 'tavrik station handoff accept'\n"
          "or 'tavrik station handoff decline'. One request waits at a time.\n\n"
          "Example:\n"
          "  tavrik station request --message \"I need it for the EVT run at 3pm\"",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, RequestOptions& o) {
            f.string(&o.message, "message", "", "", "a note to the holder");
            bindTarget(f, o.target);
          },
      .run = runStationRequest,
  });
}

// handoff takes exactly one positional word, which parseHandoffAnswer reads.
std::unique_ptr<Command> newStationHandoffCommand() {
  return makeVerb<HandoffOptions>({
      .use = "handoff <accept|decline>",
      .shortHelp = "Answer a request for a Station you hold",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, HandoffOptions& o) {
            f.args(&o.args);
            bindTarget(f, o.target);
          },
      .run = runStationHandoff,
  });
}

std::unique_ptr<Command> newStationUseCommand() {
  return makeVerb<UseOptions>({
      .use = "use <name-or-id>",
      .shortHelp = "Set the active Station",
      .longHelp = "Set the active Station.\n\n"
                  "The argument is matched against Station names, ignoring case, and against\n"
                  "Station IDs as a prefix. The choice stays until 'tavrik station clear',\n"
                  "another 'tavrik station use', or a switch of account.",
      .args = cmdline::ExactArgs(1),
      .flags = [](FlagBinder& f, UseOptions& o) { f.args(&o.args); },
      .run = runStationUse,
  });
}

std::unique_ptr<Command> newStationClearCommand() {
  return makeVerb<ClearOptions>({
      .use = "clear",
      .shortHelp = "Clear the active Station selection",
      .run = runStationClear,
  });
}

struct UnitOptions {
  std::vector<std::string> args;
  bool clear = false;
};

// One argument with --clear, or a Station and the words of a unit without it.
errs::Error stationUnitArgs(const Command& cmd, const Args& args) {
  const cmdline::Flag* flag = cmd.flag("clear");
  const bool clear = flag != nullptr && flag->value->string() == "true";
  // The three checks allow exactly one argument with --clear and at least two without it, for
  // example lab-7 --clear, or lab-7 followed by the words of a unit.
  if (args.empty())
    return errs::User("name the Station, then the unit: tavrik station unit <station> <unit>");
  if (clear && args.size() > 1) {
    return errs::User("--clear takes no unit: tavrik station unit " + args[0] + " --clear");
  }
  if (!clear && args.size() == 1) {
    return errs::User("name the unit " + args[0] + " should hold, or pass --clear");
  }
  return {};
}

// Sets or clears the unit the Station ref names holds; the line to print.
errs::Result<std::string> setStationUnit(UnitAPI& api, const std::string& ref,
                                         const std::vector<std::string>& unitWords, bool clear) {
  auto station = resolveStationRef(api.cloud(), ref);
  if (!station) return station.error();
  v1::SetUnitRequest req;
  req.set_station_id(station->controller_id());
  if (!clear) {
    auto unit = api.oneUnitInState(v1::UNIT_FILTER_ACTIVE, unitWords);
    if (!unit) return unit.error();
    req.set_unit_id(unit->unit_id());
  }
  v1::SetUnitResponse resp;
  if (auto err = api.call("SetUnit", &Stub::SetUnit, req, &resp)) return err;
  // Both names pass through terminalSafe before they reach the terminal.
  const std::string name = textfmt::terminalSafe(cloudtypes::stationDisplayName(*station));
  if (clear) return name + " holds no unit now.";
  return name + " now holds " + textfmt::terminalSafe(resp.unit_display_name()) + ".";
}

errs::Error runStationUnit(const UnitOptions& o, Env& env) {
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  // stationUnitArgs has already ensured that args[0] is the Station and that the rest are the unit
  // words, which are empty only with --clear.
  auto line = setStationUnit(*api, o.args[0], {o.args.begin() + 1, o.args.end()}, o.clear);
  if (!line) return line.error();
  env.out << *line << "\n";
  return {};
}

std::unique_ptr<Command> newStationUnitCommand() {
  return makeVerb<UnitOptions>({
      .use = "unit <name-or-id> <unit>... | <name-or-id> --clear",
      .shortHelp = "Set or clear the unit a Station holds",
      .longHelp = "Set or clear the unit a Station holds.\n\n"
                  "Every run that starts on the Station afterwards records the unit, and reports\n"
                  "count those runs against it. A Station holds one unit at a time: setting one\n"
                  "replaces the one it held. An archived unit cannot be held.\n\n"
                  "Holding a unit needs the controller.operate permission on the Station and the\n"
                  "units.write permission.",
      .args = stationUnitArgs,
      .flags =
          [](FlagBinder& f, UnitOptions& o) {
            f.args(&o.args);
            f.boolean(&o.clear, "clear", "", false,
                      "clear the Station's unit instead of setting one");
          },
      .run = runStationUnit,
  });
}

}  // namespace

// The group owns the command, and the bench gets an alias of it marked deprecated that points at
// its full new path, such as tavrik station reserve.
void addWithBenchCopy(Command& group, Command& bench, std::unique_ptr<Command> cmd) {
  Command& added = group.add(std::move(cmd));
  bench.add(deprecatedAlias(added, "tavrik " + group.name() + " " + added.name()));
}

// Reserve, status, request, handoff, use and clear also get bench copies, while list, unit and
// label live only under station.
std::unique_ptr<Command> newStationCommand(Command& bench) {
  auto station = std::make_unique<Command>("station", "Choose the Station commands act on");
  addWithBenchCopy(*station, bench, newStationReserveCommand());
  addWithBenchCopy(*station, bench, newStationStatusCommand());
  addWithBenchCopy(*station, bench, newStationRequestCommand());
  addWithBenchCopy(*station, bench, newStationHandoffCommand());
  station->add(newStationListingCommand(
      "List Stations you have access to",
      "List Stations you have access to.\n\n"
      "--label narrows the list to the Stations that carry that label; a second\n"
      "--label narrows it to the Stations that carry both. Name a label as\n"
      "'tavrik station label list' prints it.\n\n"
      "--format json carries every field TAVRIK Cloud holds for a Station, labels\n"
      "included."));
  addWithBenchCopy(*station, bench, newStationUseCommand());
  addWithBenchCopy(*station, bench, newStationClearCommand());
  station->add(newStationUnitCommand());
  station->add(newStationLabelCommand());
  return station;
}

}  // namespace tavrik
