// unit import: a CSV file's rows matched to a part's fields, checked with
// the field rules, and recorded in batches.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/unitapi/unitapi.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/unitfields/unitfields.h"
#include "tavrik/v1/unit_service.pb.h"

namespace tavrik {

// Rows per CreateUnits call.
inline constexpr size_t kImportBatch = 500;
// The largest file read: far above a large batch (100,000 rows take a few
// MiB), yet within what the rows checked in memory can take.
inline constexpr size_t kMaxImportBytes = size_t{128} << 20;

// A CSV file read whole and checked for faults. Rows are read again from
// text as they are checked, so only what a row leaves behind is kept.
struct ImportFile {
  std::string path;
  std::string text;
  bool headingRow = true;
  // The first record's cells trimmed, or "column 1" ... up to the widest record.
  std::vector<std::string> headings;
  // The whole text is UTF-8, so no cell needs checking on its own.
  bool utf8 = false;
};
// Fails with "cannot read %s", "%s is longer than <limit>: ...", "%s is not
// a readable CSV: %v" or "%s holds no rows".
errs::Result<ImportFile> readImportFile(const std::string& path, bool headingRow,
                                        size_t limit = kMaxImportBytes);

// Field key to column, from 0.
using ColumnMapping = std::map<std::string, size_t>;

// Lower case, then only a-z and 0-9: "Serial No." is "serialno".
std::string normalizeHeading(std::string_view heading);
// A column by heading (ignoring case) or by position from 1.
errs::Result<size_t> resolveColumn(const std::vector<std::string>& headings, std::string_view text);
// The --map items in order, then every other field guessed from the
// headings: exact matches before prefix matches, a key before a label.
errs::Result<ColumnMapping> buildMapping(const unitfields::Fields& fields,
                                         const std::vector<std::string>& headings,
                                         const std::vector<std::string>& items);
// A part whose units the mapping cannot tell apart.
errs::Error mappingProblem(const v1::Part& part, const ColumnMapping& mapping);

struct Refusal {
  int line = 0;
  std::string reason;
};
struct ImportRow {
  int line = 0;
  unitfields::Values values;  // as read: trimmed, non-empty cells of mapped fields
};
// What checking the rows left.
struct CheckedRows {
  size_t checked = 0;
  size_t readyCount = 0;
  std::vector<Refusal> refusals;
  std::vector<ImportRow> ready;    // resolved values, kept when asked for
  std::vector<ImportRow> preview;  // the first ready rows as read
};
// Checks every data row of the file: part values resolved, the field rules,
// the serial number, and a serial number an earlier ready row has.
errs::Result<CheckedRows> checkRows(const ImportFile& file, const v1::Part& part,
                                    const ColumnMapping& mapping,
                                    const std::optional<PartValueResolver>& resolver,
                                    bool keepReady);

// What the cloud did with the rows sent.
struct RecordedRows {
  size_t recorded = 0;
  size_t alreadyPresent = 0;
  std::vector<Refusal> refusals;
};
// Counts one CreateUnits answer for its batch. A result for no row of the
// batch, or a second one for a row, is a bad reply; a row without a result
// is refused.
errs::Error countResults(const v1::CreateUnitsResponse& resp, std::span<const ImportRow> batch,
                         RecordedRows* out);

// "  line %-4d %s" for the first 20, then how many more.
void printRefusals(std::ostream& out, const std::vector<Refusal>& refusals);

}  // namespace tavrik
