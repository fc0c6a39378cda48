// Instants as RFC 3339 text and in strftime formats.
#include "common/pkg/textfmt/textfmt.h"

#include <ctime>

namespace textfmt {

namespace {

std::string twoDigits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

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

}  // namespace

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

std::string formatTime(int64_t seconds, const char* strftimeFormat, bool utc) {
  Civil c = civilTime(seconds, utc);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &c.tm);
  return std::string(buf, n);
}

}  // namespace textfmt
