// The unit group: the organization's units under test, and their CSV import.
#include "cli/cmd/tavrik/unit/unit.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/unitapi/unitapi.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/part_service.grpc.pb.h"

namespace tavrik {

using textfmt::terminalSafe;
using UnitStub = v1::UnitService::Stub;

// Splits each item at its first '=' and trims only the key, so "a = b=c" sets a to " b=c". A later
// item for the same key overwrites an earlier one and any value passed in. An item without '=', or
// with a blank key, is refused before its value is read.
errs::Result<unitfields::Values> mergeUnitValues(unitfields::Values values,
                                                 const std::vector<std::string>& items) {
  for (const auto& item : items) {
    size_t eq = item.find('=');
    std::string key =
        eq == std::string::npos ? "" : std::string(textfmt::trimSpace(item.substr(0, eq)));
    if (key.empty()) return errs::User("--value " + textfmt::quote(item) + " is not key=value");
    values[key] = item.substr(eq + 1);
  }
  return values;
}

// For a key that also has a held unit, the stored value is replaced by that unit's display name. A
// held unit whose key is not among the stored values is not added.
unitfields::Values fieldValues(const v1::Unit& u) {
  unitfields::Values out(u.field_values().begin(), u.field_values().end());
  for (const auto& [key, held] : u.held_units()) {
    auto it = out.find(key);
    if (it != out.end()) it->second = held.display_name();
  }
  return out;
}

// ordered_json keeps the keys in the order set here. part, revision, values, stations and held_by
// appear only when present. archived_at appears for every state other than active.
nlohmann::ordered_json toUnitJSON(const v1::Unit& u) {
  nlohmann::ordered_json j;
  j["name"] = u.display_name();
  if (!u.part_name().empty()) j["part"] = u.part_name();
  if (!u.part_revision().empty()) j["revision"] = u.part_revision();
  const auto values = fieldValues(u);
  if (!values.empty()) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) v[key] = value;
    j["values"] = std::move(v);
  }
  if (!u.stations().empty()) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& s : u.stations()) names.push_back(s.name());
    j["stations"] = std::move(names);
  }
  j["sessions"] = u.session_count();
  j["last_active"] = formatTimestamp(u.has_last_active() ? &u.last_active() : nullptr);
  j["state"] = cloudtypes::unitStateName(u.state());
  if (u.state() != v1::UNIT_STATE_ACTIVE) {
    j["archived_at"] = formatTimestamp(u.has_state_changed_at() ? &u.state_changed_at() : nullptr);
  }
  j["reference"] = cloudtypes::unitReferenceKeyword(u.reference());
  if (u.has_held_by()) {
    j["held_by"] = {{"unit", u.held_by().unit().display_name()},
                    {"field", u.held_by().field_key()}};
  }
  return j;
}

// Each detail line is the key padded to 12 columns, then the value. Every name or value from the
// cloud passes through terminalSafe.
void printUnit(std::ostream& out, const v1::Unit& u) {
  auto line = [&out](std::string_view key, const std::string& value) {
    out << "  " << textfmt::padRight(key, 12) << " " << value << "\n";
  };
  out << terminalSafe(u.display_name()) << "\n";
  // Trimming drops the joining space when the name or revision is empty, and the Part line is
  // omitted when both are.
  const std::string part = std::string(textfmt::trimSpace(u.part_name() + " " + u.part_revision()));
  if (!part.empty()) line("Part", terminalSafe(part));
  for (const auto& [key, value] : fieldValues(u)) line(terminalSafe(key), terminalSafe(value));
  if (u.has_held_by()) {
    line("Held by", terminalSafe(u.held_by().unit().display_name()) + " (its " +
                        terminalSafe(u.held_by().field_key()) + ")");
  }
  if (!u.stations().empty()) {
    std::vector<std::string> names;
    for (const auto& s : u.stations()) names.push_back(terminalSafe(s.name()));
    line("Station", textfmt::join(names, ", "));
  }
  // "-" is the label for no reference mark, so the Reference line appears only for a marked unit.
  if (const std::string ref = cloudtypes::unitReferenceLabel(u.reference()); ref != "-") {
    line("Reference", ref + " (kept out of yield)");
  }
  line("Sessions", std::to_string(u.session_count()));
  line("Last active", formatTimestamp(u.has_last_active() ? &u.last_active() : nullptr));
}

namespace {

// "<part name> <revision>", trimmed.
std::string partCell(const v1::Unit& u) {
  return terminalSafe(textfmt::trimSpace(u.part_name() + " " + u.part_revision()));
}

// The unit an archive, unarchive or delete acted on: the first the cloud
// answered with, else the one found before the call.
errs::Error reportUnitState(Env& env, bool json,
                            const google::protobuf::RepeatedPtrField<v1::Unit>& returned,
                            const std::string& verb, const v1::Unit& found) {
  // An empty reply falls back to the unit as it was found, which still shows its earlier state.
  const v1::Unit& u = returned.empty() ? found : returned[0];
  if (json) return writeJSONValue(env.out, toUnitJSON(u));
  env.out << verb << " " << terminalSafe(u.display_name()) << ".\n";
  return {};
}

constexpr const char* kValueUsage = "a field's value, as key=value (repeatable)";
constexpr const char* kPartUsage = "the part's product name";
constexpr const char* kRevisionUsage = "the part's revision";

struct UnitListOptions {
  std::vector<std::string> args;
  std::string format;
  bool archived = false;
  bool all = false;
};

errs::Error runUnitList(const UnitListOptions& o, Env& env) {
  // The format is checked and the API opened before the --archived and --all clash is reported.
  // With neither flag, only active units are listed.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  if (o.archived && o.all) return errs::User("pass --archived or --all, not both");
  const v1::UnitFilter filter = o.archived ? v1::UNIT_FILTER_ARCHIVED
                                : o.all    ? v1::UNIT_FILTER_ALL
                                           : v1::UNIT_FILTER_ACTIVE;
  auto units = api->listUnits(filter);
  if (!units) return units.error();
  // The search words narrow the list the cloud returned. An empty args list keeps every unit.
  const auto found = matchUnits(*units, o.args);

  if (*json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // JSON output is an array, empty when nothing matches, and never the messages below.
    for (const auto* u : found) all.push_back(toUnitJSON(*u));
    return writeJSONValue(env.out, all);
  }
  if (found.empty()) {
    env.out << (!o.args.empty() ? "No unit matches that search.\n"
                : o.archived    ? "No archived units.\n"
                                : "No units.\n");
    return {};
  }
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (const auto* u : found) {
    std::vector<std::string> stations;
    for (const auto& s : u->stations()) stations.push_back(terminalSafe(s.name()));
    // Archived listings date each unit by its state change and others by last activity. A missing
    // timestamp is passed as null to formatTimestamp.
    const auto& when = o.archived ? u->state_changed_at() : u->last_active();
    const bool has = o.archived ? u->has_state_changed_at() : u->has_last_active();
    rows.push_back({terminalSafe(u->display_name()), partCell(*u), textfmt::join(stations, ", "),
                    std::to_string(u->session_count()), formatTimestamp(has ? &when : nullptr)});
  }
  renderTable({"UNIT", "PART", "STATION", "SESSIONS", o.archived ? "ARCHIVED" : "LAST ACTIVE"},
              rows, env.out);
  return {};
}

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
      .run = runUnitList,
  });
}

// The verbs that name one unit and take only --format.
struct UnitRefOptions {
  std::vector<std::string> args;
  std::string format;
};

void bindUnitRef(FlagBinder& f, UnitRefOptions& o) {
  // Info, archive and unarchive share these flags: the unit words and --format.
  f.args(&o.args);
  addFormatFlag(f, &o.format);
}

errs::Error runUnitInfo(const UnitRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  // The unspecified filter lets info find archived units too, and oneUnit refuses a search that
  // picks no unit or more than one.
  auto units = api->listUnits(v1::UNIT_FILTER_UNSPECIFIED);
  if (!units) return units.error();
  auto unit = oneUnit(*units, o.args);
  if (!unit) return unit.error();
  if (*json) return writeJSONValue(env.out, toUnitJSON(*unit));
  printUnit(env.out, *unit);
  return {};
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
      .run = runUnitInfo,
  });
}

struct UnitAddOptions {
  std::string format;
  std::string part;
  std::string revision;
  std::vector<std::string> values;
};

// A field rule's failure for the user: its text, outside text escaped.
errs::Error ruleError(const errs::Error& err) {
  // An empty error or one already meant for the user passes through. Any other error becomes a
  // user error whose text is escaped for the terminal, with the original kept as its cause.
  if (!err || err.isUser()) return err;
  return errs::User(terminalSafe(err.text()), err);
}

errs::Error runUnitAdd(const UnitAddOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  // The part is looked up before the values are parsed, so an unknown part is reported first.
  auto found = api->findPart(o.part, o.revision);
  if (!found) return found.error();
  auto given = mergeUnitValues({}, o.values);
  if (!given) return given.error();
  const v1::Part& part = found->part;
  // Units are fetched only when a given part field needs one.
  std::set<std::string> keys;
  // Only part fields given a non-blank value make the resolver fetch units. A blank value needs no
  // lookup.
  for (const auto& [key, value] : *given) {
    if (!textfmt::trimSpace(value).empty()) keys.insert(key);
  }
  // The directory findPart already fetched is handed over, so resolving a part value lists no
  // parts again.
  auto resolver = api->newPartValueResolver(
      part, [&]() -> errs::Result<PartDirectory> { return std::move(found->all); }, &keys);
  if (!resolver) return resolver.error();
  auto values = resolvePartValues(*resolver, *given);
  if (!values) return values.error();
  // The rules run on resolved values, so a part field is checked as a unit id and not as the text
  // typed.
  if (auto err = unitfields::Validate(part.fields(), *values)) return ruleError(err);

  v1::CreateUnitRequest req;
  req.set_part_id(part.part_id());
  req.mutable_field_values()->insert(values->begin(), values->end());
  v1::CreateUnitResponse resp;
  if (auto err = api->call("CreateUnit", &UnitStub::CreateUnit, req, &resp)) return err;
  const v1::Unit& unit = resp.unit();

  // created is false when the serial number matched a unit already recorded. The reply then
  // carries that unit.
  if (!resp.created()) {
    // The unit stays as it was: say which given values it does not hold,
    // naming the fields only, since a value may be a secret.
    std::vector<std::string> differ;
    for (const auto& [key, value] : *values) {
      // serial is skipped because it is the value the units were matched on. A key the unit lacks
      // compares as empty, so giving an empty value for it is not reported.
      if (key == "serial") continue;
      auto it = unit.field_values().find(key);
      if ((it == unit.field_values().end() ? std::string() : it->second) != value) {
        differ.push_back(terminalSafe(key));
      }
    }
    if (!differ.empty()) {
      env.err << "warning: the unit already recorded holds other values for "
              << textfmt::join(differ, ", ")
              << "; they were not changed — change them with 'tavrik unit set'\n";
    }
  }
  // The warning goes to stderr, so JSON output stays a single unit.
  if (*json) return writeJSONValue(env.out, toUnitJSON(unit));
  if (resp.created()) {
    env.out << "Recorded " << terminalSafe(unit.display_name()) << ".\n";
  } else {
    env.out << terminalSafe(unit.display_name()) << " was already recorded.\n";
  }
  return {};
}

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
      .run = runUnitAdd,
  });
}

struct UnitSetOptions {
  std::vector<std::string> args;
  std::string format;
  std::vector<std::string> values;
  std::string reference;
  bool referenceGiven = false;
};

// Matches on the key only, never the label.
bool hasField(const v1::Part& part, const std::string& key) {
  return std::any_of(part.fields().begin(), part.fields().end(),
                     [&](const v1::PartField& f) { return f.key() == key; });
}

errs::Error runUnitSet(const UnitSetOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  std::optional<v1::UnitReference> reference;
  // referenceGiven separates "--reference" given from absent, so only a given value is parsed and
  // checked.
  if (o.referenceGiven) {
    reference = cloudtypes::parseUnitReference(o.reference);
    if (!reference) {
      return errs::User("--reference must be known-good, known-bad or none, not " +
                        textfmt::quote(o.reference));
    }
  }
  // Refused before any cloud call: with neither values nor a reference there is nothing to send.
  if (o.values.empty() && !reference) {
    return errs::User("give a value to change, as --value key=value, or a --reference");
  }
  // The given values are parsed alone as well, so the later steps know which keys the user named,
  // apart from those stored on the unit.
  auto given = mergeUnitValues({}, o.values);
  if (!given) return given.error();

  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  // The whole value map is sent back, so it starts from the unit and part
  // as this command read them.
  auto units = api->listUnits(v1::UNIT_FILTER_UNSPECIFIED);
  if (!units) return units.error();
  auto unit = oneUnit(*units, o.args);
  if (!unit) return unit.error();
  v1::GetPartRequest getPart;
  getPart.set_part_id(unit->part_id());
  v1::GetPartResponse partResp;
  // The part's current fields come from GetPart by the unit's part id, so rules added or removed
  // since the unit was recorded apply.
  if (auto err = api->call("GetPart", &v1::PartService::Stub::GetPart, getPart, &partResp)) {
    return err;
  }
  const v1::Part& part = partResp.part();

  auto merged =
      mergeUnitValues({unit->field_values().begin(), unit->field_values().end()}, o.values);
  if (!merged) return merged.error();
  // An empty value for a key the part no longer has removes that key, so a
  // unit left with it can be changed again.
  for (const auto& [key, value] : *given) {
    // Only a key the user blanked, that the part lacks and that the unit stores is dropped. A
    // blanked key the part still has stays as an empty value for the rules to judge.
    if (value.empty() && !hasField(part, key) && unit->field_values().count(key) != 0) {
      merged->erase(key);
    }
  }
  // Stored part values are unit ids already: only the given ones are
  // resolved, and units are fetched only for them.
  std::set<std::string> keys, resolved;
  for (const auto& [key, value] : *given) {
    keys.insert(key);
    if (!textfmt::trimSpace(value).empty()) resolved.insert(key);
  }
  auto resolver = api->newPartValueResolver(
      part, [&] { return api->listParts(); }, &resolved);
  if (!resolver) return resolver.error();
  // resolved limits resolution to the given non-blank keys, so stored part values, already unit
  // ids, pass through unchanged.
  auto values = resolvePartValues(*resolver, *merged, &resolved);
  if (!values) return values.error();
  if (auto err = unitfields::Validate(part.fields(), *values)) {
    // Unknown keys fail first, the first in key order: a stored one gets told
    // how to remove it.
    for (const auto& [key, value] : *values) {
      if (hasField(part, key)) continue;
      if (keys.count(key) != 0) break;
      return errs::User(
          terminalSafe(err.text()) + " — remove it with --value " + textfmt::quote(key + "="), err);
    }
    return ruleError(err);
  }

  v1::UpdateUnitRequest req;
  req.set_unit_id(unit->unit_id());
  // The unit's own part id is sent back, and field_values carries the whole merged map, not just
  // the changes.
  req.set_part_id(unit->part_id());
  req.mutable_field_values()->insert(values->begin(), values->end());
  if (reference) req.set_reference(*reference);
  v1::UpdateUnitResponse resp;
  if (auto err = api->call("UpdateUnit", &UnitStub::UpdateUnit, req, &resp)) return err;
  if (*json) return writeJSONValue(env.out, toUnitJSON(resp.unit()));
  env.out << "Updated " << terminalSafe(resp.unit().display_name()) << ".\n";
  return {};
}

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
            // Records whether --reference appeared at all, which an empty string alone cannot
            // show.
            f.given(&o.referenceGiven, "reference");
          },
      .run = runUnitSet,
  });
}

errs::Error runUnitArchive(const UnitRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  // Only active units are searched, so an archived unit named here is not found. Unarchive and
  // delete search only archived units, so a unit must be archived before it can be deleted.
  auto unit = api->oneUnitInState(v1::UNIT_FILTER_ACTIVE, o.args);
  if (!unit) return unit.error();
  v1::ArchiveUnitsRequest req;
  req.add_unit_ids(unit->unit_id());
  v1::ArchiveUnitsResponse resp;
  if (auto err = api->call("ArchiveUnits", &UnitStub::ArchiveUnits, req, &resp)) return err;
  return reportUnitState(env, *json, resp.units(), "Archived", *unit);
}

errs::Error runUnitUnarchive(const UnitRefOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  auto unit = api->oneUnitInState(v1::UNIT_FILTER_ARCHIVED, o.args);
  if (!unit) return unit.error();
  v1::UnarchiveUnitsRequest req;
  req.add_unit_ids(unit->unit_id());
  v1::UnarchiveUnitsResponse resp;
  if (auto err = api->call("UnarchiveUnits", &UnitStub::UnarchiveUnits, req, &resp)) return err;
  return reportUnitState(env, *json, resp.units(), "Unarchived", *unit);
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
      .run = runUnitArchive,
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
      .run = runUnitUnarchive,
  });
}

struct UnitDeleteOptions {
  std::vector<std::string> args;
  std::string format;
  bool force = false;
};

errs::Error runUnitDelete(const UnitDeleteOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  auto unit = api->oneUnitInState(v1::UNIT_FILTER_ARCHIVED, o.args);
  if (!unit) return unit.error();
  // Without --force the user is asked. A refusal ends the command with no error and no call, and a
  // failed prompt returns its error.
  if (!o.force) {
    auto yes = confirmPrompt(env, "Delete " + terminalSafe(unit->display_name()) +
                                      "? Its Sessions keep its name, but it cannot be restored.");
    if (!yes) return yes.error();
    if (!*yes) return {};
  }
  v1::DeleteUnitsRequest req;
  req.add_unit_ids(unit->unit_id());
  v1::DeleteUnitsResponse resp;
  if (auto err = api->call("DeleteUnits", &UnitStub::DeleteUnits, req, &resp)) return err;
  // The unit as found is reported with its state set to deleted, since the JSON is built from the
  // unit found before the call.
  if (*json) {
    auto j = toUnitJSON(*unit);
    j["state"] = cloudtypes::unitStateName(v1::UNIT_STATE_DELETED);
    return writeJSONValue(env.out, j);
  }
  env.out << "Deleted " << terminalSafe(unit->display_name()) << ".\n";
  return {};
}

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
      .run = runUnitDelete,
  });
}

std::unique_ptr<Command> newUnitImportCommand() {
  // Exactly one file argument is taken. --part and --revision pick the part, as in add, and the
  // flags are bound here for runUnitImport.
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
      .run = runUnitImport,
  });
}

}  // namespace

// The verbs are added in this order, and the test harness mounts this group alone as the root's
// child.
std::unique_ptr<Command> newUnitCommand() {
  // Without a verb the group prints its help.
  auto unit = std::make_unique<Command>(
      "unit", "List and record the units your organization tests",
      "List and record the units your organization tests.\n\n"
      "A unit is one physical device. Its serial number identifies it, and its part\n"
      "decides what it records besides. Manage the parts themselves with\n"
      "'tavrik part'.");
  unit->aliases = {"units"};
  unit->args = cmdline::NoArgs();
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
