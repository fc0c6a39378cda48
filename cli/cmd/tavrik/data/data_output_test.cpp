// A query's answer as a table, CSV and JSON, read in place from its wire
// form, and the --output file on a real file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/data/data.h"
#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/file_text.h"
#include "testing/process.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Cells = std::vector<std::vector<std::string>>;

// Every column gets type "String"; the writers never show it, nor total_rows.
v1::QueryDataResponse response(const std::vector<std::string>& columns, const Cells& rows) {
  v1::QueryDataResponse r;
  for (const auto& c : columns) {
    auto* col = r.add_columns();
    col->set_name(c);
    col->set_type("String");
  }
  for (const auto& row : rows) {
    auto* out = r.add_rows();
    for (const auto& v : row) out->add_values(v);
  }
  r.set_total_rows(987654);  // never shown
  return r;
}

// Serializes and parses back; on failure the test is marked failed and an empty answer is
// returned, so the caller goes on.
QueryAnswer answer(const std::vector<std::string>& columns, const Cells& rows) {
  auto a = QueryAnswer::parse(response(columns, rows).SerializeAsString());
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? std::move(*a) : QueryAnswer();
}

using Writer = errs::Error (*)(std::ostream&, const QueryAnswer&);

// CSV with the cloud's bytes, as for a file or a pipe, and as for a terminal.
errs::Error csvAsIs(std::ostream& out, const QueryAnswer& a) { return writeCSV(out, a, false); }
// forTerminal = true, wrapped to match the Writer signature.
errs::Error csvAtTerminal(std::ostream& out, const QueryAnswer& a) {
  return writeCSV(out, a, true);
}

// Runs a writer into a string stream and expects no error.
std::string written(Writer w, const QueryAnswer& a) {
  std::ostringstream out;
  errs::Error err = w(out, a);
  EXPECT_FALSE(err) << err.text();
  return out.str();
}

// n box-drawing U+2500 characters, the table's rule under its headings; n is the heading line's
// display width.
std::string rule(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return s;
}

// ---- reading the answer

TEST(QueryAnswer, ReadsTheWireFormInPlace) {
  // Protocol text of another schema's fields in between: unknown numbers of
  // every wire type, and known numbers with the wrong type, are skipped.
  std::string wire;
  // One byte holds the tag only while field << 3 | type is below 128; len writes its length as one
  // byte, so every value here is shorter than 128 bytes.
  auto tag = [&](int field, int type) { wire += static_cast<char>(field << 3 | type); };
  auto len = [&](int field, const std::string& v) {
    tag(field, 2);
    wire += static_cast<char>(v.size());
    wire += v;
  };
  // A row message: field 1 "x", then field 1 of length 0; a row ahead of the columns is still read
  // in order.
  len(2, std::string("\x0a\x01x\x0a\x00", 5));  // a row before the columns: "x", ""
  // 150 as a varint: 0x96 carries the low seven bits (22) with the continue bit, 0x01 adds 128.
  tag(9, 0), wire += "\x96\x01";                // varint 150
  // A column: name "id" in field 1, type "String" in field 2, which the reader ignores.
  len(1, "\x0a\x02id\x12\x06String");           // column id
  tag(7, 1), wire += std::string(8, '\x01');    // fixed64
  tag(8, 5), wire += std::string(4, '\x02');    // fixed32
  // Field 1 as a varint is not a column: only kLen fields 1 and 2 are read.
  tag(1, 0), wire += '\x05';                    // columns as a varint: skipped
  // A column naming itself twice keeps the last name, "b"; field 3 as a varint is skipped inside
  // the column.
  len(1,
      "\x0a\x01"
      "a\x0a\x01"
      "b\x18\x01");           // name twice: the last; unknown field 3
  // An empty row message still counts as a row, with no cells.
  len(2, "");                 // a row without values
  tag(3, 0), wire += '\x07';  // total_rows
  // Inside a row only field 1 gives cells, so "z" in field 2 is dropped and the row is "a,b" and
  // "".
  len(2, std::string("\x0a\x03"
                     "a,b\x12\x01z\x0a\x00",
                     10));  // field 2 of a row is not a value

  auto a = QueryAnswer::parse(wire);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->columns(), (std::vector<std::string_view>{"id", "b"}));
  ASSERT_EQ(a->rowCount(), 3u);
  auto row = [&](size_t r) {
    auto cells = a->row(r);
    return std::vector<std::string_view>(cells.begin(), cells.end());
  };
  EXPECT_EQ(row(0), (std::vector<std::string_view>{"x", ""}));
  EXPECT_EQ(row(1), std::vector<std::string_view>{});
  EXPECT_EQ(row(2), (std::vector<std::string_view>{"a,b", ""}));

  // Byte for byte what the protocol library makes.
  auto big = response({"c1", "c2"}, {{"1", "\xe6\x97\xa5\n"}, {std::string(300, 'v')}});
  // 300 bytes need a two-byte length varint; a three-byte UTF-8 character and a newline pass as
  // they are.
  auto b = QueryAnswer::parse(big.SerializeAsString());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->row(0)[1], "\xe6\x97\xa5\n");
  EXPECT_EQ(b->row(1)[0], std::string(300, 'v'));

  // An empty message is a valid answer with no columns and no rows.
  EXPECT_EQ(QueryAnswer::parse("")->rowCount(), 0u);
}

// The columns and then each row of an answer, as text.
std::vector<std::vector<std::string>> contents(const QueryAnswer& a) {
  std::vector<std::vector<std::string>> out;
  out.emplace_back(a.columns().begin(), a.columns().end());
  for (size_t r = 0; r < a.rowCount(); ++r) out.emplace_back(a.row(r).begin(), a.row(r).end());
  return out;
}

// wire in pieces that end where cuts say, with an empty piece after each.
errs::Result<QueryAnswer> parseInPieces(std::string_view wire, const std::vector<size_t>& cuts) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(wire.substr(from, cut - from));
    pieces.push_back({});
    from = cut;
  }
  pieces.push_back(wire.substr(from));
  return QueryAnswer::parse(pieces, nullptr);
}

// A 200-byte column type and a 300-byte cell need two-byte lengths, so some cuts split a column or
// a row and force a copy.
TEST(QueryAnswer, PiecesReadAsTheWholeMessage) {
  auto r = response({"id", "note"}, {{"1", std::string(300, 'v')}, {}, {"\xe6\x97\xa5", ""}});
  r.mutable_columns(0)->set_type(std::string(200, 't'));
  std::string wire = r.SerializeAsString();
  // A varint, a fixed64, a fixed32 and bytes of fields the answer does not
  // know.
  wire += std::string("\x48\x96\x01\x39", 4) + std::string(8, '\x01') + "\x45" +
          std::string(4, '\x02') + "\x22\x03" + "abc";
  const auto whole = QueryAnswer::parse(wire);
  ASSERT_TRUE(whole.ok());
  const auto want = contents(*whole);

  std::vector<size_t> everyByte;
  for (size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
  std::vector<std::vector<size_t>> cutsList = {everyByte};
  // Single cuts from 0 to wire.size(), both ends included, give an empty first or last piece.
  for (size_t i = 0; i <= wire.size(); ++i) cutsList.push_back({i});
  for (const auto& cuts : cutsList) {
    auto a = parseInPieces(wire, cuts);
    ASSERT_TRUE(a.ok()) << "cut at " << cuts.front() << ": " << a.error().text();
    ASSERT_EQ(contents(*a), want) << "cut at " << cuts.front() << " of " << cuts.size();
  }
}

// The cases are a row claiming 5 bytes with 3 left, a name claiming 5 inside a 2-byte column, a
// tag with no length, an unfinished varint, a group start, and field 0.
TEST(QueryAnswer, RefusesWhatIsNotTheMessage) {
  const std::string cases[] = {
      std::string("\x12\x05\x0a\x01x", 5),  // a row longer than what is left
      std::string("\x0a\x02\x0a\x05", 4),   // a name longer than its column
      "\x12",                               // a tag and nothing
      std::string("\x18\xff\xff", 3),       // a varint cut short
      "\x0b",                               // a group
      std::string("\x00\x01", 2),           // field 0
  };
  for (const auto& wire : cases) {
    auto a = QueryAnswer::parse(wire);
    ASSERT_FALSE(a.ok()) << testing::PrintToString(wire);
    EXPECT_EQ(a.error().text(), "the answer is not a QueryDataResponse");
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
    // The same bytes cut at every byte must fail too; the one-byte case has no cut.
    EXPECT_FALSE(parseInPieces(wire, everyByte).ok())
        << "in pieces: " << testing::PrintToString(wire);
  }
}

// ---- the three forms

TEST(QueryWriters, TableShowsNamesAsGivenAndCountsRows) {
  // Each column is as wide as its widest cell or heading; a line is a blank, cells joined by two
  // blanks, and a trailing blank. The first heading line is 1 + 19 + 2 + 5 + 2 + 12 + 1 = 42 wide,
  // hence rule(42).
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    Cells rows;
    std::string want;
  } cases[] = {
      {"no rows", {"time", "Value"}, {}, "No results.\n"},
      {"headings as the cloud names them, rows in order, then the count",
       {"time", "Value", "appliance_id"},
       {{"2026-01-01 10:00:00", "0.5", "st-1"}, {"2026-01-01 09:59:00", "12", "st-2"}},
       " time                 Value  appliance_id \n" + rule(42) +
           "\n"
           " 2026-01-01 10:00:00  0.5    st-1         \n"
           " 2026-01-01 09:59:00  12     st-2         \n"
           "\n"
           "2 row(s)\n"},
      {"short and long rows; wide characters take two columns",
       {"a", "b"},
       {{"\u65e5\u672c"}, {"1", "2", "extra"}},
       " a     b        \n" + rule(16) +
           "\n"
           " \u65e5\u672c           \n"
           " 1     2  extra \n"
           "\n"
           "2 row(s)\n"},
      {"controls, escapes and bytes that are not UTF-8 cannot reach the terminal",
       {"na\x1bme"},
       {{"\x1b]52;c;aGk=\x07red\xc2\x9b"}, {"tab\there\xff"}},
       " na\\x1bme                  \n" + rule(27) +
           "\n"
           " \\x1b]52;c;aGk=\\ared\\u009b \n"
           " tab\\there\\xff             \n"
           "\n"
           "2 row(s)\n"},
  };
  for (const auto& c : cases) {
    // Each case goes through the wire form first, so the table is built from a parsed answer.
    EXPECT_EQ(written(writeTable, answer(c.columns, c.rows)), c.want) << c.name;
  }
}

TEST(QueryWriters, CSVQuotesDelimitersLeadingSpaceAndEndMarker) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    Cells rows;
    std::string want;
  } cases[] = {
      {"no rows: the names alone", {"time", "Value"}, {}, "time,Value\n"},
      {"no columns and no rows", {}, {}, "\n"},
      {"plain fields stand as they are",
       {"a", "b", "c"},
       {{"1", "x y", "tail "}, {"", "", ""}},
       "a,b,c\n1,x y,tail \n,,\n"},
      {"comma, quote, CR and LF are quoted; quotes doubled, the rest as it is",
       {"name, first", "say \"hi\""},
       {{"a,b", "\"q\""}, {"cr\rhere", "lf\nhere"}, {"mid\"dle", "\r\n"}},
       "\"name, first\",\"say \"\"hi\"\"\"\n\"a,b\",\"\"\"q\"\"\"\n\"cr\rhere\",\"lf\nhere\"\n"
       "\"mid\"\"dle\",\"\r\n\"\n"},
      {"leading white space of any kind is quoted",
       {"c"},
       {{" lead"}, {"\ttab"}, {"\vvt"}, {"\u00a0nbsp"}, {"\u2003em"}, {"\u3000ideo"}, {"x\u00a0"}},
       "c\n\" lead\"\n\"\ttab\"\n\"\vvt\"\n\"\u00a0nbsp\"\n\"\u2003em\"\n\"\u3000ideo\"\n"
       "x\u00a0\n"},
      {"exactly backslash full stop is quoted, nothing like it",
       {"c"},
       {{"\\."}, {"\\.x"}, {"\\"}, {"."}},
       "c\n\"\\.\"\n\\.x\n\\\n.\n"},
      {"rows shorter or longer than the columns",
       {"a", "b"},
       {{"1"}, {"1", "2", "3"}, {}},
       "a,b\n1\n1,2,3\n\n"},
      {"bytes that are not UTF-8 pass unchanged", {"c"}, {{"\xff\xfe"}}, "c\n\xff\xfe\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(csvAsIs, answer(c.columns, c.rows)), c.want) << c.name;
  }
}

TEST(QueryWriters, CSVAtATerminalEscapesControlsButTabs) {
  struct Case {
    std::string name;
    std::string field;
    std::string want;  // the record at a terminal
  } cases[] = {
      {"a clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\a"},
      {"a window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\a"},
      {"clear screen", "\x1b[2J", "\\x1b[2J"},
      {"C1 controls, one a CSI; U+00A0 prints",
       "\xc2\x9b"
       "2J\xc2\x85\xc2\xa0",
       "\\u009b2J\\u0085\xc2\xa0"},
      {"DEL and the other C0 controls", std::string("\x00\x01\x7f", 3), "\\x00\\x01\\x7f"},
      {"tabs stay, and a leading one is quoted", "\ta\tb", "\"\ta\tb\""},
      {"escaped line breaks need no quotes", "cr\rlf\n", "cr\\rlf\\n"},
      {"quoting after the escapes", "a,\"\x1b\"", "\"a,\"\"\\x1b\"\"\""},
      {"bytes that are not UTF-8 and bidi overrides, as the table shows them", "\xff\u202e",
       "\\xff\\u202e"},
      {"other text as it is", "\u65e5\u672c \\ \U0001F600", "\u65e5\u672c \\ \U0001F600"},
  };
  for (const auto& c : cases) {
    // The field serves as both column name and only cell, so the output is the same record twice.
    const QueryAnswer a = answer({c.field}, {{c.field}});
    EXPECT_EQ(written(csvAtTerminal, a), c.want + "\n" + c.want + "\n") << c.name;
    // Elsewhere the bytes as they came, double quotes doubled.
    std::string doubled;
    // Unescaped output holds the field's bytes with quotes doubled; find is used because the
    // record may be wrapped in quotes.
    for (char ch : c.field) doubled += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    EXPECT_NE(written(csvAsIs, a).find(doubled), std::string::npos) << c.name;
  }

  // Standard output at a terminal; a file gets the bytes whatever standard
  // output is.
  const QueryAnswer a = answer({"b\x1b[2J"}, {{"\xc2\x9b"}});
  std::ostringstream terminal, pipe;
  // The terminal flag escapes only standard output; with a file, the file gets the raw bytes and
  // the stream given stays empty.
  ASSERT_FALSE(writeOutput(terminal, true, nullptr, QueryFormat::CSV, a));
  EXPECT_EQ(terminal.str(), "b\\x1b[2J\n\\u009b\n");
  ASSERT_FALSE(writeOutput(pipe, false, nullptr, QueryFormat::CSV, a));
  EXPECT_EQ(pipe.str(), "b\x1b[2J\n\xc2\x9b\n");
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/out.csv";
  auto f = OutputFile::create(path);
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::ostringstream unused;
  ASSERT_FALSE(writeOutput(unused, true, f->get(), QueryFormat::CSV, a));
  EXPECT_EQ(testkit::readFile(path), "b\x1b[2J\n\xc2\x9b\n");
  EXPECT_EQ(unused.str(), "");
}

// Members are sorted by bytes: "B" (0x42) before "a", "a" before "a_", and é's lead byte 0xC3
// last.
TEST(QueryWriters, JSONObjectsInByteOrderOfNames) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    Cells rows;
    std::string want;
  } cases[] = {
      {"no rows is null", {"a"}, {}, "null\n"},
      {"members sorted by bytes, not in column order",
       {"b", "a_", "B", "\u00e9", "a"},
       {{"1", "2", "3", "4", "5"}},
       "[\n  {\n    \"B\": \"3\",\n    \"a\": \"5\",\n    \"a_\": \"2\",\n    \"b\": \"1\",\n"
       "    \"\u00e9\": \"4\"\n  }\n]\n"},
      {"a repeated name keeps the later column the row reaches",
       {"x", "y", "x"},
       {{"first", "y1", "second"}, {"only", "y2"}},
       "[\n  {\n    \"x\": \"second\",\n    \"y\": \"y1\"\n  },\n"
       "  {\n    \"x\": \"only\",\n    \"y\": \"y2\"\n  }\n]\n"},
      {"short rows lose members, long rows their extra values, an empty row is {}",
       {"a", "b"},
       {{"1"}, {"1", "2", "3"}, {}},
       "[\n  {\n    \"a\": \"1\"\n  },\n  {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n  {}\n]\n"},
      {"<, > and & as \\u003c \\u003e \\u0026; \\n and \\t short, other controls as \\u00XX, "
       "DEL as it is, U+2028 as \\u2028, a bad byte as \\ufffd",
       {"<k&>"},
       {{"<b>&amp;</b>"}, {"q\"\\\n\t\x01\x7f"}, {"\u2028\xff"}},
       "[\n  {\n    \"\\u003ck\\u0026\\u003e\": \"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"\n"
       "  },\n  {\n    \"\\u003ck\\u0026\\u003e\": \"q\\\"\\\\\\n\\t\\u0001\x7f\"\n  },\n"
       "  {\n    \"\\u003ck\\u0026\\u003e\": \"\\u2028\\ufffd\"\n  }\n]\n"},
      {"C1 controls as \\u0080 to \\u009f in names and values, U+00A0 as it is",
       {"k\xc2\x9b"},
       {{"\xc2\x80\xc2\x9f\xc2\xa0"}},
       "[\n  {\n    \"k\\u009b\": \"\\u0080\\u009f\xc2\xa0\"\n  }\n]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(writeJSON, answer(c.columns, c.rows)), c.want) << c.name;
  }
}

// Output larger than a piece the writers hand on, and a stream that fails.
TEST(QueryWriters, LargeAnswersAndFailingStreams) {
  Cells rows;
  // Each CSV record is 2d + 8 bytes for a d-digit number, 77780 bytes over all 5000 rows, past the
  // 64 KiB Chunked hands on, so several writes are exercised.
  for (int i = 0; i < 5000; ++i) rows.push_back({std::to_string(i), "v,\"" + std::to_string(i)});
  QueryAnswer big = answer({"n", "v"}, rows);
  const std::string csv = written(csvAsIs, big);
  EXPECT_TRUE(csv.starts_with("n,v\n0,\"v,\"\"0\"\n1,\"v,\"\"1\"\n")) << csv.substr(0, 40);
  EXPECT_TRUE(csv.ends_with("\n4999,\"v,\"\"4999\"\n"));
  // The header plus 5000 records.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5001);
  const std::string table = written(writeTable, big);
  EXPECT_TRUE(table.ends_with("\n 4998  v,\"4998 \n 4999  v,\"4999 \n\n5000 row(s)\n"));
  // Headings, rule, 5000 rows, a blank line and the count line.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5004);
  const std::string json = written(writeJSON, big);
  EXPECT_TRUE(json.ends_with("  {\n    \"n\": \"4999\",\n    \"v\": \"v,\\\"4999\"\n  }\n]\n"));
  // No value holds a brace, so each { opens one row's object.
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 5000);

  for (Writer w : {writeTable, csvAsIs, csvAtTerminal, writeJSON}) {
    std::ostringstream out;
    // A stream already failed before the first write: each writer must report "write failed"
    // rather than succeed silently.
    out.setstate(std::ios::badbit);
    errs::Error err = w(out, big);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "write failed");
  }
}

TEST(QueryWriters, Formats) {
  EXPECT_EQ(*parseQueryFormat("table"), QueryFormat::Table);
  EXPECT_EQ(*parseQueryFormat("csv"), QueryFormat::CSV);
  EXPECT_EQ(*parseQueryFormat("json"), QueryFormat::JSON);
  // Names are matched exactly: no case folding and no trimming, and an empty name is refused.
  for (const char* bad : {"CSV", "text", "", "json "}) {
    auto f = parseQueryFormat(bad);
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error().text(),
              "unknown format \"" + std::string(bad) + "\" (use table, csv, or json)");
  }
}

// ---- the output file

using testkit::readFile;

// chmod after writing, since the stream creates the file with the umask applied.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using testkit::entries;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  // Restores the process umask even when an assertion ends the test early.
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

const QueryAnswer& sample() {
  // Parsed once and kept; QueryAnswer::parse of a string owns its bytes, so the views stay valid.
  static const QueryAnswer a = answer({"time", "Value"}, {{"10:00", "1,5"}});
  return a;
}

errs::Error writeTo(const std::string& path, QueryFormat format) {
  auto f = OutputFile::create(path);
  if (!f) return f.error();
  std::ostringstream unused;
  // With a file given, the writers use the file's stream and leave this one unused.
  return writeOutput(unused, false, f->get(), format, sample());
}

TEST(OutputFile, NewFileGetsTheModeLessTheUmask) {
  testing_support::TempDir dir;
  for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
    UmaskScope scope(mask);
    // to_string prints the mask in decimal: 022 is 18, 027 is 23, 077 is 63, giving the names
    // checked below.
    const std::string path = dir.path() + "/out-" + std::to_string(mask) + ".csv";
    ASSERT_FALSE(writeTo(path, QueryFormat::CSV));
    EXPECT_EQ(readFile(path), "time,Value\n10:00,\"1,5\"\n");
    EXPECT_EQ(modeOf(path), 0666 & ~mask) << std::oct << mask;
  }
  // Only the three outputs remain; no temporary file is left beside them.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"out-18.csv", "out-23.csv", "out-63.csv"}));
}

TEST(OutputFile, ReplacesAnExistingFileKeepingItsModeAndLinks) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/real.json";
  writeFile(file, std::string(10000, 'o'), 0604);
  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);

  // The link is resolved to real.json, so the temporary file lands beside it and replaces it,
  // while the link stays a link.
  ASSERT_FALSE(writeTo(link, QueryFormat::JSON));
  EXPECT_EQ(readFile(file), "[\n  {\n    \"Value\": \"1,5\",\n    \"time\": \"10:00\"\n  }\n]\n");
  // The temporary file was given the old file's mode before the rename, so 0604 survives.
  EXPECT_EQ(modeOf(file), 0604u);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(OutputFile, NothingChangesUntilCommit) {
  testing_support::TempDir dir;
  const std::string kept = dir.path() + "/kept.txt";
  writeFile(kept, "before\n", 0644);
  const std::string fresh = dir.path() + "/fresh.txt";
  // kept exists and fresh does not; both are written through a temporary file, so neither name
  // changes before commit.
  for (const std::string& path : {kept, fresh}) {
    auto f = OutputFile::create(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    (*f)->stream() << "half of it";
    EXPECT_EQ(readFile(kept), "before\n");
    // Dropped without commit, as when the call fails after the file was made.
  }
  EXPECT_EQ(readFile(kept), "before\n");
  // Dropping the uncommitted OutputFile left no temporary file and did not create fresh.txt.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"kept.txt"});
}

TEST(OutputFile, PathsThatCannotBeWritten) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/plain";
  writeFile(file, "x", 0644);
  // A missing folder fails creating the temporary file (ENOENT); the folder itself is refused as
  // EISDIR; a path under a plain file fails stat with ENOTDIR.
  const std::pair<std::string, std::string> cases[] = {
      {dir.path() + "/missing/out.csv", "no such file or directory"},
      {dir.path(), "is a directory"},
      {file + "/out.csv", "not a directory"},
  };
  for (const auto& [path, why] : cases) {
    auto f = OutputFile::create(path);
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_EQ(f.error().text(), "create output file: open " + path + ": " + why);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain"});
  EXPECT_EQ(readFile(file), "x");
}

TEST(OutputFile, FailedWritesFailTheCommandAndLeaveNothing) {
  // A device written in place: the full disk shows at the write.
  auto full = writeTo("/dev/full", QueryFormat::Table);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.text(), "write output file: write /dev/full: no space left on device");

  // A file past the size limit: the old file stays whole, no temporary is left.
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/big.csv";
  writeFile(path, "old\n", 0644);
  // 20000 records of 11 bytes plus the header are well past the 100000-byte limit set below.
  Cells rows(20000, {"0123456789"});
  QueryAnswer big = answer({"c"}, rows);
  struct sigaction ignore {
  }, old{};
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  errs::Error err;
  {
    auto f = OutputFile::create(path);
    ASSERT_TRUE(f.ok());
    std::ostringstream unused;
    // The temporary file hits the limit; commit reports the kept errno and big.csv is never
    // replaced.
    err = writeOutput(unused, false, f->get(), QueryFormat::CSV, big);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write output file: write " + path + ": file too large");
  // The old file stays whole and the temporary file is gone.
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"big.csv"});
}

// ---- the verbs' standard output

// CSV as the verbs write it: escaped when standard output is a terminal,
// the cloud's bytes in a pipe and in a file.
TEST(QueryCSVOutput, EscapedOnlyAtATerminal) {
  // The same CSV through both verbs in-process, with the terminal flag set per case; the field
  // mixes a clipboard write, a window title, a C1 CSI and a tab.
  testkit::FakeCloud cloud;
  cloud.onUnary<v1::QueryDataRequest, v1::QueryDataResponse>(
      "/tavrik.v1.AdminService/QueryData", [](const auto&, auto* resp, const auto&) {
        *resp = response({"Body\x1b[2J"}, {{"\x1b]52;c;aGk=\x07"},
                                           {"\x1b]0;title\x07\xc2\x9b"
                                            "2J\tok"}});
        return grpc::Status::OK;
      });
  testkit::CliEnv cli;
  cli.useCloud(cloud);
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/out.csv";
  const std::string raw =
      "Body\x1b[2J\n\x1b]52;c;aGk=\x07\n\x1b]0;title\x07\xc2\x9b"
      "2J\tok\n";
  // ESC, BEL and the C1 pair are escaped at a terminal; the tab stays as it is.
  const std::string escaped = "Body\\x1b[2J\n\\x1b]52;c;aGk=\\a\n\\x1b]0;title\\a\\u009b2J\tok\n";
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"query at a terminal", true, {"data", "query", "logs", "--format", "csv"}, escaped},
      {"sqlquery at a terminal",
       true,
       {"data", "sqlquery", "SELECT 1", "--format", "csv"},
       escaped},
      {"in a pipe", false, {"data", "query", "logs", "--format", "csv"}, raw},
      {"into a file from a terminal",
       true,
       {"data", "sqlquery", "SELECT 1", "--format", "csv", "-o", file},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli.term.isTerminal = c.terminal;
    auto r = cli.run(testkit::addGroup<newDataCommand>, c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // The file gets the cloud's raw bytes although standard output was a terminal.
  EXPECT_EQ(readFile(file), raw);
}

}  // namespace
}  // namespace tavrik
