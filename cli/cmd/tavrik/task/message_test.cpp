/*
 * Checks renderMessage against a table of messages, each expecting either an exact output or an
 * exact error text. Also checks that logEvent keeps an unrenderable message as given while still
 * recording the level, node, code and data.
 */
#include "cli/cmd/tavrik/task/message.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

TEST(RenderMessage, FillsPlaceholdersFromTheData) {
  // The keys exercise the parser: "rail-name" can only be reached with index, "_n1" tests the
  // underscore as a name character, and "empty" an empty value.
  const std::map<std::string, std::string> data = {
      {"volts", "4.2"}, {"rail-name", "3v3"}, {"_n1", "x"}, {"empty", ""}};
  struct Case {
    std::string message;
    std::string out;  // "" with err set: a failure
    std::string err;
  } cases[] = {
      {"no placeholders", "no placeholders", ""},
      {"", "", ""},
      {"read {{.volts}} V", "read 4.2 V", ""},
      {"{{ .volts }}{{._n1}}[{{.empty}}]", "4.2x[]", ""},
      {"rail {{index . \"rail-name\"}} {{index . \"nope\"}}|", "rail 3v3 |", ""},
      {"a  {{- .volts -}}  b", "a4.2b", ""},
      {"a {{/* note */}}b", "a b", ""},
      {"{{\"text\"}}", "text", ""},
      {"{{.}}", "map[_n1:x empty: rail-name:3v3 volts:4.2]", ""},
      {"} {single} }}", "} {single} }}", ""},
      {"read {{.pct}}", "",
       "template: message:1:7: executing \"message\" at <.pct>: map has no entry for key \"pct\""},
      {"line\nnext {{.pct}}", "",
       "template: message:2:7: executing \"message\" at <.pct>: map has no entry for key \"pct\""},
      {"{{.volts.x}}", "",
       "template: message:1:2: executing \"message\" at <.volts.x>: can't evaluate field x in "
       "type string"},
      {"read {{.volts", "", "template: message:1: unclosed action"},
      {"a\n{{}}", "", "template: message:2: missing value for command"},
      {"{{printf \"%d\" .volts}}", "", "template: message:1: function \"printf\" not defined"},
      {"{{.volts .volts}}", "", "template: message:1: unexpected \".volts\" in operand"},
      {"{{.volts|x}}", "", "template: message:1: unexpected \"|\" in operand"},
      {"{{\"open}}", "", "template: message:1: unclosed action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = renderMessage(c.message, data);
    // An empty err marks an expected success; otherwise the exact error text is compared, line and
    // column included.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(LogEvent, AnUnrenderedMessageStaysAsGiven) {
  taskstate::Node node;
  node.ID = "n1";
  // The placeholder names a key the data lacks, so rendering fails and the body stays as written.
  auto [e, err] = logEvent(&node, "warn", "at {{.pct}}%", "LOW_BATT", {{"v", "1"}});
  EXPECT_TRUE(err);
  EXPECT_EQ(e.body, "at {{.pct}}%");
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(e.taskID, "n1");
  EXPECT_EQ(e.attrs, (std::map<std::string, std::string>{{"tavrik.code", "LOW_BATT"}}));
  EXPECT_EQ(e.pairs, (std::map<std::string, std::string>{{"v", "1"}}));
  // A null node stands for the run itself, and an empty code adds no attribute.
  auto [run, ok] = logEvent(nullptr, "info", "v={{.v}}", "", {{"v", "1"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(run.body, "v=1");
  EXPECT_EQ(run.taskID, "");
  EXPECT_TRUE(run.attrs.empty());
}

}  // namespace
}  // namespace tavrik
