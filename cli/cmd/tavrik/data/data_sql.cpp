// The queries of data query, and the SQL text of data sqlquery. User text
// reaches a query only as an escaped string literal; numbers only after
// they were read as numbers; names only from the fixed tables below.
#include <limits>

#include "cli/cmd/tavrik/data/data.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/timeparse/timeparse.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The most SQL taken from standard input. The database refuses a query past
// its max_query_size, 256 KiB unless the cloud raises it; 1 MiB leaves room
// for that and still fits a call (4 MiB) many times over.
constexpr size_t kMaxSQLBytes = size_t{1} << 20;

// DateTime64's range in the database: 1900-01-01 to the end of 2299, UTC.
constexpr int64_t kFirstSecond = -2208988800;
constexpr int64_t kEndSecond = 10413792000;
constexpr char kOutOfRange[] = "the database keeps times from 1900 to 2299";

const char* const kTimeForms =
    "want now, a whole number of s, m, h, d or w (30m, 6h, 7d), or a time (2026-01-02, "
    "\"2026-01-02 15:04:05\", 2026-01-02T15:04:05Z)";

// Wraps the escaped text in single quotes; with escapeSQLString this is the only way user text
// enters a query, so a value like it's becomes 'it\'s'.
std::string literal(std::string_view s) { return "'" + escapeSQLString(s) + "'"; }

// An empty string is refused, so a lone unit letter such as "d" never counts as a count of zero.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Maps the last letter of a relative time to an INTERVAL unit; nullptr for any other letter sends
// the value on to the date forms, so "5y" or "30sec" end in the kTimeForms error.
const char* intervalUnit(char c) {
  switch (c) {
    case 's':
      return "SECOND";
    case 'm':
      return "MINUTE";
    case 'h':
      return "HOUR";
    case 'd':
      return "DAY";
    case 'w':
      return "WEEK";
    default:
      return nullptr;
  }
}

// The instant as a DateTime64 of the database, in UTC to the nanosecond.
errs::Result<std::string> instantToSQL(std::chrono::system_clock::time_point t) {
  // The nanosecond count is split into whole seconds and a fraction. Integer division truncates
  // toward zero, so for times before the epoch the fraction comes out negative and is moved up one
  // second: -1.5e9 ns gives secs -1 and frac -500000000, which becomes secs -2 and frac 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // kEndSecond is exclusive, so the last accepted second is 2299-12-31 23:59:59 and
  // 1899-12-31T23:59:59Z is refused.
  if (secs < kFirstSecond || secs >= kEndSecond) {
    return errs::New(kOutOfRange);
  }
  std::string text = textfmt::formatTime(secs, "%Y-%m-%d %H:%M:%S", true);
  if (frac != 0) {
    // The fraction is padded to nine digits and its trailing zeros are dropped: 250000000 gives
    // ".25" and 1 gives ".000000001"; a zero fraction adds nothing.
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return "toDateTime64(" + literal(text) + ", 9, 'UTC')";
}

// WHERE and the conditions after it, one per line.
std::string whereClause(const std::vector<std::string>& conditions) {
  std::string out;
  for (size_t i = 0; i < conditions.size(); ++i) {
    // The first condition opens with WHERE and each later one sits on its own line after AND; no
    // conditions give an empty string, but every builder adds a time condition first.
    out += i == 0 ? "WHERE " : "\n  AND ";
    out += conditions[i];
  }
  return out;
}

void timeRange(std::vector<std::string>& conditions, std::string_view column,
               std::string_view start, std::string_view end) {
  conditions.push_back(std::string(column) + " >= " + std::string(start));
  // An end equal to the now expression adds no upper bound, because nothing newer than now can be
  // stored; empty, "now" and "NOW" all reach this case.
  if (end != kSQLNow) conditions.push_back(std::string(column) + " <= " + std::string(end));
}

std::string select(std::string_view columns, std::string_view table,
                   const std::vector<std::string>& conditions, std::string_view order,
                   int32_t limit) {
  // Rows are always newest first on the given column, and the limit is an int32 already checked by
  // checkLimit, so it is the only number written in unquoted.
  return "SELECT " + std::string(columns) + "\nFROM tavrik_otel." + std::string(table) + "\n" +
         whereClause(conditions) + "\nORDER BY " + std::string(order) + " DESC\nLIMIT " +
         std::to_string(limit);
}

}  // namespace

std::string escapeSQLString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    // Only a backslash and a single quote get a backslash in front; every other byte, newlines and
    // control characters included, is copied unchanged, so the result reads back as the input.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

errs::Result<std::string> relativeTimeToSQL(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
  // Spaces are trimmed and ASCII case is folded, so " Now " and "\t30M\n" are both accepted.
  std::string v = textfmt::asciiLower(textfmt::trimSpace(value));
  if (v.empty() || v == "now") return std::string(kSQLNow);

  if (v.size() >= 2) {
    std::string_view count = std::string_view(v).substr(0, v.size() - 1);
    if (const char* unit = intervalUnit(v.back()); unit != nullptr && allDigits(count)) {
      // Leading zeros are dropped so "007d" is written as 7 and "000h" as 0. The length test runs
      // before stoll so that a count with more than 10 digits is refused without ever being
      // converted.
      size_t first = count.find_first_not_of('0');
      count = first == std::string_view::npos ? "0" : count.substr(first);
      if (count.size() > 10 || std::stoll(std::string(count)) > kMaxInt32) {
        return errs::New("the count is above " + std::to_string(kMaxInt32));
      }
      return std::string(kSQLNow) + " - INTERVAL " + std::string(count) + " " + unit;
    }
  }

  // A date, a date and time or RFC 3339 (whose T and Z may be written in
  // lower case), or one of the words today and yesterday.
  const bool dated = v.size() >= 5 && allDigits(std::string_view(v).substr(0, 4)) && v[4] == '-';
  if (dated || v == "today" || v == "yesterday") {
    // Only the T and Z of RFC 3339 need upper case; the words today and yesterday are parsed from
    // the lower-case text, since their t would otherwise be changed too.
    std::string upper(v);
    for (char& c : upper) {
      if (c == 't' || c == 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto t = timeparse::Parse(dated ? upper : v, now);
    if (t.ok()) return instantToSQL(*t);
    // A parse error that is not the out-of-range error, such as month 13 or a missing offset,
    // falls through to the list of accepted forms.
    if (errs::Is(t.error(), timeparse::ErrOutOfRange())) return errs::New(kOutOfRange);
  }
  return errs::New(kTimeForms);
}

errs::Result<int32_t> checkLimit(int64_t limit) {
  // The bounds are those of an int32 request field, so 0, negatives and 2147483648 are refused and
  // the message shows the number as given.
  if (limit < 1 || limit > kMaxInt32) {
    return errs::User("invalid --limit " + std::to_string(limit) +
                      ": want a whole number from 1 to " + std::to_string(kMaxInt32));
  }
  return static_cast<int32_t>(limit);
}

std::string buildLogsSQL(std::string_view start, std::string_view end, std::string_view station,
                         int32_t limit) {
  std::vector<std::string> where;
  timeRange(where, "Timestamp", start, end);
  if (!station.empty()) where.push_back("controller_id = " + literal(station));
  return select("Timestamp, SeverityText, ServiceName, EventName, Body, controller_id",
                "appliance_logs", where, "Timestamp", limit);
}

std::string buildAuditSQL(std::string_view start, std::string_view end, int32_t limit) {
  std::vector<std::string> where;
  timeRange(where, "Timestamp", start, end);
  return select("Timestamp, EventType, ActorEmail, TargetType, TargetID", "audit_logs", where,
                "Timestamp", limit);
}

std::string buildMetricSQL(std::string_view metric, std::string_view start, std::string_view end,
                           std::string_view station, int32_t limit) {
  // The metric name is always the first condition, before the time range, so its literal comes
  // straight after WHERE.
  std::vector<std::string> where{"MetricName = " + literal(metric)};
  timeRange(where, "TimeUnix", start, end);
  if (!station.empty()) where.push_back("controller_id = " + literal(station));
  return select("toDateTime(TimeUnix) AS time, Value, MetricUnit, controller_id AS appliance_id",
                "appliance_metrics_gauge", where, "time", limit);
}

errs::Result<std::string> buildDatasetSQL(std::string_view dataset, std::string_view since,
                                          std::string_view until, std::string_view station,
                                          int32_t limit,
                                          std::chrono::system_clock::time_point now) {
  // The request carries the query as protocol text, which must be UTF-8.
  if (!textfmt::validUTF8(dataset)) return errs::User("the dataset name is not valid UTF-8");
  // The dataset name is checked first, then --station, --since and --until, and the first failure
  // is the only one reported.
  if (!textfmt::validUTF8(station)) return errs::User("--station is not valid UTF-8");
  auto start = relativeTimeToSQL(since, now);
  if (!start) {
    return errs::User("invalid --since " + textfmt::quote(since) + ": " + start.error().text());
  }
  auto end = relativeTimeToSQL(until, now);
  if (!end) {
    return errs::User("invalid --until " + textfmt::quote(until) + ": " + end.error().text());
  }
  // Only the exact lower-case names logs and audit are matched; any other name, "Logs" included,
  // is taken as a metric name. The audit query takes no station, so --station is ignored there.
  if (dataset == "logs") return buildLogsSQL(*start, *end, station, limit);
  if (dataset == "audit") return buildAuditSQL(*start, *end, limit);
  return buildMetricSQL(dataset, *start, *end, station, limit);
}

errs::Result<std::string> resolveSQL(const std::vector<std::string>& args, Env& env) {
  std::string sql;
  if (!args.empty()) {
    // Arguments are joined with single spaces; stdin is read only when there are no arguments and
    // it is not a terminal.
    sql = textfmt::join(args, " ");
  } else if (!env.stdinIsTerminal) {
    auto text = boundedread::readAll(env.in, kMaxSQLBytes);
    // A too-long input keeps its own error under the wrap, while any other read error is reported
    // as a plain read failure.
    if (!text && boundedread::isTooLong(text.error())) {
      return errs::Wrap("read stdin: ", text.error());
    }
    if (!text) return errs::Wrap("read stdin: ", errs::New("read failed"));
    sql = std::string(textfmt::trimSpace(*text));
  }
  // Arguments that join to an empty string are passed on, but no arguments together with empty or
  // whitespace-only stdin (or a terminal) are refused.
  if (args.empty() && sql.empty()) {
    return errs::User("no SQL query provided — pass as argument or pipe via stdin");
  }
  if (!textfmt::validUTF8(sql)) return errs::User("the SQL query is not valid UTF-8");
  return sql;
}

}  // namespace tavrik
