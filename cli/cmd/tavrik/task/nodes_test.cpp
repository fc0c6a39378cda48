/*
 * Checks the rounding of humanDuration at its ties and the byte layout of attemptSeries.
 */
#include "cli/cmd/tavrik/task/nodes.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

using namespace std::chrono_literals;

// The cases sit on the rounding boundaries: 350500us is a half and goes up to 351ms, 1250ms goes
// up to 1.3s, and -1400us rounds towards zero to -1ms.
TEST(HumanDuration, TenthsFromASecondMillisecondsBelow) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},          {350ms, "350ms"},  {350400us, "350ms"}, {350500us, "351ms"},
      {999499us, "999ms"},  {1s, "1s"},        {1249ms, "1.2s"},    {1250ms, "1.3s"},
      {123450ms, "2m3.5s"}, {3605s, "1h0m5s"}, {-1400us, "-1ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(humanDuration(d), want) << d.count();
}

TEST(AttemptSeries, CoordinatesInByteOrderAfterNulBytes) {
  EXPECT_EQ(attemptSeries("vbat", {}), "vbat");
  // The length 20 is given explicitly because the embedded NUL bytes would otherwise end the
  // literal: 4 + 1 + 8 + 1 + 6.
  EXPECT_EQ(attemptSeries("vbat", {{"slot", "a"}, {"rail", "3v3"}}),
            std::string("vbat\0rail=3v3\0slot=a", 20));
}

}  // namespace
}  // namespace tavrik
