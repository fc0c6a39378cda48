// The station label group: define Station labels and put them on Stations.
#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

namespace tavrik {

namespace {

std::unique_ptr<Command> newLabelVerb(std::string use, std::string shortHelp, std::string longHelp,
                                      cmdline::ArgsRule rule) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(shortHelp), std::move(longHelp));
  cmd->args = std::move(rule);
  cmd->run = notBuiltYet;
  addFormatFlag(*cmd);
  return cmd;
}

std::unique_ptr<Command> newStationLabelListCommand() {
  return newLabelVerb("list", "List the organization's Station labels", "", cmdline::NoArgs());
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
      cmdline::ExactArgs(1));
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
                   cmdline::ExactArgs(1));
  cmd->flags().addString("name", "", "", "new name");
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
                   cmdline::ExactArgs(1));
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
      cmdline::MinimumNArgs(2));
}

std::unique_ptr<Command> newStationLabelRemoveCommand() {
  return newLabelVerb("remove <station> <label>...", "Take labels off a Station",
                      "Take labels off a Station.\n\n"
                      "A label the Station does not carry is left alone.",
                      cmdline::MinimumNArgs(2));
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
  label->add(newStationLabelListCommand());
  label->add(newStationLabelCreateCommand());
  label->add(newStationLabelEditCommand());
  label->add(newStationLabelDeleteCommand());
  label->add(newStationLabelAddCommand());
  label->add(newStationLabelRemoveCommand());
  return label;
}

}  // namespace tavrik
