/*
 * Table test of ParseSince against a fixed current instant. Durations count back from it, and RFC
 * 3339 instants keep their fraction and offset. A negative duration has its own message. Day
 * units, bare dates, words and empty text all get the general message.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cli/internal/timeparse/timeparse.h"

namespace timeparse {
namespace {

using namespace std::chrono_literals;

TEST(ParseSince, DurationsBackFromNowOrInstants) {
  const TimePoint now = TimePoint(std::chrono::seconds(1793491200));  // 2026-11-01T00:00:00Z
  struct Case {
    std::string text;
    TimePoint want;
    std::string err;
  } cases[] = {
      {"24h", now - 24h, ""},
      {"1h30m", now - 90min, ""},
      {"0s", now, ""},
      {"2026-11-01T00:00:00Z", now, ""},
      {"2026-11-01T00:00:00.5+02:00", now - 2h + 500ms, ""},
      {"-1h", {}, "--since must be a positive duration, not \"-1h\""},
      {"7d",
       {},
       "--since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, not \"7d\""},
      {"2026-11-01",
       {},
       "--since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, not "
       "\"2026-11-01\""},
      {"yesterday",
       {},
       "--since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, not "
       "\"yesterday\""},
      {"",
       {},
       "--since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, not \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Passing now keeps the duration cases independent of the real clock.
    auto got = ParseSince(c.text, now);
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace timeparse
