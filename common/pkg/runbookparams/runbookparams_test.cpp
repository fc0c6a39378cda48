/*
 * Checks by table that Encode orders members and escapes characters, that Decode reads Encode's
 * output back unchanged, and that Decode's failures begin with the expected messages.
 */
#include "common/pkg/runbookparams/runbookparams.h"

#include <gtest/gtest.h>

namespace runbookparams {
namespace {

TEST(RunbookParams, Encode) {
  struct Case {
    std::string name;
    Params params;
    std::string want;
  } cases[] = {
      {"none is the empty text", {}, ""},
      {"members by the bytes of their keys",
       {{"b", "2"}, {"B", "1"}, {"a", ""}, {"\xc3\xa9", "x"}},
       "{\"B\":\"1\",\"a\":\"\",\"b\":\"2\",\"\xc3\xa9\":\"x\"}"},
      {"HTML characters as escapes", {{"b", "<x> & y"}}, R"({"b":"\u003cx\u003e \u0026 y"})"},
      {"quotes, controls and line separators",
       {{"q", "\"\\\n\t\x01\xe2\x80\xa8"}},
       R"({"q":"\"\\\n\t\u0001\u2028"})"},
  };
  // SCOPED_TRACE labels any failure in this iteration with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Encode(c.params);
    // The error text is printed only when the assertion fails.
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, c.want);
  }
}

// Values holding quotes and HTML characters must come back exactly after their escapes.
TEST(RunbookParams, DecodeReadsWhatEncodeWrites) {
  const Params params = {{"BOARD", "rev-b"}, {"note", "<x> & \"y\""}, {"empty", ""}};
  // Encode returns no error for any map, so its result is dereferenced unchecked.
  auto back = Decode(*Encode(params));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, params);
}

TEST(RunbookParams, Decode) {
  struct Case {
    std::string name;
    std::string text;
    Params want;
    std::string err;  // the failure's text begins so
  } cases[] = {
      {"the empty text", "", {}, ""},
      {"null", "null", {}, ""},
      {"an empty object", " {} ", {}, ""},
      {"a later key wins", R"({"a": "1", "a": "2", "b": "x=y"})", {{"a", "2"}, {"b", "x=y"}}, ""},
      {"a number",
       R"({"a": 1})",
       {},
       "must be a JSON object of string values: input params \"a\": expected a string, found a "
       "number"},
      {"an array",
       R"(["a"])",
       {},
       "must be a JSON object of string values: input params: expected an object, found an "
       "array"},
      {"not JSON", "{a", {}, "must be a JSON object of string values: parse error"},
      {"two values", "{} {}", {}, "must be a JSON object of string values: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.text);
    // An empty err marks a case that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind at position 0 matches c.err only as a prefix, so the reader's detail after it may
      // vary.
      EXPECT_EQ(got.error().text().rfind(c.err, 0), 0u) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace runbookparams
