// What every command group prints and reads alike: --format, JSON, tables,
// key/value views, wrapped text, listing times, the yes/no prompt and
// key=value arguments.
#pragma once

#include <functional>
#include <iosfwd>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace tavrik {

class Env;
class FlagBinder;

using Row = std::vector<std::string>;

// Adds --format (text or json, default text), read into field.
void addFormatFlag(FlagBinder& f, std::string* field);
// Whether the --format value is "json"; anything but text and json fails.
errs::Result<bool> wantJSON(const std::string& format);
// Fails for anything but "text" and "json".
errs::Error checkTextOrJSON(const std::string& value);

// JSON text made elsewhere (such as a protocol message's JSON mapping),
// written as it stands apart from its layout.
struct RawJSON {
  std::string text;
};

// Writes the value indented by two blanks per level, <, > and & as they
// are, C0 and C1 controls as \u00XX, and a line break. Objects keep the
// order of the json type: sorted keys for nlohmann::json, insertion order
// for nlohmann::ordered_json.
errs::Error writeJSONValue(std::ostream& w, const nlohmann::json& value);
errs::Error writeJSONValue(std::ostream& w, const nlohmann::ordered_json& value);
// The value's text as writeJSONValue lays it out, without the line break;
// htmlEscape also writes <, > and & as \u003c, \u003e and \u0026. A number
// that is not finite fails: "cannot write NaN as a JSON number" (or +Inf, -Inf).
errs::Result<std::string> encodeJSONText(const nlohmann::ordered_json& value, bool htmlEscape);
// Re-indents ready-made JSON text the same way; numbers and strings keep their
// text, but for C1 controls in strings, written as \u00XX.
errs::Error writeJSONValue(std::ostream& w, const RawJSON& value);

// Text from elsewhere in a record shown on a terminal (CSV at a terminal):
// escaped as textfmt::terminalSafe escapes it, but tabs kept.
std::string terminalSafeKeepingTabs(std::string_view text);

// A table: headings, a rule of "─" and the rows, each cell padded with one
// blank on each side to its column's display width. No line break at the end.
std::string renderTableString(const std::vector<std::string>& headers,
                              const std::vector<Row>& rows);
// The table and a line break.
void renderTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                 std::ostream& out = std::cout);

// The cells of a table read where they are, for tables too large to copy
// into rows (a query's answer).
class TableCells {
 public:
  virtual ~TableCells() = default;
  virtual size_t rowCount() const = 0;
  virtual size_t cellCount(size_t row) const = 0;
  // Valid until the next call.
  virtual std::string_view cell(size_t row, size_t col) const = 0;
  // The cell's display width; a source that knows it saves measuring twice.
  virtual size_t width(size_t row, size_t col) const;
};
// renderTableString's text of the headings and cells and a line break,
// written to out in pieces of about 64 KiB: time and memory grow with the
// text alone. False when a write to out failed.
[[nodiscard]] bool streamTable(std::ostream& out, const std::vector<std::string>& headers,
                               const TableCells& cells);

// Key/value view: a table without headings whose first column is bold.
std::string renderKV(const std::vector<Row>& rows);
// The view and a line break; nothing for no rows.
void printKVTable(const std::vector<Row>& rows, std::ostream& out = std::cout);

// Fills lines greedily with the words of text, at most width characters
// per line unless a word alone is longer.
std::string wrapText(const std::string& text, int width);

// Local "YYYY-MM-DD hh:mm"; "never" for none, an invalid timestamp or the zero time.
std::string formatTimestamp(const google::protobuf::Timestamp* ts);

// Asks the question with " [y/N] " on the error output and reads one
// answer line: true for y or yes. Any other answer prints "Aborted." and
// gives false. Fails when the input is not a terminal.
errs::Result<bool> confirmPrompt(Env& env, const std::string& question);

// Handler of the verbs that are not implemented: a note on standard error, success.
errs::Error stubNotImplemented(Env& env);

// One key=value argument.
struct kv {
  std::string key;
  std::string value;

  bool operator==(const kv&) const = default;
};
// Splits each argument at its first "="; the key must not be empty.
errs::Result<std::vector<kv>> parseKVOrdered(const std::vector<std::string>& args);
// The same pairs as a map; a repeated key keeps its last value.
errs::Result<std::map<std::string, std::string>> parseKV(const std::vector<std::string>& args);

}  // namespace tavrik
