/*
 * Tests the command output helpers: the --format check, JSON written from nlohmann values and from
 * ready-made text, table and key-value rendering, word wrapping, timestamp display in a chosen
 * local zone, the confirmation prompt, the not-implemented stub and key=value argument parsing.
 * Each table case runs through both the whole-string renderer and the streaming one over a
 * TableCells view, so the two must agree byte for byte apart from the final line break.
 */
#include "cli/internal/cmdutil/output.h"

#include <fcntl.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/verb.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

using nlohmann::ordered_json;

TEST(FormatFlag, CheckAndWant) {
  struct Case {
    std::string value;
    std::string wantErr;
  };
  const Case cases[] = {
      {"text", ""},
      {"json", ""},
      {"JSON", R"(unknown --format "JSON" (want text or json))"},
      {"yaml", R"(unknown --format "yaml" (want text or json))"},
      {"", R"(unknown --format "" (want text or json))"},
  };
  // The check is case-sensitive: only the two lower-case words pass, and an empty value fails with
  // the same message as any other unknown word.
  for (const auto& c : cases) EXPECT_EQ(checkTextOrJSON(c.value).text(), c.wantErr) << c.value;

  cmdline::Command cmd("list");
  std::string format;
  FlagBinder binder(cmd);
  addFormatFlag(binder, &format);
  cmdline::Flag* flag = cmd.flags().lookup("format");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->defValue, "text");
  EXPECT_EQ(flag->usage, "output format: text or json");
  // Adding the flag already stores its default in the bound string, so it reads "text" before any
  // parse.
  EXPECT_EQ(format, "text");

  auto text = wantJSON("text");
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(*text);
  auto json = wantJSON("json");
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(*json);
  // wantJSON fails with the same text checkTextOrJSON gives.
  EXPECT_EQ(wantJSON("Json").error().text(), R"(unknown --format "Json" (want text or json))");
  EXPECT_EQ(wantJSON("").error().text(), R"(unknown --format "" (want text or json))");
}

TEST(JSONValue, Layout) {
  struct Case {
    std::string name;
    ordered_json value;
    std::string want;
  };
  // Each layout ends with a line break, indents by two blanks and keeps empty containers on one
  // line. Controls below 0x20 are escaped while DEL (0x7f) is kept. Each invalid UTF-8 byte
  // becomes U+FFFD: the lone 0xff gives one, and the cut-off sequence 0xe6 0x97 gives two. 1e20 is
  // printed in full while 1e21 switches to exponent form.
  const Case cases[] = {
      {"scalars", ordered_json(42), "42\n"},
      {"empty object", ordered_json::object(), "{}\n"},
      {"empty array", ordered_json::array(), "[]\n"},
      {"declared order kept", ordered_json{{"zeta", 1}, {"alpha", true}, {"mid", nullptr}},
       "{\n  \"zeta\": 1,\n  \"alpha\": true,\n  \"mid\": null\n}\n"},
      {"nesting",
       ordered_json{{"deleted", ordered_json::array({"a", "b"})},
                    {"skipped", ordered_json::array()},
                    {"meta", ordered_json{{"n", -3}}}},
       "{\n  \"deleted\": [\n    \"a\",\n    \"b\"\n  ],\n  \"skipped\": [],\n"
       "  \"meta\": {\n    \"n\": -3\n  }\n}\n"},
      {"html characters unescaped", ordered_json("<a href=\"x\">&</a>"),
       "\"<a href=\\\"x\\\">&</a>\"\n"},
      {"non-ASCII kept", ordered_json("Stati\u00f6n \u65e5\u672c"),
       "\"Stati\u00f6n \u65e5\u672c\"\n"},
      {"control characters", ordered_json(std::string("a\tb\nc\x01\x7f", 7)),
       "\"a\\tb\\nc\\u0001\x7f\"\n"},
      {"line separators", ordered_json("a\u2028b\u2029"), "\"a\\u2028b\\u2029\"\n"},
      {"C1 controls escaped in keys and values, U+00A0 kept",
       ordered_json{{"k\u009b", "\u009b2J\u0085\u00a0"}},
       "{\n  \"k\\u009b\": \"\\u009b2J\\u0085\u00a0\"\n}\n"},
      {"invalid UTF-8 replaced",
       ordered_json(std::string("a\xff"
                                "b\xe6\x97")),
       "\"a\\ufffdb\\ufffd\\ufffd\"\n"},
      {"floats", ordered_json::array({0.5, 100.0, 1e-7, 1e21, 1e20, -0.25}),
       "[\n  0.5,\n  100,\n  1e-7,\n  1e+21,\n  100000000000000000000,\n  -0.25\n]\n"},
      {"big integers",
       ordered_json::array(
           {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
       "[\n  -9223372036854775808,\n  18446744073709551615\n]\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_FALSE(writeJSONValue(out, c.value)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(JSONValue, SortedKeysForPlainJSON) {
  std::ostringstream out;
  // A plain nlohmann::json object holds its keys sorted, so b then a comes out as a then b.
  ASSERT_FALSE(writeJSONValue(out, nlohmann::json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(out.str(), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

TEST(JSONValue, Failures) {
  std::ostringstream out;
  // The whole value is encoded before writing, so the NaN error leaves the stream empty.
  auto err = writeJSONValue(out, ordered_json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(err.text(), "marshal json: cannot write NaN as a JSON number");
  EXPECT_EQ(out.str(), "");
  for (const auto& [v, want] : {std::pair{std::numeric_limits<double>::infinity(), "+Inf"},
                                std::pair{-std::numeric_limits<double>::infinity(), "-Inf"}}) {
    // encodeJSONText's error carries no "marshal json: " prefix; only writeJSONValue adds it.
    auto text = encodeJSONText(ordered_json::array({1, v}), true);
    ASSERT_FALSE(text.ok()) << want;
    EXPECT_EQ(text.error().text(), std::string("cannot write ") + want + " as a JSON number");
  }

  // Truncated ready-made text is rejected before anything is written.
  err = writeJSONValue(out, RawJSON{"{\"a\":"});
  EXPECT_EQ(err.text(), "marshal json: invalid JSON text");
  EXPECT_EQ(out.str(), "");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  err = writeJSONValue(broken, ordered_json{{"a", 1}});
  // Only the prefix is checked here, because the rest of the text comes from the failed stream.
  EXPECT_EQ(err.text().rfind("marshal json: ", 0), 0u) << err.text();
}

TEST(JSONValue, ReadyMadeTextReindented) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Ready-made text is reindented token by token. Numbers keep their spelling (1e-07 and 1.50 are
  // not normalized), whitespace between tokens is dropped, and brackets, commas and colons inside
  // strings are left alone.
  const Case cases[] = {
      {"[]", "[]\n"},
      {" [ ] ", "[]\n"},
      {"{ }", "{}\n"},
      // Number and string tokens keep their text, separators inside strings stay.
      {R"({"a":1e-07,"b":"x, {y}: \"z\"","c":[1.50,{}],"d":{"e":[]}})",
       "{\n  \"a\": 1e-07,\n  \"b\": \"x, {y}: \\\"z\\\"\",\n  \"c\": [\n    1.50,\n    {}\n  ],\n"
       "  \"d\": {\n    \"e\": []\n  }\n}\n"},
      // Already indented text comes out the same.
      {"{\n    \"applianceId\": \"s-1\",\n    \"online\": false\n}",
       "{\n  \"applianceId\": \"s-1\",\n  \"online\": false\n}\n"},
      {R"([{"id":"1"},{"id":"2"}])",
       "[\n  {\n    \"id\": \"1\"\n  },\n  {\n    \"id\": \"2\"\n  }\n]\n"},
      {R"("<&>\\")", "\"<&>\\\\\"\n"},
      // C1 controls in strings written as escapes, one after an escaped
      // backslash too; U+00A0 stays.
      {"{\"k\u009b\":[\"\u009b2J\",\"\u0085\u00a0\\\\\u0080\"]}",
       "{\n  \"k\\u009b\": [\n    \"\\u009b2J\",\n    \"\\u0085\u00a0\\\\\\u0080\"\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_FALSE(writeJSONValue(out, RawJSON{c.in})) << c.in;
    EXPECT_EQ(out.str(), c.want) << c.in;
  }
}

// n copies of U+2500, matching the underline drawn beneath the header row.
std::string rule(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return s;
}

// Rows read through the cell interface, as a query's answer is.
class Cells final : public TableCells {
 public:
  // Only a reference is held, so the rows must outlive this object; here each temporary Cells
  // lives through the streamTable call it is passed to.
  explicit Cells(const std::vector<Row>& rows) : rows_(rows) {}
  size_t rowCount() const override { return rows_.size(); }
  size_t cellCount(size_t row) const override { return rows_[row].size(); }
  std::string_view cell(size_t row, size_t col) const override { return rows_[row][col]; }

 private:
  const std::vector<Row>& rows_;
};

TEST(Table, Render) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<Row> rows;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"no rows", {"NAME", "ID"}, {}, " NAME  ID \n" + rule(10)},
      {"rows in order, every cell padded",
       {"NAME", "ID"},
       {{"lab-west", "a1"}, {"b", "0123"}},
       " NAME      ID   \n" + rule(16) + "\n lab-west  a1   \n b         0123 "},
      {"wide characters count their columns",
       {"NAME", "STATE"},
       {{"\u65e5\u672c\u8a9e", "ok"}, {"x", "busy"}},
       " NAME    STATE \n" + rule(15) + "\n \u65e5\u672c\u8a9e  ok    \n x       busy  "},
      {"short row padded", {"A", "B"}, {{"1"}}, " A  B \n" + rule(6) + "\n 1    "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderTableString(c.headers, c.rows), c.want) << c.name;
    // Streamed from cells read in place, the same text and a line break.
    std::ostringstream streamed;
    // streamTable reports success as a bool; the streamed text adds one line break after the
    // string form.
    EXPECT_TRUE(streamTable(streamed, c.headers, Cells(c.rows))) << c.name;
    EXPECT_EQ(streamed.str(), c.want + "\n") << c.name;
  }

  std::ostringstream out;
  // renderTable also ends with a line break.
  renderTable({"ID"}, {{"7"}}, out);
  EXPECT_EQ(out.str(), " ID \n" + rule(4) + "\n 7  \n");
}

TEST(Table, StreamedInPieces) {
  std::vector<Row> rows;
  // 20000 rows, so the streamed output is compared with the whole render over a large table. Every
  // seventh value is double-width, which makes the V column two wide from the first row on.
  for (int i = 0; i < 20000; ++i) rows.push_back({std::to_string(i), i % 7 ? "x" : "\u65e5"});
  std::ostringstream out;
  ASSERT_TRUE(streamTable(out, {"N", "V"}, Cells(rows)));
  EXPECT_EQ(out.str(), renderTableString({"N", "V"}, rows) + "\n");

  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  // A stream already in a failed state makes streamTable return false.
  EXPECT_FALSE(streamTable(failing, {"N", "V"}, Cells(rows)));
}

TEST(Table, KeyValueView) {
  const std::string b = "\x1b[1m", r = "\x1b[0m";
  EXPECT_EQ(
      renderKV({{"Name", "bench-7"}, {"Description", "two\u00e9"}}),
      " " + b + "Name" + r + "         bench-7 \n " + b + "Description" + r + "  two\u00e9    ");

  std::ostringstream out;
  printKVTable({{"ID", "x"}}, out);
  EXPECT_EQ(out.str(), " " + b + "ID" + r + "  x \n");

  std::ostringstream none;
  // An empty list prints nothing, not even a line break.
  printKVTable({}, none);
  EXPECT_EQ(none.str(), "");
}

TEST(WrapText, Cases) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  // Words are never split, so a word longer than the width gets its own line. Runs of whitespace,
  // line breaks included, collapse to one blank, and the ends are trimmed. A line that exactly
  // fills the width stays whole.
  const Case cases[] = {
      {"a bb ccc", 4, "a bb\nccc"},
      {"abcdefghij", 4, "abcdefghij"},
      {"xx abcdefghij y", 4, "xx\nabcdefghij\ny"},
      {"", 10, ""},
      {" \n\t ", 10, ""},
      {"  one\ntwo   three  ", 9, "one two\nthree"},
      {"one two", 7, "one two"},
      {"one two", 6, "one\ntwo"},
      // Width counts characters, not bytes.
      {"\u00e9\u00e9 \u00e9\u00e9", 5, "\u00e9\u00e9 \u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapText(c.in, c.width), c.want) << c.in;
}

class LocalZone : public testkit::TimeZoneTest {};

TEST_F(LocalZone, FormatTimestamp) {
  struct Case {
    const char* tz;
    int64_t seconds;
    int32_t nanos;
    std::string want;
  };
  const int64_t yearOne = -62135596800;
  const int64_t yearTenThousand = 253402300800;
  // The very first instant with zero nanos prints "never", while one nanosecond later prints the
  // date. Seconds outside years 1 to 9999, nanos outside 0..999999999 and a null pointer also
  // print "never". The Berlin summer case shows the zone's offset, not UTC, is applied.
  const Case cases[] = {
      {"Europe/Berlin", 0, 0, "1970-01-01 01:00"},
      {"America/New_York", 0, 0, "1969-12-31 19:00"},
      {"Europe/Berlin", 1782902096, 999999999, "2026-07-01 12:34"},  // summer time
      {"UTC", yearOne, 0, "never"},
      {"UTC", yearOne, 1, "0001-01-01 00:00"},
      {"UTC", yearOne - 1, 0, "never"},
      {"UTC", yearTenThousand - 1, 0, "9999-12-31 23:59"},
      {"UTC", yearTenThousand, 0, "never"},
      {"UTC", 0, -1, "never"},
      {"UTC", 0, 1000000000, "never"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    EXPECT_EQ(formatTimestamp(&ts), c.want) << c.tz << " " << c.seconds << " " << c.nanos;
  }
  EXPECT_EQ(formatTimestamp(nullptr), "never");
}

class Prompt : public ::testing::Test {
 protected:
  void terminal(bool yes) { terminal_ = yes; }

  // Runs confirmPrompt with input as stdin and terminal_ as the terminal answer. The question goes
  // to stderr, and stdout must stay empty. Whatever input the prompt left unread is kept in rest_
  // by reading up to a NUL, that is, to the end.
  errs::Result<bool> ask(const std::string& input, std::string* shown) {
    std::istringstream in(input);
    std::ostringstream out, err;
    Env env(Env::Streams{out, err, in}, TerminalInfo{}, terminal_, systemClock(), nullptr);
    auto got = confirmPrompt(env, "Delete part \"p\"?");
    *shown = err.str();
    EXPECT_EQ(out.str(), "");
    rest_.clear();
    std::getline(in, rest_, '\0');
    return got;
  }

  std::string rest_;  // input left unread

 private:
  bool terminal_ = false;
};

TEST_F(Prompt, Answers) {
  terminal(true);
  const std::string question = "Delete part \"p\"? [y/N] ";
  struct Case {
    std::string input;
    bool proceed;
  };
  // "y" or "yes" in any case passes, with surrounding blanks trimmed and no line break needed.
  // Only the first line counts. Everything else declines, including an empty line or end of input,
  // and adds "Aborted." after the question.
  const Case cases[] = {
      {"y\n", true}, {"YES \n", true}, {"  Yes", true},         {"y\nno\n", true}, {"n\n", false},
      {"\n", false}, {"", false},      {"yes please\n", false}, {"ja\n", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    auto got = ask(c.input, &shown);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.proceed) << c.input;
    EXPECT_EQ(shown, c.proceed ? question : question + "Aborted.\n") << c.input;
  }
  // Only the answer line is read.
  std::string shown;
  ASSERT_TRUE(ask("yes\nmore\n", &shown).ok());
  EXPECT_EQ(rest_, "more\n");
}

TEST_F(Prompt, NoTerminal) {
  terminal(false);
  std::string shown;
  // Without a terminal the prompt fails as a user error before printing the question or reading
  // any input.
  auto got = ask("y\n", &shown);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().isUser());
  EXPECT_EQ(got.error().text(),
            "this needs confirmation and stdin is not a terminal: pass --force to proceed without "
            "it");
  EXPECT_EQ(shown, "");
  EXPECT_EQ(rest_, "y\n");
}

TEST(Stub, NotImplemented) {
  std::istringstream in;
  std::ostringstream out, err;
  Env env(Env::Streams{out, err, in}, TerminalInfo{}, false, systemClock(), nullptr);
  env.commandPath = "tavrik i2c read";
  // The stub writes "<command path>: not yet implemented" to stderr and returns no error.
  EXPECT_FALSE(stubNotImplemented(env));
  EXPECT_EQ(err.str(), "tavrik i2c read: not yet implemented\n");
  EXPECT_EQ(out.str(), "");
}

TEST(KeyValueArgs, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<kv> want;
    std::string wantErr;
  };
  // Each argument splits at its first '=', so the value may hold more '=' or be empty, but the key
  // may not. parseKVOrdered keeps duplicates in order. One bad argument fails the whole parse and
  // is named in the message, and parseKV fails with the same text.
  const Case cases[] = {
      {{}, {}, ""},
      {{"a=1", "b=="}, {{"a", "1"}, {"b", "="}}, ""},
      {{"empty=", "url=http://x/?q=1"}, {{"empty", ""}, {"url", "http://x/?q=1"}}, ""},
      {{"k=1", "k=2"}, {{"k", "1"}, {"k", "2"}}, ""},
      {{"=1"}, {}, R"(invalid datapoint "=1": expected key=value)"},
      {{"ok=1", "a"}, {}, R"(invalid datapoint "a": expected key=value)"},
      {{""}, {}, R"(invalid datapoint "": expected key=value)"},
  };
  for (const auto& c : cases) {
    auto got = parseKVOrdered(c.args);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantErr);
      EXPECT_EQ(parseKV(c.args).error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // parseKV keeps the last value of a repeated key: k=2 replaces k=1.
  auto m = parseKV({"k=1", "j=x", "k=2"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"j", "x"}, {"k", "2"}}));
}

}  // namespace
}  // namespace tavrik
