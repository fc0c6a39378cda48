// The unit group: the organization's units under test, and their CSV import.
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

constexpr const char* kValueUsage = "a field's value, as key=value (repeatable)";
constexpr const char* kPartUsage = "the part's product name";
constexpr const char* kRevisionUsage = "the part's revision";

struct UnitListOptions {
  std::vector<std::string> args;
  std::string format;
  bool archived = false;
  bool all = false;
};

std::unique_ptr<Command> newUnitListCommand() {
  return makeVerb<UnitListOptions>({
      .use = "list",
      .shortHelp = "List the units your organization has recorded",
      .longHelp = "List the units your organization has recorded, most recently active first.\n\n"
                  "Narrow the list with a search, which reads every word against the part, the\n"
                  "revision and the values the unit records:\n\n"
                  "  tavrik unit list shield 0042",
      .args = cmdline::ArbitraryArgs(),
      .flags =
          [](FlagBinder& f, UnitListOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.archived, "archived", "", false,
                      "list the units you have retired instead of the ones in use");
            f.boolean(&o.all, "all", "", false,
                      "list the units in use and the retired ones together");
          },
  });
}

// The verbs that name one unit and take only --format.
struct UnitRefOptions {
  std::vector<std::string> args;
  std::string format;
};

void bindUnitRef(FlagBinder& f, UnitRefOptions& o) {
  f.args(&o.args);
  addFormatFlag(f, &o.format);
}

std::unique_ptr<Command> newUnitInfoCommand() {
  return makeVerb<UnitRefOptions>({
      .use = "info <unit>",
      .shortHelp = "Show one unit, its part, its values and the Stations holding it",
      .longHelp =
          "Show one unit.\n\n"
          "Name the unit as 'tavrik unit list' prints it, such as \"Shield 1.2 - SN-99120\".\n"
          "A search that matches exactly one unit works too.",
      .args = cmdline::MinimumNArgs(1),
      .flags = bindUnitRef,
  });
}

struct UnitAddOptions {
  std::string format;
  std::string part;
  std::string revision;
  std::vector<std::string> values;
};

std::unique_ptr<Command> newUnitAddCommand() {
  return makeVerb<UnitAddOptions>({
      .use = "add",
      .shortHelp = "Record one unit",
      .longHelp = "Record one unit.\n\n"
                  "A unit takes its part and the values of that part's fields, which include its\n"
                  "serial number.\n\n"
                  "The serial number decides which unit it is, so recording a unit that already\n"
                  "exists reports it rather than making a second one.\n\n"
                  "Examples:\n\n"
                  "  tavrik unit add --part Shield --revision 1.2 --value serial=SN-99120 --value "
                  "modem=quectel\n\n"
                  "A part field holds another unit. Give the serial number of that unit, which\n"
                  "must be a unit of one of the parts the field lists. Write it as\n"
                  "<part number>:<serial number> when units of two of those parts share it:\n\n"
                  "  tavrik unit add --part Shield --revision 1.2 --value serial=SN-99120 --value "
                  "som=SOM-0042",
      .args = cmdline::NoArgs(),
      .flags =
          [](FlagBinder& f, UnitAddOptions& o) {
            addFormatFlag(f, &o.format);
            f.string(&o.part, "part", "", "", kPartUsage);
            f.string(&o.revision, "revision", "", "", kRevisionUsage);
            f.stringArray(&o.values, "value", "", {}, kValueUsage);
          },
  });
}

struct UnitSetOptions {
  std::vector<std::string> args;
  std::string format;
  std::vector<std::string> values;
  std::string reference;
};

std::unique_ptr<Command> newUnitSetCommand() {
  return makeVerb<UnitSetOptions>({
      .use = "set <unit>",
      .aliases = {"edit"},
      .shortHelp = "Change a unit's field values or reference mark",
      .longHelp =
          "Change a unit's field values, or mark it as a reference unit.\n\n"
          "A reference unit is a golden unit, known good or known bad. Its runs check the\n"
          "Station rather than the product, so reports keep them out of yield.\n\n"
          "Name the unit as 'tavrik unit list' prints it, such as \"Shield 1.2 - SN-99120\".\n"
          "A search that matches exactly one unit works too.\n\n"
          "A part field takes the serial number of the unit it holds. A serial number that\n"
          "units of two of the field's parts share is refused; qualify it with the part\n"
          "number, as in som=SOM-1.3:SN-0042, to pick one.\n\n"
          "Only the fields you give change. Every other value the unit holds is kept, so\n"
          "correcting a serial number leaves the rest of the unit alone.\n\n"
          "Examples:\n\n"
          "  tavrik unit set \"Shield 1.2 - SN-9912O\" --value serial=SN-99120\n"
          "  tavrik unit set SN-99120 --value modem=sierra\n"
          "  tavrik unit set SN-99120 --value som=SOM-0042\n"
          "  tavrik unit set SN-99120 --reference known-good",
      .args = cmdline::MinimumNArgs(1),
      .flags =
          [](FlagBinder& f, UnitSetOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.stringArray(&o.values, "value", "", {}, kValueUsage);
            f.string(&o.reference, "reference", "", "",
                     "mark a golden unit, kept out of yield: known-good, known-bad, or none to "
                     "clear (needs the units.archive permission)");
          },
  });
}

std::unique_ptr<Command> newUnitArchiveCommand() {
  return makeVerb<UnitRefOptions>({
      .use = "archive <unit>",
      .shortHelp = "Retire a unit, so it takes no more data",
      .longHelp = "Retire a unit.\n\n"
                  "An archived unit leaves the unit list, no Station may hold it, and no Session\n"
                  "records it. Its history stays readable, and you can put it back into use with\n"
                  "'tavrik unit unarchive'.\n\n"
                  "A unit a Station holds now is refused: clear the Station's unit first.",
      .args = cmdline::MinimumNArgs(1),
      .flags = bindUnitRef,
  });
}

std::unique_ptr<Command> newUnitUnarchiveCommand() {
  return makeVerb<UnitRefOptions>({
      .use = "unarchive <unit>",
      .shortHelp = "Put an archived unit back into use",
      .longHelp = "Put an archived unit back into use.\n\n"
                  "Name it as 'tavrik unit list --archived' prints it.",
      .args = cmdline::MinimumNArgs(1),
      .flags = bindUnitRef,
  });
}

struct UnitDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

std::unique_ptr<Command> newUnitDeleteCommand() {
  return makeVerb<UnitDeleteOptions>({
      .use = "delete <unit>",
      .aliases = {"rm"},
      .shortHelp = "Delete an archived unit",
      .longHelp = "Delete an archived unit.\n\n"
                  "The unit leaves every list for good. The Sessions that recorded it keep its\n"
                  "name, but the unit cannot be restored, and its serial number stays\n"
                  "reserved to it, so it cannot name a new unit.\n\n"
                  "Archive the unit first: 'tavrik unit archive'.",
      .args = cmdline::MinimumNArgs(1),
      .flags =
          [](FlagBinder& f, UnitDeleteOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
          },
  });
}

struct UnitImportOptions {
  std::vector<std::string> args;
  std::string part;
  std::string revision;
  std::vector<std::string> map;
  bool noHeader = false;
  bool check = false;
  std::string format;
};

std::unique_ptr<Command> newUnitImportCommand() {
  return makeVerb<UnitImportOptions>({
      .use = "import <file.csv>",
      .shortHelp = "Record many units of one part from a CSV",
      .longHelp =
          "Record many units of one part from a CSV.\n\n"
          "Columns are matched to the part's fields by their heading, so a column headed\n"
          "\"Serial No.\" finds the field labelled \"Serial number\". Point a field at a\n"
          "different column with --map, by heading or by position counting from 1.\n\n"
          "A part field's column holds the serial number of the unit it holds, written as\n"
          "<part number>:<serial number> when units of two of the field's parts share it.\n\n"
          "A row the part refuses is reported with its line and the rest are still\n"
          "recorded. A unit the organization already has is reported as already present "
          "and\n"
          "left as it is.\n\n"
          "--check reads the file and applies the part's rules without recording anything.\n"
          "It still asks the Cloud for the part, because the part states the rules.\n\n"
          "Examples:\n\n"
          "  tavrik unit import batch.csv --part Shield --revision 1.2 --check\n"
          "  tavrik unit import batch.csv --part Shield --revision 1.2 --map psk=\"Wi-Fi "
          "PSK\"\n"
          "  tavrik unit import batch.csv --part Shield --revision 1.2 --no-header --map "
          "serial=1",
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, UnitImportOptions& o) {
            f.args(&o.args);
            f.string(&o.part, "part", "", "", kPartUsage);
            f.string(&o.revision, "revision", "", "", kRevisionUsage);
            f.stringArray(&o.map, "map", "", {},
                          "a field's column, as key=heading or key=position (repeatable)");
            f.boolean(&o.noHeader, "no-header", "", false,
                      "the file's first row is data, not headings");
            f.boolean(&o.check, "check", "", false,
                      "read and check the file without recording anything");
            addFormatFlag(f, &o.format);
          },
  });
}

// The group itself runs too, and is not built yet.
struct UnitGroupOptions {};

}  // namespace

std::unique_ptr<Command> newUnitCommand() {
  auto unit = makeVerb<UnitGroupOptions>({
      .use = "unit",
      .aliases = {"units"},
      .shortHelp = "List and record the units your organization tests",
      .longHelp = "List and record the units your organization tests.\n\n"
                  "A unit is one physical device. Its serial number identifies it, and its part\n"
                  "decides what it records besides. Manage the parts themselves with\n"
                  "'tavrik part'.",
      .args = cmdline::NoArgs(),
  });
  unit->add(newUnitListCommand());
  unit->add(newUnitInfoCommand());
  unit->add(newUnitAddCommand());
  unit->add(newUnitSetCommand());
  unit->add(newUnitArchiveCommand());
  unit->add(newUnitUnarchiveCommand());
  unit->add(newUnitDeleteCommand());
  unit->add(newUnitImportCommand());
  return unit;
}

}  // namespace tavrik
