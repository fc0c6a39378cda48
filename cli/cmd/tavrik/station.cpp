// The station group: the Station listing and selection, reservations and
// hand-over, the held unit and (in station_label.cpp) the labels.
#include <chrono>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/connection.h"
#include "cli/cmd/tavrik/output.h"
#include "cli/cmd/tavrik/output_proto.h"
#include "cli/cmd/tavrik/reservation.h"
#include "cli/cmd/tavrik/station_labels.h"
#include "cli/cmd/tavrik/station_select.h"
#include "cli/cmd/tavrik/station_table.h"
#include "cli/internal/cliauth/store.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace v1 = tavrik::v1;

namespace {

// The listing of station list and controller list.
errs::Error listStations(Command& cmd) {
  // The format is checked before any connection is opened, so a bad --format fails without
  // touching the network.
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  const std::vector<std::string> labels = cmd.getStrings("label");
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  auto client = v1::AdminService::NewStub(conn->channel);
  const callctx::Context ctx = authCtx(callctx::Context(), conn->token);

  v1::ListAppliancesRequest req;
  if (!labels.empty()) {
    // Label names are turned into IDs through the label listing call. If they can't be resolved,
    // that error returns before ListAppliances is sent.
    auto ids = stationLabelIDs(listStationLabelsCall(ctx, *client), labels);
    if (!ids) return ids.error();
    // Each resolved ID goes into the request and the response is not filtered again here.
    // Narrowing to Stations that carry every named label rests on the server honouring label_ids.
    for (const auto& id : *ids) req.add_label_ids(id);
  }
  v1::ListAppliancesResponse resp;
  errs::Error err = callctx::call(
      ctx, [&](grpc::ClientContext* cc) { return client->ListAppliances(cc, req, &resp); });
  // The error is wrapped with the call name first, then passed through stationLabelError, so
  // label-related failures reach the user in the same form as in the label commands.
  if (err) return stationLabelError(errs::Wrap("ListAppliances: ", err));

  // JSON output skips both the active-Station lookup and the empty-result sentence. An empty
  // result prints as an empty JSON list.
  if (*json) return writeProtoListJSON(cmd.out(), resp.controllers());

  // The marker column is a nicety: an unreadable selection just leaves it out.
  std::string activeID;
  // Only a non-empty account name is looked up. An error from ActiveAccountName or ActiveStation,
  // or no saved selection, leaves activeID empty, and then no row is marked.
  if (auto key = cliauth::ActiveAccountName(); key && !key->empty()) {
    if (auto sel = cliauth::ActiveStation(*key); sel && sel->has_value()) activeID = (*sel)->ID;
  }
  // The table prints when there are rows or when no --label was given, so an empty unfiltered
  // listing still goes through printStationTable. Only an empty filtered result gets a sentence:
  // one --label prints the first message, two or more print the second.
  if (!resp.controllers().empty() || labels.empty()) {
    printStationTable(resp.controllers(), activeID, cmd.out(), stdoutTerminal());
    return {};
  }
  cmd.out() << (labels.size() == 1 ? "No Station carries that label.\n"
                                   : "No Station carries every one of those labels.\n");
  return {};
}

// station list and controller list run the same listStations.
errs::Error runStationList(Command& cmd, const Args& /*args*/) { return listStations(cmd); }

// args[0] exists because the use command is built with ExactArgs(1).
errs::Error runStationUse(Command& cmd, const Args& args) {
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  auto client = v1::AdminService::NewStub(conn->channel);
  // The Station is resolved on the server before the account is checked. The ID and name that get
  // stored are the ones the server returned, not the text the user typed.
  auto station = resolveStationRef(authCtx(callctx::Context(), conn->token), *client, args[0]);
  if (!station) return station.error();

  auto key = cliauth::ActiveAccountName();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  // An empty account name means there is nowhere to store the choice, so use fails here, while
  // clear treats the same case as success.
  if (key->empty()) return errs::New("no active account: run 'tavrik auth login <server>' first");
  // The selection is stored under the account key, so each account keeps its own active Station.
  if (errs::Error err =
          cliauth::SetActiveStation(*key, station->controller_id(), station->name())) {
    return errs::Wrap("persist active station: ", err);
  }
  cmd.out() << "You are now using " << textfmt::quote(station->name()) << "\n";
  return {};
}

// Clearing needs no connection and works only on the locally stored selection.
errs::Error runStationClear(Command& cmd, const Args& /*args*/) {
  auto key = cliauth::ActiveAccountName();
  if (!key) return errs::Wrap("resolve active account: ", key.error());
  // With no active account there is nothing to clear; the command prints a notice and succeeds.
  if (key->empty()) {
    cmd.out() << "No active account.\n";
    return {};
  }
  if (errs::Error err = cliauth::ClearActiveStation(*key)) {
    return errs::Wrap("clear active station: ", err);
  }
  cmd.out() << "Active Station cleared.\n";
  return {};
}

// The reservation of a reply, or nullptr when it carries none.
template <class Reply>
const v1::Reservation* reservationOf(const Reply& reply) {
  // Without the has_reservation check, protobuf would hand back a default Reservation. Returning
  // nullptr lets the printers tell "no reservation" apart from an empty one.
  return reply.has_reservation() ? &reply.reservation() : nullptr;
}

// Waits between two attempts of reserve --wait; an interrupt or terminate
// signal ends the wait with the cancellation.
errs::Error pauseBeforeRetry() {
  // The wait happens on the signal context, so an interrupt during the pause ends it early. A true
  // result from waitFor returns that context's error. Otherwise an empty error tells the caller to
  // try again.
  callctx::Context signals = callctx::signalContext();
  if (signals.waitFor(kReserveRetryInterval)) return signals.err();
  return {};
}

errs::Error runStationReserve(Command& cmd, const Args& /*args*/) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  const ReserveOptions opts = readReserveOptions(cmd);
  // Flag combinations are checked before the timeout is parsed and before any network call.
  if (errs::Error err = checkReserveFlags(opts)) return err;
  // The outer error reports unreadable --timeout text. An empty inner value means no timeout is
  // sent and the Organization default applies.
  auto idle = parseIdleTimeout(opts.timeout);
  if (!idle) return idle.error();
  // Catch the signals from here on, so one that arrives during a request
  // still ends the wait with its own message.
  if (opts.wait) callctx::signalContext();

  auto target = resolveStationTarget(cmd);
  if (!target) return target.error();
  // The API connection is opened only after the target Station has been resolved, so a missing
  // Station fails first.
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;
  const std::string& id = target->ID;
  const std::string& name = target->Name;

  // The flags collapse into one of four actions. The two forced ones share OverrideReservation,
  // and plain Reserve falls out of the switch to the retry path below.
  const ReserveAction action = reserveAction(opts);
  switch (action) {
    case ReserveAction::ForceRelease:
    case ReserveAction::ForceTake: {
      const bool take = action == ReserveAction::ForceTake;
      v1::OverrideReservationRequest req;
      req.set_station_id(id);
      // Only taking sends a reason and an idle timeout; a forced release sends only the Station ID
      // and the action.
      if (take) {
        req.set_action(v1::OVERRIDE_ACTION_TAKE);
        req.set_reason(opts.reason);
        if (idle->has_value()) req.set_idle_timeout_seconds(**idle);
      } else {
        req.set_action(v1::OVERRIDE_ACTION_RELEASE);
      }
      v1::OverrideReservationResponse resp;
      errs::Error err = callctx::call(a.Ctx, [&](grpc::ClientContext* cc) {
        return a.Client->OverrideReservation(cc, req, &resp);
      });
      if (err) return errs::Wrap("OverrideReservation: ", err);
      // A freed Station has no reservation to show, so nullptr is passed and only the freed
      // message is printed.
      if (!take) return printReservationResult(cmd.out(), *json, nullptr, freedMessage(id, name));
      // A forced take prints the reservation from the override response itself, with no follow-up
      // GetReservation.
      return printReservationResult(cmd.out(), *json, reservationOf(resp),
                                    heldMessage(id, name, reservationOf(resp)));
    }
    case ReserveAction::Release: {
      v1::ReleaseApplianceRequest req;
      req.set_station_id(id);
      v1::ReleaseApplianceResponse resp;
      errs::Error err = callctx::call(a.Ctx, [&](grpc::ClientContext* cc) {
        return a.Client->ReleaseAppliance(cc, req, &resp);
      });
      if (err) return errs::Wrap("ReleaseAppliance: ", err);
      return printReservationResult(cmd.out(), *json, nullptr, freedMessage(id, name));
    }
    // Plain reserve leaves the switch and continues below, the only path that can wait and retry.
    case ReserveAction::Reserve:
      break;
  }

  v1::ReserveApplianceRequest req;
  req.set_station_id(id);
  req.set_reason(opts.reason);
  if (idle->has_value()) req.set_idle_timeout_seconds(**idle);
  // Each attempt builds a fresh response and discards it, keeping only the error. This is why the
  // held reservation is read again after the loop.
  auto reserve = [&]() -> errs::Error {
    v1::ReserveApplianceResponse resp;
    return callctx::call(
        a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->ReserveAppliance(cc, req, &resp); });
  };
  // reserveUntilHeld runs reserve and, with --wait, calls pauseBeforeRetry between attempts. Its
  // messages go to cmd.err(), which keeps stdout free for the result or the JSON.
  if (errs::Error err =
          reserveUntilHeld(reserve, opts.wait, pauseBeforeRetry, cmd.err(), target->Label())) {
    return err;
  }

  // The holder is fetched after a successful reserve because the reserve lambda keeps no response.
  // What prints is what the server reports at this moment.
  v1::GetReservationRequest get;
  get.set_station_id(id);
  v1::GetReservationResponse held;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->GetReservation(cc, get, &held); });
  if (err) return errs::Wrap("GetReservation: ", err);
  return printReservationResult(cmd.out(), *json, reservationOf(held),
                                heldMessage(id, name, reservationOf(held)));
}

errs::Error runStationStatus(Command& cmd, const Args& /*args*/) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  auto target = resolveStationTarget(cmd);
  if (!target) return target.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;

  v1::GetReservationRequest req;
  req.set_station_id(target->ID);
  v1::GetReservationResponse resp;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->GetReservation(cc, req, &resp); });
  if (err) return errs::Wrap("GetReservation: ", err);
  // JSON writes the whole GetReservation response, not only the reservation.
  if (*json) return writeProtoJSON(cmd.out(), resp);
  // The view's bold keys reach a terminal only.
  writeColourAware(cmd.out(), renderReservation(target->ID, target->Name, reservationOf(resp),
                                                std::chrono::system_clock::now()) +
                                  "\n");
  return {};
}

errs::Error runStationRequest(Command& cmd, const Args& /*args*/) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  // The message is sent as given, including an empty one when --message is not passed.
  const std::string message = cmd.getString("message");
  auto target = resolveStationTarget(cmd);
  if (!target) return target.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;

  v1::RequestReservationRequest req;
  req.set_station_id(target->ID);
  req.set_message(message);
  v1::RequestReservationResponse resp;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->RequestReservation(cc, req, &resp); });
  // As with the other reservation calls, only the RPC name is added to the error.
  if (err) return errs::Wrap("RequestReservation: ", err);
  return printReservationResult(cmd.out(), *json, reservationOf(resp),
                                requestedMessage(target->ID, target->Name, reservationOf(resp)));
}

errs::Error runStationHandoff(Command& cmd, const Args& args) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  // The answer word is parsed before the Station is resolved or a connection opened, so a bad word
  // fails without network. args[0] exists because of ExactArgs(1).
  auto accept = parseHandoffAnswer(args[0]);
  if (!accept) return accept.error();
  auto target = resolveStationTarget(cmd);
  if (!target) return target.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;

  v1::AnswerReservationRequestRequest req;
  req.set_station_id(target->ID);
  req.set_accept(*accept);
  v1::AnswerReservationRequestResponse resp;
  errs::Error err = callctx::call(a.Ctx, [&](grpc::ClientContext* cc) {
    return a.Client->AnswerReservationRequest(cc, req, &resp);
  });
  if (err) return errs::Wrap("AnswerReservationRequest: ", err);
  // The accept flag is passed on to handoffMessage so the text can differ between accepting and
  // declining.
  return printReservationResult(
      cmd.out(), *json, reservationOf(resp),
      handoffMessage(target->ID, target->Name, *accept, reservationOf(resp)));
}

}  // namespace

// The public controller list entry point shares listStations with station list.
errs::Error runControllerList(Command& cmd, const Args& /*args*/) { return listStations(cmd); }

// The filter and output flags of the two Station listings (station list and
// controller list).
void addStationListFlags(Command& cmd) {
  // A string array can be repeated; each --label adds a name, and all of them must match.
  cmd.flags().addStringArray("label", "", {},
                             "list only Stations that carry this label; repeat to require several");
  addFormatFlag(cmd);
}

namespace {

// --station and --format of the commands that act on one Station.
void addStationTargetFlags(Command& cmd) {
  // An empty --station means the command uses the selected Station, as the help states.
  cmd.flags().addString("station", "", "", "Station name or ID (defaults to the selected Station)");
  addFormatFlag(cmd);
}

std::unique_ptr<Command> newStationReserveCommand() {
  auto cmd = std::make_unique<Command>(
      "reserve", "Reserve the active Station, or free it",
      "Reserve the active Station, or free it.\n\n"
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
      "  tavrik station reserve --force           # take it from someone else");
  // Reserve takes no positional arguments; the Station comes from --station or the stored
  // selection.
  cmd->args = cmdline::NoArgs();
  cmd->run = runStationReserve;
  cmd->flags().addString("reason", "", "", "why you hold the Station, shown to others");
  cmd->flags().addString(
      "timeout", "", "",
      "free it after this long without activity, such as 2h, or never (default: the "
      "Organization's)");
  cmd->flags().addBool("wait", "", false, "wait until the Station is free, then reserve it");
  cmd->flags().addBool("free", "", false, "free the Station instead of reserving it");
  cmd->flags().addBool("force", "", false,
                       "override someone else's reservation (needs "
                       "controller.reservation_override)");
  // Reserve, status, request and handoff all share --station and --format through this helper.
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show who holds the active Station");
  cmd->args = cmdline::NoArgs();
  cmd->run = runStationStatus;
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationRequestCommand() {
  auto cmd = std::make_unique<Command>(
      "request", "Ask the holder of the active Station to hand it over",
      "Ask the holder of the active Station to hand it over.\n\n"
      "The holder gets a notification and answers with 'tavrik station handoff accept'\n"
      "or 'tavrik station handoff decline'. One request waits at a time.\n\n"
      "Example:\n"
      "  tavrik station request --message \"I need it for the EVT run at 3pm\"");
  cmd->args = cmdline::NoArgs();
  cmd->run = runStationRequest;
  cmd->flags().addString("message", "", "", "a note to the holder");
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationHandoffCommand() {
  auto cmd = std::make_unique<Command>("handoff <accept|decline>",
                                       "Answer a request for a Station you hold");
  // ExactArgs(1) is what makes args[0] in runStationHandoff a valid read.
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = runStationHandoff;
  addStationTargetFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationListCommand() {
  auto cmd = std::make_unique<Command>(
      "list", "List Stations you have access to",
      "List Stations you have access to.\n\n"
      "--label narrows the list to the Stations that carry that label; a second\n"
      "--label narrows it to the Stations that carry both. Name a label as\n"
      "'tavrik station label list' prints it.\n\n"
      "--format json carries every field TAVRIK Cloud holds for a Station, labels\n"
      "included.");
  cmd->args = cmdline::NoArgs();
  cmd->run = runStationList;
  addStationListFlags(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationUseCommand() {
  auto cmd = std::make_unique<Command>(
      "use <name-or-id>", "Set the active Station",
      "Set the active Station.\n\n"
      "The argument is matched against Station names, ignoring case, and against\n"
      "Station IDs as a prefix. The choice stays until 'tavrik station clear',\n"
      "another 'tavrik station use', or a switch of account.");
  // ExactArgs(1) is what makes args[0] in runStationUse a valid read.
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = runStationUse;
  return cmd;
}

std::unique_ptr<Command> newStationClearCommand() {
  auto cmd = std::make_unique<Command>("clear", "Clear the active Station selection");
  cmd->run = runStationClear;
  return cmd;
}

std::unique_ptr<Command> newStationUnitCommand() {
  auto cmd = newVerb(
      "unit <name-or-id> <unit>... | <name-or-id> --clear", "Set or clear the unit a Station holds",
      "Set or clear the unit a Station holds.\n\n"
      "Every run that starts on the Station afterwards records the unit, and reports\n"
      "count those runs against it. A Station holds one unit at a time: setting one\n"
      "replaces the one it held. An archived unit cannot be held.\n\n"
      "Holding a unit needs the controller.operate permission on the Station and the\n"
      "units.write permission.");
  // --clear switches the verb from setting a unit to clearing it, as the usage line's second form
  // shows.
  cmd->flags().addBool("clear", "", false, "clear the Station's unit instead of setting one");
  return cmd;
}

}  // namespace

// Adds cmd to group, then to bench a deprecated copy that points to it.
void addWithBenchCopy(Command& group, Command& bench, std::unique_ptr<Command> cmd) {
  // group.add takes ownership and returns the stored command. The alias is built from that
  // reference, because cmd is empty after the move. For reserve the alias points to "tavrik
  // station reserve".
  Command& added = group.add(std::move(cmd));
  bench.add(deprecatedAlias(added, "tavrik " + group.name() + " " + added.name()));
}

// list, unit and label are added to the station group only. Every other subcommand also gets a
// deprecated copy under bench.
std::unique_ptr<Command> newStationCommand(Command& bench) {
  auto station = std::make_unique<Command>("station", "Choose the Station commands act on");
  addWithBenchCopy(*station, bench, newStationReserveCommand());
  addWithBenchCopy(*station, bench, newStationStatusCommand());
  addWithBenchCopy(*station, bench, newStationRequestCommand());
  addWithBenchCopy(*station, bench, newStationHandoffCommand());
  station->add(newStationListCommand());
  addWithBenchCopy(*station, bench, newStationUseCommand());
  addWithBenchCopy(*station, bench, newStationClearCommand());
  station->add(newStationUnitCommand());
  station->add(newStationLabelCommand());
  return station;
}

}  // namespace tavrik
