// The small JSON files of an account: the active Station, the organisation
// override and the peripheral-name caches.
#include "cli/internal/cliauth/store.h"

#include "cli/internal/cliauth/internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

// A JSON object's optional string member.
errs::Error jsonString(const nlohmann::json& obj, const char* key, std::string* out) {
  // A missing or null member leaves *out unchanged and is not an error. Any other non-string
  // value, a number included, is an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return errs::New(std::string("field ") + key + " is not a string");
  *out = it->get<std::string>();
  return {};
}

// nlohmann reports parse errors as exceptions; here they become an error carrying the library's
// message.
errs::Result<nlohmann::json> parseJSON(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errs::New(e.what());
  }
}

// With ensure_ascii false, non-ASCII text stays as UTF-8. The replace handler substitutes invalid
// UTF-8 instead of throwing, and the dump is then passed through appendJSONWithC1Escaped.
std::string dumpJSON(const nlohmann::ordered_json& j, int indent) {
  std::string out;
  textfmt::appendJSONWithC1Escaped(
      out, j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

namespace {

// An id and name selection file: compact JSON, one newline.
std::string encodeSelection(const std::string& id, const std::string& name) {
  // ordered_json keeps "id" before "name" in the output.
  nlohmann::ordered_json j;
  j["id"] = id;
  // An empty name is left out, and jsonString then reads the missing member as an empty name, so
  // the pair round-trips.
  if (!name.empty()) j["name"] = name;
  return dumpJSON(j) + "\n";
}

errs::Result<std::pair<std::string, std::string>> decodeSelection(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed.ok()) return parsed.error();
  std::pair<std::string, std::string> sel;
  // A literal JSON null gives an empty id, which both callers treat as no selection.
  if (parsed->is_null()) return sel;
  if (!parsed->is_object()) return errs::New("expected a JSON object with id and name");
  if (auto err = jsonString(*parsed, "id", &sel.first)) return err;
  if (auto err = jsonString(*parsed, "name", &sel.second)) return err;
  return sel;
}

}  // namespace

errs::Result<std::optional<StationSelection>> ActiveStation(const std::string& key) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read active station for " + key + ": ", text.error());
  if (!*text) return std::optional<StationSelection>();
  std::string body(textfmt::trimSpace(**text));
  if (body.empty()) return std::optional<StationSelection>();
  // A body not starting with "{" is taken whole as a bare id with no name. For example, "st-42"
  // gives id "st-42" and an empty name.
  if (body.front() != '{') return std::optional<StationSelection>(StationSelection{body, ""});
  auto sel = decodeSelection(body);
  if (!sel.ok()) {
    return errs::Wrap("cliauth: parse active station for " + key + ": ", sel.error());
  }
  // A JSON object without an id, or with an empty one, means no selection rather than an error.
  if (sel->first.empty()) return std::optional<StationSelection>();
  return std::optional<StationSelection>(StationSelection{sel->first, sel->second});
}

errs::Error SetActiveStation(const std::string& key, const std::string& id,
                             const std::string& name) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, encodeSelection(id, name));
}

errs::Error ClearActiveStation(const std::string& key) {
  auto path = activeStationPath(key);
  if (!path.ok()) return path.error();
  // removeIfExists is used, so clearing a selection that was never set is not reported as an
  // error.
  if (auto err = removeIfExists(*path)) {
    return errs::Wrap("cliauth: clear active station for " + key + ": ", err);
  }
  return {};
}

errs::Result<std::optional<OrgSelection>> ActiveOrgOverride(const std::string& key) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read org override for " + key + ": ", text.error());
  if (!*text) return std::optional<OrgSelection>();
  std::string body(textfmt::trimSpace(**text));
  if (body.empty()) return std::optional<OrgSelection>();
  // Unlike the active Station, the override has no bare-id form: any non-empty body must be a JSON
  // object.
  auto sel = decodeSelection(body);
  if (!sel.ok()) {
    return errs::Wrap("cliauth: parse org override for " + key + ": ", sel.error());
  }
  if (sel->first.empty()) return std::optional<OrgSelection>();
  return std::optional<OrgSelection>(OrgSelection{sel->first, sel->second});
}

errs::Error SetOrgOverride(const std::string& key, const std::string& id, const std::string& name) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  return writeFileAtomic(*path, encodeSelection(id, name));
}

errs::Error ClearOrgOverride(const std::string& key) {
  auto path = orgOverridePath(key);
  if (!path.ok()) return path.error();
  if (auto err = removeIfExists(*path)) {
    return errs::Wrap("cliauth: clear org override for " + key + ": ", err);
  }
  return {};
}

// ---- peripheral-name cache ----

errs::Result<std::vector<NameCacheEntry>> LoadNameCache(const std::string& key,
                                                        const std::string& stationID,
                                                        const std::string& group) {
  // nameCachePath opens the account and names directories, creating them when missing, so even a
  // load can create directories.
  auto path = nameCachePath(key, stationID, group);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read name cache: ", text.error());
  std::vector<NameCacheEntry> entries;
  if (!*text) return entries;
  auto fail = [&](errs::Error cause) {
    return errs::Wrap("cliauth: parse name cache " + *path + ": ", cause);
  };
  auto parsed = parseJSON(**text);
  if (!parsed.ok()) return fail(parsed.error());
  // A literal JSON null reads as an empty cache, like a missing file.
  if (parsed->is_null()) return entries;
  if (!parsed->is_array()) return fail(errs::New("expected a JSON array"));
  // The first malformed entry fails the whole load. Entries lacking name or location get empty
  // strings.
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail(errs::New("an entry is not a JSON object"));
    NameCacheEntry e;
    if (auto err = jsonString(item, "name", &e.Name)) return fail(err);
    if (auto err = jsonString(item, "location", &e.Location)) return fail(err);
    entries.push_back(std::move(e));
  }
  return entries;
}

errs::Error SaveNameCache(const std::string& key, const std::string& stationID,
                          const std::string& group, const std::vector<NameCacheEntry>& entries) {
  auto path = nameCachePath(key, stationID, group);
  if (!path.ok()) return path.error();
  // Starting from an explicit array makes an empty entry list save as "[]" rather than null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const NameCacheEntry& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.Name;
    // Both members are always written, even when empty, which LoadNameCache reads back unchanged.
    j["location"] = e.Location;
    arr.push_back(std::move(j));
  }
  if (auto err = writeFileAtomic(*path, dumpJSON(arr))) {
    return errs::Wrap("cliauth: write name cache: ", err);
  }
  return {};
}

}  // namespace cliauth
