// The part group: the organization's part types with their ports and fields.
#include "cli/cmd/tavrik/part/part.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

// The words of the part protocols, in number order (unspecified left out).
// Fixed here so building the help text needs no descriptors; part_test.cpp
// holds the list to the schema.
std::span<const std::string_view> partProtocolTokens() {
  static constexpr std::string_view kTokens[] = {
      "gpio", "uart", "i2c", "spi", "jtag", "can", "ethernet", "wifi", "usb", "power", "hdmi",
  };
  return kTokens;
}

namespace {

std::string joinTokens(std::span<const std::string_view> tokens) {
  std::string joined;
  for (std::string_view token : tokens) {
    if (!joined.empty()) joined += ", ";
    joined += token;
  }
  return joined;
}

// The syntax of --port, --field, --choices and --label, shared by create and edit.
std::string partSpecHelp() {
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
struct PartSpecFlags {
  std::string description;
  std::vector<std::string> ports;
  std::vector<std::string> fields;
  std::vector<std::string> choices;
  std::vector<std::string> labels;
};

void bindPartSpec(FlagBinder& f, PartSpecFlags& o) {
  f.string(&o.description, "description", "", "", "what the part is");
  f.stringArray(&o.ports, "port", "", {}, "a port, as name:protocol[:Display name] (repeatable)");
  f.stringArray(&o.fields, "field", "", {}, "a field, as key:type[!] (repeatable)");
  f.stringArray(&o.choices, "choices", "", {},
                "the options of a choice field, or the part numbers a part field may hold, as "
                "key=a,b,c (repeatable)");
  f.stringArray(&o.labels, "label", "", {}, "a field's display name, as key=Text (repeatable)");
}

struct PartListOptions {
  std::string format;
};

std::unique_ptr<Command> newPartListCommand() {
  return makeVerb<PartListOptions>({
      .use = "list",
      .shortHelp = "List parts",
      .args = cmdline::NoArgs(),
      .flags = [](FlagBinder& f, PartListOptions& o) { addFormatFlag(f, &o.format); },
  });
}

struct PartShowOptions {
  std::vector<std::string> args;
  std::string format;
};

std::unique_ptr<Command> newPartShowCommand() {
  return makeVerb<PartShowOptions>({
      .use = "show <name> <revision>",
      .shortHelp = "Show one part with its ports and fields",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartShowOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
          },
  });
}

struct PartCreateOptions {
  std::vector<std::string> args;
  std::string format;
  PartSpecFlags spec;
  std::string partNumber;
};

std::unique_ptr<Command> newPartCreateCommand() {
  return makeVerb<PartCreateOptions>({
      .use = "create <name> <revision>",
      .shortHelp = "Create a part",
      .longHelp = "Create a part.\n\n" + partSpecHelp() +
                  "\n\n"
                  "Examples:\n"
                  "  tavrik part create Shield 1.2 --part-number SH-0012 \\\n"
                  "      --port \"console:uart:Debug console\" --port power_btn:gpio \\\n"
                  "      --field ram_gb:choice --choices ram_gb=2,4,8\n"
                  "  tavrik part create Carrier A --part-number CR-000A \\\n"
                  "      --field som:part! --choices som=SOM-1.2,SOM-1.3",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartCreateOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            bindPartSpec(f, o.spec);
            f.string(&o.partNumber, "part-number", "", "",
                     "the part number the hardware is built and ordered under, unique in the "
                     "organization (required)");
          },
  });
}

struct PartEditOptions {
  std::vector<std::string> args;
  std::string format;
  PartSpecFlags spec;
  std::string partNumber;
  std::string rename;
  std::string revision;
};

std::unique_ptr<Command> newPartEditCommand() {
  return makeVerb<PartEditOptions>({
      .use = "edit <name> <revision>",
      .shortHelp = "Change a part",
      .longHelp = "Change a part. Every change in one command is applied together.\n\n"
                  "--port replaces every port and --field replaces every field, so give the whole\n"
                  "list. --choices and --label change the fields the part ends up with.\n\n" +
                  partSpecHelp() +
                  "\n\n"
                  "Example:\n"
                  "  tavrik part edit Shield 1.2 --revision 1.3 --part-number SH-0013",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartEditOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            bindPartSpec(f, o.spec);
            f.string(&o.partNumber, "part-number", "", "", "new part number");
            f.string(&o.rename, "rename", "", "", "new product name");
            f.string(&o.revision, "revision", "", "", "new revision");
          },
  });
}

struct PartNewRevisionOptions {
  std::vector<std::string> args;
  std::string format;
  std::string partNumber;
};

std::unique_ptr<Command> newPartNewRevisionCommand() {
  return makeVerb<PartNewRevisionOptions>({
      .use = "new-revision <name> <from-revision> <new-revision>",
      .shortHelp = "Copy a part as a new revision",
      .longHelp = "Copy a part, with its ports and fields, as a new revision of the same product.\n"
                  "The copy needs a part number of its own, because the copied part keeps its\n"
                  "own. Change what differs afterwards with 'tavrik part edit'.\n\n"
                  "Example:\n"
                  "  tavrik part new-revision Shield 1.2 1.3 --part-number SH-0013",
      .args = cmdline::ExactArgs(3),
      .flags =
          [](FlagBinder& f, PartNewRevisionOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.string(&o.partNumber, "part-number", "", "",
                     "the new revision's part number, unique in the organization (required)");
          },
  });
}

struct PartDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

std::unique_ptr<Command> newPartDeleteCommand() {
  return makeVerb<PartDeleteOptions>({
      .use = "delete <name> <revision>",
      .aliases = {"rm"},
      .shortHelp = "Delete a part",
      .args = cmdline::ExactArgs(2),
      .flags =
          [](FlagBinder& f, PartDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
  });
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
  part->aliases = {"parts"};
  part->add(newPartListCommand());
  part->add(newPartShowCommand());
  part->add(newPartCreateCommand());
  part->add(newPartEditCommand());
  part->add(newPartNewRevisionCommand());
  part->add(newPartDeleteCommand());
  return part;
}

}  // namespace tavrik
