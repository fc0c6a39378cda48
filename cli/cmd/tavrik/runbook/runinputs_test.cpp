// Run inputs: the two input flags, the split into parameters and files, the
// required-input check and the hashing of local files.
#include "cli/cmd/tavrik/runbook/runinputs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/file_text.h"
#include "testing/process.h"
#include "testing/sha256_hex.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Files = std::map<std::string, std::string>;
using testing_support::TempDir;

using testing_support::sha256Hex;

using testkit::writeFile;

// required defaults to false, so an input built without it is optional.
v1::RunbookInput input(const std::string& key, v1::RunbookInputType type, bool required = false) {
  v1::RunbookInput in;
  in.set_key(key);
  in.set_type(type);
  in.set_required(required);
  return in;
}

// Each case gives either the expected Params or the exact error text, never both.
TEST(RunInputs, ParseInputParamFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string json;
    Params want;
    std::string err;
  } cases[] = {
      {"none", {}, "", {}, ""},
      {"a later item wins; values keep their = and may be empty",
       {"a=1", "a=2", "b=x=y", "c="},
       "",
       {{"a", "2"}, {"b", "x=y"}, {"c", ""}},
       ""},
      {"an item without =", {"a"}, "", {}, "--input: invalid datapoint \"a\": expected key=value"},
      {"an empty key", {"=v"}, "", {}, "--input: invalid datapoint \"=v\": expected key=value"},
      {"the JSON object",
       {},
       R"({"fw": "@./fw.bin", "n": "1"})",
       {{"fw", "@./fw.bin"}, {"n", "1"}},
       ""},
      {"null reads as none", {}, "null", {}, ""},
      {"a number value",
       {},
       R"({"n": 1})",
       {},
       "--input-params must be a JSON object of string values: input params \"n\": expected a "
       "string, found a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseInputParamFlags(c.items, c.json);
    // Error cases compare only the text; continue skips the value check.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RunInputs, SplitFileInputs) {
  // fw is the one declared file key. note is a plain string, and "extra" in a case is not declared
  // at all.
  const DeclaredInputs declared = {input("fw", v1::RUNBOOK_INPUT_TYPE_FILE),
                                   input("note", v1::RUNBOOK_INPUT_TYPE_STRING)};
  struct Case {
    std::string name;
    Params values;
    Params plain;
    Files files;
    std::string err;
  } cases[] = {
      {"@@ is a plain value less one @", {{"note", "@@x"}}, {{"note", "@x"}}, {}, ""},
      {"a declared file takes a path with or without @",
       {{"fw", "./fw.bin"}, {"note", "hi"}},
       {{"note", "hi"}},
       {{"fw", "./fw.bin"}},
       ""},
      {"@path", {{"fw", "@./fw.bin"}}, {}, {{"fw", "./fw.bin"}}, ""},
      {"@path for a key the runbook does not declare",
       {{"extra", "@./log.txt"}},
       {},
       {{"extra", "./log.txt"}},
       ""},
      {"@@ makes a declared file a plain value", {{"fw", "@@x"}}, {{"fw", "@x"}}, {}, ""},
      {"@ alone", {{"fw", "@"}}, {}, {}, "input \"fw\": @ must be followed by a file path"},
      {"an empty path for a declared file",
       {{"fw", ""}},
       {},
       {},
       "input \"fw\": give the path to the file"},
      {"an empty value elsewhere is a plain value", {{"note", ""}}, {{"note", ""}}, {}, ""},
  };
  // Both maps are compared on success, so a value that lands in the wrong map fails the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitFileInputs(declared, c.values);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->plain, c.plain);
    EXPECT_EQ(got->files, c.files);
  }
}

TEST(RunInputs, MissingRequiredInputs) {
  // The three inputs below are required but have a default, a default file or a source, so no case
  // expects them to be missing.
  auto withDefault = input("board", v1::RUNBOOK_INPUT_TYPE_STRING, true);
  withDefault.set_default_value("rev-a");
  auto withDefaultFile = input("cal", v1::RUNBOOK_INPUT_TYPE_FILE, true);
  withDefaultFile.mutable_default_file()->set_filename("cal.bin");
  auto withSource = input("image", v1::RUNBOOK_INPUT_TYPE_FILE, true);
  withSource.mutable_source()->set_repository_url("https://github.com/acme/fw");
  // This order sets the order expected in the missing list: serial, fw, mode.
  const DeclaredInputs declared = {
      input("serial", v1::RUNBOOK_INPUT_TYPE_STRING, true),
      input("fw", v1::RUNBOOK_INPUT_TYPE_FILE, true),
      input("mode", v1::RUNBOOK_INPUT_TYPE_ENUM, true),
      input("optional", v1::RUNBOOK_INPUT_TYPE_STRING),
      withDefault,
      withDefaultFile,
      withSource,
  };
  struct Case {
    std::string name;
    Params plain;
    Files files;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing given: the required ones without default or source, in declared order",
       {},
       {},
       {"serial", "fw", "mode"}},
      {"all given", {{"serial", "1"}, {"mode", "a"}}, {{"fw", "fw.bin"}}, {}},
      {"a file input given as a plain value is still missing",
       {{"serial", "1"}, {"mode", "a"}, {"fw", "@x"}},
       {},
       {"fw"}},
      {"a plain input given as a file is still missing",
       {{"mode", "a"}},
       {{"serial", "s.txt"}, {"fw", "fw.bin"}},
       {"serial"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingRequiredInputs(declared, c.plain, c.files), c.want);
  }
}

TEST(RunInputs, EncodeInputParams) {
  EXPECT_EQ(*encodeInputParams({}, ""), "");
  EXPECT_EQ(*encodeInputParams({{"b", "<x>"}}, ""), R"({"b":"\u003cx\u003e"})");
  // The object typed is sent as it stands, blanks and order included.
  const std::string typed = R"({ "z": "1",  "a": "@fw.bin" })";
  // The typed text wins even though plain holds different values.
  EXPECT_EQ(*encodeInputParams({{"z", "1"}}, typed), typed);
  EXPECT_EQ(*encodeInputParams({}, "null"), "null");
}

TEST(RunInputs, PrepareFileInputsInKeyOrder) {
  TempDir dir;
  writeFile(dir.path() + "/fw.bin", "firmware");
  writeFile(dir.path() + "/empty", "");
  std::ostringstream progress;
  // The keys are given as zeta, then alpha. The result comes back with alpha first because the map
  // sorts its keys.
  auto got = prepareFileInputs({{"zeta", dir.path() + "/fw.bin"}, {"alpha", dir.path() + "/empty"}},
                               &progress);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Key, "alpha");
  EXPECT_EQ((*got)[0].Filename, "empty");
  EXPECT_EQ((*got)[0].Size, 0);
  // An empty file still gets a hash: the SHA-256 of no bytes.
  EXPECT_EQ((*got)[0].SHA256, sha256Hex(""));
  EXPECT_EQ((*got)[1].Key, "zeta");
  EXPECT_EQ((*got)[1].Path, dir.path() + "/fw.bin");
  EXPECT_EQ((*got)[1].Filename, "fw.bin");
  EXPECT_EQ((*got)[1].Size, 8);
  EXPECT_EQ((*got)[1].SHA256, sha256Hex("firmware"));
  // A file read in one piece shows 100% once; an empty file shows nothing.
  EXPECT_EQ(progress.str(), "  fw.bin: reading 100% (8 B of 8 B)\n");
}

TEST(RunInputs, PrepareFileInputsRefuses) {
  TempDir dir;
  writeFile(dir.path() + "/b.bin", "b");
  ::mkdir((dir.path() + "/sub").c_str(), 0755);
  struct Case {
    std::string name;
    Files files;
    std::string err;
  } cases[] = {
      {"a missing file",
       {{"fw", dir.path() + "/none.bin"}},
       "input fw: stat " + dir.path() + "/none.bin: no such file or directory"},
      {"a directory",
       {{"fw", dir.path() + "/sub"}},
       "input fw: " + dir.path() + "/sub is a directory"},
      {"the first failure in key order ends it",
       {{"a", dir.path() + "/sub"}, {"b", dir.path() + "/none"}},
       "input a: " + dir.path() + "/sub is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream progress;
    auto got = prepareFileInputs(c.files, &progress);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.err);
    // Each failure comes before any hashing, so no progress is written.
    EXPECT_EQ(progress.str(), "");
  }
}

TEST(RunInputs, ReadingProgressInTenths) {
  // Read in 32 pieces of 3.125% each: one line at the first piece of each
  // new tenth, with the whole percentage that piece reached.
  TempDir dir;
  const std::string path = dir.path() + "/image.bin";
  // 2 << 20 is 2097152 bytes. Piece 4 reaches 12.5%, shown as 12% (256 KB). Piece 7 reaches
  // 21.875%, shown as 21%. Piece 16 reaches exactly 50% (1.0 MB). Pieces 1 to 3 stay in the first
  // tenth and print nothing.
  writeFile(path, std::string(2 << 20, 'x'));
  std::ostringstream progress;
  auto got = prepareFileInputs({{"img", path}}, &progress);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(progress.str(),
            "  image.bin: reading 12% (256.0 KB of 2.0 MB)\n"
            "  image.bin: reading 21% (448.0 KB of 2.0 MB)\n"
            "  image.bin: reading 31% (640.0 KB of 2.0 MB)\n"
            "  image.bin: reading 40% (832.0 KB of 2.0 MB)\n"
            "  image.bin: reading 50% (1.0 MB of 2.0 MB)\n"
            "  image.bin: reading 62% (1.2 MB of 2.0 MB)\n"
            "  image.bin: reading 71% (1.4 MB of 2.0 MB)\n"
            "  image.bin: reading 81% (1.6 MB of 2.0 MB)\n"
            "  image.bin: reading 90% (1.8 MB of 2.0 MB)\n"
            "  image.bin: reading 100% (2.0 MB of 2.0 MB)\n");
}

}  // namespace
}  // namespace tavrik
