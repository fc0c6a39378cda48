// CSV records: records end at "\n" or "\r\n" (a "\r" before either end of a
// line is dropped, in quoted cells too), empty lines are skipped, any record
// may have any number of cells, a quoted cell runs to its closing quote (""
// standing for one quote) over commas and line ends, and a quote anywhere else
// is a fault. Blanks are kept. Faults name the physical line and the byte
// column, from 1.
//
//   csvread::Reader r(text);
//   std::vector<std::string> cells;
//   while (r.next(cells)) use(cells);
//   if (r.error()) return r.error();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace csvread {

class Reader {
 public:
  // With skipBOM, a UTF-8 byte-order mark at the start of text is not part
  // of the first cell (columns on the first line still count its bytes).
  explicit Reader(std::string_view text, bool skipBOM = false);

  // The next record's cells, reusing the strings of cells. False at the end
  // of the text or at a fault, which error() then holds.
  bool next(std::vector<std::string>& cells);
  const errs::Error& error() const { return err_; }
  // The physical line the last record began on.
  int recordLine() const { return recordLine_; }

 private:
  // The next physical line without its line end; false at the end.
  bool nextLine();
  errs::Error fault(int line, size_t column, bool quoted) const;

  std::string_view rest_;
  std::string_view line_;   // what is left of the current line
  bool lineEnded_ = false;  // the current line had a line end
  int numLine_ = 0;
  size_t firstLineColumn_ = 1;  // the column the first line's text starts at
  int recordLine_ = 0;
  errs::Error err_;
};

}  // namespace csvread
