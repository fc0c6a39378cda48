/*
 * Splits CSV text into records of string cells, one record per call to next. A record may span
 * several lines when a double-quoted cell contains line ends. Reader keeps the unread text, the
 * current line and its number, and the column of each byte, so it can report where a malformed
 * cell starts. The first error is stored in err_, and no later call reads past it.
 */
#include "common/pkg/csvread/csvread.h"

#include <cstring>

namespace csvread {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

}  // namespace

// When the leading kBOM is skipped, the first line's column start moves past it, so reported
// columns still count bytes of the original line.
Reader::Reader(std::string_view text, bool skipBOM) : rest_(text) {
  if (skipBOM && rest_.substr(0, kBOM.size()) == kBOM) {
    rest_.remove_prefix(kBOM.size());
    firstLineColumn_ += kBOM.size();
  }
}

// A text ending in "\n" gives no extra empty line, because nextLine returns false as soon as
// nothing is left.
bool Reader::nextLine() {
  if (rest_.empty()) return false;
  const void* nl = std::memchr(rest_.data(), '\n', rest_.size());
  if (nl == nullptr) {
    line_ = rest_;
    rest_ = {};
    lineEnded_ = false;
  } else {
    const size_t n = static_cast<const char*>(nl) - rest_.data();
    line_ = rest_.substr(0, n);
    rest_.remove_prefix(n + 1);
    lineEnded_ = true;
  }
  // "\r\n" ends a line as "\n" does; so does a "\r" at the very end.
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
  ++numLine_;
  return true;
}

errs::Error Reader::fault(int line, size_t column, bool quoted) const {
  std::string what = quoted
                         ? "a quoted cell without its closing double quote, or with text after it"
                         : "a double quote inside a cell that does not begin with one";
  std::string where =
      "parse error on line " + std::to_string(line) + ", column " + std::to_string(column);
  if (recordLine_ != line) where = "record on line " + std::to_string(recordLine_) + "; " + where;
  return errs::New(where + ": " + what);
}

bool Reader::next(std::vector<std::string>& cells) {
  // After a failure every call returns false without reading further.
  if (err_) return false;
  // Lines that hold nothing are skipped.
  do {
    if (!nextLine()) return false;
  } while (line_.empty() && lineEnded_);

  recordLine_ = numLine_;
  // Columns are 1-based byte positions, and col always matches line_[0] as line_ is consumed.
  size_t col = numLine_ == 1 ? firstLineColumn_ : 1;  // of line_[0]
  size_t count = 0;
  // Reuses strings already in cells to keep their storage. count tracks how many cells this record
  // has filled, and the resize at the end drops leftovers from a longer earlier record.
  auto cell = [&]() -> std::string& {
    if (count == cells.size()) cells.emplace_back();
    std::string& c = cells[count++];
    c.clear();
    return c;
  };

  for (;;) {
    if (line_.empty() || line_[0] != '"') {
      const size_t comma = line_.find(',');
      const std::string_view field = line_.substr(0, comma);
      // A quote in an unquoted cell is an error at that quote's column: in ab"c starting at column
      // 1 it is column 3.
      if (const size_t q = field.find('"'); q != std::string_view::npos) {
        err_ = fault(numLine_, col + q, false);
        return false;
      }
      cell().assign(field);
      // "a," yields two cells, "a" and "", because the empty rest is read as one more unquoted
      // cell.
      if (comma == std::string_view::npos) break;
      line_.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }

    // A quoted cell, which may run over several lines.
    line_.remove_prefix(1);
    col += 1;
    std::string& c = cell();
    bool more = false;
    for (;;) {
      const size_t q = line_.find('"');
      if (q != std::string_view::npos) {
        c.append(line_.substr(0, q));
        line_.remove_prefix(q + 1);
        col += q + 1;
        // A doubled quote stands for one literal quote, and the cell goes on.
        if (!line_.empty() && line_[0] == '"') {
          c += '"';
          line_.remove_prefix(1);
          col += 1;
        } else if (!line_.empty() && line_[0] == ',') {
          line_.remove_prefix(1);
          col += 1;
          more = true;
          break;
        } else if (line_.empty()) {
          break;
        } else {
          // col now points past the closing quote, so col - 1 reports the quote itself.
          err_ = fault(numLine_, col - 1, true);
          return false;
        }
      } else if (!line_.empty() || lineEnded_) {
        // The line ends inside the cell: its line end is part of the cell.
        c.append(line_);
        col += line_.size();
        if (lineEnded_) {
          c += '\n';
          col += 1;
        }
        // nextLine advances numLine_, so the line where the cell was still open is kept for the
        // error.
        const int faultLine = numLine_;
        if (!nextLine()) {
          err_ = fault(faultLine, col, true);
          return false;
        }
        col = 1;
      } else {
        // The text ends inside the cell.
        err_ = fault(numLine_, col, true);
        return false;
      }
    }
    if (!more) break;
  }
  cells.resize(count);
  return true;
}

}  // namespace csvread
