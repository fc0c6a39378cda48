/*
 * Table-tests the pin word functions, which turn enum values into display text, and the parsers,
 * which turn typed words back into enum values. Known values print as lower-case words.
 * pinDirectionString and driveModeString show 0 as "-". Numbers outside the enum print as their
 * digits. The parsers accept any letter case and the numeric, on/off and true/false forms of a
 * level. Anything else fails with a message that lists the accepted words.
 */
#include "cli/cmd/tavrik/gpio/pin_words.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrik {
namespace {

TEST(PinWords, ShownValues) {
  // Each case pairs a word function with its input and expected text. Wrapping every function in
  // std::function<std::string(int)> lets them all share one table.
  struct Case {
    std::function<std::string(int)> word;
    int value;
    std::string want;
  } cases[] = {
      {pinLevelString, ap::PIN_LEVEL_HIGH, "high"},
      {pinLevelString, ap::PIN_LEVEL_LOW, "low"},
      {pinLevelString, ap::PIN_LEVEL_UNSPECIFIED, "unknown"},  // never a guessed "low"
      {pinLevelString, 5, "5"},
      {edgeString, ap::EDGE_TYPE_UNSPECIFIED, "unspecified"},
      {edgeString, ap::EDGE_TYPE_FALLING, "falling"},
      {edgeString, 9, "9"},
      {pinDirectionString, 0, "-"},
      {pinDirectionString, ap::PIN_DIRECTION_OUTPUT, "output"},
      {pinGroupString, ap::PIN_GROUP_LOW, "low"},
      {activeLevelString, ap::ACTIVE_LEVEL_LOW, "low"},
      {driveModeString, ap::DRIVE_MODE_OPEN_SOURCE, "open_source"},
      {driveModeString, 0, "-"},
      {driveStrengthString, ap::DRIVE_STRENGTH_16MA, "16ma"},
      {slewRateString, ap::SLEW_RATE_SLOW, "slow"},
      {slewRateString, 3, "3"},
  };
  for (const auto& c : cases) {
    // The expected word labels any failure, so a mismatch shows which case produced it.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.word(c.value), c.want);
  }
}

TEST(PinWords, TakenWords) {
  for (const char* w : {"0", "low", "OFF", "False"})
    EXPECT_EQ(*parsePinLevel(w), ap::PIN_LEVEL_LOW);
  for (const char* w : {"1", "HIGH", "on", "true"})
    EXPECT_EQ(*parsePinLevel(w), ap::PIN_LEVEL_HIGH);
  // Only 0/1, high/low, on/off and true/false count as levels, so "2" is refused. The whole error
  // text is compared, hint included.
  EXPECT_EQ(parsePinLevel("2").error().text(),
            "invalid pin value \"2\": use high/low, on/off, or true/false");
  EXPECT_EQ(*parsePinDirection("IN"), ap::PIN_DIRECTION_INPUT);
  EXPECT_EQ(*parsePinDirection("output"), ap::PIN_DIRECTION_OUTPUT);
  EXPECT_EQ(parsePinDirection("o").error().text(),
            "invalid direction \"o\": use 'input' or 'output'");
  EXPECT_EQ(*parseActiveLevel("Low"), ap::ACTIVE_LEVEL_LOW);
  EXPECT_EQ(parseActiveLevel("1").error().text(),
            "invalid active level \"1\": use 'high' or 'low'");
  // A hyphen is taken in place of the underscore, but the spaced "open drain" below is refused.
  EXPECT_EQ(*parsePinDriveMode("Push-Pull"), ap::DRIVE_MODE_PUSH_PULL);
  EXPECT_EQ(*parsePinDriveMode("open_drain"), ap::DRIVE_MODE_OPEN_DRAIN);
  EXPECT_EQ(parsePinDriveMode("open drain").error().text(),
            "invalid drive mode \"open drain\": use 'push_pull', 'open_drain' or 'open_source'");
}

}  // namespace
}  // namespace tavrik
