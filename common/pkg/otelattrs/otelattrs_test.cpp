/*
 * Checks the record texts against literal expectations: NodeKey over separators, non-ASCII bytes
 * and empty names, the stop body and severity for each outcome word, the observe body's unit and
 * verdict suffixes, and that data pairs are filtered by the prefix and sorted as whole texts.
 */
#include "common/pkg/otelattrs/otelattrs.h"

#include <gtest/gtest.h>

namespace otelattrs {
namespace {

TEST(NodeKey, KeepsLettersAndDigitsJoinedByDashes) {
  struct Case {
    std::string name;
    std::string key;
  } cases[] = {
      {"Power On Self-Test #2", "power-on-self-test-2"},
      {"  Flash--Shield  ", "flash-shield"},
      {"\xC3\x9Cnit 3", "nit-3"},  // Ü is no ASCII letter
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to k
      {"###", ""},
      {"", ""},
      {"A1", "a1"},
      {"slot\xFF"
       "a",
       "slot-a"},  // a byte that is not UTF-8 separates
  };
  // SCOPED_TRACE labels a failing expectation with its input name, since the whole table runs
  // inside one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NodeKey(c.name), c.key);
  }
}

TEST(Bodies, StartStopAndObserve) {
  EXPECT_EQ(TaskStartBody("Flash \"a\""), R"(Started task "Flash \"a\"")");
  struct Stop {
    std::string outcome, reason, body, severity;
  } stops[] = {
      {"pass", "", R"(Task "x" passed)", "INFO"},
      {"fail", "timeout", R"(Task "x" failed: timeout)", "ERROR"},
      {"skip", "", R"(Task "x" skipped)", "INFO"},
      {"error", "", R"(Task "x" errored)", "ERROR"},
      {"aborted", "", R"(Task "x" aborted)", "INFO"},
      {"inconclusive", "timeout", R"(Task "x" was inconclusive: timeout)", "INFO"},
      {"skipped", "", R"(Task "x" stopped)", "INFO"},  // the typed word, not the canonical one
  };
  // Body and severity are checked together for each outcome, so a new outcome word needs both
  // columns filled.
  for (const auto& s : stops) {
    SCOPED_TRACE(s.outcome);
    EXPECT_EQ(TaskStopBody("x", s.outcome, s.reason), s.body);
    EXPECT_EQ(TaskStopSeverity(s.outcome), s.severity);
  }
  EXPECT_EQ(TaskObserveBody("vbat", "4.0", "V", "fail"), "Observed vbat=4.0 V (fail)");
  EXPECT_EQ(TaskObserveBody("vbat", "4.0", "", "marginal"), "Observed vbat=4.0 (marginal)");
  // Verdicts other than fail and marginal, here pass and then unset, add no suffix.
  EXPECT_EQ(TaskObserveBody("vbat", "4.0", "V", "pass"), "Observed vbat=4.0 V");
  EXPECT_EQ(TaskObserveBody("ok", "true", "", "unset"), "Observed ok=true");
}

TEST(TaskData, PairsSortedAsTexts) {
  EXPECT_EQ(TaskDataKey("volts"), "tavrik.task.data.volts");
  // The map mixes in a non-pair key and a key that matches the prefix only up to "data" without
  // the dot; both must be left out.
  const std::map<std::string, std::string> attrs = {
      {TaskDataKey("b"), "2"},
      {TaskDataKey("a"), "1"},
      {"tavrik.code", "X"},
      {TaskDataKey("a.b"), ""},
      {"tavrik.task.database", "not a pair"},
  };
  // '.' sorts before '=', which is why "a.b=" comes first; the empty value still yields a pair.
  EXPECT_EQ(TaskDataPairs(attrs), (std::vector<std::string>{"a.b=", "a=1", "b=2"}));
  EXPECT_TRUE(TaskDataPairs({{"tavrik.code", "X"}}).empty());
}

}  // namespace
}  // namespace otelattrs
