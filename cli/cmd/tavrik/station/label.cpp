// The station label group: define Station labels and put them on Stations.
#include "cli/cmd/tavrik/station/labels.h"
#include "cli/cmd/tavrik/station/station.h"
#include "cli/cmd/tavrik/station/table.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;

// The organisation's labels.
errs::Result<StationLabels> listLabels(Env& env) {
  // Each call fetches the whole label list from the cloud; nothing is cached. findLabel and
  // applyStationLabels each cost one extra request.
  return listStationLabels(listStationLabelsCall(env.cloud()));
}

// The one label named name ignoring case.
errs::Result<v1::StationLabel> findLabel(Env& env, const std::string& name) {
  auto labels = listLabels(env);
  if (!labels) return labels.error();
  // A lookup failure from the listing returns before the name is matched, and findStationLabel's
  // own error returns as is.
  return findStationLabel(*labels, name);
}

struct LabelListOptions {
  std::string format;
};

errs::Error runStationLabelList(const LabelListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto labels = listLabels(env);
  if (!labels) return labels.error();
  // JSON prints the list even when it is empty. Only text output gets the hint about creating a
  // label.
  if (*json) return writeProtoListJSON(env.out, *labels);
  if (labels->empty()) {
    env.out << "No Station labels yet. Define one with 'tavrik station label create'.\n";
    return {};
  }
  // The table is coloured only when the terminal setting allows it.
  writeColourAware(env.out, renderStationLabelTable(*labels) + "\n", env.term.colourShown());
  return {};
}

struct LabelCreateOptions {
  std::vector<std::string> args;
  std::string color;
  std::string description;
  std::string format;
};

errs::Error runStationLabelCreate(const LabelCreateOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  v1::CreateStationLabelRequest req;
  // args[0] exists because of ExactArgs(1). Name, color and description are sent as given, with no
  // local check of the limits stated in the help.
  req.set_name(o.args[0]);
  req.set_color(o.color);
  req.set_description(o.description);
  v1::CreateStationLabelResponse resp;
  if (auto err = env.cloud().call("CreateStationLabel", &Stub::CreateStationLabel, req, &resp)) {
    // Failures go through stationLabelError like every label call in this file.
    return stationLabelError(err);
  }
  if (*json) return writeProtoJSON(env.out, resp.label());
  // The name printed is the one the cloud returned, made safe for the terminal.
  env.out << "Created Station label " << textfmt::terminalSafe(resp.label().name()) << ".\n";
  return {};
}

struct LabelEditOptions {
  std::vector<std::string> args;
  LabelEditFlags edit;
  std::string format;
};

errs::Error runStationLabelEdit(const LabelEditOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  // The edit flags are validated before the label is looked up, so a bad flag costs no network
  // call.
  auto edit = labelEdit(o.edit);
  if (!edit) return edit.error();
  // The current label supplies its ID and the fields that are not being changed, and
  // labelUpdateRequest merges them with the edit.
  auto current = findLabel(env, o.args[0]);
  if (!current) return current.error();

  const v1::UpdateStationLabelRequest req = labelUpdateRequest(*current, *edit);
  v1::UpdateStationLabelResponse resp;
  if (auto err = env.cloud().call("UpdateStationLabel", &Stub::UpdateStationLabel, req, &resp)) {
    return stationLabelError(err);
  }
  if (*json) return writeProtoJSON(env.out, resp.label());
  env.out << "Updated Station label " << textfmt::terminalSafe(resp.label().name()) << ".\n";
  return {};
}

struct LabelDeleteOptions {
  std::vector<std::string> args;
  bool force = false;
  std::string format;
};

errs::Error runStationLabelDelete(const LabelDeleteOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto label = findLabel(env, o.args[0]);
  if (!label) return label.error();
  // Without --force the user is asked. A prompt error is returned, and a "no" ends the command
  // successfully with nothing deleted or printed.
  if (!o.force) {
    auto yes = confirmPrompt(env, deleteStationLabelQuestion(*label));
    if (!yes) return yes.error();
    if (!*yes) return {};
  }

  v1::DeleteStationLabelRequest req;
  // Deletion is by the ID found through the name lookup, not by the name typed.
  req.set_id(label->id());
  v1::DeleteStationLabelResponse resp;
  if (auto err = env.cloud().call("DeleteStationLabel", &Stub::DeleteStationLabel, req, &resp)) {
    return stationLabelError(err);
  }
  if (*json) {
    // The JSON is built from the label as it was found before deletion; the delete response is not
    // read.
    auto out = stationLabelDeletedJSON(*label);
    if (!out) return out.error();
    return writeJSONValue(env.out, *out);
  }
  env.out << "Deleted Station label " << textfmt::terminalSafe(label->name()) << ".\n";
  return {};
}

// What add and remove make of a Station's labels.
using LabelOperation = LabelList (*)(const StationLabels& current, const LabelList& named);

struct AppliedLabels {
  v1::Controller resolved;  // the Station before the change
  v1::Controller returned;  // the Station as the cloud answered
};

errs::Result<AppliedLabels> applyStationLabels(Env& env, const std::string& stationRef,
                                               const std::vector<std::string>& names,
                                               LabelOperation op) {
  // The Station, the organisation's labels and the named labels are resolved in that order. Any
  // failure stops before SetStationLabels is sent.
  auto station = resolveStationRef(env.cloud(), stationRef);
  if (!station) return station.error();
  auto labels = listLabels(env);
  if (!labels) return labels.error();
  auto named = resolveStationLabels(*labels, names);
  if (!named) return named.error();

  v1::SetStationLabelsRequest req;
  req.set_station_id(station->controller_id());
  // The request carries the complete resulting list, computed from the labels the Station carried
  // when it was resolved, with the IDs passed through uniqueLabelIDs.
  for (const auto& id : uniqueLabelIDs(op(station->station_labels(), *named))) {
    req.add_label_ids(id);
  }
  v1::SetStationLabelsResponse resp;
  if (auto err = env.cloud().call("SetStationLabels", &Stub::SetStationLabels, req, &resp)) {
    return stationLabelError(err);
  }
  // The resolved Station supplies the display name; the returned one supplies the labels as they
  // now stand.
  return AppliedLabels{std::move(*station), std::move(*resp.mutable_controller())};
}

struct LabelChangeOptions {
  std::vector<std::string> args;
  std::string format;
};

errs::Error changeStationLabels(const LabelChangeOptions& o, Env& env, LabelOperation op) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto applied = applyStationLabels(env, o.args[0],
                                    std::vector<std::string>(o.args.begin() + 1, o.args.end()), op);
  if (!applied) return applied.error();
  if (*json) return writeProtoJSON(env.out, applied->returned);
  writeColourAware(
      env.out,
      stationLabelsNowText(textfmt::terminalSafe(cloudtypes::stationDisplayName(applied->resolved)),
                           applied->returned),
      env.term.colourShown());
  return {};
}

errs::Error runStationLabelAdd(const LabelChangeOptions& o, Env& env) {
  // Add and remove differ only in the operation passed: withLabels here, withoutLabels below.
  return changeStationLabels(o, env, withLabels);
}

errs::Error runStationLabelRemove(const LabelChangeOptions& o, Env& env) {
  return changeStationLabels(o, env, withoutLabels);
}

std::unique_ptr<Command> newStationLabelListCommand() {
  return makeVerb<LabelListOptions>({
      .use = "list",
      .shortHelp = "List the organization's Station labels",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, LabelListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runStationLabelList,
  });
}

std::unique_ptr<Command> newStationLabelCreateCommand() {
  return makeVerb<LabelCreateOptions>({
      .use = "create <name>",
      .shortHelp = "Define a Station label",
      .longHelp =
          "Define a Station label.\n\n"
          "A name is 1 to 50 characters long and unique in the organization, ignoring\n"
          "case. A description is up to 200 characters. The color is written as #rrggbb\n"
          "and defaults to grey.\n\n"
          "Example:\n"
          "  tavrik station label create line-2 --color \"#2563eb\" --description \"Assembly "
          "line 2\"",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LabelCreateOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            // The color defaults to "#6b7280" when --color is not given.
            f.string(&o.color, "color", "", "#6b7280", "label color as #rrggbb");
            f.string(&o.description, "description", "", "",
                     "what the label is for, up to 200 characters");
          },
      .run = runStationLabelCreate,
  });
}

std::unique_ptr<Command> newStationLabelEditCommand() {
  return makeVerb<LabelEditOptions>({
      .use = "edit <name>",
      .shortHelp = "Change a Station label's name, color or description",
      .longHelp = "Change a Station label's name, color or description.\n\n"
                  "Only the fields you pass change. Renaming a label renames it on every Station\n"
                  "that carries it.\n\n"
                  "Examples:\n"
                  "  tavrik station label edit line-2 --color \"#16a34a\"\n"
                  "  tavrik station label edit line-2 --name line-2b --description \"\"",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LabelEditOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.edit.name, "name", "", "", "new name");
            f.string(&o.edit.color, "color", "", "", "new color as #rrggbb");
            f.string(&o.edit.description, "description", "", "",
                     "new description; pass \"\" to clear it");
            // The given flags record whether each option was passed at all. This lets
            // --description "" clear the description, while leaving it out keeps the old one.
            f.given(&o.edit.nameGiven, "name");
            f.given(&o.edit.colorGiven, "color");
            f.given(&o.edit.descriptionGiven, "description");
          },
      .run = runStationLabelEdit,
  });
}

std::unique_ptr<Command> newStationLabelDeleteCommand() {
  return makeVerb<LabelDeleteOptions>({
      .use = "delete <name>",
      .shortHelp = "Delete a Station label",
      .longHelp = "Delete a Station label.\n\n"
                  "The label comes off every Station that carries it. At a terminal the command\n"
                  "asks first; without one, pass --force.",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, LabelDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            // --force skips confirmPrompt entirely; the help says this is needed when there is no
            // terminal.
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
      .run = runStationLabelDelete,
  });
}

// Add and remove bind the same positional arguments and --format.
void bindLabelChange(FlagBinder& f, LabelChangeOptions& o) {
  f.args(&o.args);
  addFormatFlag(f, &o.format);
}

std::unique_ptr<Command> newStationLabelAddCommand() {
  return makeVerb<LabelChangeOptions>({
      .use = "add <station> <label>...",
      .shortHelp = "Put labels on a Station",
      .longHelp = "Put labels on a Station.\n\n"
                  "The Station keeps the labels it already carries. A Station carries at most 20\n"
                  "labels. Name the Station as 'tavrik station list' prints it, and the labels as\n"
                  "'tavrik station label list' prints them.",
      .args = cmdline::MinimumNArgs(2),
      .flags = bindLabelChange,
      .run = runStationLabelAdd,
  });
}

std::unique_ptr<Command> newStationLabelRemoveCommand() {
  return makeVerb<LabelChangeOptions>({
      .use = "remove <station> <label>...",
      .shortHelp = "Take labels off a Station",
      .longHelp = "Take labels off a Station.\n\n"
                  "A label the Station does not carry is left alone.",
      .args = cmdline::MinimumNArgs(2),
      .flags = bindLabelChange,
      .run = runStationLabelRemove,
  });
}

}  // namespace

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
  // The label group holds six subcommands, each built by its own factory above.
  label->add(newStationLabelListCommand());
  label->add(newStationLabelCreateCommand());
  label->add(newStationLabelEditCommand());
  label->add(newStationLabelDeleteCommand());
  label->add(newStationLabelAddCommand());
  label->add(newStationLabelRemoveCommand());
  return label;
}

}  // namespace tavrik
