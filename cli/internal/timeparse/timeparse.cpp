/*
 * Turns command time arguments into system_clock instants. Parse tries the words now, today and
 * yesterday, then a duration subtracted from now, then an RFC 3339 instant, then a local date with
 * an optional time of day. ParseSince accepts only a non-negative duration or an RFC 3339 instant.
 * The helpers read fixed-width digits at a moving position, and they build an instant only when it
 * fits the clock's range. An out parameter reports that text was well formed but out of range, so
 * the caller picks the range error over the format error.
 */
#include "cli/internal/timeparse/timeparse.h"

#include <ctime>
#include <optional>
#include <string>

#include "common/pkg/textfmt/textfmt.h"

namespace timeparse {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// All fields start at zero, so a date read alone stands for local midnight.
struct Civil {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

// Reads exactly n decimal digits at pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// YYYY-MM-DD at pos, a real calendar day.
bool readDate(std::string_view s, size_t& pos, Civil& c) {
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return false;
  auto m = digits(s, pos, 2);
  if (!m || !expect(s, pos, '-')) return false;
  auto d = digits(s, pos, 2);
  if (!d) return false;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*m),
                                  std::chrono::day(*d)};
  // year_month_day::ok rejects days that do not exist, such as February 30, which the digit checks
  // alone would let through.
  if (!ymd.ok()) return false;
  c.year = *y;
  c.month = *m;
  c.day = *d;
  return true;
}

// hh:mm:ss at pos.
bool readClock(std::string_view s, size_t& pos, Civil& c) {
  auto h = digits(s, pos, 2);
  if (!h || *h > 23 || !expect(s, pos, ':')) return false;
  auto m = digits(s, pos, 2);
  if (!m || *m > 59 || !expect(s, pos, ':')) return false;
  auto sec = digits(s, pos, 2);
  // Seconds stop at 59, so a leap second written as :60 is refused.
  if (!sec || *sec > 59) return false;
  c.hour = *h;
  c.minute = *m;
  c.second = *sec;
  return true;
}

// The instant that many seconds and nanoseconds after the epoch, when the
// clock can hold it.
std::optional<TimePoint> instantAt(int64_t secs, int64_t nanos) {
  constexpr int64_t kMax = std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<seconds>(TimePoint::duration::min()).count();
  if (secs >= kMax || secs <= kMin) return std::nullopt;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The instant of a local date and time, resolved by the C library.
std::optional<TimePoint> localInstant(int year, int month, int day, int hour, int minute,
                                      int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // mktime normalizes out-of-range fields, so a day of 0 becomes the last day of the previous
  // month.
  return instantAt(std::mktime(&tm), 0);
}

std::tm localDate(TimePoint now) {
  // floor, not truncation, keeps an instant before the epoch from rounding up to the next second.
  auto secs = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  auto t = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Date, T, time, an optional fraction of up to nine digits, and Z or ±hh:mm.
std::optional<TimePoint> parseRFC3339(std::string_view s, bool* outOfRange) {
  auto parsed = textfmt::parseRFC3339(s);
  if (!parsed) return std::nullopt;
  auto t = instantAt(parsed->seconds, parsed->nanos);
  if (!t) *outOfRange = true;
  return t;
}

// YYYY-MM-DD hh:mm:ss, or YYYY-MM-DD alone, in the local zone.
std::optional<TimePoint> parseLocal(std::string_view s, bool* outOfRange) {
  size_t pos = 0;
  Civil c;
  if (!readDate(s, pos, c)) return std::nullopt;
  // Anything after the date must be exactly one space, then hh:mm:ss, and then the end of the
  // text.
  if (pos < s.size()) {
    if (!expect(s, pos, ' ') || !readClock(s, pos, c) || pos != s.size()) return std::nullopt;
  }
  auto t = localInstant(c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (!t) *outOfRange = true;
  return t;
}

}  // namespace

const errs::Error& ErrOutOfRange() {
  static const errs::Error err = errs::New("time out of range");
  return err;
}

errs::Result<TimePoint> Parse(std::string_view text) {
  return Parse(text, std::chrono::system_clock::now());
}

// The text is trimmed and the words are matched in any case. The formats are tried in a fixed
// order, and the first to parse wins.
errs::Result<TimePoint> Parse(std::string_view text, TimePoint now) {
  std::string_view s = textfmt::trimSpace(text);
  if (s.empty()) return errs::New("empty time string");

  std::string word = textfmt::asciiLower(s);
  if (word == "now") return now;
  if (word == "today" || word == "yesterday") {
    std::tm tm = localDate(now);
    int back = word == "yesterday" ? 1 : 0;
    // On the first of a month, "yesterday" passes day 0, which mktime turns into the previous
    // month's last day.
    if (auto t = localInstant(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - back, 0, 0, 0)) {
      return *t;
    }
    return errs::Wrap("", ErrOutOfRange(), ": " + textfmt::quote(s));
  }

  bool outOfRange = false;
  if (auto d = textfmt::parseDuration(s); d.ok()) {
    const auto back = std::chrono::duration_cast<TimePoint::duration>(*d);
    const auto since = now.time_since_epoch();
    // Subtracting a positive duration moves toward the minimum, and a negative one such as "-1h"
    // moves forward toward the maximum. Each bound is compared before subtracting, so the
    // subtraction itself cannot overflow.
    if ((back.count() > 0 && since < TimePoint::duration::min() + back) ||
        (back.count() < 0 && since > TimePoint::duration::max() + back)) {
      outOfRange = true;
    } else {
      return now - back;
    }
  } else if (auto t = parseRFC3339(s, &outOfRange)) {
    return *t;
  } else if (auto t = parseLocal(s, &outOfRange)) {
    return *t;
  }
  // The range error wins only when some format recognized the text; otherwise the generic format
  // message is returned.
  if (outOfRange) return errs::Wrap("", ErrOutOfRange(), ": " + textfmt::quote(s));
  return errs::New("unrecognized time format: " + textfmt::quote(s));
}

// Unlike Parse, the text is not trimmed and a negative duration is refused. Only the lower bound
// needs checking, because back is never negative.
errs::Result<TimePoint> ParseSince(std::string_view text, TimePoint now) {
  bool outOfRange = false;
  if (auto d = textfmt::parseDuration(text); d.ok()) {
    if (d->count() < 0) {
      return errs::New("--since must be a positive duration, not " + textfmt::quote(text));
    }
    const auto back = std::chrono::duration_cast<TimePoint::duration>(*d);
    if (now.time_since_epoch() < TimePoint::duration::min() + back) {
      return errs::Wrap("", ErrOutOfRange(), ": " + textfmt::quote(text));
    }
    return now - back;
  }
  if (auto t = parseRFC3339(text, &outOfRange)) return *t;
  if (outOfRange) return errs::Wrap("", ErrOutOfRange(), ": " + textfmt::quote(text));
  return errs::New(
      "--since takes a duration such as 24h or a time such as 2026-11-01T00:00:00Z, "
      "not " +
      textfmt::quote(text));
}

}  // namespace timeparse
