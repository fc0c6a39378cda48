// The data group's pieces: the queries built for a named dataset, the SQL
// text of data sqlquery, and the answer written as a table, CSV or JSON to
// standard output or to a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// ---- queries of a named dataset ----

// The database's current time, as relativeTimeToSQL writes it.
inline constexpr std::string_view kSQLNow = "now()";

// s ready to stand between single quotes in a ClickHouse string literal:
// each backslash and single quote preceded by a backslash.
std::string escapeSQLString(std::string_view s);

// A time argument as a ClickHouse time expression:
//   "", now (any case)             now()
//   30s, 15m, 6h, 7d, 2w           now() - INTERVAL <n> SECOND|MINUTE|HOUR|DAY|WEEK
//   2026-01-02, 2026-01-02 15:04:05 (local), 2026-01-02T15:04:05.5+01:00,
//   today, yesterday (local midnight)
//                                  toDateTime64('<UTC time>', 9, 'UTC')
// Anything else (1.5h, +3h, a lone d, 30 m) is refused: the database would
// reject it or read it as something else. now gives the local midnights.
errs::Result<std::string> relativeTimeToSQL(std::string_view value,
                                            std::chrono::system_clock::time_point now);

// --limit as the request's 32-bit field and the query's row limit: 1 to
// 2147483647. The 10000 of the help is the cloud's to enforce.
errs::Result<int32_t> checkLimit(int64_t limit);

// One SELECT each; start and end are time expressions, end kSQLNow for no
// upper bound; an empty station does not filter.
std::string buildLogsSQL(std::string_view start, std::string_view end, std::string_view station,
                         int32_t limit);
std::string buildAuditSQL(std::string_view start, std::string_view end, int32_t limit);
std::string buildMetricSQL(std::string_view metric, std::string_view start, std::string_view end,
                           std::string_view station, int32_t limit);

// The query of data query: "logs" and "audit" (exactly) name their tables,
// any other name a gauge metric. Fails on a time argument relativeTimeToSQL
// refuses or on text that is not UTF-8.
errs::Result<std::string> buildDatasetSQL(std::string_view dataset, std::string_view since,
                                          std::string_view until, std::string_view station,
                                          int32_t limit, std::chrono::system_clock::time_point now);

// The SQL of data sqlquery: the arguments joined by blanks, as they are;
// without arguments standard input, trimmed, unless it is a terminal.
errs::Result<std::string> resolveSQL(const std::vector<std::string>& args, Env& env);

// ---- the answer ----

// A QueryDataResponse read in place from its wire form: the names and
// cells are views into the one buffer the answer came in, so a large
// answer costs no allocation per cell. total_rows is not read.
class QueryAnswer {
 public:
  // wire stays alive (through owner) as long as the answer. Fails on bytes
  // that are not a QueryDataResponse.
  static errs::Result<QueryAnswer> parse(std::string_view wire, std::shared_ptr<const void> owner);
  static errs::Result<QueryAnswer> parse(std::string wire);
  // The same for the message in pieces, one after the other, as gRPC
  // received it: read where they are, but for the few columns and rows
  // that span two pieces, which are copied.
  static errs::Result<QueryAnswer> parse(std::span<const std::string_view> pieces,
                                         std::shared_ptr<const void> owner);

  const std::vector<std::string_view>& columns() const { return columns_; }
  size_t rowCount() const { return starts_.size() - 1; }
  // Values in all rows.
  size_t cellCount() const { return cells_.size(); }
  // The values of row r in column order, as many as the row has.
  std::span<const std::string_view> row(size_t r) const {
    return {cells_.data() + starts_[r], cells_.data() + starts_[r + 1]};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::deque<std::string> spanning_;  // columns and rows that span two pieces
  std::vector<std::string_view> columns_;
  std::vector<std::string_view> cells_;
  std::vector<size_t> starts_{0};  // row r is cells_[starts_[r], starts_[r + 1])
};

enum class QueryFormat { Table, CSV, JSON };

// table, csv or json, exactly.
errs::Result<QueryFormat> parseQueryFormat(const std::string& format);

// Each writes the answer in its form. A failed write to out ends the
// writing with an error.
//   table: the columns' names as headings, "No results." for no rows, then
//          "%d row(s)"; text from the cloud escaped for the terminal
//   csv:   a record of names, one per row; a field holding a comma, a double
//          quote, CR or LF, beginning with white space, or exactly \. is
//          quoted, its double quotes doubled. The cloud's bytes as they are,
//          unless forTerminal: then escaped as the table escapes them, tabs
//          kept, before the quoting
//   json:  an array of one object per row, members in byte order of the
//          names, <, > and & as \u003c \u003e \u0026, C0 and C1 controls
//          as \u00XX; null for no rows
[[nodiscard]] errs::Error writeTable(std::ostream& out, const QueryAnswer& answer);
[[nodiscard]] errs::Error writeCSV(std::ostream& out, const QueryAnswer& answer, bool forTerminal);
[[nodiscard]] errs::Error writeJSON(std::ostream& out, const QueryAnswer& answer);

// The file of --output while it is written: a temporary file beside it,
// renamed into place by commit(). Until then the file at the path is
// untouched, and the temporary file is removed when the object goes, or
// when SIGINT, SIGTERM or SIGHUP ends the process.
// A path that names a device or a pipe is written directly.
class OutputFile {
 public:
  // Creates the temporary file (with the mode a new file gets, 0666 less
  // the umask, or an existing file's mode); fails as "create output file: ...".
  static errs::Result<std::unique_ptr<OutputFile>> create(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream();
  // Closes the file and puts it in place; any failure of a write before,
  // of the close or of the rename is returned and nothing is left behind.
  [[nodiscard]] errs::Error commit();

 private:
  struct Impl;
  explicit OutputFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the answer in format to the file when one is given, else to out,
// whose failure is left to the root to report; outIsTerminal says that out
// is a terminal, where CSV is escaped.
[[nodiscard]] errs::Error writeOutput(std::ostream& out, bool outIsTerminal, OutputFile* file,
                                      QueryFormat format, const QueryAnswer& answer);

}  // namespace tavrik
