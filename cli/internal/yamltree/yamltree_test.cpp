/*
 * Checks resolvePlain against a table of plain scalars, then reads small texts through Stream and
 * checks the resolved tags, repeated keys, line numbers, aliases, document boundaries and
 * refusals. The helpers first and tagOf wrap the common one-document read so each test can go
 * straight to the nodes it inspects.
 */
#include "cli/internal/yamltree/yamltree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yamltree {
namespace {

// The first document of text; the test fails when there is none.
std::unique_ptr<Document> first(const std::string& text) {
  Stream in(text);
  auto doc = in.next();
  EXPECT_TRUE(doc.ok()) << doc.error().text();
  // A failed read and an empty stream both record a failure and give nullptr, so callers must
  // check the result before using it.
  if (!doc.ok() || !*doc) {
    ADD_FAILURE() << "no document in " << text;
    return nullptr;
  }
  return std::move(*doc);
}

// The value node of the document's root node "v: <text>".
std::string tagOf(const std::string& text) {
  // Wrapping the text as the value of key v makes the document's one child a mapping whose
  // children are the key then the value.
  auto doc = first("v: " + text + "\n");
  if (!doc) return "";
  const Node* root = doc->root()->children.at(0);
  // The value sits at index 1 of the mapping's key, value pairs; deref makes an alias report the
  // tag of the node it names.
  return deref(root->children.at(1))->tag;
}

// Spellings are case sensitive by whole word ("NULL" is null, "nULL" a string), yes and on stay
// strings, and numbers that fit no integer become floats, while "1e999", which overflows, stays a
// string.
TEST(ResolvePlain, CoreSchemaTags) {
  struct Case {
    std::string text;
    std::string_view tag;
  } cases[] = {
      {"", kNull},
      {"~", kNull},
      {"null", kNull},
      {"NULL", kNull},
      {"nULL", kStr},
      {"true", kBool},
      {"False", kBool},
      {"yes", kStr},
      {"on", kStr},
      {"123", kInt},
      {"-5", kInt},
      {"+5", kInt},
      {"0x10", kInt},
      {"0o17", kInt},
      {"0b101", kInt},
      {"1_000", kInt},
      {"0x", kStr},
      {"0xZZ", kStr},
      {"1.5", kFloat},
      {"-.5", kFloat},
      {"1e3", kFloat},
      {".5", kFloat},
      {".inf", kFloat},
      {"-.INF", kFloat},
      {".NaN", kFloat},
      {"1e999", kStr},
      {"2024-01-31", kTimestamp},
      {"2024-1-5", kTimestamp},
      {"2024-02-30", kStr},
      {"2024-01-31T10:20:30Z", kTimestamp},
      {"2024-01-31 10:20:30.5", kTimestamp},
      {"2024-01-31T25:00:00Z", kStr},
      {"1.2.3", kStr},
      {"-", kStr},
      {"<<", kMerge},
      {"flash", kStr},
      {"v1.0", kStr},
      {".", kStr},
      {"99999999999999999999", kFloat},
      {"18446744073709551615", kInt},
      {"-9223372036854775808", kInt},
      {"-9223372036854775809", kFloat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePlain(c.text), c.tag) << c.text;
  }
}

// Quoting and block style make a string, an explicit tag overrides both quoting and the plain
// text's look, "!" alone gives a string, and an unknown tag is kept as written.
TEST(Stream, TagsAsWritten) {
  struct Case {
    std::string text;
    std::string_view tag;
  } cases[] = {
      {"'123'", kStr},          {"\"true\"", kStr},    {"|\n  text", kStr},
      {"!!str 123", kStr},      {"!!int \"7\"", kInt}, {"! 123", kStr},
      {"!custom x", "!custom"}, {"", kNull},           {"[a]", kSeq},
      {"{a: b}", kMap},         {"123", kInt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagOf(c.text), c.tag) << c.text;
  }
}

TEST(Stream, KeepsRepeatedKeysLinesAndAliases) {
  auto doc = first(
      "# a comment\n"
      "name: a\n"
      "list: &items\n"
      "  - x\n"
      "  - 'y'\n"
      "name: b\n"
      "again: *items\n");
  ASSERT_TRUE(doc);
  const Node* root = doc->root()->children.at(0);
  ASSERT_EQ(root->kind, Kind::kMapping);
  EXPECT_EQ(root->line, 2);
  // Four pairs, the repeated "name" included, give eight children: keys at even indices, values at
  // odd ones.
  ASSERT_EQ(root->children.size(), 8u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < root->children.size(); i += 2) keys.push_back(root->children[i]->value);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "list", "name", "again"}));
  EXPECT_EQ(root->children[5]->value, "b");
  // Index 4 is the second "name" key, so the repeated key keeps its own line.
  EXPECT_EQ(root->children[4]->line, 6);

  const Node* alias = root->children[7];
  EXPECT_EQ(alias->kind, Kind::kAlias);
  EXPECT_EQ(alias->line, 7);
  const Node* list = deref(alias);
  // The alias points at the very node of the anchored list, not at a copy.
  EXPECT_EQ(list, root->children[3]);
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_EQ(list->children[1]->line, 5);
  // The quoted 'y' is a string by quoting alone.
  EXPECT_EQ(list->children[1]->tag, kStr);
}

// An empty value stands on the line it was left empty on; "~" where it is.
TEST(Stream, LinesOfNulls) {
  auto doc = first(
      "a:\n"
      "b: # note\n"
      "\n"
      "  # more\n"
      "c:\n"
      "  ~\n"
      "d: [x, ~]\n"
      "e:\n"
      "  -\n"
      "  - ~\n"
      "f: é\n"
      "g:");
  ASSERT_TRUE(doc);
  const Node* root = doc->root()->children.at(0);
  std::vector<int> lines;
  // Values sit at odd indices; for a sequence each item's line is taken instead.
  for (size_t i = 1; i < root->children.size(); i += 2) {
    const Node* v = root->children[i];
    if (v->kind == Kind::kSequence) {
      for (const Node* item : v->children) lines.push_back(item->line);
    } else {
      lines.push_back(v->line);
    }
  }
  // Traced: a on 1, b on 2 despite its comment, c's "~" on 6, d's two items on 7, e's empty item
  // on 9 and "~" on 10, f on 11, and g on 12 with no final newline.
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 6, 7, 7, 9, 10, 11, 12}));
}

TEST(Stream, DocumentsOneAfterAnother) {
  Stream in("a: 1\n---\nb: 2\n");
  auto one = in.next();
  ASSERT_TRUE(one.ok() && *one);
  auto two = in.next();
  ASSERT_TRUE(two.ok() && *two);
  // The second document's node stands on the line of its "---" marker.
  EXPECT_EQ((*two)->root()->line, 2);
  EXPECT_EQ((*two)->root()->children.at(0)->children.at(0)->value, "b");
  auto end = in.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(Stream, EndOfStreamApartFromEmptyDocument) {
  // Text with no content at all is the end of the stream, not an empty document.
  for (const std::string text : {"", "# only a comment\n", "\n\n"}) {
    Stream in(text);
    auto doc = in.next();
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_FALSE(*doc) << text;
  }
  // An explicit "~" or a bare "---" makes a document whose node is a null scalar.
  for (const std::string text : {"~\n", "---\n", "\n\n---\n"}) {
    Stream in(text);
    auto doc = in.next();
    ASSERT_TRUE(doc.ok() && *doc) << text;
    const Node* value = (*doc)->root()->children.at(0);
    EXPECT_TRUE(value->isScalar(kNull)) << text;
  }
}

// Each refusal must fail with text containing the expected message and leave the stream at its
// end.
TEST(Stream, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"a syntax error", "a: [1, 2\nb: 3\n", "line 2, column 2: end of sequence flow not found"},
      {"an unknown anchor", "a: *nowhere\n",
       "line 1, column 4: the referenced anchor is not defined"},
      {"bytes that are not UTF-8", "a: 1\nb: \xff\n", "line 2: the text is not valid UTF-8"},
      {"an alias inside its own anchor's node", "a: &x\n  b: *x\n",
       "line 2, column 6: an alias inside the node its anchor names"},
      {"aliases that multiply", "", "the aliases expand to more than a million nodes"},
  };
  // Ten levels, each ten aliases of the one before: 10^10 nodes.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  // The nested-alias text is built in the loop above, so it is set after the table.
  cases[4].text = laughs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream in(c.text);
    auto doc = in.next();
    ASSERT_FALSE(doc.ok());
    EXPECT_NE(doc.error().text().find(c.err), std::string::npos) << doc.error().text();
    auto after = in.next();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
  }
}

}  // namespace
}  // namespace yamltree
