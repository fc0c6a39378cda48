// unit import: the file, the mapping of its columns, the rows' checks and
// the batches sent to the cloud.
#include "cli/cmd/tavrik/unit/import.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <unordered_map>

#include "cli/cmd/tavrik/unit/unit.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/csvread/csvread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

using textfmt::quote;
using textfmt::terminalSafe;

constexpr size_t kPreviewRows = 3;
constexpr size_t kListedRefusals = 20;

// Comparing the clamped substr means an `s` shorter than `prefix` never matches, and an empty
// `prefix` always does; guessColumns skips empty candidates and headings for that reason.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Decimal digits with an optional sign and nothing else, at most 2^63 - 1 either way.
std::optional<int64_t> parseInt(std::string_view s) {
  // A lone sign leaves `s` empty and is refused. A second sign, as in "+-5", fails because
  // from_chars into an unsigned type takes no sign. Trailing text, as in "12abc", fails the `end`
  // check.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > uint64_t{INT64_MAX}) {
    return std::nullopt;
  }
  // Negating cannot overflow because `v` was held to INT64_MAX, so INT64_MIN itself is refused.
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Whether the whole text is UTF-8. Plain ASCII, nearly every file, is told
// eight bytes at a time; the rest from its first other byte.
bool isUTF8(std::string_view text) {
  // The scan stops at the first word holding a byte with its high bit set, and validation starts
  // at that word. Every byte before `i` is ASCII, so no multi-byte sequence is split by the cut.
  // An all-ASCII text leaves only its last 0 to 7 bytes for validUTF8.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080u) != 0) break;
  }
  return textfmt::validUTF8(text.substr(i));
}

// Linear search that returns the first field with that key, or null. buildMapping uses it to
// refuse --map keys the part lacks.
const v1::PartField* fieldByKey(const unitfields::Fields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key() == key) return &f;
  }
  return nullptr;
}

// Fills the fields without a column from the headings.
void guessColumns(const unitfields::Fields& fields, const std::vector<std::string>& headings,
                  ColumnMapping& mapping, std::vector<bool>& taken) {
  // Headings are normalized once. The outer loop runs an exact pass over every field before any
  // prefix pass, so an exact match can claim a column before a looser match reaches it. Within a
  // field, the key is tried before the label. For example, the heading "Serial No." normalizes to
  // "serialno": it fails the exact pass for key "serial" but matches it in the prefix pass.
  std::vector<std::string> normalized;
  normalized.reserve(headings.size());
  for (const auto& h : headings) normalized.push_back(normalizeHeading(h));
  for (bool prefix : {false, true}) {
    for (const auto& f : fields) {
      if (mapping.count(f.key()) != 0) continue;
      for (const std::string& candidate :
           {normalizeHeading(f.key()), normalizeHeading(f.label())}) {
        // Re-checking the mapping stops the label from being tried once the key has already
        // claimed a column.
        if (candidate.empty() || mapping.count(f.key()) != 0) continue;
        for (size_t col = 0; col < normalized.size(); ++col) {
          const std::string& h = normalized[col];
          // A column already claimed, by --map or an earlier guess, is never given to a second
          // field.
          if (taken[col] || h.empty()) continue;
          const bool match =
              prefix ? startsWith(h, candidate) || startsWith(candidate, h) : h == candidate;
          if (match) {
            mapping[f.key()] = col;
            taken[col] = true;
            break;
          }
        }
      }
    }
  }
}

}  // namespace

errs::Result<ImportFile> readImportFile(const std::string& path, bool headingRow, size_t limit) {
  // The too-long case is checked first so that it gets its own message instead of the generic read
  // failure.
  auto text = boundedread::readFile(path, limit);
  if (!text && boundedread::isTooLong(text.error())) {
    return errs::User(
        path + " is longer than " + boundedread::sizeText(limit) + ": split it into smaller files",
        text.error());
  }
  if (!text) return errs::User("cannot read " + path, text.error());
  ImportFile file{path, std::move(*text), headingRow, {}};
  // The flag is worked out once for the whole text, so checkRows tests single cells only when the
  // file is not UTF-8 throughout.
  file.utf8 = isUTF8(file.text);

  // The whole file is read for faults before anything else happens.
  csvread::Reader reader(file.text, true);
  std::vector<std::string> cells;
  size_t records = 0, widest = 0;
  while (reader.next(cells)) {
    // With a heading row, the first record's cells, trimmed, become the headings. `widest` still
    // counts every record, the heading included.
    if (records++ == 0 && headingRow) {
      for (const auto& c : cells) file.headings.emplace_back(textfmt::trimSpace(c));
    }
    widest = std::max(widest, cells.size());
  }
  // The reader's error is checked only after the loop ends, so a parse fault anywhere refuses the
  // whole file.
  if (reader.error()) {
    return errs::User(path + " is not a readable CSV: " + reader.error().text(), reader.error());
  }
  // A file holding only a heading row counts one record and passes here, and checkRows then finds
  // no rows to check.
  if (records == 0) return errs::User(path + " holds no rows");
  if (!headingRow) {
    // Without headings, the columns are named "column 1" to "column N" after the widest record.
    // resolveColumn can then match them by that name or by number.
    for (size_t i = 1; i <= widest; ++i) file.headings.push_back("column " + std::to_string(i));
  }
  return file;
}

// Lowercases the text and keeps only ASCII letters and digits, so "Serial No." becomes "serialno".
// A heading with none of these becomes empty, and guessColumns skips it.
std::string normalizeHeading(std::string_view heading) {
  std::string out;
  for (char c : textfmt::toLower(heading)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

errs::Result<size_t> resolveColumn(const std::vector<std::string>& headings,
                                   std::string_view text) {
  // A heading match, ignoring case, wins before any number is read, so a heading literally named
  // "2" is taken over column 2.
  for (size_t i = 0; i < headings.size(); ++i) {
    if (textfmt::equalFold(headings[i], text)) return i;
  }
  auto n = parseInt(text);
  if (!n) {
    std::vector<std::string> shown;
    for (const auto& h : headings) shown.push_back(terminalSafe(h));
    return errs::User("no column " + quote(text) + " in the file — its columns are " +
                      textfmt::join(shown, ", "));
  }
  // Testing below 1 before the unsigned cast keeps a negative number from wrapping into range. The
  // number is 1-based, so "3" resolves to index 2.
  if (*n < 1 || static_cast<uint64_t>(*n) > headings.size()) {
    return errs::User("column " + std::to_string(*n) + " is outside the file's " +
                      std::to_string(headings.size()) + " columns");
  }
  return static_cast<size_t>(*n - 1);
}

errs::Result<ColumnMapping> buildMapping(const unitfields::Fields& fields,
                                         const std::vector<std::string>& headings,
                                         const std::vector<std::string>& items) {
  // Explicit --map items are applied first and mark their columns taken. guessColumns then fills
  // only the fields still unmapped, from the columns still free.
  ColumnMapping mapping;
  std::vector<bool> taken(headings.size(), false);
  for (const auto& item : items) {
    // The split is at the first '=', so the column text may itself contain '='. Both sides are
    // trimmed.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return errs::User("--map " + quote(item) + " is not key=column");
    const std::string key(textfmt::trimSpace(std::string_view(item).substr(0, eq)));
    if (fieldByKey(fields, key) == nullptr) {
      return errs::User("--map " + quote(item) + ": the part has no field " + quote(key));
    }
    auto col = resolveColumn(headings, textfmt::trimSpace(std::string_view(item).substr(eq + 1)));
    if (!col) return col.error();
    mapping[key] = *col;
    taken[*col] = true;
  }
  guessColumns(fields, headings, mapping, taken);
  return mapping;
}

errs::Error mappingProblem(const v1::Part& part, const ColumnMapping& mapping) {
  // An empty Error means the mapping can be used, and runUnitImport tests the result as a bool.
  // The part must have a serial field, and that field must be mapped, because rows are
  // deduplicated by serial.
  const v1::PartField* serial = unitfields::SerialField(part.fields());
  if (serial == nullptr) {
    return errs::User(terminalSafe(part.name()) + " " + terminalSafe(part.revision()) +
                      " has no serial number field, so its units cannot be told apart");
  }
  if (mapping.count(serial->key()) == 0) {
    return errs::User("no column holds " + terminalSafe(unitfields::Label(*serial)) +
                      " — point at one with --map serial=<heading>");
  }
  return {};
}

errs::Result<CheckedRows> checkRows(const ImportFile& file, const v1::Part& part,
                                    const ColumnMapping& mapping,
                                    const std::optional<PartValueResolver>& resolver,
                                    bool keepReady) {
  // The mapped fields in the part's order.
  std::vector<std::pair<const v1::PartField*, size_t>> columns;
  // Only mapped fields are gathered, in the part's field order, with each one's column index.
  for (const auto& f : part.fields()) {
    auto it = mapping.find(f.key());
    if (it != mapping.end()) columns.emplace_back(&f, it->second);
  }

  CheckedRows out;
  // The map holds the serial of each ready row with the first line where it appeared. Refused rows
  // never enter it.
  std::unordered_map<std::string, int> serials;  // of ready rows, with their lines
  csvread::Reader reader(file.text, true);
  std::vector<std::string> cells;
  // `line` is the 1-based record number, with the heading record included, and it is the number
  // every refusal and preview reports.
  int line = 0;
  while (reader.next(cells)) {
    if (++line == 1 && file.headingRow) continue;
    ++out.checked;
    unitfields::Values values;
    const v1::PartField* notText = nullptr;  // the first field whose value is not UTF-8
    for (const auto& [field, col] : columns) {
      // A row shorter than a mapped column is read as having that cell empty. Empty cells are left
      // out of `values` altogether, not stored as empty strings.
      if (col >= cells.size()) continue;
      std::string_view v = textfmt::trimSpace(cells[col]);
      if (v.empty()) continue;
      if (!file.utf8 && notText == nullptr && !textfmt::validUTF8(v)) notText = field;
      values.emplace(field->key(), v);
    }
    auto refuse = [&](std::string reason) { out.refusals.push_back({line, std::move(reason)}); };

    // Cells past the last heading mean the row's columns have shifted.
    if (file.headingRow && cells.size() > file.headings.size() &&
        std::any_of(cells.begin() + file.headings.size(), cells.end(),
                    [](const std::string& c) { return !textfmt::trimSpace(c).empty(); })) {
      refuse("holds " + std::to_string(cells.size()) + " cells, more than the " +
             std::to_string(file.headings.size()) + " columns the heading row names");
      continue;
    }
    // The cloud takes field values as UTF-8 text only.
    if (notText != nullptr) {
      refuse(unitfields::Label(*notText) + " is not valid UTF-8 text");
      continue;
    }
    // Without part fields to resolve, the values are checked as read.
    std::optional<unitfields::Values> resolvedCopy;
    // A failed resolution refuses the row with the resolver's message. On success, the resolved
    // copy is validated in place of the raw values.
    if (resolver) {
      auto r = resolver->resolve(values);
      if (!r) {
        refuse(r.error().text());
        continue;
      }
      resolvedCopy = std::move(*r);
    }
    const unitfields::Values& resolved = resolvedCopy ? *resolvedCopy : values;
    if (auto err = unitfields::Validate(part.fields(), resolved)) {
      refuse(err.text());
      continue;
    }
    auto serial = unitfields::Serial(part.fields(), resolved);
    if (!serial) {
      refuse(serial.error().text());
      continue;
    }
    // try_emplace keeps the first line for a serial, so a later duplicate is refused and names
    // that earlier line.
    auto [seen, fresh] = serials.try_emplace(std::move(*serial), line);
    if (!fresh) {
      refuse("describes the same unit as line " + std::to_string(seen->second));
      continue;
    }
    ++out.readyCount;
    // The preview keeps the values as read from the file, not the resolved ones, and it copies
    // them before they are moved below.
    if (out.preview.size() < kPreviewRows) out.preview.push_back({line, values});
    if (keepReady) {
      // Ready rows are kept only when asked for, and runUnitImport does not ask in check mode.
      out.ready.push_back({line, resolvedCopy ? std::move(*resolvedCopy) : std::move(values)});
    }
  }
  // The file was read whole once already, so this cannot fail unless it changed.
  if (reader.error()) {
    return errs::User(file.path + " is not a readable CSV: " + reader.error().text(),
                      reader.error());
  }
  return out;
}

errs::Error countResults(const v1::CreateUnitsResponse& resp, std::span<const ImportRow> batch,
                         RecordedRows* out) {
  // `byRow` is indexed by batch position. An index that is out of range or answered twice fails
  // the whole batch, and nothing is counted from it.
  std::vector<const v1::UnitRowResult*> byRow(batch.size(), nullptr);
  for (const auto& r : resp.results()) {
    if (r.index() < 0 || static_cast<size_t>(r.index()) >= batch.size() ||
        byRow[r.index()] != nullptr) {
      return errs::New("CreateUnits: the cloud answered for row " + std::to_string(r.index()) +
                       " of a batch of " + std::to_string(batch.size()) +
                       " rows, which names no row it has not answered for");
    }
    byRow[r.index()] = &r;
  }
  // Each batch row lands in exactly one bucket: no result, an error text, created, or already
  // present. The counts add up in `out` across batches.
  for (size_t i = 0; i < batch.size(); ++i) {
    const v1::UnitRowResult* r = byRow[i];
    if (r == nullptr) {
      out->refusals.push_back({batch[i].line, "no result from the cloud"});
    } else if (!r->error().empty()) {
      out->refusals.push_back({batch[i].line, r->error()});
    } else if (r->created()) {
      ++out->recorded;
    } else {
      ++out->alreadyPresent;
    }
  }
  return {};
}

void printRefusals(std::ostream& out, const std::vector<Refusal>& refusals) {
  // At most kListedRefusals lines are printed, then a single count of the rest. Line numbers are
  // padded to four characters.
  for (size_t i = 0; i < refusals.size() && i < kListedRefusals; ++i) {
    out << "  line " << textfmt::padRight(std::to_string(refusals[i].line), 4) << " "
        << terminalSafe(refusals[i].reason) << "\n";
  }
  if (refusals.size() > kListedRefusals) {
    out << "  ... and " << refusals.size() - kListedRefusals << " more\n";
  }
}

namespace {

// Takes the check refusals by value and appends the cloud refusals. The stable sort keeps check
// refusals ahead of cloud ones for the same line.
std::vector<Refusal> sortedRefusals(std::vector<Refusal> a, const std::vector<Refusal>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(),
                   [](const Refusal& x, const Refusal& y) { return x.line < y.line; });
  return a;
}

nlohmann::ordered_json valuesJSON(const unitfields::Values& values) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the key order follows the iteration order of Values.
  for (const auto& [key, value] : values) v[key] = value;
  return v;
}

// The JSON summary; members left out when zero or empty.
nlohmann::ordered_json summaryJSON(const CheckedRows& rows, const RecordedRows* recorded,
                                   const std::vector<Refusal>& refusals,
                                   const nlohmann::ordered_json& mapping, bool preview) {
  nlohmann::ordered_json j;
  // "checked" and "ready" are always written. Only the recording path passes `recorded`.
  j["checked"] = rows.checked;
  j["ready"] = rows.readyCount;
  if (recorded != nullptr && recorded->recorded > 0) j["recorded"] = recorded->recorded;
  if (recorded != nullptr && recorded->alreadyPresent > 0) {
    j["already_present"] = recorded->alreadyPresent;
  }
  if (!refusals.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& r : refusals) a.push_back({{"line", r.line}, {"reason", r.reason}});
    j["refused"] = std::move(a);
  }
  if (preview && !rows.preview.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& r : rows.preview) {
      a.push_back({{"line", r.line}, {"values", valuesJSON(r.values)}});
    }
    j["preview"] = std::move(a);
  }
  if (!mapping.empty()) j["mapping"] = mapping;
  return j;
}

void printCheck(std::ostream& out, const v1::Part& part, const ImportFile& file,
                const ColumnMapping& mapping, const CheckedRows& rows) {
  out << terminalSafe(part.name()) << " " << terminalSafe(part.revision()) << "\n";
  for (const auto& f : part.fields()) {
    auto it = mapping.find(f.key());
    // The star marks the field whose key is literally "serial", not the field
    // unitfields::SerialField picks.
    out << "  " << (f.key() == "serial" ? "*" : " ") << " "
        << textfmt::padRight(terminalSafe(unitfields::Label(f)), 14) << " "
        << (it == mapping.end() ? "not mapped" : terminalSafe(file.headings[it->second])) << "\n";
  }
  out << "\n" << rows.checked << " rows read, " << rows.readyCount << " ready";
  if (!rows.refusals.empty()) out << ", " << rows.refusals.size() << " need attention";
  out << ".\n";
  printRefusals(out, rows.refusals);
  if (rows.preview.empty()) return;
  out << "\nFirst rows:\n";
  for (const auto& r : rows.preview) {
    std::vector<std::string> shown;
    for (const auto& f : part.fields()) {
      auto it = r.values.find(f.key());
      // Each preview row shows its values in the part's field order and skips fields with no
      // value.
      if (it != r.values.end()) shown.push_back(terminalSafe(f.key() + "=" + it->second));
    }
    out << "  line " << textfmt::padRight(std::to_string(r.line), 4) << " "
        << textfmt::join(shown, "  ") << "\n";
  }
}

void printRecorded(std::ostream& out, const RecordedRows& recorded,
                   const std::vector<Refusal>& refusals) {
  out << "Recorded " << recorded.recorded;
  if (recorded.alreadyPresent > 0) out << ", " << recorded.alreadyPresent << " already present";
  if (!refusals.empty()) out << ", " << refusals.size() << " not recorded";
  out << ".\n";
  printRefusals(out, refusals);
}

}  // namespace

errs::Error runUnitImport(const UnitImportOptions& o, Env& env) {
  // The output format is checked before the file is read, and the whole file is read and parsed
  // before any cloud connection.
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto file = readImportFile(o.args[0], !o.noHeader);
  if (!file) return file.error();

  auto api = UnitAPI::open(env.cloud());
  if (!api) return api.error();
  auto found = api->findPart(o.part, o.revision);
  if (!found) return found.error();
  const v1::Part& part = found->part;
  auto mapping = buildMapping(part.fields(), file->headings, o.map);
  if (!mapping) return mapping.error();
  if (auto err = mappingProblem(part, *mapping)) return err;

  // Units are fetched once, and only when a column holds a part field.
  std::set<std::string> mapped;
  // The resolver receives the mapped keys, and the callback hands over the directory fetched along
  // with the part, by move.
  for (const auto& [key, col] : *mapping) mapped.insert(key);
  auto resolver = api->newPartValueResolver(
      part, [&]() -> errs::Result<PartDirectory> { return std::move(found->all); }, &mapped);
  if (!resolver) return resolver.error();
  // `*resolver` is an optional, and hideValues is called only when a resolver exists.
  if (*resolver) (*resolver)->hideValues();

  // `keepReady` is false in check mode, so no ready rows are held.
  auto rows = checkRows(*file, part, *mapping, *resolver, !o.check);
  if (!rows) return rows.error();
  nlohmann::ordered_json mappingJSON = nlohmann::ordered_json::object();
  for (const auto& [key, col] : *mapping) mappingJSON[key] = file->headings[col];

  if (o.check) {
    // In JSON check mode, the write result is returned, so refused rows do not turn into an error
    // as they do in text mode below.
    if (*json)
      return writeJSONValue(env.out,
                            summaryJSON(*rows, nullptr, rows->refusals, mappingJSON, true));
    printCheck(env.out, part, *file, *mapping, *rows);
    if (!rows->refusals.empty()) {
      return errs::User(std::to_string(rows->refusals.size()) + " of " +
                        std::to_string(rows->checked) + " rows cannot be recorded");
    }
    return {};
  }

  RecordedRows recorded;
  // The summary; stoppedAt, the first line of a batch that failed after
  // others were recorded.
  auto report = [&](int stoppedAt) -> errs::Error {
    // Check refusals and cloud refusals are merged and ordered by line for a single listing.
    auto refusals = sortedRefusals(rows->refusals, recorded.refusals);
    if (*json) {
      auto j = summaryJSON(*rows, &recorded, refusals, mappingJSON, false);
      if (stoppedAt > 0) j["stopped_at_line"] = stoppedAt;
      return writeJSONValue(env.out, j);
    }
    printRecorded(env.out, recorded, refusals);
    if (stoppedAt > 0) {
      env.out << "Stopped at line " << stoppedAt
              << "; running the same import again records the rest.\n";
    }
    return {};
  };
  const std::span<const ImportRow> ready(rows->ready);
  // Ready rows go in consecutive batches of kImportBatch, with the last one shorter. For example,
  // 250 ready rows with a batch size of 100 go as 100, 100 and 50.
  for (size_t from = 0; from < ready.size(); from += kImportBatch) {
    const auto batch = ready.subspan(from, std::min(kImportBatch, ready.size() - from));
    v1::CreateUnitsRequest req;
    req.set_part_id(part.part_id());
    for (const auto& row : batch) {
      req.add_rows()->mutable_field_values()->insert(row.values.begin(), row.values.end());
    }
    v1::CreateUnitsResponse resp;
    errs::Error err = api->call("CreateUnits", &v1::UnitService::Stub::CreateUnits, req, &resp);
    // countResults runs only when the call succeeded. An answer it cannot place stops the import
    // just as a failed call does.
    if (!err) err = countResults(resp, batch, &recorded);
    if (err) {
      // What earlier batches recorded stays recorded: say so before the error.
      if (from > 0) {
        if (auto werr = report(batch.front().line)) return werr;
      }
      return err;
    }
  }
  // The final report passes 0, so no stopped-at line is printed or written.
  return report(0);
}

}  // namespace tavrik
