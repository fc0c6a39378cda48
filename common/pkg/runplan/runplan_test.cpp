/*
 * Tests for the runplan package. Canonicalize must refuse each bad plan with one leading message,
 * and must turn equal plans into one byte-identical text with sorted member names and canonical
 * numbers and strings. It also exposes the parsed Plan through Find and Observation lookups. The
 * Plan must survive a round trip through toJSON and fromJSON. Digest is checked against fixed hex
 * values, and Judge against inclusive hard limits with marginal bounds. Each table test loops
 * under SCOPED_TRACE so a failure names its case.
 */
#include "common/pkg/runplan/runplan.h"

#include <gtest/gtest.h>

#include <string>

namespace runplan {
namespace {

// Returns the canonical text and records a failure, with the input and the error, when
// Canonicalize refuses. gtest evaluates the streamed message only when the expectation fails, so
// error() is read only on a refused result. The empty string returned then only keeps the caller
// from dereferencing a failed result.
std::string canonical(const std::string& text) {
  auto c = Canonicalize(text);
  EXPECT_TRUE(c.ok()) << text << ": " << c.error().text();
  return c.ok() ? c->text : "";
}

TEST(Canonicalize, RefusesWithOneMessage) {
  struct Case {
    std::string name;
    std::string text;
    // err is a prefix of the expected message, not the whole text, so the syntax case leaves the
    // parser's own wording open.
    std::string err;
  } cases[] = {
      {"not UTF-8", "{\"nodes\":[{\"key\":\"a\xff\"}]}", "the plan is not valid UTF-8"},
      {"syntax", R"({"nodes":[{"key":"a"})", "the plan is not valid JSON: "},
      {"empty input", "", "the plan is not valid JSON: unexpected end of JSON input"},
      {"repeated member", R"({"x":1,"nodes":[{"key":"a"}],"x":2})",
       R"(the plan is not valid JSON: member "x" appears twice)"},
      {"repeated member in a node", R"({"nodes":[{"key":"a","key":"b"}]})",
       R"(the plan is not valid JSON: member "key" appears twice)"},
      {"repeated once escapes are read", R"({"nodes":[{"key":"a","k\u0065y":"b"}]})",
       R"(the plan is not valid JSON: member "key" appears twice)"},
      {"number out of range", R"({"nodes":[{"key":"a"}],"x":1e400})",
       "the plan is not valid JSON: number 1e400 is out of range"},
      {"second object", R"({"nodes":[{"key":"a"}]} {})", "the plan has data after its JSON value"},
      {"stray character", R"({"nodes":[{"key":"a"}]}x)", "the plan has data after its JSON value"},
      {"array", R"([{"nodes":[]}])", "the plan must be a JSON object"},
      {"text", R"("plan")", "the plan must be a JSON object"},
      {"key of the wrong type", R"({"nodes":[{"key":5}]})",
       "the plan does not have the plan shape: nodes[0].key: expected a string, found a number"},
      {"limit of the wrong type",
       R"({"nodes":[{"key":"a","observations":[{"name":"v","lower":"1"}]}]})",
       "the plan does not have the plan shape: nodes[0].observations[0].lower: expected a number, "
       "found a string"},
      {"nodes not a list", R"({"nodes":{"key":"a"}})",
       "the plan does not have the plan shape: nodes: expected an array, found an object"},
      {"empty object", "{}", "the plan has no \"nodes\""},
      {"null nodes", R"({"nodes":null})", "the plan has no \"nodes\""},
      {"empty nodes", R"({"nodes":[]})", "the plan has no \"nodes\""},
      {"node without key", R"({"nodes":[{"key":"a"},{"name":"b"}]})", "a plan node has no key"},
      {"null node", R"({"nodes":[null]})", "a plan node has no key"},
      {"two keys", R"({"nodes":[{"key":"a"},{"key":"a"}]})",
       R"(the plan has two nodes with key "a")"},
      {"observation without name", R"({"nodes":[{"key":"a","observations":[{"unit":"V"}]}]})",
       R"(node "a" declares an observation with no name)"},
      {"observation twice", R"({"nodes":[{"key":"a","observations":[{"name":"v"},{"name":"v"}]}]})",
       R"(node "a" declares observation "v" twice)"},
      {"missing parent", R"({"nodes":[{"key":"a","parent":"x"}]})",
       R"(node "a" has parent "x", which is not in the plan)"},
      {"missing grandparent", R"({"nodes":[{"key":"b","parent":"a"},{"key":"a","parent":"x"}]})",
       R"(node "b" has parent "x", which is not in the plan)"},
      {"own parent", R"({"nodes":[{"key":"a","parent":"a"}]})", R"(node "a" is its own ancestor)"},
      {"cycle", R"({"nodes":[{"key":"a","parent":"b"},{"key":"b","parent":"a"}]})",
       R"(node "a" is its own ancestor)"},
      {"cycle above a node",
       R"({"nodes":[{"key":"c","parent":"a"},{"key":"a","parent":"b"},)"
       R"({"key":"b","parent":"a"}]})",
       R"(node "c" is its own ancestor)"},
      {"nesting without end", std::string(100000, '[') + std::string(100000, ']'),
       "the plan is not valid JSON: nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Canonicalize(c.text);
    // ASSERT ends the whole test at the first accepted input, since error() would then have
    // nothing to read.
    ASSERT_FALSE(got.ok());
    // Only the first err.size() characters are compared; the full message is streamed on mismatch
    // to show what came after.
    EXPECT_EQ(got.error().text().substr(0, c.err.size()), c.err) << got.error().text();
  }
}

// The canonical text sorts members at every level: the observation's name, unit, lower comes out
// as lower, name, unit.
TEST(Canonicalize, OneTextForOnePlan) {
  const std::string plain =
      R"({"nodes":[{"key":"flash","name":"Flash","observations":[{"name":"vbat","unit":"V","lower":4.1}]}]})";
  const std::string want =
      R"({"nodes":[{"key":"flash","name":"Flash","observations":[{"lower":4.1,"name":"vbat","unit":"V"}]}]})";
  EXPECT_EQ(canonical(plain), want);
  // Other order, other layout, escapes: the same text and digest.
  const std::string other =
      "{ \"nodes\" : [ { \"observations\" : [ { \"unit\":\"\\u0056\", \"lower\": 41e-1, "
      "\"name\": \"vbat\" } ],\n\t\"name\":\"Flash\", \"key\":\"flash\" } ] }  \n";
  // 41e-1 reads as the same double as 4.1 and is written 4.1, and the escaped unit must come out
  // as the plain V of want.
  EXPECT_EQ(canonical(other), want);
  EXPECT_EQ(Digest(canonical(other)), Digest(want));
  // A member the plan does not know stays, and changes the digest.
  const std::string extra = canonical(R"({"nodes":[{"key":"a"}],"owner":"qa"})");
  EXPECT_EQ(extra, R"({"nodes":[{"key":"a"}],"owner":"qa"})");
  EXPECT_NE(Digest(extra), Digest(canonical(R"({"nodes":[{"key":"a"}]})")));
}

// Each value is placed as member x beside a minimal valid plan, so only the writing of that value
// differs between cases. x sorts after nodes.
TEST(Canonicalize, WritesNumbersStringsAndNamesCanonically) {
  struct Case {
    std::string value;  // the member x's value in the file
    std::string want;   // as written
  } cases[] = {
      {"1.0", "1"},
      {"1e0", "1"},
      {"10e-1", "1"},
      {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"-0", "0"},
      {"-1.50", "-1.5"},
      {"1e-400", "0"},  // below the smallest double: zero, not out of range
      {"true", "true"},
      {"null", "null"},
      {R"("a\tb")", R"("a\tb")"},
      {R"("\u001f")", R"("\u001f")"},
      {R"("\u00e9\/")", "\"\xC3\xA9/\""},
      {"\"\xE2\x80\xA8\x7f\"", "\"\xE2\x80\xA8\x7f\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},  // a lone surrogate stands for U+FFFD
      {R"([1,{"b":2,"a":[]}])", R"([1,{"a":[],"b":2}])"},
  };
  // The exponent bounds can be traced in the table. 1e20 is written as its 21 digits, and 1e21
  // gets an exponent as 1e+21. 0.000001 stays decimal while 0.0000001 becomes 1e-7. Negative zero
  // is written 0, trailing zeros go, arrays keep their order, and objects inside them still sort.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(canonical(R"({"nodes":[{"key":"a"}],"x":)" + c.value + "}"),
              R"({"nodes":[{"key":"a"}],"x":)" + c.want + "}");
  }
  // Names sort by UTF-16 code units: upper case first, and a character
  // above U+FFFF (a surrogate pair) before U+FF01.
  EXPECT_EQ(canonical(R"({"b":1,"a":2,"A":3,"nodes":[{"key":"k"}]})"),
            R"({"A":3,"a":2,"b":1,"nodes":[{"key":"k"}]})");
  // Nodes, being ASCII, sorts first. Code-point or UTF-8 byte order would put the character above
  // U+FFFF last, but its surrogate units lie below U+FF01, so UTF-16 order puts it second.
  EXPECT_EQ(canonical("{\"\xEF\xBC\x81\":1,\"\xF0\x9F\x98\x80\":2,\"nodes\":[{\"key\":\"k\"}]}"),
            "{\"nodes\":[{\"key\":\"k\"}],\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}");
}

// Node and observation member names are read without regard to case (KEY, Parent), but Find and
// Observation match exactly, so Flash and VBAT find nothing. A null upper reads as absent, while a
// 0 lower is a real limit.
TEST(Canonicalize, ReadsThePlan) {
  auto c = Canonicalize(R"({"nodes":[
      {"key":"board","kind":"group","name":"Board"},
      {"KEY":"flash","Parent":"board","observations":[
        {"name":"vbat","unit":"V","lower":0,"upper":null,"marginal_upper":4.3}]}]})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->plan.Nodes.size(), 2u);
  const Node* flash = c->plan.Find("flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->Parent, "board");
  const Observation* vbat = flash->Observation("vbat");
  ASSERT_NE(vbat, nullptr);
  EXPECT_EQ(vbat->Unit, "V");
  EXPECT_EQ(vbat->Lower, 0.0);  // 0 is a limit
  EXPECT_FALSE(vbat->Upper.has_value());
  EXPECT_FALSE(vbat->MarginalLower.has_value());
  EXPECT_EQ(vbat->MarginalUpper, 4.3);
  EXPECT_EQ(flash->Observation("VBAT"), nullptr);
  EXPECT_EQ(c->plan.Find("Flash"), nullptr);
  EXPECT_EQ(c->plan.Find("board")->Observation("vbat"), nullptr);
  EXPECT_EQ(Plan{}.Find("flash"), nullptr);

  // As the task state keeps it, and back.
  auto back = fromJSON(toJSON(c->plan));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, c->plan);
  // toJSON is not the canonical text. It keeps a fixed field order (name, unit, lower,
  // marginal_upper) instead of sorting, leaves out absent limits, and writes the limit 0 as 0.0.
  EXPECT_EQ(
      toJSON(c->plan).dump(),
      R"({"nodes":[{"key":"board","kind":"group","name":"Board"},{"key":"flash","parent":"board",)"
      R"("observations":[{"name":"vbat","unit":"V","lower":0.0,"marginal_upper":4.3}]}]})");
}

// Digest gives SHA-256 as lower-case hex, checked here on the empty text and on abc.
TEST(Digest, IsSHA256InHex) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Both hard limits include their bounds: 1 and 2 pass in [1,2], while 0.999 and 2.001 fail. A
// value beyond only a marginal bound is marginal (1.5 under 2, 6 over 5). Fail wins over marginal,
// since -1 is below both lower 0 and marginal lower 5 and fails. Any bound at all that is met
// gives pass (4 with a marginal upper of 5), and no bounds give unset.
TEST(Judge, LimitsAreInclusive) {
  const std::optional<double> none;
  struct Case {
    double value;
    std::optional<double> lower, upper, mlower, mupper;
    std::string verdict;
  } cases[] = {
      {1, 1, 2, none, none, "pass"},       {2, 1, 2, none, none, "pass"},
      {0.999, 1, 2, none, none, "fail"},   {2.001, 1, 2, none, none, "fail"},
      {1.5, 1, none, 2, none, "marginal"}, {6, none, none, none, 5, "marginal"},
      {4, none, none, none, 5, "pass"},    {9, none, none, none, none, "unset"},
      {0, 0, none, none, none, "pass"},    {-1, 0, none, 5, none, "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Judge(c.value, c.lower, c.upper, c.mlower, c.mupper), c.verdict);
  }
}

}  // namespace
}  // namespace runplan
