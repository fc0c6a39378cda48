/*
 * Unit lookups and the serial-number resolver behind the unit commands. Refused calls go through
 * unitError, which turns a few gRPC codes into user errors carrying the cloud's message;
 * UnitAPI::call applies it to every call. oneUnit tries an exact, case-insensitive display-name
 * match before the word search in matchUnits, and oneUnitInState lists all units again only to
 * explain a miss. PartValueResolver indexes its units once, by serial and by <part
 * number>:<serial>. unitFor then looks a value up in both indexes, keeps only units of the field's
 * parts, and fails on none or several.
 */
#include "cli/internal/unitapi/unitapi.h"

#include <algorithm>

#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/part_service.grpc.pb.h"

namespace tavrik {

namespace {

// Numeric gRPC status codes, compared with the code errs::FindStatus returns.
constexpr int kInvalidArgument = 3;
constexpr int kAlreadyExists = 6;
constexpr int kFailedPrecondition = 9;
constexpr int kUnimplemented = 12;

// At most this many unit names are listed in an ambiguity error; the rest are counted as "and N
// more".
constexpr size_t kNamedMatches = 5;

using textfmt::quote;
using textfmt::terminalSafe;

// A unit with no "serial" value gives the empty string, so such units are indexed under an empty
// serial.
std::string serialOf(const v1::Unit& u) {
  auto it = u.field_values().find("serial");
  return it == u.field_values().end() ? std::string() : it->second;
}

// What the search reads: display name, part, revision and the stored
// values in key order, lowered and joined by blanks.
std::string searchText(const v1::Unit& u) {
  std::string text = u.display_name() + " " + u.part_name() + " " + u.part_revision();
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : u.field_values()) keys.push_back(&k);
  // Keys are sorted because protobuf map iteration order is unspecified, and the search text would
  // otherwise vary from run to run. Only the values are added, not the keys.
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const auto* k : keys) text += " " + u.field_values().at(*k);
  return textfmt::toLower(text);
}

// Each item goes through terminalSafe, and the separator goes only between items.
std::string joinSafe(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += terminalSafe(s);
  }
  return out;
}

}  // namespace

errs::Error unitError(const errs::Error& err) {
  auto st = errs::FindStatus(err);
  // An error that carries no status is returned unchanged.
  if (!st) return err;
  switch (st->code) {
    case kInvalidArgument:
    case kAlreadyExists:
    case kFailedPrecondition:
      // The user text is the cloud's message alone, without the call-name prefix. terminalSafe
      // renders an escape byte as the visible text \x1b, as the tests show.
      return errs::User(terminalSafe(st->message), err);
    case kUnimplemented:
      return errs::User("Unit tracking is not enabled for this organization", err);
    default:
      return err;
  }
}

std::vector<const v1::Unit*> matchUnits(const std::vector<v1::Unit>& units,
                                        const std::vector<std::string>& words) {
  std::vector<const v1::Unit*> out;
  std::vector<std::string> lowered;
  // Words are lowered once up front rather than once per unit.
  for (const auto& w : words) lowered.push_back(textfmt::toLower(w));
  for (const auto& u : units) {
    // With no words every unit matches, and searchText is never built.
    if (!lowered.empty()) {
      const std::string text = searchText(u);
      // Each word must occur as a substring, in any order, so "sn-1" also matches "sn-1x".
      if (!std::all_of(lowered.begin(), lowered.end(),
                       [&](const std::string& w) { return text.find(w) != std::string::npos; })) {
        continue;
      }
    }
    // The pointers refer into units, so the result is valid only while that vector is unchanged.
    out.push_back(&u);
  }
  return out;
}

errs::Result<v1::Unit> oneUnit(const std::vector<v1::Unit>& units,
                               const std::vector<std::string>& words) {
  const std::string query = textfmt::join(words, " ");
  for (const auto& u : units) {
    // The exact name check runs over all units first, so "SN-1" picks one unit even though "SN-1x"
    // also contains it. Among equal names, the first in list order wins.
    if (textfmt::equalFold(u.display_name(), query)) return u;
  }
  auto found = matchUnits(units, words);
  // The unit is copied out, because found holds pointers into units.
  if (found.size() == 1) return *found[0];
  if (found.empty()) {
    return errs::User("no unit matches " + quote(query) + " — run 'tavrik unit list' to see them");
  }
  std::vector<std::string> names;
  // Names are taken in list order: with 7 matches, 5 are named and ", and 2 more" is added.
  for (size_t i = 0; i < found.size() && i < kNamedMatches; ++i) {
    names.push_back(found[i]->display_name());
  }
  std::string more;
  if (found.size() > kNamedMatches) {
    more = ", and " + std::to_string(found.size() - kNamedMatches) + " more";
  }
  return errs::User(std::to_string(found.size()) + " units match " + quote(query) + ": " +
                    joinSafe(names, ", ") + more + " — name one of them");
}

// qualified_ runs parallel to units_: entry i is unit i's part number, ":" and its serial. The
// indexes store positions into both vectors.
PartValueResolver::PartValueResolver(unitfields::Fields fields, std::vector<v1::Unit> units,
                                     PartDirectory parts)
    : fields_(std::move(fields)), units_(std::move(units)), parts_(std::move(parts)) {
  qualified_.reserve(units_.size());
  for (size_t i = 0; i < units_.size(); ++i) {
    const std::string serial = serialOf(units_[i]);
    // numberOf gives the number shown in the qualified name. The tests show a part missing from
    // the directory appearing by its id ("p-unlisted:SN-7").
    qualified_.push_back(parts_.numberOf(units_[i].part_id()) + ":" + serial);
    // Several units may share a serial, so each key maps to a list of positions in list order.
    bySerial_[serial].push_back(i);
    byQualified_[qualified_.back()].push_back(i);
  }
}

errs::Result<std::string> PartValueResolver::unitFor(const v1::PartField& f,
                                                     std::string_view value) const {
  std::vector<size_t> found;
  // Both indexes are searched with exact keys, so case must match: "sn-7" finds nothing.
  for (const auto* index : {&bySerial_, &byQualified_}) {
    auto it = index->find(std::string(value));
    if (it == index->end()) continue;
    for (size_t i : it->second) {
      const auto& ids = f.part_ids();
      // Only units whose part is among the field's part ids count. A unit with the same serial on
      // another part is ignored.
      if (std::find(ids.begin(), ids.end(), units_[i].part_id()) != ids.end()) found.push_back(i);
    }
  }
  // Sorting and unique drop a unit that was found through both indexes.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  const std::string label = terminalSafe(unitfields::Label(f));
  // With hideValues on, the message never contains the value, only a fixed phrase.
  const std::string shown = hideValues_ ? "the value given" : quote(value);
  if (found.size() == 1) return units_[found[0]].unit_id();
  if (found.empty()) {
    // The parts are listed in the field's own order, not sorted, which gives e.g. "SOM-1.3,
    // SOM-1.2, p-unlisted".
    return errs::User(label + ": no unit matches " + shown + " among the parts " +
                      joinSafe(parts_.numbersOf(f.part_ids()), ", ") +
                      " — give a serial number or <part number>:<serial number>, and record the "
                      "unit with 'tavrik unit add' first");
  }
  // The candidates are ordered by part number, so the message lists SOM-1.2 before SOM-1.3.
  // stable_sort keeps list order among units of one part.
  std::stable_sort(found.begin(), found.end(), [&](size_t a, size_t b) {
    return parts_.numberOf(units_[a].part_id()) < parts_.numberOf(units_[b].part_id());
  });
  std::vector<std::string> numbers, names;
  for (size_t i : found) {
    numbers.push_back(parts_.numberOf(units_[i].part_id()));
    names.push_back(qualified_[i]);
  }
  return errs::User(label + ": " + shown + " matches units of " + std::to_string(found.size()) +
                    " parts (" + joinSafe(numbers, ", ") + ") — name the one you mean as " +
                    joinSafe(names, " or "));
}

errs::Result<unitfields::Values> PartValueResolver::resolve(
    unitfields::Values values, const std::set<std::string>* only) const {
  for (const auto& f : fields_) {
    if (!isPartField(f) || (only != nullptr && only->count(f.key()) == 0)) continue;
    auto it = values.find(f.key());
    if (it == values.end()) continue;
    // Blanks around the value are trimmed before lookup. A value that is empty after trimming is
    // left as it was rather than failing.
    const std::string_view v = textfmt::trimSpace(it->second);
    if (v.empty()) continue;
    auto id = unitFor(f, v);
    // The first failure returns at once, and the values already replaced go with the discarded
    // copy.
    if (!id) return id.error();
    it->second = std::move(*id);
  }
  return values;
}

errs::Result<unitfields::Values> resolvePartValues(const std::optional<PartValueResolver>& r,
                                                   unitfields::Values values,
                                                   const std::set<std::string>* only) {
  // Without a resolver the values come back as given.
  if (!r) return values;
  return r->resolve(std::move(values), only);
}

errs::Result<UnitAPI> UnitAPI::open(CloudSession& cloud) {
  // An open failure returns unchanged, without going through unitError.
  if (auto err = cloud.open()) return err;
  return UnitAPI(cloud);
}

errs::Result<std::vector<v1::Unit>> UnitAPI::listUnits(v1::UnitFilter filter) {
  v1::ListUnitsRequest req;
  req.set_filter(filter);
  v1::ListUnitsResponse resp;
  if (auto err = call("ListUnits", &v1::UnitService::Stub::ListUnits, req, &resp)) return err;
  auto* units = resp.mutable_units();
  // The units are moved out of the response, which is dropped right after.
  return std::vector<v1::Unit>(std::make_move_iterator(units->begin()),
                               std::make_move_iterator(units->end()));
}

errs::Result<PartDirectory> UnitAPI::listParts() {
  v1::ListPartsResponse resp;
  if (auto err =
          call("ListParts", &v1::PartService::Stub::ListParts, v1::ListPartsRequest(), &resp)) {
    return err;
  }
  auto* parts = resp.mutable_parts();
  return PartDirectory(std::vector<v1::Part>(std::make_move_iterator(parts->begin()),
                                             std::make_move_iterator(parts->end())));
}

errs::Result<FoundPart> UnitAPI::findPart(const std::string& name, const std::string& revision) {
  // Both names are checked before any call is made.
  if (name.empty() || revision.empty()) {
    return errs::User("name the part with --part and --revision");
  }
  auto parts = listParts();
  if (!parts) return parts.error();
  auto part = pickPart(parts->parts(), name, revision, true);
  if (!part) return part.error();
  // The part is copied out before parts is moved into the result that it points into.
  v1::Part found = **part;
  return FoundPart{std::move(found), std::move(*parts)};
}

errs::Result<v1::Unit> UnitAPI::oneUnitInState(v1::UnitFilter filter,
                                               const std::vector<std::string>& words) {
  auto units = listUnits(filter);
  if (!units) return units.error();
  auto unit = oneUnit(*units, words);
  if (unit) return unit;
  // Named in the other state, the unit gets a message that says so.
  auto all = listUnits(v1::UNIT_FILTER_ALL);
  if (!all) return unit.error();
  auto other = oneUnit(*all, words);
  if (!other) return unit.error();
  const std::string name = terminalSafe(other->display_name());
  // A reason is given only when the unit's state is one the filter was not asking for; otherwise
  // the first error stands.
  if (other->state() == v1::UNIT_STATE_ACTIVE && filter != v1::UNIT_FILTER_ACTIVE) {
    return errs::User(name + " is in use, not archived");
  }
  if (other->state() == v1::UNIT_STATE_ARCHIVED && filter != v1::UNIT_FILTER_ARCHIVED) {
    return errs::User(name + " is archived");
  }
  return unit.error();
}

errs::Result<std::optional<PartValueResolver>> UnitAPI::newPartValueResolver(
    const v1::Part& part, const PartsSource& parts, const std::set<std::string>* keys) {
  // When no part field is selected, an empty optional is returned and neither units nor parts are
  // fetched.
  if (std::none_of(part.fields().begin(), part.fields().end(), [keys](const v1::PartField& f) {
        return isPartField(f) && (keys == nullptr || keys->count(f.key()) != 0);
      })) {
    return std::optional<PartValueResolver>();
  }
  auto units = listUnits(v1::UNIT_FILTER_UNSPECIFIED);
  if (!units) return units.error();
  // The parts are fetched only after the units succeed.
  auto dir = parts();
  if (!dir) return dir.error();
  // The resolver gets all of the part's fields; resolve picks out part fields and only again on
  // each call.
  return std::optional<PartValueResolver>(
      PartValueResolver(part.fields(), std::move(*units), std::move(*dir)));
}

}  // namespace tavrik
