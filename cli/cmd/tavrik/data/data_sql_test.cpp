// The queries built for a named dataset: every dataset and time form, and
// hostile values that must stay inside their string literals.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/data/data.h"
#include "common/pkg/textfmt/textfmt.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

// 2026-03-04T05:06:07Z.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

// One hour east of UTC, no summer time.
class DataSQL : public testkit::TimeZoneTest {
 protected:
  // With this zone a local midnight falls at 23:00 UTC the day before, which the expected
  // toDateTime64 texts show.
  void SetUp() override { zone("<+01>-1"); }
};

// Reads a ClickHouse string literal at the start of sql (quote, backslash
// escapes, quote) as the database's lexer does: its value and where it ends.
struct Literal {
  std::string value;
  size_t end = 0;
};
// Returns nothing when sql does not open with a quote, when a backslash is the last byte, or when
// no closing quote follows; end is the index just past the closing quote.
std::optional<Literal> readLiteral(std::string_view sql) {
  if (sql.empty() || sql[0] != '\'') return std::nullopt;
  Literal l;
  for (size_t i = 1; i < sql.size(); ++i) {
    if (sql[i] == '\\') {
      // A backslash makes the next byte part of the value, whatever it is, even a quote or another
      // backslash.
      if (++i == sql.size()) return std::nullopt;
      l.value += sql[i];
    } else if (sql[i] == '\'') {
      l.end = i + 1;
      return l;
    } else {
      l.value += sql[i];
    }
  }
  return std::nullopt;
}

// Each value tests the literal in its own way: closing the quote early, a trailing backslash, an
// escaped quote, doubled quotes, line breaks and comment marks, control bytes, multi-byte UTF-8,
// and runs of mixed backslashes and quotes.
const std::vector<std::string> kHostile = {
    "x' OR 1=1 --",
    "a\\",
    "\\'; DROP TABLE tavrik_otel.audit_logs; --",
    "''",
    "line\nbreak\r\n-- comment",
    "ctl\x01\x1f\x7f tab\t",
    "caf\u00e9 \u202e \U0001F600",
    "\\\\'\\",
};

TEST_F(DataSQL, EscapedValuesStayInsideTheirLiteral) {
  // Expected escapes for fixed inputs: each backslash and quote gains one backslash, so the two
  // bytes \' become the six bytes \\\'.
  const std::pair<std::string, std::string> golden[] = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"C:\\tmp\\", "C:\\\\tmp\\\\"},
      {"\\'", "\\\\\\'"},
      {"a\nb\tc\x01", "a\nb\tc\x01"},  // nothing else changes
      {"\"double\"", "\"double\""},
  };
  for (const auto& [in, want] : golden) EXPECT_EQ(escapeSQLString(in), want) << textfmt::quote(in);

  // Whatever the value, the literal ends where the builder closed it and
  // reads back as the value.
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(textfmt::quote(v));
    // The text after the literal stands for the rest of a query; the check on what follows proves
    // that no part of the value leaked out past the closing quote.
    const std::string sql = "'" + escapeSQLString(v) + "' AND x";
    auto lit = readLiteral(sql);
    ASSERT_TRUE(lit.has_value());
    EXPECT_EQ(lit->value, v);
    EXPECT_EQ(sql.substr(lit->end), " AND x");
  }
}

TEST_F(DataSQL, HostileStationsAndMetricNamesStayLiterals) {
  for (const std::string& v : kHostile) {
    SCOPED_TRACE(textfmt::quote(v));
    // None of the hostile values is logs or audit, so each one goes to the metric query both as
    // the metric name and as the station.
    auto sql = buildDatasetSQL(v, "1h", "now", v, 10, kNow);
    ASSERT_TRUE(sql.ok()) << sql.error().text();
    // Both values are read back whole from the text that follows "= ".
    size_t metric = sql->find("MetricName = ") + 13;
    auto m = readLiteral(std::string_view(*sql).substr(metric));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->value, v);
    // 17 is the length of "\n  AND TimeUnix >": the time condition must follow straight after the
    // metric literal closes.
    EXPECT_EQ(sql->substr(metric + m->end, 17), "\n  AND TimeUnix >");
    // 16 is the length of "controller_id = "; the search starts after the metric literal, so the
    // match is the station condition.
    size_t station = sql->find("controller_id = ", metric + m->end) + 16;
    auto s = readLiteral(std::string_view(*sql).substr(station));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->value, v);
    EXPECT_EQ(sql->substr(station + s->end), "\nORDER BY time DESC\nLIMIT 10");
  }
}

TEST_F(DataSQL, QueriesOfEachDataset) {
  struct Case {
    std::string name;
    // Each case starts from the command's defaults, since 1h and until now, with no station and a
    // limit of 1000, and changes only what it names.
    std::string dataset, since = "1h", until = "now", station;
    int32_t limit = 1000;
    std::string want;
  } cases[] = {
      {.name = "logs with the defaults: the last hour, no upper bound",
       .dataset = "logs",
       .want = "SELECT Timestamp, SeverityText, ServiceName, EventName, Body, controller_id\n"
               "FROM tavrik_otel.appliance_logs\n"
               "WHERE Timestamp >= now() - INTERVAL 1 HOUR\n"
               "ORDER BY Timestamp DESC\n"
               "LIMIT 1000"},
      {.name = "logs of one Station, bounded at an hour ago",
       .dataset = "logs",
       .since = "7D",
       .until = " 1h ",
       .station = "st-42",
       .limit = 5,
       .want = "SELECT Timestamp, SeverityText, ServiceName, EventName, Body, controller_id\n"
               "FROM tavrik_otel.appliance_logs\n"
               "WHERE Timestamp >= now() - INTERVAL 7 DAY\n"
               "  AND Timestamp <= now() - INTERVAL 1 HOUR\n"
               "  AND controller_id = 'st-42'\n"
               "ORDER BY Timestamp DESC\n"
               "LIMIT 5"},
      {.name = "audit ignores --station",
       .dataset = "audit",
       .since = "24h",
       .station = "st-42",
       .want = "SELECT Timestamp, EventType, ActorEmail, TargetType, TargetID\n"
               "FROM tavrik_otel.audit_logs\n"
               "WHERE Timestamp >= now() - INTERVAL 24 HOUR\n"
               "ORDER BY Timestamp DESC\n"
               "LIMIT 1000"},
      {.name = "a metric between two local times",
       .dataset = "system.cpu.utilization",
       .since = "2026-01-02",
       .until = "2026-01-02 15:04:05",
       .station = "o'brien\\lab",
       .limit = 2147483647,
       .want = "SELECT toDateTime(TimeUnix) AS time, Value, MetricUnit, controller_id AS "
               "appliance_id\n"
               "FROM tavrik_otel.appliance_metrics_gauge\n"
               "WHERE MetricName = 'system.cpu.utilization'\n"
               "  AND TimeUnix >= toDateTime64('2026-01-01 23:00:00', 9, 'UTC')\n"
               "  AND TimeUnix <= toDateTime64('2026-01-02 14:04:05', 9, 'UTC')\n"
               "  AND controller_id = 'o\\'brien\\\\lab'\n"
               "ORDER BY time DESC\n"
               "LIMIT 2147483647"},
      {.name = "Logs with a capital L is a metric; NOW has no bound",
       .dataset = "Logs",
       .since = "30m",
       .until = "NOW",
       .want = "SELECT toDateTime(TimeUnix) AS time, Value, MetricUnit, controller_id AS "
               "appliance_id\n"
               "FROM tavrik_otel.appliance_metrics_gauge\n"
               "WHERE MetricName = 'Logs'\n"
               "  AND TimeUnix >= now() - INTERVAL 30 MINUTE\n"
               "ORDER BY time DESC\n"
               "LIMIT 1000"},
      {.name = "an empty --until has no bound either",
       .dataset = "audit",
       .since = "2026-02-01T08:00:00.250+02:00",
       .until = "",
       .limit = 1,
       .want = "SELECT Timestamp, EventType, ActorEmail, TargetType, TargetID\n"
               "FROM tavrik_otel.audit_logs\n"
               "WHERE Timestamp >= toDateTime64('2026-02-01 06:00:00.25', 9, 'UTC')\n"
               "ORDER BY Timestamp DESC\n"
               "LIMIT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = buildDatasetSQL(c.dataset, c.since, c.until, c.station, c.limit, kNow);
    ASSERT_TRUE(sql.ok()) << sql.error().text();
    EXPECT_EQ(*sql, c.want);
  }
}

// The same text as kTimeForms, written out so that a change to the message fails here.
TEST_F(DataSQL, TimeForms) {
  const std::string forms =
      "want now, a whole number of s, m, h, d or w (30m, 6h, 7d), or a time (2026-01-02, "
      "\"2026-01-02 15:04:05\", 2026-01-02T15:04:05Z)";
  struct Case {
    std::string in;
    std::string want;  // the expression, or the error
  } cases[] = {
      {"", "now()"},
      {" Now ", "now()"},
      {"30s", "now() - INTERVAL 30 SECOND"},
      {"45m", "now() - INTERVAL 45 MINUTE"},
      {"6h", "now() - INTERVAL 6 HOUR"},
      {"7d", "now() - INTERVAL 7 DAY"},
      {"2w", "now() - INTERVAL 2 WEEK"},
      {"\t30M\n", "now() - INTERVAL 30 MINUTE"},
      {"007d", "now() - INTERVAL 7 DAY"},
      {"0h", "now() - INTERVAL 0 HOUR"},
      {"2147483647s", "now() - INTERVAL 2147483647 SECOND"},
      {"2147483648s", "the count is above 2147483647"},
      {"99999999999999999999999d", "the count is above 2147483647"},
      // Local forms in the zone one hour east of UTC.
      {"2026-01-02", "toDateTime64('2026-01-01 23:00:00', 9, 'UTC')"},
      {"2026-01-02 00:30:00", "toDateTime64('2026-01-01 23:30:00', 9, 'UTC')"},
      {"today", "toDateTime64('2026-03-03 23:00:00', 9, 'UTC')"},
      {"Yesterday", "toDateTime64('2026-03-02 23:00:00', 9, 'UTC')"},
      {"2026-01-02T15:04:05Z", "toDateTime64('2026-01-02 15:04:05', 9, 'UTC')"},
      {"2026-01-02t15:04:05z", "toDateTime64('2026-01-02 15:04:05', 9, 'UTC')"},
      {"2026-01-02T15:04:05.000000001-00:30",
       "toDateTime64('2026-01-02 15:34:05.000000001', 9, 'UTC')"},
      {"1900-01-01T00:00:00Z", "toDateTime64('1900-01-01 00:00:00', 9, 'UTC')"},
      {"1899-12-31T23:59:59Z", "the database keeps times from 1900 to 2299"},
      {"2300-01-01T00:00:00Z", "the database keeps times from 1900 to 2299"},
      // What the database would refuse or misread.
      {"1.5h", forms},
      {"+3h", forms},
      {"-1h", forms},
      {"d", forms},
      {"h1", forms},
      {"30 m", forms},
      {"1h30m", forms},
      {"30sec", forms},
      {"5y", forms},
      {"2026-13-01", forms},
      {"2026-02-30", forms},
      {"2026-01-02 25:00:00", forms},
      {"2026-01-02T10:00:00", forms},  // RFC 3339 needs its offset
      {"2026-01-02'--", forms},
      {"'; DROP TABLE x; --", forms},
      {"1767225600", forms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textfmt::quote(c.in));
    auto got = relativeTimeToSQL(c.in, kNow);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  }
}

TEST_F(DataSQL, RefusalsNameTheFlag) {
  struct Case {
    std::string dataset, since, until, station;
    std::string want;
  } cases[] = {
      {"logs", "1.5h", "now", "", "invalid --since \"1.5h\": want now, a whole number"},
      {"logs", "1h", "+3h", "", "invalid --until \"+3h\": want now, a whole number"},
      {"logs", "1h", "now", "st\xff", "--station is not valid UTF-8"},
      {"cpu\xc0\xaf", "1h", "now", "", "the dataset name is not valid UTF-8"},
      {"logs", "x\ny", "now", "", "invalid --since \"x\\ny\": want now"},
  };
  // Only the start of each message is compared, so the list of forms after it may grow; no message
  // may hold a line break, which is why the newline in --since is shown quoted as \n.
  for (const auto& c : cases) {
    auto got = buildDatasetSQL(c.dataset, c.since, c.until, c.station, 1000, kNow);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.error().text().find('\n'), std::string::npos);
  }
}

TEST(DataLimit, FitsTheRequestField) {
  const std::string refused = ": want a whole number from 1 to 2147483647";
  const std::pair<int64_t, std::optional<int32_t>> cases[] = {
      {1, 1},
      {1000, 1000},
      {10001, 10001},  // the help's 10000 is the cloud's to enforce
      {2147483647, 2147483647},
      {0, std::nullopt},
      {-1, std::nullopt},
      {2147483648, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = checkLimit(in);
    if (want) {
      ASSERT_TRUE(got.ok()) << in;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.ok()) << in;
      EXPECT_EQ(got.error().text(), "invalid --limit " + std::to_string(in) + refused);
    }
  }
}

}  // namespace
}  // namespace tavrik
