/*
 * Table tests of csvread::Reader. readAll runs a Reader to its end and collects each record's
 * cells, the line each record began on and the final error text. The cases compare these with the
 * expected records, lines and messages. Well-formed input must end with an empty error text, and a
 * fault must leave exactly the records read before it.
 */
#include "common/pkg/csvread/csvread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace csvread {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Everything one pass of a Reader yields; err is empty when the read ended without a fault.
struct Read {
  Records records;
  std::vector<int> lines;  // where each record began
  std::string err;
};

Read readAll(std::string_view text, bool skipBOM = false) {
  Read out;
  Reader r(text, skipBOM);
  std::vector<std::string> cells;
  while (r.next(cells)) {
    out.records.push_back(cells);
    // recordLine is read after next returns true, so it names the record just handed back.
    out.lines.push_back(r.recordLine());
  }
  // This is taken once next has returned false, which it does both at the end of the text and at a
  // fault.
  out.err = r.error().text();
  return out;
}

TEST(Reader, Records) {
  struct Case {
    std::string name;
    std::string text;
    Records records;
    std::vector<int> lines;
  } cases[] = {
      {"LF and CRLF ends", "a,b\r\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"no line end at the end, a lone CR there dropped", "a,b\nc\r", {{"a", "b"}, {"c"}}, {1, 2}},
      {"a CR inside a line is data", "a\rb,c\n", {{"a\rb", "c"}}, {1}},
      {"empty lines skipped but counted", "\n\r\na\n\n\nb\n", {{"a"}, {"b"}}, {3, 6}},
      {"a line of blanks is a record", "  \n", {{"  "}}, {1}},
      {"any number of cells, blanks kept",
       "a, b ,\n,\nx,y,z\n",
       {{"a", " b ", ""}, {"", ""}, {"x", "y", "z"}},
       {1, 2, 3}},
      {"quoted cells: commas, doubled quotes",
       "\"a,b\",\"say \"\"hi\"\"\",\"\"\n",
       {{"a,b", "say \"hi\"", ""}},
       {1}},
      {"a quoted cell over lines, CRLF inside read as LF",
       "\"one\r\ntwo\r\n\r\nthree\",x\r\nnext\n",
       {{"one\ntwo\n\nthree", "x"}, {"next"}},
       {1, 5}},
      {"a CR before the end of a quoted line is dropped", "\"a\r\n\",b\n", {{"a\n", "b"}}, {1}},
      {"nothing at all", "", {}, {}},
      {"only blank lines", "\n\r\n\n", {}, {}},
      {"a byte-order mark is data unless skipped",
       "\xEF\xBB\xBFserial\n",
       {{"\xEF\xBB\xBFserial"}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAll(c.text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.lines, c.lines);
  }
}

TEST(Reader, ByteOrderMark) {
  // With the mark skipped, the quote after it begins a quoted cell, so the first header comes back
  // unquoted.
  auto r = readAll("\xEF\xBB\xBF\"Serial No.\",Modem\nSN-1,q\n", true);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.records, (Records{{"Serial No.", "Modem"}, {"SN-1", "q"}}));
  // Columns on the first line still count the mark.
  EXPECT_EQ(
      readAll("\xEF\xBB\xBF"
              "a\"b\n",
              true)
          .err,
      "parse error on line 1, column 5: a double quote inside a cell that does not begin with one");
  // Only a mark at the very start of the text is skipped; one starting a later line stays part of
  // the cell.
  EXPECT_EQ(readAll("x\n\xEF\xBB\xBFy\n", true).records, (Records{{"x"}, {"\xEF\xBB\xBFy"}}));
}

// Columns count bytes from 1, and an unclosed quoted cell is reported just past the text's last
// byte: a,"b has four bytes, giving column 5, and a,"b with a line end gives 6. When the fault
// lies on a later line than its record began, the message is led by the record's line.
TEST(Reader, Faults) {
  struct Case {
    std::string text;
    std::string err;
    size_t before;  // records read before the fault
  } cases[] = {
      {"a,b\"c\n",
       "parse error on line 1, column 4: a double quote inside a cell that does not begin with one",
       0},
      {"ok\nx, \"quoted\"\n",
       "parse error on line 2, column 4: a double quote inside a cell that does not begin with one",
       1},
      {"\"ab\"c,d\n",
       "parse error on line 1, column 4: a quoted cell without its closing double quote, or with "
       "text after it",
       0},
      {"\"ab\" ,d\n",
       "parse error on line 1, column 4: a quoted cell without its closing double quote, or with "
       "text after it",
       0},
      {"a,\"b",
       "parse error on line 1, column 5: a quoted cell without its closing double quote, or with "
       "text after it",
       0},
      {"a,\"b\n",
       "parse error on line 1, column 6: a quoted cell without its closing double quote, or with "
       "text after it",
       0},
      {"h\n\"x\ny\nz\n",
       "record on line 2; parse error on line 4, column 3: a quoted cell without its closing "
       "double quote, or with text "
       "after it",
       1},
      {"\"x\ny\"z\n",
       "record on line 1; parse error on line 2, column 2: a quoted cell without its closing "
       "double quote, or with text "
       "after it",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = readAll(c.text);
    EXPECT_EQ(r.err, c.err);
    // Records before the faulty one still reach the caller; the faulty record itself never does.
    EXPECT_EQ(r.records.size(), c.before);
  }
}

}  // namespace
}  // namespace csvread
