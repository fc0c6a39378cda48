// The part group: the organization's part types with their ports and fields.
#include <string>
#include <vector>

#include "cli/cmd/tavrik/commands.h"
#include "cli/cmd/tavrik/output.h"

#include "tavrik/v1/part_service.pb.h"

namespace tavrik {

// The words of the part protocols, in number order (unspecified left out).
std::vector<std::string> partProtocolTokens() {
  // Only a name that starts with this prefix loses it; any other name is kept whole and then
  // lowercased.
  static const std::string kPrefix = "PART_PROTOCOL_";
  const google::protobuf::EnumDescriptor* protocols = tavrik::v1::PartProtocol_descriptor();
  std::vector<std::string> tokens;
  // Starting at 1 leaves out the unspecified value at 0. The loop stops before value_count(), so
  // with values numbered 0 through N-1 it visits 1 through N-1; with twelve values it yields
  // eleven words.
  for (int number = 1; number < protocols->value_count(); ++number) {
    const google::protobuf::EnumValueDescriptor* value = protocols->FindValueByNumber(number);
    // A number that has no value is still listed, as its digits, so the list keeps one entry for
    // each number tried.
    if (value == nullptr) {
      tokens.push_back(std::to_string(number));
      continue;
    }
    std::string name = value->name();
    // rfind at position 0 tests only for a leading match: PART_PROTOCOL_UART becomes UART here and
    // uart after the loop below.
    if (name.rfind(kPrefix, 0) == 0) name.erase(0, kPrefix.size());
    for (char& c : name) {
      // Only the ASCII capitals A to Z are changed, one char at a time, so the result does not
      // depend on the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    tokens.push_back(std::move(name));
  }
  return tokens;
}

namespace {

// An empty list gives an empty string, and the separator goes only between tokens, so {"gpio",
// "uart"} gives "gpio, uart".
std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string joined;
  for (const std::string& token : tokens) {
    if (!joined.empty()) joined += ", ";
    joined += token;
  }
  return joined;
}

// The syntax of --port, --field, --choices and --label, shared by create and edit.
std::string partSpecHelp() {
  // The adjacent literals before and after the protocol list each merge into one literal. The +
  // works because joinTokens returns a std::string. The protocol list is rebuilt from the enum
  // descriptor on every call.
  return "Ports and fields:\n"
         "  --port name:protocol[:Display name]\n"
         "      Protocols: " +
         joinTokens(partProtocolTokens()) +
         ".\n"
         "  --field key:type[!]\n"
         "      Types: text, number, boolean, choice and part.\n"
         "      A trailing ! makes the field required.\n"
         "      Every part has a built-in serial text field, so do not add one.\n"
         "  --choices key=a,b,c\n"
         "      The options of a choice field, or the part numbers of the parts a\n"
         "      part field may hold.\n"
         "  --label key=Text\n"
         "      The name a person reads for a field.";
}

// --description, --port, --field, --choices and --label of create and edit.
void addPartSpecFlags(Command& cmd) {
  // Create and edit both call this, so these five flags are spelled and described alike in both;
  // each command then adds its own --part-number.
  cmd.flags().addString("description", "", "", "what the part is");
  cmd.flags().addStringArray("port", "", {},
                             "a port, as name:protocol[:Display name] (repeatable)");
  cmd.flags().addStringArray("field", "", {}, "a field, as key:type[!] (repeatable)");
  cmd.flags().addStringArray("choices", "", {},
                             "the options of a choice field, or the part numbers a part field may "
                             "hold, as key=a,b,c (repeatable)");
  cmd.flags().addStringArray("label", "", {}, "a field's display name, as key=Text (repeatable)");
}

std::unique_ptr<Command> newPartListCommand() {
  return newVerbWithFormat("list", "List parts", "", cmdline::NoArgs());
}

std::unique_ptr<Command> newPartShowCommand() {
  return newVerbWithFormat("show <name> <revision>", "Show one part with its ports and fields", "",
                           cmdline::ExactArgs(2));
}

std::unique_ptr<Command> newPartCreateCommand() {
  auto cmd =
      newVerbWithFormat("create <name> <revision>", "Create a part",
                        "Create a part.\n\n" + partSpecHelp() +
                            "\n\n"
                            "Examples:\n"
                            "  tavrik part create Shield 1.2 --part-number SH-0012 \\\n"
                            "      --port \"console:uart:Debug console\" --port power_btn:gpio \\\n"
                            "      --field ram_gb:choice --choices ram_gb=2,4,8\n"
                            "  tavrik part create Carrier A --part-number CR-000A \\\n"
                            "      --field som:part! --choices som=SOM-1.2,SOM-1.3",
                        cmdline::ExactArgs(2));
  // The shared flags go on first and --part-number after them. "(required)" is part of the help
  // text only; this function holds no check of its own.
  addPartSpecFlags(*cmd);
  cmd->flags().addString(
      "part-number", "", "",
      "the part number the hardware is built and ordered under, unique in the organization "
      "(required)");
  return cmd;
}

std::unique_ptr<Command> newPartEditCommand() {
  auto cmd = newVerbWithFormat(
      "edit <name> <revision>", "Change a part",
      "Change a part. Every change in one command is applied together.\n\n"
      "--port replaces every port and --field replaces every field, so give the whole\n"
      "list. --choices and --label change the fields the part ends up with.\n\n" +
          partSpecHelp() +
          "\n\n"
          "Example:\n"
          "  tavrik part edit Shield 1.2 --revision 1.3 --part-number SH-0013",
      cmdline::ExactArgs(2));
  addPartSpecFlags(*cmd);
  // Edit's three renaming flags are plain strings with empty defaults.
  cmd->flags().addString("part-number", "", "", "new part number");
  cmd->flags().addString("rename", "", "", "new product name");
  cmd->flags().addString("revision", "", "", "new revision");
  return cmd;
}

std::unique_ptr<Command> newPartNewRevisionCommand() {
  auto cmd = newVerbWithFormat(
      "new-revision <name> <from-revision> <new-revision>", "Copy a part as a new revision",
      "Copy a part, with its ports and fields, as a new revision of the same product.\n"
      "The copy needs a part number of its own, because the copied part keeps its\n"
      "own. Change what differs afterwards with 'tavrik part edit'.\n\n"
      "Example:\n"
      "  tavrik part new-revision Shield 1.2 1.3 --part-number SH-0013",
      cmdline::ExactArgs(3));
  cmd->flags().addString("part-number", "", "",
                         "the new revision's part number, unique in the organization (required)");
  return cmd;
}

std::unique_ptr<Command> newPartDeleteCommand() {
  auto cmd =
      newVerbWithFormat("delete <name> <revision>", "Delete a part", "", cmdline::ExactArgs(2));
  // With this alias, "tavrik part rm" runs the same verb as delete.
  cmd->aliases = {"rm"};
  // The default is false, so a delete asks first unless --force is given.
  cmd->flags().addBool("force", "", false, "skip the confirmation prompt");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newPartCommand() {
  auto part = std::make_unique<Command>(
      "part", "List and edit your organization's parts",
      "List and edit your organization's parts.\n\n"
      "A part is one hardware revision of a product: it names the ports a unit of that\n"
      "part exposes and the fields every unit of the part records. Every part has a\n"
      "built-in serial text field, the only identifier of a unit. A part is named by\n"
      "its product name and its revision, and carries a part number that is unique in\n"
      "the organization.");
  // With this alias, "tavrik parts" reaches the same group.
  part->aliases = {"parts"};
  // Each verb is built fresh and handed over as a unique_ptr, so the group is its only holder.
  part->add(newPartListCommand());
  part->add(newPartShowCommand());
  part->add(newPartCreateCommand());
  part->add(newPartEditCommand());
  part->add(newPartNewRevisionCommand());
  part->add(newPartDeleteCommand());
  return part;
}

}  // namespace tavrik
