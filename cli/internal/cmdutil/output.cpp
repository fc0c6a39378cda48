/*
 * Shared output helpers for commands. JSON values go through the recursive encodeJSON, and
 * ready-made JSON text is re-laid by indentJSON; both end in writeOut, which adds the line break
 * and checks the stream. Tables are laid out by layTable into a TableText buffer: renderRows keeps
 * the whole text, while streamTable hands it to a stream in pieces as rows are added. The
 * remaining functions check --format, wrap words, format timestamps, ask the yes/no question and
 * split key=value arguments, each on its own.
 */
#include "cli/internal/cmdutil/output.h"

#include <google/protobuf/timestamp.pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <istream>
#include <ostream>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/verb.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Bold and reset escape sequences put around cell text; they are added outside the measured
// widths, so padding is unaffected.
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kPlain = "\x1b[0m";

// A line break and two blanks per level: depth 3 gives "\n" and six blanks.
void appendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Recursive; depth is the nesting level of v. The first error returns at once and leaves out
// partly written, but every caller discards out on error.
template <class J>
errs::Error encodeJSON(const J& v, int depth, std::string& out,
                       textfmt::JSONEscape escape = textfmt::JSONEscape::kUnicode) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case T::number_float: {
      double d = v.template get<double>();
      // NaN and the infinities have no JSON form, so they fail instead of producing text.
      if (!std::isfinite(d)) {
        return errs::New("cannot write " + textfmt::formatFloatG(d) + " as a JSON number");
      }
      // Negative zero compares equal to 0, so the sign bit is tested to keep it: -0.0 is written
      // "-0".
      out += d == 0 && std::signbit(d) ? "-0" : textfmt::formatFloatJSON(d);
      return {};
    }
    case T::string:
      textfmt::appendJSONString(out, v.template get_ref<const std::string&>(), escape);
      return {};
    // Binary values become a one-line array of byte numbers: bytes 1 and 2 give [1,2].
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return {};
    }
    case T::array: {
      // An empty array stays "[]" on one line instead of brackets on separate lines.
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendIndent(out, depth + 1);
        if (auto err = encodeJSON(item, depth + 1, out, escape)) return err;
      }
      // The closing bracket goes on its own line at the container's own depth.
      appendIndent(out, depth);
      out += ']';
      return {};
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendIndent(out, depth + 1);
        textfmt::appendJSONString(out, it.key(), escape);
        out += ": ";
        if (auto err = encodeJSON(it.value(), depth + 1, out, escape)) return err;
      }
      appendIndent(out, depth);
      out += '}';
      return {};
    }
  }
  // Fallback for a type value the switch does not name; written as null.
  out += "null";
  return {};
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Re-lays valid JSON text: two blanks per level, "key": value, empty
// containers kept as {} and []; tokens are copied unchanged but for the
// C1 controls in strings.
std::string indentJSON(std::string_view s) {
  std::string out;
  int depth = 0;
  size_t i = 0;
  auto nextSignificant = [&](size_t from) {
    while (from < s.size() && isJSONSpace(s[from])) ++from;
    return from;
  };
  while (i < s.size()) {
    char c = s[i];
    if (isJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      // Scans to the closing quote, skipping the character after each backslash so that an escaped
      // quote does not end the string. The whole string, quotes included, is copied with C1
      // controls escaped.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      textfmt::appendJSONWithC1Escaped(out, s.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        // Looks past blanks: if the next token closes the container, both brackets are written
        // together, e.g. "[ ]" becomes "[]".
        size_t next = nextSignificant(i + 1);
        if (next < s.size() && (s[next] == '}' || s[next] == ']')) {
          out += c;
          out += s[next];
          i = next + 1;
          continue;
        }
        out += c;
        // Depth is raised before the break, so the first member sits one level deeper than its
        // opener.
        appendIndent(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // Depth is lowered before the break, so the closer lines up with the line of its opener.
        appendIndent(out, --depth);
        out += c;
        break;
      case ',':
        out += ',';
        appendIndent(out, depth);
        break;
      case ':':
        // One blank after the colon, the same "key": value form that encodeJSON writes.
        out += ": ";
        break;
      // Numbers, true, false and null are copied character by character; blanks between tokens
      // were already dropped above.
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

// The flush makes a failed write show in the stream state, and such a failure is reported as a
// marshal error.
errs::Error writeOut(std::ostream& w, const std::string& text) {
  w << text << '\n';
  w.flush();
  if (!w) return errs::Wrap("marshal json: ", errs::New("write failed"));
  return {};
}

template <class J>
errs::Error writeEncoded(std::ostream& w, const J& value) {
  std::string text;
  // The value is encoded completely before anything is written, so an encoding error leaves w
  // untouched.
  if (auto err = encodeJSON(value, 0, text)) return errs::Wrap("marshal json: ", err);
  return writeOut(w, text);
}

constexpr size_t kTableChunk = 64 * 1024;

// Collects a table's text; with an output stream, hands it on in pieces.
struct TableText {
  std::string text;
  // When null, drain never writes and the whole table stays in text.
  std::ostream* out = nullptr;
  // Set by the first failed write. Later pieces are discarded, but text is still cleared, so
  // memory stays bounded.
  bool failed = false;

  // With all false, text is written only once it holds at least kTableChunk bytes; with all true,
  // whatever remains is written.
  void drain(bool all) {
    if (out == nullptr || (!all && text.size() < kTableChunk)) return;
    if (!failed) {
      out->write(text.data(), static_cast<std::streamsize>(text.size()));
      failed = !*out;
    }
    text.clear();
  }
};

// Cells held as rows of strings.
class RowCells final : public TableCells {
 public:
  // Holds only a reference, so the rows must outlive this object; in renderRows it lives for the
  // layTable call.
  explicit RowCells(const std::vector<Row>& rows) : rows_(rows) {}
  size_t rowCount() const override { return rows_.size(); }
  size_t cellCount(size_t row) const override { return rows_[row].size(); }
  std::string_view cell(size_t row, size_t col) const override { return rows_[row][col]; }

 private:
  const std::vector<Row>& rows_;
};

// The table lines, joined by line breaks; bold wraps the first column's
// text when asked.
void layTable(TableText& t, const std::vector<std::string>& headers, const TableCells& cells,
              bool boldFirst) {
  const size_t rows = cells.rowCount();
  size_t cols = headers.size();
  // Columns are the larger of the heading count and the longest row. Headings 2 and a row of 3
  // cells give 3 columns, the third with a blank heading; shorter rows are padded with blanks.
  for (size_t r = 0; r < rows; ++r) cols = std::max(cols, cells.cellCount(r));
  // No headings and no cells in any row: nothing is laid out.
  if (cols == 0) return;

  std::vector<size_t> headerWidths(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) headerWidths[i] = textfmt::displayWidth(headers[i]);
  std::vector<size_t> widths(headerWidths);
  widths.resize(cols, 0);
  // Each column's width is the largest display width among its heading and its cells.
  for (size_t r = 0; r < rows; ++r) {
    const size_t n = cells.cellCount(r);
    for (size_t i = 0; i < n; ++i) {
      widths[i] = std::max(widths[i], cells.width(r, i));
    }
  }

  // cellAt(i) gives cell i and its width.
  auto line = [&](auto cellAt, size_t n, bool bold) {
    for (size_t i = 0; i < cols; ++i) {
      auto [cell, w] = i < n ? cellAt(i) : std::pair<std::string_view, size_t>();
      t.text += ' ';
      if (bold && i == 0) {
        t.text += kBold;
        t.text += cell;
        t.text += kPlain;
      } else {
        t.text += cell;
      }
      // This cannot go negative, because widths[i] is the maximum of these same widths.
      t.text.append(widths[i] - w + 1, ' ');
    }
  };

  bool first = true;
  if (!headers.empty()) {
    line([&](size_t i) { return std::pair<std::string_view, size_t>(headers[i], headerWidths[i]); },
         headers.size(), false);
    t.text += '\n';
    size_t total = 0;
    // The rule spans the same widths + 2 per column as the lines: widths 3 and 5 give 12 "─", one
    // display column each.
    for (size_t w : widths) total += w + 2;
    for (size_t i = 0; i < total; ++i) t.text += "\u2500";
    first = false;
  }
  for (size_t r = 0; r < rows; ++r) {
    // Every row after the first, or after the rule, starts with a line break, so the text ends
    // without one.
    if (!first) t.text += '\n';
    first = false;
    line([&](size_t i) { return std::pair(cells.cell(r, i), cells.width(r, i)); },
         cells.cellCount(r), boldFirst);
    // Draining after each row keeps a streamed table's buffer near one chunk plus one row.
    t.drain(false);
  }
}

std::string renderRows(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                       bool boldFirst) {
  TableText t;
  layTable(t, headers, RowCells(rows), boldFirst);
  // t.out is null here, so nothing was written and the whole text is returned.
  return std::move(t.text);
}

}  // namespace

void addFormatFlag(FlagBinder& f, std::string* field) {
  f.string(field, "format", "", "text", "output format: text or json");
}

errs::Result<bool> wantJSON(const std::string& format) {
  if (auto err = checkTextOrJSON(format)) return err;
  return format == "json";
}

errs::Error checkTextOrJSON(const std::string& value) {
  if (value == "text" || value == "json") return {};
  return errs::New("unknown --format " + textfmt::quote(value) + " (want text or json)");
}

errs::Error writeJSONValue(std::ostream& w, const nlohmann::json& value) {
  return writeEncoded(w, value);
}

errs::Error writeJSONValue(std::ostream& w, const nlohmann::ordered_json& value) {
  return writeEncoded(w, value);
}

errs::Result<std::string> encodeJSONText(const nlohmann::ordered_json& value, bool htmlEscape) {
  std::string text;
  if (auto err =
          encodeJSON(value, 0, text,
                     htmlEscape ? textfmt::JSONEscape::kHTML : textfmt::JSONEscape::kUnicode)) {
    return err;
  }
  return text;
}

errs::Error writeJSONValue(std::ostream& w, const RawJSON& value) {
  // The whole text is validated first, so indentJSON can rely on closed strings and balanced
  // brackets.
  if (!nlohmann::json::accept(value.text)) {
    return errs::Wrap("marshal json: ", errs::New("invalid JSON text"));
  }
  return writeOut(w, indentJSON(value.text));
}

// Splits at each tab, escapes the pieces between tabs and puts literal tabs back: "a\tb" becomes
// terminalSafe("a"), a tab, then terminalSafe("b").
std::string terminalSafeKeepingTabs(std::string_view text) {
  std::string out;
  for (size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t')) {
    out += textfmt::terminalSafe(text.substr(0, tab));
    out += '\t';
    text.remove_prefix(tab + 1);
  }
  out += textfmt::terminalSafe(text);
  return out;
}

std::string renderTableString(const std::vector<std::string>& headers,
                              const std::vector<Row>& rows) {
  return renderRows(headers, rows, false);
}

// The default measures the cell's display width; a source that stores widths can override it.
size_t TableCells::width(size_t row, size_t col) const {
  return textfmt::displayWidth(cell(row, col));
}

bool streamTable(std::ostream& out, const std::vector<std::string>& headers,
                 const TableCells& cells) {
  TableText t;
  t.out = &out;
  layTable(t, headers, cells, false);
  // The final line break, then drain(true) writes what is left; failed covers every piece.
  t.text += '\n';
  t.drain(true);
  return !t.failed;
}

void renderTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                 std::ostream& out) {
  out << renderTableString(headers, rows) << '\n';
}

std::string renderKV(const std::vector<Row>& rows) { return renderRows({}, rows, true); }

void printKVTable(const std::vector<Row>& rows, std::ostream& out) {
  // With no rows, not even a line break is written.
  if (rows.empty()) return;
  out << renderKV(rows) << '\n';
}

// Lengths count code points, not display width. With width 5, "aa bb cc" gives "aa bb\ncc". A word
// longer than width sits alone on its line, and a width of 0 or less puts each word on its own
// line. Blank or empty text gives "".
std::string wrapText(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string current;
  size_t currentLen = 0;
  for (auto& word : textfmt::fields(text)) {
    size_t len = textfmt::codePointCount(word);
    if (current.empty()) {
      current = std::move(word);
      currentLen = len;
    } else if (static_cast<long>(currentLen + 1 + len) <= width) {
      current += ' ';
      current += word;
      currentLen += 1 + len;
    } else {
      lines.push_back(std::move(current));
      current = std::move(word);
      currentLen = len;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return textfmt::join(lines, "\n");
}

std::string formatTimestamp(const google::protobuf::Timestamp* ts) {
  // 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  constexpr int64_t kMinSeconds = -62135596800;
  constexpr int64_t kEndSeconds = 253402300800;
  if (ts == nullptr) return "never";
  int64_t secs = ts->seconds();
  int32_t nanos = ts->nanos();
  // Seconds outside the four-digit years, or nanos outside 0 to 999999999, count as invalid.
  if (secs < kMinSeconds || secs >= kEndSeconds || nanos < 0 || nanos > 999999999) return "never";
  // The very start of year 1 is treated as the zero time.
  if (secs == kMinSeconds && nanos == 0) return "never";
  auto t = static_cast<time_t>(secs);
  std::tm tm{};
  // Converted in the local time zone; seconds and nanos are dropped from the text.
  localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

errs::Result<bool> confirmPrompt(Env& env, const std::string& question) {
  // Without a terminal nothing is read; the user error points to --force.
  if (!env.stdinIsTerminal) {
    return errs::User(
        "this needs confirmation and stdin is not a terminal: pass --force to proceed without it");
  }
  env.err << question << " [y/N] ";
  env.err.flush();
  std::string line;
  // At end of input the line stays empty, which counts as no. The answer is trimmed and
  // lowercased, so " YES " is accepted.
  std::getline(env.in, line);
  std::string answer = textfmt::asciiLower(textfmt::trimSpace(line));
  if (answer == "y" || answer == "yes") return true;
  env.err << "Aborted.\n";
  return false;
}

errs::Error stubNotImplemented(Env& env) {
  // After the note the handler returns success, so the command exits normally.
  env.err << env.commandPath << ": not yet implemented\n";
  return {};
}

errs::Result<std::vector<kv>> parseKVOrdered(const std::vector<std::string>& args) {
  std::vector<kv> out;
  for (const auto& arg : args) {
    size_t eq = arg.find('=');
    // An empty key fails, but an empty value is allowed. Only the first "=" splits: "a=b=c" gives
    // key "a" and value "b=c".
    if (eq == std::string::npos || eq == 0) {
      return errs::New("invalid datapoint " + textfmt::quote(arg) + ": expected key=value");
    }
    out.push_back(kv{arg.substr(0, eq), arg.substr(eq + 1)});
  }
  return out;
}

errs::Result<std::map<std::string, std::string>> parseKV(const std::vector<std::string>& args) {
  auto pairs = parseKVOrdered(args);
  if (!pairs.ok()) return pairs.error();
  std::map<std::string, std::string> out;
  // The map orders pairs by key, not by argument order.
  for (auto& p : *pairs) out[p.key] = std::move(p.value);
  return out;
}

}  // namespace tavrik
