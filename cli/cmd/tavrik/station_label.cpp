// The station label group: define Station labels and put them on Stations.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/connection.h"
#include "cli/cmd/tavrik/output.h"
#include "cli/cmd/tavrik/output_proto.h"
#include "cli/cmd/tavrik/station_labels.h"
#include "cli/cmd/tavrik/station_select.h"
#include "cli/cmd/tavrik/station_table.h"
#include "cli/internal/callctx/callctx.h"
#include "common/pkg/cloudtypes/cloudtypes.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;

// The organisation's labels, through the bundle.
errs::Result<StationLabels> listLabels(adminAPI& api) {
  return listStationLabels(listStationLabelsCall(api.Ctx, *api.Client));
}

// The one label named name ignoring case.
errs::Result<v1::StationLabel> findLabel(adminAPI& api, const std::string& name) {
  // A listing error is passed through unchanged. Which names match, and what happens on none or
  // several, is left to findStationLabel.
  auto labels = listLabels(api);
  if (!labels) return labels.error();
  return findStationLabel(*labels, name);
}

errs::Error runStationLabelList(Command& cmd, const Args& /*args*/) {
  // The format is read before requireAdminAPI, so a bad format value fails without connecting.
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  auto labels = listLabels(**api);
  if (!labels) return labels.error();
  // JSON output writes the list even when it is empty. Only the table form prints the hint.
  if (*json) return writeProtoListJSON(cmd.out(), *labels);
  if (labels->empty()) {
    cmd.out() << "No Station labels yet. Define one with 'tavrik station label create'.\n";
    return {};
  }
  writeColourAware(cmd.out(), renderStationLabelTable(*labels) + "\n");
  return {};
}

errs::Error runStationLabelCreate(Command& cmd, const Args& args) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;

  v1::CreateStationLabelRequest req;
  // ExactArgs(1) guarantees args[0]. An unset color flag sends its default #6b7280, and an unset
  // description sends an empty string.
  req.set_name(args[0]);
  req.set_color(cmd.getString("color"));
  req.set_description(cmd.getString("description"));
  v1::CreateStationLabelResponse resp;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->CreateStationLabel(cc, req, &resp); });
  // Each RPC error is prefixed with the method name and then passed through stationLabelError
  // before returning.
  if (err) return stationLabelError(errs::Wrap("CreateStationLabel: ", err));
  if (*json) return writeProtoJSON(cmd.out(), resp.label());
  // The name printed is the one in the server's answer.
  cmd.out() << "Created Station label " << resp.label().name() << ".\n";
  return {};
}

errs::Error runStationLabelEdit(Command& cmd, const Args& args) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  // The edit flags are read before connecting, so a bad edit fails without an RPC.
  auto edit = readLabelEdit(cmd);
  if (!edit) return edit.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;
  // The current label is fetched so labelUpdateRequest can combine it with the edit. A lookup
  // error stops the command before UpdateStationLabel is sent.
  auto current = findLabel(a, args[0]);
  if (!current) return current.error();

  const v1::UpdateStationLabelRequest req = labelUpdateRequest(*current, *edit);
  v1::UpdateStationLabelResponse resp;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->UpdateStationLabel(cc, req, &resp); });
  if (err) return stationLabelError(errs::Wrap("UpdateStationLabel: ", err));
  if (*json) return writeProtoJSON(cmd.out(), resp.label());
  // The name comes from the response, so after a rename the new name is printed.
  cmd.out() << "Updated Station label " << resp.label().name() << ".\n";
  return {};
}

errs::Error runStationLabelDelete(Command& cmd, const Args& args) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  // force is read before any RPC. Without it, the delete always goes through confirmPrompt first.
  const bool force = cmd.getBool("force");
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  adminAPI& a = **api;
  auto label = findLabel(a, args[0]);
  if (!label) return label.error();
  // A prompt error is returned. A no answer returns success with nothing written and no delete
  // call made.
  if (!force) {
    auto yes = confirmPrompt(cmd, deleteStationLabelQuestion(*label));
    if (!yes) return yes.error();
    if (!*yes) return {};
  }

  v1::DeleteStationLabelRequest req;
  // The label is deleted by the id found through the name lookup, not by the name typed.
  req.set_id(label->id());
  v1::DeleteStationLabelResponse resp;
  errs::Error err = callctx::call(
      a.Ctx, [&](grpc::ClientContext* cc) { return a.Client->DeleteStationLabel(cc, req, &resp); });
  if (err) return stationLabelError(errs::Wrap("DeleteStationLabel: ", err));
  if (*json) {
    // The JSON is built from the label looked up before the delete, and building it can fail on
    // its own.
    auto out = stationLabelDeletedJSON(*label);
    if (!out) return out.error();
    return writeJSONValue(cmd.out(), *out);
  }
  // The name comes from the earlier lookup, since the label no longer exists.
  cmd.out() << "Deleted Station label " << label->name() << ".\n";
  return {};
}

// What add and remove make of a Station's labels.
using LabelOperation = LabelList (*)(const StationLabels& current, const LabelList& named);

// resolved supplies the display name printed afterwards, and returned holds the labels the Station
// carries once the change is made.
struct AppliedLabels {
  v1::Controller resolved;  // the Station before the change
  v1::Controller returned;  // the Station as the cloud answered
};

errs::Result<AppliedLabels> applyStationLabels(adminAPI& api, const std::string& stationRef,
                                               const std::vector<std::string>& names,
                                               LabelOperation op) {
  // The Station and every label name are resolved before any change, so an unknown Station or
  // label fails with nothing sent to SetStationLabels.
  auto station = resolveStationRef(api.Ctx, *api.Client, stationRef);
  if (!station) return station.error();
  auto labels = listLabels(api);
  if (!labels) return labels.error();
  auto named = resolveStationLabels(*labels, names);
  if (!named) return named.error();

  v1::SetStationLabelsRequest req;
  req.set_station_id(station->controller_id());
  // The request lists every id the Station should end up with, computed by op from its current
  // labels and the named ones, not only the named ones.
  for (const auto& id : uniqueLabelIDs(op(station->station_labels(), *named))) {
    req.add_label_ids(id);
  }
  v1::SetStationLabelsResponse resp;
  errs::Error err = callctx::call(api.Ctx, [&](grpc::ClientContext* cc) {
    return api.Client->SetStationLabels(cc, req, &resp);
  });
  if (err) return stationLabelError(errs::Wrap("SetStationLabels: ", err));
  // Both Stations are moved out, since neither the resolved Result nor resp is used after this.
  return AppliedLabels{std::move(*station), std::move(*resp.mutable_controller())};
}

errs::Error changeStationLabels(Command& cmd, const Args& args, LabelOperation op) {
  auto json = wantJSON(cmd);
  if (!json) return json.error();
  auto api = requireAdminAPI(nullptr);
  if (!api) return api.error();
  // args[0] is the Station reference, and the rest are label names; MinimumNArgs(2) guarantees
  // there is at least one.
  auto applied = applyStationLabels(**api, args[0],
                                    std::vector<std::string>(args.begin() + 1, args.end()), op);
  if (!applied) return applied.error();
  // JSON mode prints the Station as the cloud returned it, not as it was resolved before the
  // change.
  if (*json) return writeProtoJSON(cmd.out(), applied->returned);
  writeColourAware(
      cmd.out(),
      stationLabelsNowText(cloudtypes::stationDisplayName(applied->resolved), applied->returned));
  return {};
}

errs::Error runStationLabelAdd(Command& cmd, const Args& args) {
  // add and remove differ only in the LabelOperation they pass to changeStationLabels.
  return changeStationLabels(cmd, args, withLabels);
}

errs::Error runStationLabelRemove(Command& cmd, const Args& args) {
  return changeStationLabels(cmd, args, withoutLabels);
}

std::unique_ptr<Command> newLabelVerb(std::string use, std::string shortHelp, std::string longHelp,
                                      cmdline::ArgsRule rule, cmdline::RunFunc run) {
  // Every label verb is built here, so each one carries the flag addFormatFlag adds.
  auto cmd = std::make_unique<Command>(std::move(use), std::move(shortHelp), std::move(longHelp));
  cmd->args = std::move(rule);
  cmd->run = std::move(run);
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationLabelListCommand() {
  // list takes no arguments and has no long help.
  return newLabelVerb("list", "List the organization's Station labels", "", cmdline::NoArgs(),
                      runStationLabelList);
}

std::unique_ptr<Command> newStationLabelCreateCommand() {
  auto cmd = newLabelVerb(
      "create <name>", "Define a Station label",
      "Define a Station label.\n\n"
      "A name is 1 to 50 characters long and unique in the organization, ignoring\n"
      "case. A description is up to 200 characters. The color is written as #rrggbb\n"
      "and defaults to grey.\n\n"
      "Example:\n"
      "  tavrik station label create line-2 --color \"#2563eb\" --description \"Assembly line 2\"",
      cmdline::ExactArgs(1), runStationLabelCreate);
  // The color flag defaults to #6b7280 here, while edit's color flag defaults to empty.
  cmd->flags().addString("color", "", "#6b7280", "label color as #rrggbb");
  cmd->flags().addString("description", "", "", "what the label is for, up to 200 characters");
  return cmd;
}

std::unique_ptr<Command> newStationLabelEditCommand() {
  auto cmd =
      newLabelVerb("edit <name>", "Change a Station label's name, color or description",
                   "Change a Station label's name, color or description.\n\n"
                   "Only the fields you pass change. Renaming a label renames it on every Station\n"
                   "that carries it.\n\n"
                   "Examples:\n"
                   "  tavrik station label edit line-2 --color \"#16a34a\"\n"
                   "  tavrik station label edit line-2 --name line-2b --description \"\"",
                   cmdline::ExactArgs(1), runStationLabelEdit);
  cmd->flags().addString("name", "", "", "new name");
  // Every edit flag defaults to empty. Telling an unpassed flag from an explicit empty one is left
  // to readLabelEdit.
  cmd->flags().addString("color", "", "", "new color as #rrggbb");
  cmd->flags().addString("description", "", "", "new description; pass \"\" to clear it");
  return cmd;
}

std::unique_ptr<Command> newStationLabelDeleteCommand() {
  auto cmd =
      newLabelVerb("delete <name>", "Delete a Station label",
                   "Delete a Station label.\n\n"
                   "The label comes off every Station that carries it. At a terminal the command\n"
                   "asks first; without one, pass --force.",
                   cmdline::ExactArgs(1), runStationLabelDelete);
  // --force makes runStationLabelDelete skip confirmPrompt.
  cmd->flags().addBool("force", "", false, "skip the confirmation prompt");
  return cmd;
}

std::unique_ptr<Command> newStationLabelAddCommand() {
  return newLabelVerb(
      "add <station> <label>...", "Put labels on a Station",
      "Put labels on a Station.\n\n"
      "The Station keeps the labels it already carries. A Station carries at most 20\n"
      "labels. Name the Station as 'tavrik station list' prints it, and the labels as\n"
      "'tavrik station label list' prints them.",
      cmdline::MinimumNArgs(2), runStationLabelAdd);
}

std::unique_ptr<Command> newStationLabelRemoveCommand() {
  return newLabelVerb("remove <station> <label>...", "Take labels off a Station",
                      "Take labels off a Station.\n\n"
                      "A label the Station does not carry is left alone.",
                      cmdline::MinimumNArgs(2), runStationLabelRemove);
}

}  // namespace

// Builds the label group and attaches its six verbs; no run function is set on the group itself.
std::unique_ptr<Command> newStationLabelCommand() {
  auto label = std::make_unique<Command>(
      "label", "Manage Station labels and put them on Stations",
      "Manage Station labels and put them on Stations.\n\n"
      "A Station label is a name, a color and an optional description that people put\n"
      "on Stations to group and find them (a production line, a rack); it means\n"
      "nothing to the platform itself. 'tavrik station label list' prints the labels'\n"
      "names, and 'tavrik station list --label' lists the Stations that carry one.\n\n"
      "Defining, changing and deleting labels needs the labels.manage permission;\n"
      "putting labels on a Station or taking them off needs controller.edit on that\n"
      "Station.");
  label->add(newStationLabelListCommand());
  label->add(newStationLabelCreateCommand());
  label->add(newStationLabelEditCommand());
  label->add(newStationLabelDeleteCommand());
  label->add(newStationLabelAddCommand());
  label->add(newStationLabelRemoveCommand());
  return label;
}

}  // namespace tavrik
