/*
 * Tests Parse, which turns text into a TimePoint relative to a given now and the process's time
 * zone. It accepts the words now, today and yesterday, durations such as 2h45m counted back from
 * now, RFC 3339 times with their own offset, and local dates with or without a time of day. Each
 * table case first sets its zone through the TimeZoneTest fixture's zone(), then parses. Results
 * are compared as RFC 3339 text with nanoseconds, so a mismatch prints readably. Rejected inputs
 * must give an exact error text, and times the clock cannot hold must come back as ErrOutOfRange.
 */
#include "cli/internal/timeparse/timeparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/pkg/textfmt/textfmt.h"
#include "testing/time_zone_test.h"

namespace timeparse {
namespace {

// Builds the expected instant from UTC calendar fields via sys_days; hours and the finer parts are
// simply added, so utc(2026, 3, 29, 23, 30) is 23:30 UTC that day.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  using namespace std::chrono;
  return TimePoint(
      duration_cast<TimePoint::duration>(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() +
                                         hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns)));
}

std::string show(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so a time before the epoch needs the correction below:
  // -1 ns gives secs 0 and rem -1, which becomes secs -1 and rem 999999999.
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return textfmt::formatRFC3339Nano(secs, static_cast<int32_t>(rem), true);
}

class ParseTest : public testkit::TimeZoneTest {};

struct Case {
  const char* tz;
  TimePoint now;
  std::string in;
  TimePoint want;
};

TEST_F(ParseTest, Accepted) {
  using namespace std::chrono;
  // Berlin moves to summer time on 2026-03-29 at 02:00; New York back to
  // standard time on 2026-11-01 at 02:00.
  const TimePoint berlinNow = utc(2026, 3, 29, 12, 34, 56);
  // 23:30 UTC is 01:30 CEST on 03-30, so "today" is local midnight of 03-30, which is 22:00 UTC on
  // 03-29.
  const TimePoint berlinLate = utc(2026, 3, 29, 23, 30);  // already 03-30 locally
  // 12:00 CEST on 03-30; local midnight of 03-29 still fell in CET (+1), so "yesterday" is 23:00
  // UTC on 03-28, which is 23 hours before today's midnight at 22:00 UTC.
  const TimePoint afterSwitch = utc(2026, 3, 30, 10);
  // 10:00 EST after the switch; midnight of 11-01 was still EDT (-4), so "today" is 04:00 UTC,
  // while "2026-11-02" at EST (-5) is 05:00 UTC.
  const TimePoint nyNow = utc(2026, 11, 1, 15);
  // For the New York "yesterday" case, 03:00 UTC on 03-01 is 22:00 EST on 02-28, so yesterday is
  // midnight of 02-27, which is 05:00 UTC.
  const Case cases[] = {
      // Words.
      {"Europe/Berlin", berlinNow, "now", berlinNow},
      {"Europe/Berlin", berlinNow, "  NOW\n", berlinNow},
      {"Europe/Berlin", berlinNow, "Today", utc(2026, 3, 28, 23)},
      {"Europe/Berlin", berlinNow, "yesterday", utc(2026, 3, 27, 23)},
      {"Europe/Berlin", berlinLate, "today", utc(2026, 3, 29, 22)},
      // One calendar day back across the switch is 23 hours, not 24.
      {"Europe/Berlin", afterSwitch, "yesterday", utc(2026, 3, 28, 23)},
      {"America/New_York", nyNow, "today", utc(2026, 11, 1, 4)},
      {"America/New_York", utc(2026, 3, 1, 3), "yesterday", utc(2026, 2, 27, 5)},
      // Durations back from now; negative ones lie ahead.
      {"Europe/Berlin", berlinNow, "15m", berlinNow - minutes(15)},
      {"Europe/Berlin", berlinNow, "-1h", berlinNow + hours(1)},
      {"Europe/Berlin", berlinNow, "1.5h", berlinNow - minutes(90)},
      {"Europe/Berlin", berlinNow, "2h45m", berlinNow - minutes(165)},
      {"Europe/Berlin", berlinNow, "90s", berlinNow - seconds(90)},
      {"Europe/Berlin", berlinNow, "250ms", berlinNow - milliseconds(250)},
      {"Europe/Berlin", berlinNow, "0", berlinNow},
      // RFC 3339 in the zone written.
      {"Europe/Berlin", berlinNow, "2026-11-01T00:00:00Z", utc(2026, 11, 1)},
      {"Europe/Berlin", berlinNow, "2026-11-01T10:00:00+05:30", utc(2026, 11, 1, 4, 30)},
      {"Europe/Berlin", berlinNow, "2026-11-01T10:00:00-08:00", utc(2026, 11, 1, 18)},
      {"Europe/Berlin", berlinNow, "2026-11-01T10:00:00.5Z", utc(2026, 11, 1, 10, 0, 0, 500000000)},
      {"Europe/Berlin", berlinNow, "2026-11-01T10:00:00.123456789Z",
       utc(2026, 11, 1, 10, 0, 0, 123456789)},
      {"Europe/Berlin", berlinNow, "2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      // Local date and time.
      {"Europe/Berlin", berlinNow, "2026-07-01 12:00:00", utc(2026, 7, 1, 10)},
      {"Europe/Berlin", berlinNow, "2026-01-15 08:30:15", utc(2026, 1, 15, 7, 30, 15)},
      {"America/New_York", nyNow, "2026-07-04 09:00:00", utc(2026, 7, 4, 13)},
      // Local date alone.
      {"America/New_York", nyNow, "2026-11-01", utc(2026, 11, 1, 4)},
      {"America/New_York", nyNow, "2026-11-02", utc(2026, 11, 2, 5)},
      {"Europe/Berlin", berlinNow, " 2026-03-29 ", utc(2026, 3, 28, 23)},
  };
  for (const auto& c : cases) {
    // Set for every case because the table mixes zones.
    zone(c.tz);
    auto got = Parse(c.in, c.now);
    // ASSERT stops the case before *got is read from a failed result.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(show(*got), show(c.want)) << c.tz << " " << c.in;
  }
}

TEST_F(ParseTest, Rejected) {
  zone("Europe/Berlin");
  const TimePoint now = utc(2026, 3, 29, 12);
  struct Bad {
    std::string in;
    std::string want;
  };
  // The rules these cases pin down are that units are lower case and required except for "0", that
  // 2026 has no 29 February, and that month and day take two digits. Seconds are required and run
  // from 00 to 59, T and Z must be upper case, an RFC 3339 time needs an offset written with a
  // colon, and a fraction has 1 to 9 digits. The quoted input in each message is the trimmed text,
  // so "  tomorrow " shows as "tomorrow".
  const Bad cases[] = {
      {"", "empty time string"},
      {" \t\n", "empty time string"},
      {"11/01/2026", R"(unrecognized time format: "11/01/2026")"},
      {"  tomorrow ", R"(unrecognized time format: "tomorrow")"},
      {"1d", R"(unrecognized time format: "1d")"},
      {"1H", R"(unrecognized time format: "1H")"},
      {"15", R"(unrecognized time format: "15")"},
      {"2026-13-01", R"(unrecognized time format: "2026-13-01")"},
      {"2026-02-29", R"(unrecognized time format: "2026-02-29")"},
      {"2026-1-01", R"(unrecognized time format: "2026-1-01")"},
      {"2026-11-01 10:00", R"(unrecognized time format: "2026-11-01 10:00")"},
      {"2026-11-01 24:00:00", R"(unrecognized time format: "2026-11-01 24:00:00")"},
      {"2026-11-01T10:00:00", R"(unrecognized time format: "2026-11-01T10:00:00")"},
      {"2026-11-01t10:00:00z", R"(unrecognized time format: "2026-11-01t10:00:00z")"},
      {"2026-11-01T10:00Z", R"(unrecognized time format: "2026-11-01T10:00Z")"},
      {"2026-11-01T10:00:00.Z", R"(unrecognized time format: "2026-11-01T10:00:00.Z")"},
      {"2026-11-01T10:00:00.1234567890Z",
       R"(unrecognized time format: "2026-11-01T10:00:00.1234567890Z")"},
      {"2026-11-01T10:00:00+0100", R"(unrecognized time format: "2026-11-01T10:00:00+0100")"},
      {"2026-11-01T10:00:60Z", R"(unrecognized time format: "2026-11-01T10:00:60Z")"},
      {"2026-11-01 extra", R"(unrecognized time format: "2026-11-01 extra")"},
      {"n\u00f6w\t", "unrecognized time format: \"n\u00f6w\""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in, now);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST_F(ParseTest, DefaultClockIsNow) {
  zone("UTC");
  auto before = std::chrono::system_clock::now();
  // With no now argument Parse reads the system clock, so its result must fall between the two
  // readings taken around it.
  auto got = Parse("now");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(got.ok());
  EXPECT_LE(before, *got);
  EXPECT_LE(*got, after);
}

}  // namespace
}  // namespace timeparse

namespace timeparse {
namespace {

// Times the clock cannot hold are refused, never wrapped round.
TEST(TimeParse, OutOfRangeTimesAreRefused) {
  // A fixed now, so the duration cases below have a known base.
  const TimePoint now = TimePoint(std::chrono::seconds(1767225600));
  // The refused and accepted lists bracket the limits from both sides: 2262-04-10 passes while
  // 2262-04-12 fails, 1678-01-02 passes while 1600 fails, and 2000000h back passes while 2500000h
  // ahead fails.
  for (const char* text : {"2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "2300-01-01",
                           "2262-04-12 00:00:00", "-2500000h"}) {
    SCOPED_TRACE(text);
    auto t = Parse(text, now);
    ASSERT_FALSE(t.ok());
    // The error must match the ErrOutOfRange sentinel through errs::Is and also quote the input.
    EXPECT_TRUE(errs::Is(t.error(), ErrOutOfRange()));
    EXPECT_EQ(t.error().text(), std::string("time out of range: \"") + text + "\"");
  }
  for (const char* text : {"2262-04-10T00:00:00Z", "1678-01-02T00:00:00Z", "2000000h"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Parse(text, now).ok());
  }
}

}  // namespace
}  // namespace timeparse
