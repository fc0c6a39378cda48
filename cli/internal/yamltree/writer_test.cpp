/*
 * Tests of the YAML writer. Each test builds an OutNode tree, writes it, and either compares the
 * output with exact expected text or reads it back through Stream to check that every text keeps
 * its value and the string tag. The cases cover block layout, the choice of scalar style, keys
 * that need the explicit "? " form, line comments, trees converted from read documents, and the
 * three errors write reports.
 */
#include "cli/internal/yamltree/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yamltree {
namespace {

// Records a test failure when write fails and returns the empty text in that case, so the
// comparison that follows also fails instead of reading a missing value.
std::string written(const OutNode& root) {
  auto text = write(root);
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : "";
}

// The root mapping of text as read back; the test fails when it is none.
std::unique_ptr<Document> readBack(const std::string& text) {
  Stream in(text);
  auto doc = in.next();
  EXPECT_TRUE(doc.ok()) << doc.error().text() << "\n" << text;
  // The result is null both when reading fails and when the stream holds no document, so callers
  // must ASSERT_NE on it before use.
  if (!doc.ok() || !*doc) return nullptr;
  return std::move(*doc);
}

// Checks the layout rules together. A mapping under a key with a comment starts on the next line.
// A mapping or sequence as a list item starts on the dash's line ("- run:", "- - a"). An empty
// sequence and an empty null are written as [] and null. A long command stays plain on one line,
// because nothing is folded.
TEST(Write, BlockLayout) {
  OutNode doc = OutNode::mapping();
  doc.add("name", OutNode::str("Flash firmware"));
  // A reference from add stays valid only until the next add on the same mapping, so container is
  // filled before doc.add("secrets"), and image is filled before doc gets another key.
  OutNode& container = doc.add("container", OutNode::mapping());
  container.add("image", OutNode::str("ubuntu:26.04"));
  container.add("privileged", OutNode::boolean(true));
  OutNode secrets = OutNode::sequence();
  secrets.push(OutNode::str("API_TOKEN"));
  secrets.push(OutNode::str("SIGNING_KEY"));
  doc.add("secrets", std::move(secrets));
  OutNode& inputs = doc.add("inputs", OutNode::mapping());
  OutNode& image =
      inputs.add("IMAGE", OutNode::mapping(), "stored default file app.bin (sha256 ab)");
  image.add("type", OutNode::str("file"));
  image.add("source", OutNode::mapping());
  OutNode steps = OutNode::sequence();
  OutNode step = OutNode::mapping();
  // "make\ntest" has no final break, so the header is "|-". Its lines stand at 6: the key "run" is
  // at 4 inside the list item, and the body is two further in.
  step.add("run", OutNode::str("make\ntest"));
  step.add("retries", OutNode::tagged("3", kInt));
  steps.push(std::move(step));
  OutNode nested = OutNode::sequence();
  nested.push(OutNode::str("a"));
  nested.push(OutNode::str("b"));
  steps.push(std::move(nested));
  steps.push(OutNode::sequence());
  steps.push(OutNode::tagged("", kNull));
  doc.add("steps", std::move(steps));
  doc.add("command",
          OutNode::str("./flash.sh --port /dev/ttyUSB0 --baud 115200 --verify --retries 3 "
                       "--timeout 600 --log flash.log"));

  EXPECT_EQ(
      written(doc),
      "name: Flash firmware\n"
      "container:\n"
      "  image: ubuntu:26.04\n"
      "  privileged: true\n"
      "secrets:\n"
      "  - API_TOKEN\n"
      "  - SIGNING_KEY\n"
      "inputs:\n"
      "  IMAGE: # stored default file app.bin (sha256 ab)\n"
      "    type: file\n"
      "    source: {}\n"
      "steps:\n"
      "  - run: |-\n"
      "      make\n"
      "      test\n"
      "    retries: 3\n"
      "  - - a\n"
      "    - b\n"
      "  - []\n"
      "  - null\n"
      "command: ./flash.sh --port /dev/ttyUSB0 --baud 115200 --verify --retries 3 --timeout 600 "
      "--log flash.log\n");
}

TEST(Write, EmptyCollectionsAtTheRoot) {
  EXPECT_EQ(written(OutNode::mapping()), "{}\n");
  EXPECT_EQ(written(OutNode::sequence()), "[]\n");
}

// Each case is the value of key "v". "yes" stays plain because only the true/false forms resolve
// as booleans. "a#b" stays plain because '#' counts only after a blank. "\n" gives "|2+": a
// leading break needs the indentation digit, and a lone break needs keep chomping. "trailing
// \nspace" must be double-quoted, because a space before a break rules out plain, single-quoted
// and literal styles.
TEST(Write, TextStyles) {
  struct Case {
    std::string text;
    std::string value;  // as written after "v: "
  } cases[] = {
      {"plain words", "plain words"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"42", "\"42\""},
      {"1e3", "\"1e3\""},
      {"2024-01-31", "\"2024-01-31\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"yes", "yes"},
      {"a: b", "'a: b'"},
      {"it's: x", "'it''s: x'"},
      {"- x", "'- x'"},
      {"#note", "'#note'"},
      {"a #note", "'a #note'"},
      {"a#b", "a#b"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"@x", "'@x'"},
      {"a\tb", "\"a\\tb\""},
      {"one\ntwo", "|-\n  one\n  two"},
      {"one\ntwo\n", "|\n  one\n  two"},
      {"one\n\n", "|+\n  one\n"},
      {"\n", "|2+\n"},
      {" indented\nnext", "|2-\n   indented\n  next"},
      {"trailing \nspace", "\"trailing \\nspace\""},
      {"clear\x1b[2J", "\"clear\\e[2J\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {"\u202eevil", "\"\\u202Eevil\""},
      {"nel\u0085", "\"nel\\x85\""},
      {"back\\slash", "back\\slash"},
      {"quote \"and\" \\ \x01", "\"quote \\\"and\\\" \\\\ \\x01\""},
      {"café ✓ 😀", "café ✓ 😀"},
  };
  // A fresh mapping per case makes the whole expected output exactly "v: ", the value and the line
  // end.
  for (const auto& c : cases) {
    OutNode doc = OutNode::mapping();
    doc.add("v", OutNode::str(c.text));
    EXPECT_EQ(written(doc), "v: " + c.value + "\n") << c.text;
  }
}

// Whatever the texts, reading the output back gives the same tree: every
// key and value a text, in place.
TEST(Write, TextsReadBackTheSame) {
  // The texts include words that would resolve as null, bool, int, float, timestamp or merge,
  // every leading indicator, leading and trailing blanks, breaks and tabs, control and bidi
  // characters, separators, a BOM, a 200-character text that is too long for a simple key, and
  // "k\nk: v", whose lines would look like a mapping if written bare.
  const std::vector<std::string> texts = {"",
                                          "true",
                                          "False",
                                          "42",
                                          "-7",
                                          "0x1F",
                                          ".5",
                                          "1e3",
                                          ".inf",
                                          "2024-01-31",
                                          "null",
                                          "~",
                                          "<<",
                                          "yes",
                                          "a: b",
                                          "- x",
                                          "-",
                                          "--- doc",
                                          "...",
                                          "#c",
                                          "a #c",
                                          " lead",
                                          "trail ",
                                          "it's",
                                          "'q'",
                                          "\"dq\"",
                                          "a\tb",
                                          "\tlead tab",
                                          "one\ntwo",
                                          "one\ntwo\n",
                                          "one\n\n",
                                          "\n",
                                          "\n\nx",
                                          " a\nb",
                                          "a \nb",
                                          "a\n b",
                                          "\x1b[2J",
                                          "\r\n",
                                          "bell\a",
                                          "\u202e",
                                          "back\\slash",
                                          "@x",
                                          "%x",
                                          "*x",
                                          "&x",
                                          "!x",
                                          "|x",
                                          ">x",
                                          "`x",
                                          "{x}",
                                          "[x]",
                                          ",x",
                                          "?",
                                          "? x",
                                          ":",
                                          "key:",
                                          "x: y",
                                          "é",
                                          "😀",
                                          "a\u2028b",
                                          "\u0085",
                                          "\xef\xbb\xbf" "bom",
                                          std::string(200, 'k'),
                                          "k\nk: v"};
  OutNode doc = OutNode::mapping();
  // Each text goes in twice: as the value of "k<i>" and as a key whose value is "as a key". Text i
  // therefore reads back as children i*4 to i*4+3, which puts its value at i*4+1 and its key at
  // i*4+2.
  for (size_t i = 0; i < texts.size(); ++i) {
    doc.add("k" + std::to_string(i), OutNode::str(texts[i]));
    doc.add(texts[i], OutNode::str("as a key"));
  }
  OutNode list = OutNode::sequence();
  for (const auto& t : texts) list.push(OutNode::str(t));
  doc.add("list", std::move(list));

  const std::string text = written(doc);
  auto back = readBack(text);
  ASSERT_NE(back, nullptr);
  // back->root() is the document node, and its first child is the root mapping.
  const Node* root = back->root()->children.at(0);
  ASSERT_EQ(root->kind, Kind::kMapping);
  // Four children per text, plus the "list" key and its sequence.
  ASSERT_EQ(root->children.size(), texts.size() * 4 + 2) << text;
  for (size_t i = 0; i < texts.size(); ++i) {
    const Node* value = root->children[i * 4 + 1];
    const Node* key = root->children[i * 4 + 2];
    EXPECT_EQ(value->value, texts[i]) << text;
    EXPECT_EQ(value->tag, kStr) << texts[i];
    EXPECT_EQ(key->value, texts[i]) << text;
    EXPECT_EQ(key->tag, kStr) << texts[i];
  }
  const Node* items = root->children.back();
  ASSERT_EQ(items->children.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(items->children[i]->value, texts[i]);
    EXPECT_EQ(items->children[i]->tag, kStr) << texts[i];
  }
}

// A key with a line break, and a key of 130 characters (over the 128 limit), both take the
// explicit form. The first is written as a literal block at indent 2 after "? ", and in each case
// the ':' stands on its own line at the key's indent.
TEST(Write, KeysThatCannotStandAlone) {
  OutNode doc = OutNode::mapping();
  doc.add("two\nlines", OutNode::str("v"));
  doc.add(std::string(130, 'k'), OutNode::str("w"));
  EXPECT_EQ(written(doc), "? |-\n  two\n  lines\n: v\n? " + std::string(130, 'k') + "\n: w\n");
}

// The expected text shows the comment's line break, ESC and U+2028 as escapes. The mapping's
// entries still begin on the next line, after the comment.
TEST(Write, CommentsStayOnTheirLine) {
  OutNode doc = OutNode::mapping();
  OutNode& input = doc.add("IMAGE", OutNode::mapping(), "file a\nb: c\x1b[2J\u2028");
  input.add("type", OutNode::str("file"));
  EXPECT_EQ(written(doc), "IMAGE: # file a\\nb: c\\x1b[2J\\u2028\n  type: file\n");
}

// Tags read from the flow text decide the output. The quoted "3" has the string tag, so it is
// quoted again, while 1, 2.5, true and null are plain through their own tags. Keys keep their read
// order (b, a, m), and "l1\nl2" becomes a literal block.
TEST(Write, ReadTreesAreWrittenInBlockStyle) {
  auto doc =
      readBack(R"({"b": [1, 2.5, "3", true, null, {}], "a": {"x": "y", "e": ""}, "m": "l1\nl2"})");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(written(toOutNode(doc->root())),
            "b:\n"
            "  - 1\n"
            "  - 2.5\n"
            "  - \"3\"\n"
            "  - true\n"
            "  - null\n"
            "  - {}\n"
            "a:\n"
            "  x: y\n"
            "  e: \"\"\n"
            "m: |-\n"
            "  l1\n"
            "  l2\n");
}

// Pushing into children directly, instead of calling add, builds a mapping with an odd child count
// and one whose key is a sequence. "forty" tagged kInt fails because resolvePlain gives it the
// string tag, and the message shows kInt in its short "!!int" form.
TEST(Write, Failures) {
  OutNode oddMapping = OutNode::mapping();
  oddMapping.children.push_back(OutNode::str("key"));
  OutNode seqKey = OutNode::mapping();
  seqKey.children.push_back(OutNode::sequence());
  seqKey.children.push_back(OutNode::str("v"));
  OutNode badInt = OutNode::mapping();
  badInt.add("n", OutNode::tagged("forty", kInt));
  struct Case {
    std::string name;
    OutNode root;
    std::string err;
  } cases[] = {
      {"a key without a value", oddMapping, "yamltree: a mapping key has no value"},
      {"a key that is a list", seqKey, "yamltree: a mapping key is not a scalar"},
      {"a number that is not one", badInt, "yamltree: cannot write \"forty\" as !!int"},
  };
  // Each case must fail, and with exactly its message.
  for (const auto& c : cases) {
    auto text = write(c.root);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().text(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace yamltree
