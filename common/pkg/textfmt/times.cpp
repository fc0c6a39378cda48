// Instants as RFC 3339 text and in strftime formats, and RFC 3339 text read
// back.
#include "common/pkg/textfmt/textfmt.h"

#include <chrono>
#include <ctime>

namespace textfmt {

namespace {

// Keeps only the last two decimal digits of a non-negative v, zero-padded, so 7 gives "07"; every
// caller passes a calendar, clock or offset field below 100.
std::string twoDigits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// Pads the magnitude to at least four digits and puts any minus sign before the padding, so -5
// gives "-0005" and 12345 stays "12345".
std::string fourDigits(int v) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Broken-down time of the instant and its offset from UTC in seconds.
struct Civil {
  std::tm tm{};
  long offset = 0;
};

// UTC breaks the instant down with gmtime_r and leaves the offset at zero; local time uses
// localtime_r and takes tm_gmtoff, in seconds east of UTC.
Civil civilTime(int64_t seconds, bool utc) {
  Civil c;
  auto t = static_cast<time_t>(seconds);
  if (utc) {
    gmtime_r(&t, &c.tm);
  } else {
    localtime_r(&t, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

// The fraction is written exactly as given, straight after the seconds. A zero offset is written
// as "Z", even for a local zone that is at UTC. For an offset of -34200 the sign is '-', 34200 /
// 3600 gives 9 hours and 34200 / 60 % 60 gives 30 minutes, so the result ends in "-09:30". Any
// seconds in the offset are dropped.
std::string rfc3339(int64_t seconds, const std::string& fraction, bool utc) {
  Civil c = civilTime(seconds, utc);
  std::string out = fourDigits(c.tm.tm_year + 1900) + "-" + twoDigits(c.tm.tm_mon + 1) + "-" +
                    twoDigits(c.tm.tm_mday) + "T" + twoDigits(c.tm.tm_hour) + ":" +
                    twoDigits(c.tm.tm_min) + ":" + twoDigits(c.tm.tm_sec) + fraction;
  if (c.offset == 0) return out + "Z";
  long off = c.offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += twoDigits(static_cast<int>(off / 3600)) + ":" + twoDigits(static_cast<int>(off / 60 % 60));
  return out;
}

// Exactly n decimal digits at pos, which moves past them.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Comparing the bytes left with n, rather than pos + n with the size, relies on pos never
  // passing s.size(), and every caller keeps it that way.
  if (s.size() - pos < n) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  pos += n;
  return true;
}

// c at pos, which moves past it.
bool readChar(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Reads fixed-width fields from left to right, with pos shared by every helper. Calendar and clock
// ranges are checked only after all six fields have been read. Then come an optional fraction and
// a required zone, and the whole string must be used. Any failure gives nullopt.
std::optional<RFC3339Time> parseRFC3339(std::string_view s, RFC3339Forms forms) {
  size_t pos = 0;
  // An upper-case letter of the form, or its lower case where that is let through.
  auto letter = [&](char upper) {
    return readChar(s, pos, upper) ||
           (forms.lowerCase && readChar(s, pos, static_cast<char>(upper - 'A' + 'a')));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(s, pos, 4, year) || !readChar(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !readChar(s, pos, '-') || !readDigits(s, pos, 2, day)) {
    return std::nullopt;
  }
  // Between date and time there must be 'T', or 't' when lowerCase is set, or a space when
  // spaceSeparator is set.
  if (!letter('T') && !(forms.spaceSeparator && readChar(s, pos, ' '))) return std::nullopt;
  if (!readDigits(s, pos, 2, hour) || !readChar(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
      !readChar(s, pos, ':') || !readDigits(s, pos, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses month 13, day 0, Feb 30 and Feb 29 in a year that is not a leap year. Second
  // 60 passes only with leapSecond set, and it rolls into the next minute: 2016-12-31T23:59:60Z
  // comes out as 1483228800, the same as 2017-01-01T00:00:00Z.
  if (!date.ok() || hour > 23 || minute > 59 || second > (forms.leapSecond ? 60 : 59)) {
    return std::nullopt;
  }

  RFC3339Time t;
  if (readChar(s, pos, '.')) {
    size_t n = 0;
    // Reads every digit but keeps only the first nine, cutting the rest off with no rounding.
    // ".1234567891" keeps 123456789, and ".5" gives 5, which the loop below multiplies up to
    // 500000000.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) t.nanos = t.nanos * 10 + (s[pos] - '0');
    }
    // A point with no digits after it is refused. More than nine digits are refused unless
    // longFraction is set.
    if (n == 0 || (n > 9 && !forms.longFraction)) return std::nullopt;
    for (; n < 9; ++n) t.nanos *= 10;
  }

  // The zone is 'Z' (or 'z' with lowerCase), or a sign then hh:mm with hh up to 23 and mm up to
  // 59. "-00:00" gives offset 0, just like Z.
  if (!letter('Z')) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!readDigits(s, pos, 2, oh) || !readChar(s, pos, ':') || !readDigits(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    t.offset = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return std::nullopt;

  // sys_days counts days from 1970-01-01 and is negative before it. Subtracting the offset gives
  // UTC: 2024-05-06T07:08:09+02:00 is 19849 days * 86400 + 25689 - 7200 = 1714972089.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  t.seconds = days * 86400 + hour * 3600 + minute * 60 + second - t.offset;
  return t;
}

// Expects nanos below 1e9. It pads them to nine digits and then drops the trailing zeros, so
// 500000000 gives ".5", 1 gives ".000000001" and 0 writes no fraction at all.
std::string formatRFC3339Nano(int64_t seconds, int32_t nanos, bool utc) {
  std::string fraction;
  if (nanos > 0) {
    std::string digits = std::to_string(nanos);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    fraction = "." + digits;
  }
  return rfc3339(seconds, fraction, utc);
}

std::string formatRFC3339(int64_t seconds, bool utc) { return rfc3339(seconds, "", utc); }

// strftime returns 0 when the result would need 256 bytes or more, and then the string comes back
// empty.
std::string formatTime(int64_t seconds, const char* strftimeFormat, bool utc) {
  Civil c = civilTime(seconds, utc);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &c.tm);
  return std::string(buf, n);
}

}  // namespace textfmt
