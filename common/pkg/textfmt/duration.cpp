// Durations as text such as "1h2m3.5s", written and read.
#include "common/pkg/textfmt/textfmt.h"

#include <cmath>
#include <cstdint>

namespace textfmt {

namespace {

// Hint appended to every notADuration message; outOfRange messages go without it.
constexpr char kUnits[] = " (use h, m, s, ms, us or ns, as in 1h30m)";

// With why, the text reads like "\"1x\" is not a duration: unknown unit \"x\"" followed by the
// unit hint; without why, the colon part is left out.
errs::Error notADuration(std::string_view orig, const std::string& why = {}) {
  return errs::New(quote(orig) + " is not a duration" + (why.empty() ? "" : ": " + why) + kUnits);
}

// Past what a duration holds, about 292 years either way.
errs::Error outOfRange(std::string_view orig) {
  // The bounds are printed through formatDuration, so the message ends "(-2562047h47m16.854775808s
  // to 2562047h47m16.854775807s)".
  return errs::New(quote(orig) + " is out of range (" +
                   formatDuration(std::chrono::nanoseconds::min()) + " to " +
                   formatDuration(std::chrono::nanoseconds::max()) + ")");
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic, so the minimum of -2^63 ns still yields 2^63
  // even though its negation does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";

  // Fraction of v / 10^prec without trailing zeros, and the whole part.
  auto frac = [](uint64_t v, int prec, std::string& tail) {
    std::string f;
    bool print = false;
    // Digits come off the low end of v, and zeros are skipped until the first non-zero one. For v
    // 1500 with prec 3, ".5" goes in front of tail and 1 is returned.
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) f.insert(f.begin(), digit);
      v /= 10;
    }
    if (print) tail = "." + f + tail;
    return v;
  };

  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  // Below a second, one unit is picked by size: 999 gives "999ns", 1500 gives "1.5µs", 2500000
  // gives "2.5ms".
  if (u < kSecond) {
    std::string tail;
    int prec;
    if (u < 1000) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000000) {
      prec = 3;
      tail = "\u00b5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = frac(u, prec, tail);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = frac(u, 9, tail);
    // From a second up, whole seconds split into h, m and s. 3723.5 s gives "1h2m3.5s", and 3605 s
    // keeps the zero minute as "1h0m5s".
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads an optional sign, then number-unit pairs with nothing between them, summing nanoseconds in
// an unsigned total that may reach 2^63 only when the sign is minus.
errs::Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return notADuration(orig);

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return notADuration(orig);
    const std::string_view number = s;

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so that v * 10 cannot wrap; the whole part may reach 2^63
      // before the unit is applied.
      if (v > kLimit / 10) return outOfRange(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return outOfRange(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // Fraction digits past what f can hold are consumed but ignored, and scale stops growing
      // with them, so f / scale keeps the value of the digits already read.
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." has neither part and is rejected, while "1." and ".5" pass.
    if (!pre && !post) return notADuration(orig);

    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    // A number at the end or straight before another number fails here. For "1h30" the reason
    // reads "30 has no unit".
    if (k == 0) {
      return notADuration(orig,
                          std::string(number.substr(0, number.size() - s.size())) + " has no unit");
    }
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unitText == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return notADuration(orig, "unknown unit " + quote(unitText));
    }
    // Compared by division so that v * unit cannot wrap.
    if (v > kLimit / unit) return outOfRange(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is added through a double: "1.5h" adds 5 * (3600e9 / 10) = 1800e9 ns to
      // 3600e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return outOfRange(orig);
    }
    total += v;
    if (total > kLimit) return outOfRange(orig);
  }
  // Negated in unsigned arithmetic, so a total of exactly 2^63 becomes the minimum duration;
  // positive totals must stay below it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return outOfRange(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace textfmt
