// unit import: the mapping and batch rules as tables, and the command run
// in-process on real files against a fake cloud that keeps its units.
#include "cli/cmd/tavrik/unit/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/process.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;
using testkit::partField;

// The full method path of CreateUnits; batches() counts calls to it, and two tests swap in their
// own handler for it to make the cloud fail or answer wrongly.
constexpr char kCreateUnits[] = "/tavrik.v1.UnitService/CreateUnits";

// Builds a part's field list by moving each PartField in, in order; buildMapping's
// exact-before-prefix and key-before-label rules are tested against that order.
unitfields::Fields fields(std::vector<v1::PartField> list) {
  unitfields::Fields out;
  for (auto& f : list) *out.Add() = std::move(f);
  return out;
}

// normalizeHeading lowers case before it drops every byte outside a-z and 0-9, so the accented
// letters and the space and brackets in "Größe (mm)" all vanish and leave "gremm".
TEST(ImportMapping, Headings) {
  EXPECT_EQ(normalizeHeading("Serial No."), "serialno");
  EXPECT_EQ(normalizeHeading("Wi-Fi PSK"), "wifipsk");
  EXPECT_EQ(normalizeHeading("Größe (mm)"), "gremm");
  EXPECT_EQ(normalizeHeading("\u212Aey"), "key");  // the Kelvin sign lowers to k

  // The heading "2" and position 2 both name index 1 here. "+1" shows that a leading plus is read
  // as a position. "-1" is reported as out of range, but a number too long to parse falls through
  // to the no-such-heading message, which lists the headings as given.
  const std::vector<std::string> headings = {"Serial", "2", "Modem"};
  struct Case {
    std::string text;
    size_t column = 0;
    std::string err;
  } cases[] = {
      {"SERIAL", 0},
      {"2", 1},  // a heading before a position
      {"3", 2},
      {"+1", 0},
      {"0", 0, "column 0 is outside the file's 3 columns"},
      {"4", 0, "column 4 is outside the file's 3 columns"},
      {"-1", 0, "column -1 is outside the file's 3 columns"},
      {"Wi-Fi", 0, "no column \"Wi-Fi\" in the file — its columns are Serial, 2, Modem"},
      {"99999999999999999999", 0,
       "no column \"99999999999999999999\" in the file — its columns are Serial, 2, Modem"},
  };
  // Failing cases compare only the error text. Passing cases assert ok() first, so *col is never
  // read from a failed result.
  for (const auto& c : cases) {
    auto col = resolveColumn(headings, c.text);
    if (!c.err.empty()) {
      EXPECT_EQ(col.error().text(), c.err) << c.text;
    } else {
      ASSERT_TRUE(col.ok()) << col.error().text();
      EXPECT_EQ(*col, c.column) << c.text;
    }
  }
}

TEST(ImportMapping, ExactBeforePrefixKeyBeforeLabel) {
  // serial is the only required field. Each field has a key and a label, and headings may match
  // either, exactly or as a prefix once normalized.
  const auto part = fields({partField("serial", v1::PART_FIELD_TYPE_TEXT, true, "Serial number"),
                            partField("psk", v1::PART_FIELD_TYPE_TEXT, false, "Wi-Fi key"),
                            partField("modem", v1::PART_FIELD_TYPE_TEXT, false, "Radio")});
  struct Case {
    std::string name;
    std::vector<std::string> headings;
    std::vector<std::string> items;
    ColumnMapping mapping;
    std::string err;
  } cases[] = {
      {"a prefix: serialno begins with serial",
       {"Serial No.", "PSK"},
       {},
       {{"serial", 0}, {"psk", 1}}},
      {"the exact heading wins over an earlier prefix",
       {"Serial number", "Serial"},
       {},
       {{"serial", 1}}},
      {"a label's exact match before another field's prefix",
       {"Radio", "Modem type"},
       {},
       {{"modem", 0}}},
      {"a key before a label", {"Wi-Fi key", "psk"}, {}, {{"psk", 1}}},
      {"a column is guessed once, for the earlier field",
       {"serial", "x"},
       {"modem=serial"},
       {{"modem", 0}}},
      {"--map by heading and by position",
       {"A", "B", "C"},
       {" psk = b ", "serial=3"},
       {{"psk", 1}, {"serial", 2}}},
      {"the last --map for a key wins; its first column stays taken",
       {"serial", "B"},
       {"psk=1", "psk=2"},
       {{"psk", 1}}},
      {"without =", {"A"}, {"serial"}, {}, "--map \"serial\" is not key=column"},
      {"no such field",
       {"A"},
       {"colour=A"},
       {},
       "--map \"colour=A\": the part has no field \"colour\""},
      {"past the last column",
       {"A", "B"},
       {"serial=3"},
       {},
       "column 3 is outside the file's 2 columns"},
      {"position 0", {"A", "B"}, {"serial=0"}, {}, "column 0 is outside the file's 2 columns"},
      {"made-up names without a heading row",
       {"column 1", "column 2"},
       {"psk=column 2"},
       {{"psk", 1}}},
  };
  // In the case "a column is guessed once", --map modem=serial claims column 0 first, so serial's
  // exact heading cannot be reused and serial stays unmapped. In the case "the last --map wins",
  // psk=1 takes column 0 before psk=2 replaces it, and column 0 stays unavailable to the serial
  // guess.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = buildMapping(part, c.headings, c.items);
    if (!c.err.empty()) {
      EXPECT_EQ(m.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, c.mapping);
  }
}

// The serial field is found by its key "serial", not its label. With only "sn", the part itself is
// reported. Once "serial" exists but no column maps to it, the message names its label and the
// --map fix. Mapped, the error is empty, so it tests false.
TEST(ImportMapping, PartsWhoseUnitsCannotBeToldApart) {
  v1::Part part;
  part.set_name("Shield");
  part.set_revision("1.2");
  *part.add_fields() = partField("sn", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
  EXPECT_EQ(mappingProblem(part, {{"sn", 0}}).text(),
            "Shield 1.2 has no serial number field, so its units cannot be told apart");
  *part.add_fields() = partField("serial", v1::PART_FIELD_TYPE_TEXT, true, "Serial number");
  EXPECT_EQ(mappingProblem(part, {{"sn", 0}}).text(),
            "no column holds Serial number — point at one with --map serial=<heading>");
  EXPECT_FALSE(mappingProblem(part, {{"serial", 0}}));
}

TEST(ImportBatch, CountsEachRowOnce) {
  const std::vector<ImportRow> batch = {{2, {}}, {3, {}}, {5, {}}, {6, {}}};
  auto result = [](int index, bool created, const std::string& error) {
    v1::UnitRowResult r;
    r.set_index(index);
    r.set_created(created);
    r.set_error(error);
    return r;
  };
  v1::CreateUnitsResponse resp;
  *resp.add_results() = result(3, true, "");
  *resp.add_results() = result(0, false, "");
  *resp.add_results() = result(1, false, "serial taken by an archived unit");
  RecordedRows out;
  ASSERT_FALSE(countResults(resp, batch, &out));
  EXPECT_EQ(out.recorded, 1u);
  EXPECT_EQ(out.alreadyPresent, 1u);
  ASSERT_EQ(out.refusals.size(), 2u);
  EXPECT_EQ(out.refusals[0].line, 3);
  EXPECT_EQ(out.refusals[0].reason, "serial taken by an archived unit");
  EXPECT_EQ(out.refusals[1].line, 5);
  EXPECT_EQ(out.refusals[1].reason, "no result from the cloud");

  // Index 4 is past the batch of 4, -1 is below it, and 0 repeats the first result. Each gets the
  // same error, and out stays at zero, so the reply is judged whole before anything is counted.
  for (int bad : {4, -1, 0}) {
    v1::CreateUnitsResponse wrong;
    *wrong.add_results() = result(0, true, "");
    *wrong.add_results() = result(bad, true, "");
    RecordedRows untouched;
    auto err = countResults(wrong, batch, &untouched);
    EXPECT_EQ(err.text(), "CreateUnits: the cloud answered for row " + std::to_string(bad) +
                              " of a batch of 4 rows, which names no row it has not answered for");
    EXPECT_EQ(untouched.recorded, 0u) << "a bad reply counts nothing";
  }
}

// ---- the command

class UnitImport : public ::testing::Test {
 protected:
  // SOM is added first, so Shield is records_.parts()[1]. Its som field may hold only SOM units,
  // through that part id. size is a number field, and psk and som are optional.
  void SetUp() override {
    cli_.useCloud(cloud_);
    som_ = records_.addPart("SOM", "1.3", "SOM-1.3");
    auto som = partField("som", v1::PART_FIELD_TYPE_PART, false, "System on module");
    som.add_part_ids(som_.part_id());
    shield_ = records_.addPart("Shield", "1.2", "SH-12",
                               {partField("psk", v1::PART_FIELD_TYPE_TEXT, false, "Wi-Fi PSK"),
                                partField("size", v1::PART_FIELD_TYPE_NUMBER), som});
  }

  // A file of that text in the test's directory.
  std::string file(const std::string& text, const std::string& name = "batch.csv") {
    // Binary mode writes "\r\n" and stray bytes exactly as the test gives them.
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testkit::CliResult run(Args args) {
    // Calls made before this run are skipped by callNames(), so each check sees only the calls of
    // the latest command.
    calls_ = cloud_.calls().size();
    // The root holds only the unit group, so the args begin with "unit".
    return cli_.run([](cmdline::Command& root) { root.add(newUnitCommand()); }, args);
  }
  testkit::CliResult import(const std::string& path, Args more = {}) {
    Args args = {"unit", "import", path, "--part", "shield", "--revision", "1.2"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    auto all = cloud_.calls();
    for (size_t i = calls_; i < all.size(); ++i) {
      // Keeps only the method name after the last '/', such as "ListParts".
      out.push_back(all[i].info.method.substr(all[i].info.method.rfind('/') + 1));
    }
    return out;
  }
  // Rows sent in each CreateUnits call.
  std::vector<int> batches() const {
    std::vector<int> out;
    // Every CreateUnits call in the fake's log, across runs, is included, so tests read batches()
    // after a single import or take back() for the latest.
    for (const auto& c : cloud_.callsTo(kCreateUnits)) {
      out.push_back(c.request<v1::CreateUnitsRequest>().rows_size());
    }
    return out;
  }

  // dir_ holds the CSV files. records_ writes parts and units into cloud_, which the CLI
  // environment talks to. calls_ is the log offset that run() sets.
  testing_support::TempDir dir_;
  testkit::FakeCloud cloud_;
  testkit::FakeRecords records_{cloud_};
  testkit::CliEnv cli_;
  size_t calls_ = 0;
  v1::Part som_, shield_;
};

// No case reaches the cloud, not even ListParts, so the file is read and parsed before the part is
// looked up. "{}" stands for the path, which the message repeats.
TEST_F(UnitImport, FileFaultsEndItBeforeAnyCall) {
  struct Case {
    std::string name;
    std::string text;  // "-": no file
    std::string err;
  } cases[] = {
      {"no file", "-", "cannot read {}"},
      {"an empty file", "", "{} holds no rows"},
      {"only blank lines", "\r\n\n", "{} holds no rows"},
      {"a quote inside a cell", "serial,psk\nSN-1, \"x\"\n",
       "{} is not a readable CSV: parse error on line 2, column 7: a double quote inside a cell "
       "that does not begin with one"},
      {"a quoted cell left open", "serial,psk\n\"SN-1,x\nSN-2,y\n",
       "{} is not a readable CSV: record on line 2; parse error on line 3, column 8: a quoted cell "
       "without its closing double quote, or with text after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing file is given as "-" in the table and becomes a path that does not exist in the
    // test directory.
    const std::string path = c.text == "-" ? dir_.path() + "/missing.csv" : file(c.text);
    auto r = import(path);
    std::string err = c.err;
    err.replace(err.find("{}"), 2, path);
    EXPECT_EQ(r.err, "tavrik: " + err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(callNames(), std::vector<std::string>{});
  }
  // Passing a directory as the file is reported like an unreadable file.
  auto r = import(dir_.path());
  EXPECT_EQ(r.err, "tavrik: cannot read " + dir_.path() + "\n");
}

TEST_F(UnitImport, AFileLongerThanTheLimit) {
  const size_t limit = 100 * 1024;
  // 7 bytes of "serial\n", plus limit−8 x's, plus a final newline, make exactly limit bytes, which
  // is accepted.
  const std::string atLimit = "serial\n" + std::string(limit - 8, 'x') + "\n";
  auto f = readImportFile(file(atLimit, "at.csv"), true, limit);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->text.size(), limit);

  // One byte over the limit fails. /dev/zero never ends, so the limit has to stop the read itself
  // rather than rely on a file size. The limit of 102400 is printed as "100 KiB".
  for (const std::string& path : {file(atLimit + "y", "over.csv"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    f = readImportFile(path, true, limit);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), path + " is longer than 100 KiB: split it into smaller files");
  }
}

TEST_F(UnitImport, ValuesThatAreNotUTF8AreRefusedRows) {
  // Latin-1 bytes in mapped cells are refused; in a column no field reads
  // they are never sent, and other scripts are text like any other.
  const std::string path = file(
      "serial,psk,note\n"
      "SN-1,caf\xe9,\n"
      "SN-2,k,caf\xe9\n"
      "SN-\xff,k,\n"
      "SN-4,\xe5\xaf\x86\xe7\xa0\x81,\n"
      "SN-5,\xed\xa0\x80,\n");  // a surrogate half
  auto r = import(path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Recorded 2, 3 not recorded.\n"
            "  line 2    Wi-Fi PSK is not valid UTF-8 text\n"
            "  line 4    Serial number is not valid UTF-8 text\n"
            "  line 6    Wi-Fi PSK is not valid UTF-8 text\n");
  ASSERT_EQ(batches(), std::vector<int>{2});
  // The first row sent is SN-2, and the psk bytes go out unchanged.
  auto sent = cloud_.callsTo(kCreateUnits).back().request<v1::CreateUnitsRequest>();
  EXPECT_EQ(sent.rows(0).field_values().at("serial"), "SN-2");
  EXPECT_EQ(sent.rows(1).field_values().at("psk"), "\xe5\xaf\x86\xe7\xa0\x81");

  // The JSON check output carries the same refusal as a line and reason object.
  r = import(path, {"--check", "--format", "json"});
  EXPECT_NE(
      r.out.find("{\n      \"line\": 4,\n      \"reason\": \"Serial number is not valid UTF-8 "
                 "text\"\n    }"),
      std::string::npos)
      << r.out;

  // The one stray byte among the file's last few.
  r = import(file("serial\nSN-00001\n\xff\n", "tail.csv"), {"--check"});
  EXPECT_NE(r.out.find("\n2 rows read, 1 ready, 1 need attention.\n"
                       "  line 3    Serial number is not valid UTF-8 text\n"),
            std::string::npos)
      << r.out;
}

TEST_F(UnitImport, Check) {
  // A BOM, CRLF ends, a quoted cell over two lines and a blank line: rows are
  // counted as records, so the refusals name record lines.
  const std::string path = file(
      "\xEF\xBB\xBF\"Serial No.\",Wi-Fi PSK,Size\r\n"
      "SN-1,\"hunter2\",12.5\r\n"
      "SN-2,\"two\r\nlines\",1,5\r\n"
      "\r\n"
      "SN-3,,0x10\r\n"
      " SN-1 ,x,1_000\r\n"
      ",,\r\n"
      "SN-4,k,\r\n");
  auto r = import(path, {"--check"});
  EXPECT_EQ(r.out,
            "Shield 1.2\n"
            "  * Serial number  Serial No.\n"
            "    Wi-Fi PSK      Wi-Fi PSK\n"
            "    size           Size\n"
            "    System on module not mapped\n"
            "\n"
            "6 rows read, 2 ready, 4 need attention.\n"
            "  line 3    holds 4 cells, more than the 3 columns the heading row names\n"
            "  line 4    size must be a number\n"
            "  line 5    describes the same unit as line 2\n"
            "  line 6    Serial number is required\n"
            "\n"
            "First rows:\n"
            "  line 2    serial=SN-1  psk=hunter2  size=12.5\n"
            "  line 7    serial=SN-4  psk=k\n");
  // A text --check with refusals fails with a count on stderr, and its only call is ListParts to
  // fetch the part's rules.
  EXPECT_EQ(r.err, "tavrik: 4 of 6 rows cannot be recorded\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(callNames(), std::vector<std::string>{"ListParts"});

  // The JSON check exits 0 even with refusals. The preview omits SN-4's empty size, and the
  // mapping pairs each key with its heading as written, so the BOM is not part of "Serial No.".
  r = import(path, {"--check", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "checked": 6,
  "ready": 2,
  "refused": [
    {
      "line": 3,
      "reason": "holds 4 cells, more than the 3 columns the heading row names"
    },
    {
      "line": 4,
      "reason": "size must be a number"
    },
    {
      "line": 5,
      "reason": "describes the same unit as line 2"
    },
    {
      "line": 6,
      "reason": "Serial number is required"
    }
  ],
  "preview": [
    {
      "line": 2,
      "values": {
        "psk": "hunter2",
        "serial": "SN-1",
        "size": "12.5"
      }
    },
    {
      "line": 7,
      "values": {
        "psk": "k",
        "serial": "SN-4"
      }
    }
  ],
  "mapping": {
    "psk": "Wi-Fi PSK",
    "serial": "Serial No.",
    "size": "Size"
  }
}
)");

  // Nothing refused: the check succeeds.
  r = import(file("serial\nSN-1\n", "ok.csv"), {"--check"});
  // With nothing refused, the summary ends after the ready count.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n1 rows read, 1 ready.\n"), std::string::npos) << r.out;
}

TEST_F(UnitImport, ADuplicateOfARefusedRowIsReady) {
  auto r = import(file("serial,size\nSN-1,x\nSN-1,2\n"), {"--check"});
  EXPECT_NE(r.out.find("2 rows read, 1 ready, 1 need attention.\n  line 2    size must be a "
                       "number\n"),
            std::string::npos)
      << r.out;
}

TEST_F(UnitImport, WithoutAHeadingRow) {
  // Without a heading row, columns are named "column 1" and "column 2" up to the widest record.
  // The one-cell second record is still ready, since psk is optional.
  auto r = import(file("SN-1,psk-a\nSN-2\n"), {"--no-header", "--map", "serial=1", "--map",
                                               "psk=column 2", "--check", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"checked\": 2,\n  \"ready\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"mapping\": {\n    \"psk\": \"column 2\",\n    \"serial\": \"column 1\""),
            std::string::npos)
      << r.out;
}

TEST_F(UnitImport, RecordsInBatches) {
  // 1,212 rows: every 100th refused by the client, so 1,200 are sent; ten
  // recorded already, two whose serial numbers deleted units keep.
  for (int i = 0; i < 10; ++i) {
    // Existing units SN-1, SN-8, … SN-64 (i*7+1 for i from 0 to 9) make 10 rows already present.
    records_.addUnit(shield_, {{"serial", "SN-" + std::to_string(i * 7 + 1)}});
  }
  for (int serial : {3, 1150}) {
    v1::Unit gone = records_.addUnit(shield_, {{"serial", "SN-" + std::to_string(serial)}});
    gone.set_state(v1::UNIT_STATE_DELETED);
    records_.putUnit(gone);
  }
  std::string text = "serial,size\n";
  // Rows with i%100 == 99 (i = 99 … 1199, twelve rows) get "many" and are refused by the client.
  // That leaves 1200 to send as 500, 500 and 200. Recorded is 1200 − 10 − 2 = 1188, and 12 + 2 =
  // 14 are not recorded.
  for (int i = 0; i < 1212; ++i) {
    text += "SN-" + std::to_string(i) + "," + (i % 100 == 99 ? "many" : std::to_string(i)) + "\n";
  }
  const std::string path = file(text);
  auto r = import(path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(batches(), (std::vector<int>{500, 500, 200}));
  // Client and cloud refusals are merged and listed by line.
  EXPECT_EQ(r.out,
            "Recorded 1188, 10 already present, 14 not recorded.\n"
            "  line 5    serial number SN-3 belongs to a deleted unit\n"
            "  line 101  size must be a number\n"
            "  line 201  size must be a number\n"
            "  line 301  size must be a number\n"
            "  line 401  size must be a number\n"
            "  line 501  size must be a number\n"
            "  line 601  size must be a number\n"
            "  line 701  size must be a number\n"
            "  line 801  size must be a number\n"
            "  line 901  size must be a number\n"
            "  line 1001 size must be a number\n"
            "  line 1101 size must be a number\n"
            "  line 1152 serial number SN-1150 belongs to a deleted unit\n"
            "  line 1201 size must be a number\n");
  EXPECT_EQ(callNames().front(), "ListParts");

  // Again: the serial numbers decide, so the rest is already present.
  r = import(path, {"--format", "json"});
  EXPECT_NE(r.out.find("\"checked\": 1212,\n  \"ready\": 1200,\n  \"already_present\": 1198,\n"),
            std::string::npos)
      << r.out;
}

TEST_F(UnitImport, TwentyRefusalsListedThenACount) {
  std::string text = "serial,size\n";
  for (int i = 0; i < 25; ++i) text += "SN-" + std::to_string(i) + ",x\n";
  text += "SN-99,1\n";
  auto r = import(file(text));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Recorded 1, 25 not recorded.\n  line 2    size must be a number\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("  line 21   size must be a number\n  ... and 5 more\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("line 22 "), std::string::npos);
}

TEST_F(UnitImport, OnlyAHeadingRowSendsNothing) {
  // A heading row with no data makes no CreateUnits call and still prints the summary.
  auto r = import(file("serial,psk\n"));
  EXPECT_EQ(r.out, "Recorded 0.\n");
  EXPECT_EQ(batches(), std::vector<int>{});
}

TEST_F(UnitImport, ALaterBatchFailing) {
  // The batch that begins with SN-500, the second, fails.
  cloud_.on(kCreateUnits, [](testkit::RawStream& s) {
    v1::CreateUnitsRequest req;
    if (!testkit::readMessage(s, &req)) return grpc::Status::CANCELLED;
    // The second batch starts at row 500. It fails as a whole, so only the first 500 rows count.
    if (req.rows(0).field_values().at("serial") == "SN-500") {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the cloud went away");
    }
    v1::CreateUnitsResponse resp;
    // Every row of a good batch is answered as created, at its own index.
    for (int i = 0; i < req.rows_size(); ++i) {
      auto* res = resp.add_results();
      res->set_index(i);
      res->set_created(true);
    }
    s.write(resp.SerializeAsString());
    return grpc::Status::OK;
  });
  std::string text = "serial\n";
  for (int i = 0; i < 1200; ++i) text += "SN-" + std::to_string(i) + "\n";
  const std::string path = file(text);

  auto r = import(path);
  EXPECT_EQ(r.out,
            "Recorded 500.\n"
            "Stopped at line 502; running the same import again records the rest.\n");
  EXPECT_EQ(r.err, "tavrik: the cloud went away\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(batches(), (std::vector<int>{500, 500}));

  // The handler keeps nothing, so the rerun records the same 500 and stops at the same line. The
  // JSON output reports both.
  r = import(path, {"--format", "json"});
  EXPECT_EQ(r.out,
            "{\n  \"checked\": 1200,\n  \"ready\": 1200,\n  \"recorded\": 500,\n  "
            "\"mapping\": {\n    \"serial\": \"serial\"\n  },\n  \"stopped_at_line\": 502\n}\n");
}

TEST_F(UnitImport, AFirstBatchFailingPrintsNoSummary) {
  // When the very first batch fails, nothing is recorded, and stdout stays empty apart from the
  // error.
  cloud_.on(kCreateUnits, [](testkit::RawStream&) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "rows: too many");
  });
  auto r = import(file("serial\nSN-1\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: rows: too many\n");
}

TEST_F(UnitImport, ABadReplyFromTheCloud) {
  cloud_.onUnary<v1::CreateUnitsRequest, v1::CreateUnitsResponse>(
      kCreateUnits, [](const auto& req, auto* resp, const auto&) {
        // Answering at index rows_size (2 for a batch of 2) names a row outside the batch.
        // countResults rejects the whole reply and no summary is printed.
        resp->add_results()->set_index(req.rows_size());
        return grpc::Status::OK;
      });
  auto r = import(file("serial\nSN-1\nSN-2\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: CreateUnits: the cloud answered for row 2 of a batch of 2 rows, which names "
            "no row it has not answered for\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(UnitImport, PartValuesAreResolvedOnceAndNeverEchoed) {
  // The SOM unit's id is what a resolved som value must become.
  records_.addUnit(som_, {{"serial", "SOM-0042"}});
  const std::string somID = records_.units()[0].unit_id();
  // A bare serial number and the qualified <part number>:<serial number> both resolve to the same
  // unit. "hunter2" matches nothing, and the refusal does not quote it back.
  auto r = import(file("serial,som\nSN-1,SOM-0042\nSN-2,hunter2\nSN-3,SOM-1.3:SOM-0042\n"));
  EXPECT_EQ(r.out,
            "Recorded 2, 1 not recorded.\n"
            "  line 3    System on module: no unit matches the value given among the parts "
            "SOM-1.3 — give a serial number or <part number>:<serial number>, and record the "
            "unit with 'tavrik unit add' first\n");
  // Parts are listed once and units once for the whole file, however many rows carry a part value.
  EXPECT_EQ(callNames(), (std::vector<std::string>{"ListParts", "ListUnits", "CreateUnits"}));
  auto sent = cloud_.callsTo(kCreateUnits).back().request<v1::CreateUnitsRequest>();
  ASSERT_EQ(sent.rows_size(), 2);
  EXPECT_EQ(sent.rows(0).field_values().at("som"), somID);
  EXPECT_EQ(sent.rows(1).field_values().at("som"), somID);
}

TEST_F(UnitImport, CheckKeepsNoRows) {
  std::string text = "serial\n";
  for (int i = 0; i < 1000; ++i) text += "SN-" + std::to_string(i) + "\n";
  auto f = readImportFile(file(text), true);
  ASSERT_TRUE(f.ok());
  v1::Part part = records_.parts()[1];
  // With keepReady false, all 1000 rows are counted as ready but none are kept, and only the first
  // 3 go to the preview. No resolver is given because the som field has no column here.
  auto rows = checkRows(*f, part, {{"serial", 0}}, std::nullopt, false);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->readyCount, 1000u);
  EXPECT_EQ(rows->ready.size(), 0u);
  EXPECT_EQ(rows->preview.size(), 3u);
}

}  // namespace
}  // namespace tavrik
