// The --port, --field, --choices and --label values of a part, and the part's views.
#include <utf8proc.h>

#include <ostream>
#include <unordered_map>
#include <utility>

#include "cli/cmd/tavrik/part/part.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

using textfmt::quote;
using textfmt::terminalSafe;

// Joins with a comma and a blank, the separator used in messages and the OPTIONS cell.
std::string joined(const std::vector<std::string>& items) { return textfmt::join(items, ", "); }

// Built from partProtocolTokens, so the words in the message match the fixed list in the same
// order.
std::string protocolList() {
  std::vector<std::string> tokens;
  for (std::string_view t : partProtocolTokens()) tokens.emplace_back(t);
  return joined(tokens);
}

// The last character of s (U+FFFD for a bad byte) and where it starts.
std::pair<char32_t, size_t> lastCodePoint(std::string_view s) {
  // The caller must pass a non-empty string. The loop walks back over continuation bytes
  // (10xxxxxx) toward a lead byte, stopping once the tail is 4 bytes long.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  utf8proc_int32_t r = 0;
  // Decodes one code point from start; the return value is the byte count used, or negative on a
  // bad sequence.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                            static_cast<utf8proc_ssize_t>(s.size() - start), &r);
  // If decoding fails or does not reach exactly the end, only the last byte is reported, as
  // U+FFFD. For example, "num" followed by a lone lead byte fails to decode.
  if (n != static_cast<utf8proc_ssize_t>(s.size() - start)) return {0xFFFD, s.size() - 1};
  return {static_cast<char32_t>(r), start};
}

// True for the Unicode letter categories only: é (Ll) passes, while digits, '!' and € do not.
bool isLetter(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// key=value of --choices and --label.
struct KeyedValue {
  std::string key;
  std::string value;
};

// Splits at the first '=', so "note==x" gives the key "note" and the value "=x". Both sides may be
// empty, and nothing is trimmed.
errs::Result<KeyedValue> cutKeyed(std::string_view flag, const std::string& item) {
  size_t eq = item.find('=');
  if (eq == std::string::npos) {
    return errs::User("--" + std::string(flag) + " " + quote(item) + ": write it as key=value");
  }
  return KeyedValue{item.substr(0, eq), item.substr(eq + 1)};
}

std::string utcTime(const google::protobuf::Timestamp& t) {
  return textfmt::formatRFC3339(t.seconds(), true);
}

nlohmann::ordered_json stringArray(const std::vector<std::string>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The OPTIONS cell: a part field's part numbers, else the choices.
std::vector<std::string> fieldOptions(const v1::PartField& f, const PartDirectory& dir) {
  // Ids are turned into part numbers through the directory; the tests show an id with no part
  // printed as it is.
  if (isPartField(f)) return dir.numbersOf(f.part_ids());
  return {f.choices().begin(), f.choices().end()};
}

// A table indented by two blanks, or "   None".
void writeIndentedTable(std::ostream& out, const std::vector<std::string>& headers,
                        const std::vector<Row>& rows) {
  if (rows.empty()) {
    out << "   None\n";
    return;
  }
  for (const auto& line : textfmt::split(renderTableString(headers, rows), "\n")) {
    out << "  " << line << "\n";
  }
}

}  // namespace

errs::Result<v1::PartPort> parsePartPort(std::string_view value) {
  // The first colon ends the name, and the name may be empty.
  size_t first = value.find(':');
  if (first == std::string_view::npos) {
    return errs::User("--port " + quote(value) + ": write it as name:protocol[:Display name]");
  }
  std::string_view rest = value.substr(first + 1);
  size_t second = rest.find(':');
  // With no second colon, substr(0, npos) takes all of the rest as the protocol.
  std::string_view protocol = rest.substr(0, second);
  auto p = cloudtypes::parsePartProtocol(protocol);
  if (!p) {
    return errs::User("--port " + quote(value) + ": unknown protocol " + quote(protocol) +
                      " — use one of " + protocolList());
  }
  v1::PartPort port;
  port.set_name(std::string(value.substr(0, first)));
  port.set_protocol(*p);
  // The display name is set only when a second colon exists, and it keeps any later colons.
  if (second != std::string_view::npos) port.set_display_name(std::string(rest.substr(second + 1)));
  return port;
}

errs::Result<v1::PartField> parsePartField(std::string_view value) {
  // The first colon ends the key, so a type such as "b:c" keeps its colon and is later rejected as
  // unknown.
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return errs::User("--field " + quote(value) + ": write it as key:type[!]");
  }
  std::string_view type = value.substr(colon + 1);
  bool required = false;
  // Only one trailing '!' is stripped; a second one is caught below as an invalid character.
  if (!type.empty() && type.back() == '!') {
    type.remove_suffix(1);
    required = true;
  }
  // An empty type skips the letter check and is rejected by the lookup as unknown type "".
  if (!type.empty()) {
    // Only the last character is checked. A trailing digit, symbol or extra '!' gets a message
    // naming that character, while anything ending in a letter goes on to the type lookup.
    auto [r, at] = lastCodePoint(type);
    if (!isLetter(r)) {
      // A bad byte is shown as the replacement character rather than the raw byte, so the message
      // stays valid UTF-8.
      std::string ch = r == 0xFFFD ? "\xEF\xBF\xBD" : std::string(type.substr(at));
      return errs::User("--field " + quote(value) + ": " + quote(ch) +
                        " is not valid. Write it as key:type[!].");
    }
  }
  auto t = cloudtypes::parsePartFieldType(type);
  if (!t) {
    return errs::User("--field " + quote(value) + ": unknown type " + quote(type) +
                      " — use text, number, boolean, choice or part");
  }
  v1::PartField field;
  field.set_key(std::string(value.substr(0, colon)));
  field.set_type(*t);
  field.set_required(required);
  return field;
}

errs::Result<SpecEdit> specEdit(const std::vector<std::string>& ports,
                                const std::vector<std::string>& fields) {
  SpecEdit edit;
  // Ports are parsed before fields, and the first bad value returns at once, so a bad field after
  // a bad port is never reported.
  if (!ports.empty()) {
    edit.ports.emplace();
    for (const auto& v : ports) {
      auto p = parsePartPort(v);
      if (!p) return p.error();
      edit.ports->push_back(std::move(*p));
    }
  }
  if (!fields.empty()) {
    edit.fields.emplace();
    for (const auto& v : fields) {
      auto f = parsePartField(v);
      if (!f) return f.error();
      edit.fields->push_back(std::move(*f));
    }
  }
  return edit;
}

errs::Error applyFieldExtras(google::protobuf::RepeatedPtrField<v1::PartField>* fields,
                             const std::vector<std::string>& choices,
                             const std::vector<std::string>& labels,
                             const PartDirectorySource& dir) {
  // A key that two fields share finds the later one.
  std::unordered_map<std::string, v1::PartField*> byKey;
  // Pointers go into the repeated field itself, so the edits below change the caller's fields in
  // place. Nothing is added to the field while the map is in use.
  for (auto& f : *fields) byKey[f.key()] = &f;
  auto field = [&](std::string_view flag, const std::string& item,
                   const std::string& key) -> errs::Result<v1::PartField*> {
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      return errs::User("--" + std::string(flag) + " " + quote(item) + ": no field with the key " +
                        quote(key));
    }
    return it->second;
  };

  // Each item replaces the named field's list, so with a repeated key the last item wins and
  // "ram_gb=" clears the list. An error midway leaves earlier items applied.
  for (const auto& item : choices) {
    auto kv = cutKeyed("choices", item);
    if (!kv) return kv.error();
    auto f = field("choices", item, kv->key);
    if (!f) return f.error();
    std::vector<std::string> items;
    // Items are split on commas, trimmed, and empty ones dropped, so "ram_gb= 2, ,4 ,8" yields 2,
    // 4 and 8.
    for (const auto& s : textfmt::split(kv->value, ",")) {
      std::string_view t = textfmt::trimSpace(s);
      if (!t.empty()) items.emplace_back(t);
    }
    if (isPartField(**f)) {
      // The directory is asked only for items that target a part field, once per such item. A
      // failure to get it ends the whole call.
      auto d = dir();
      if (!d) return d.error();
      (*f)->clear_part_ids();
      for (const auto& number : items) {
        // The first part number with no part ends the call with idOf's error, after the field's
        // ids were already cleared.
        auto id = (*d)->idOf(number);
        if (!id) return id.error();
        (*f)->add_part_ids(*id);
      }
    } else {
      (*f)->clear_choices();
      for (auto& s : items) (*f)->add_choices(std::move(s));
    }
  }
  // Labels are applied after all choices and set exactly, without trimming.
  for (const auto& item : labels) {
    auto kv = cutKeyed("label", item);
    if (!kv) return kv.error();
    auto f = field("label", item, kv->key);
    if (!f) return f.error();
    (*f)->set_label(kv->value);
  }
  return {};
}

// Copies a part into a spec for UpdatePart or a new revision. Ports are copied whole, and fields
// keyed "serial" are left out, so serial is never sent.
v1::PartSpec specFromPart(const v1::Part& part) {
  v1::PartSpec spec;
  spec.set_name(part.name());
  spec.set_revision(part.revision());
  spec.set_part_number(part.part_number());
  spec.set_description(part.description());
  *spec.mutable_ports() = part.ports();
  for (const auto& f : part.fields()) {
    if (f.key() != "serial") *spec.add_fields() = f;
  }
  return spec;
}

nlohmann::ordered_json toPartJSON(const v1::Part& part, const PartDirectory& dir) {
  // ordered_json keeps the keys in insertion order. Every key is written even when empty, which is
  // what the JSON output tests expect.
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (const auto& p : part.ports()) {
    ports.push_back({{"name", p.name()},
                     {"displayName", p.display_name()},
                     {"description", p.description()},
                     {"protocol", cloudtypes::partProtocolToken(p.protocol())}});
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& f : part.fields()) {
    fields.push_back({{"key", f.key()},
                      {"label", f.label()},
                      {"description", f.description()},
                      {"type", cloudtypes::partFieldTypeToken(f.type())},
                      {"required", f.required()},
                      {"choices", stringArray({f.choices().begin(), f.choices().end()})},
                      {"parts", stringArray(dir.numbersOf(f.part_ids()))}});
  }
  nlohmann::ordered_json j;
  j["name"] = part.name();
  j["revision"] = part.revision();
  j["partNumber"] = part.part_number();
  j["description"] = part.description();
  j["ports"] = std::move(ports);
  j["fields"] = std::move(fields);
  j["createdAt"] = utcTime(part.created_at());
  j["updatedAt"] = utcTime(part.updated_at());
  return j;
}

void writePart(std::ostream& out, const v1::Part& part, const PartDirectory& dir) {
  // Text from the cloud goes through terminalSafe, so control bytes show as escapes instead of
  // reaching the terminal.
  std::vector<Row> kv = {{"Name", terminalSafe(part.name())},
                         {"Revision", terminalSafe(part.revision())},
                         {"Part number", terminalSafe(part.part_number())}};
  if (!part.description().empty()) {
    // One row per wrapped line, the later ones under the first.
    std::string key = "Description";
    // Wraps at 64 columns; the tests show an embedded newline folded into a space before wrapping.
    for (const auto& line : textfmt::split(wrapText(part.description(), 64), "\n")) {
      // std::exchange gives "Description" to the first row and an empty key to each later one.
      kv.push_back({std::exchange(key, ""), terminalSafe(line)});
    }
  }
  // formatTimestamp gets null when updated_at is unset.
  kv.push_back({"Updated", formatTimestamp(part.has_updated_at() ? &part.updated_at() : nullptr)});
  out << renderKV(kv) << "\n\n Ports\n";

  std::vector<Row> ports;
  for (const auto& p : part.ports()) {
    ports.push_back({terminalSafe(p.name()), terminalSafe(p.display_name()),
                     cloudtypes::partProtocolToken(p.protocol()), terminalSafe(p.description())});
  }
  writeIndentedTable(out, {"PORT", "DISPLAY NAME", "PROTOCOL", "DESCRIPTION"}, ports);

  out << "\n Fields\n";
  std::vector<Row> fields;
  for (const auto& f : part.fields()) {
    fields.push_back({terminalSafe(f.key()), terminalSafe(f.label()),
                      cloudtypes::partFieldTypeToken(f.type()), f.required() ? "yes" : "no",
                      terminalSafe(joined(fieldOptions(f, dir)))});
  }
  writeIndentedTable(out, {"FIELD", "LABEL", "TYPE", "REQUIRED", "OPTIONS"}, fields);
}

}  // namespace tavrik
