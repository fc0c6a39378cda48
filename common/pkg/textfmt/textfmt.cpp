/*
 * Text helpers for output and input: UTF-8 decoding, quoting and terminal escaping, JSON strings,
 * durations, floats, RFC 3339 and strftime times, widths and padding, case folding, trimming,
 * splitting and path cleaning. Most functions walk a string_view from the front with decodeRune.
 * It reports width 1 for each malformed byte, so every loop moves forward and bad input is handled
 * byte by byte instead of being rejected. The case functions read characters through firstRune,
 * which uses utf8proc_iterate. The anonymous helpers keep only constants, so the public functions
 * share no state and can be called in any order.
 */
#include "common/pkg/textfmt/textfmt.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/pkg/textfmt/bytescan.h"

namespace textfmt {

// Decodes the first UTF-8 sequence of a non-empty s, reading s[0] unchecked. Any malformed,
// truncated, overlong or surrogate sequence gives U+FFFD, width 1 and valid false, so callers step
// over exactly one bad byte.
Rune decodeRune(std::string_view s) {
  constexpr char32_t kError = 0xFFFD;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80..0xC1 and 0xF5 up reach the else branch and are rejected; 0xC0 and 0xC1 could
  // only spell ASCII in two bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    // Tightened second-byte bounds: E0 needs A0 up (no overlong forms), ED at most 9F (no
    // surrogates), F0 needs 90 up (no overlong forms), and F4 at most 8F (nothing past U+10FFFF).
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kError, 1, false};
  }
  // A sequence cut off by the end of s is rejected before any byte beyond it is read.
  if (s.size() < n) return {kError, 1, false};
  if (b(1) < lo || b(1) > hi) return {kError, 1, false};
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kError, 1, false};
  }
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t r;
  if (n == 2) {
    r = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  } else if (n == 3) {
    r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  } else {
    r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return {r, n, true};
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(char32_t r) {
  // ASCII skips the category lookup: space through '~' print, while controls and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Anything not listed counts as not printing and is escaped by quote. That covers separators
  // other than the ASCII space, controls, format characters, surrogates, private-use and
  // unassigned code points.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The backslash escapes Go's quoting and JSON share; nullptr for any other rune.
const char* shortEscape(char32_t r) {
  switch (r) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Each byte becomes four characters, 0xFF giving "\xff".
void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// A rune as Go's quoting escapes one it does not print: \a, \b, \f, \n,
// \r, \t, \v, else \xNN below U+0080 and for DEL, \uNNNN or \UNNNNNNNN.
void appendRuneEscape(std::string& out, char32_t r) {
  // \a and \v exist only here, not in JSON. Code points above U+FFFF take eight hex digits, as
  // U+10FFFF gives "\U0010ffff".
  const char* esc = r == '\a' ? "\\a" : r == '\v' ? "\\v" : shortEscape(r);
  if (esc != nullptr) {
    out += esc;
  } else if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

// The time package's own quoting in its error texts: every byte outside
// printable ASCII becomes \xNN.
std::string timeQuote(std::string_view s) {
  // Works byte by byte without decoding UTF-8, so "é" (C3 A9) shows as \xc3\xa9 and a tab as \x09.
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Serves syntax errors and overflow alike; input "x" gives: time: invalid duration "x".
errs::Error invalidDuration(std::string_view orig) {
  return errs::New("time: invalid duration " + timeQuote(orig));
}

// Shortest round-trip digits of a finite, non-zero magnitude, and the
// decimal exponent of its first digit.
struct Digits {
  std::string digits;
  int exp = 0;
};

// Without a precision, std::to_chars writes the shortest text that reads back to the same double.
// 1234.5 gives "1.2345e+03", so digits "12345" and exp 3.
Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view es = text.substr(e + 1);
  // from_chars takes no '+' for integers, so it is stripped; a '-' stays and makes exp negative.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), d.exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// With minExpDigits 2, digits "15" and exp -7 give "1.5e-07"; with 1, digits "1" and exp 21 give
// "1e+21".
std::string exponentForm(const Digits& d, bool neg, int minExpDigits) {
  std::string out = neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp));
  if (static_cast<int>(e.size()) < minExpDigits) e.insert(0, minExpDigits - e.size(), '0');
  out += e;
  return out;
}

std::string plainForm(const Digits& d, bool neg) {
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  int point = d.exp + 1;  // digits before the decimal point
  // For digits "12345": exp -3 gives "0.0012345", exp 3 gives "1234.5", and exp 6 gives "1234500".
  if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += d.digits;
  } else if (point >= nd) {
    out += d.digits;
    out.append(point - nd, '0');
  } else {
    out += d.digits.substr(0, point);
    out += '.';
    out += d.digits.substr(point);
  }
  return out;
}

// Keeps only the last two decimal digits, for fields 0..99: 7 gives "07", while 123 would give
// "23".
std::string twoDigits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// Pads the magnitude to four digits and restores the sign: 812 gives "0812", -44 gives "-0044",
// and 12345 stays whole.
std::string fourDigits(int v) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Broken-down time of the instant and its offset from UTC in seconds.
struct Civil {
  std::tm tm{};
  // Seconds east of UTC, taken from tm_gmtoff for local time and left 0 in UTC.
  long offset = 0;
};

// The reentrant conversions fill the caller's tm; the local form follows the process time zone.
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
  // A local zone at offset zero also prints "Z" rather than "+00:00".
  if (c.offset == 0) return out + "Z";
  long off = c.offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // 19800 s gives "+05:30" and -12600 gives "-03:30"; seconds beyond whole minutes are dropped.
  out += twoDigits(static_cast<int>(off / 3600)) + ":" + twoDigits(static_cast<int>(off / 60 % 60));
  return out;
}

}  // namespace

// Two lower-case digits per byte with no separators: bytes 01 AB give "01ab".
std::string lowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 15];
  }
  return out;
}

// Printable characters stay as UTF-8, and other characters go through appendRuneEscape. Each
// malformed byte becomes \xNN, so the exact bytes can be read back.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!r.valid) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    // Tested before isPrint, because both characters print but must be escaped to keep the quoted
    // text unambiguous.
    if (r.r == '"' || r.r == '\\') {
      out += '\\';
      out += static_cast<char>(r.r);
      continue;
    }
    if (isPrint(r.r)) {
      out += raw;
    } else {
      appendRuneEscape(out, r.r);
    }
  }
  out += '"';
  return out;
}

namespace {

// C0, DEL and C1 controls; bidi embeddings, overrides and isolates, which
// reorder what follows them on the line.
bool terminalControl(char32_t r) {
  // A terminal acts on these instead of showing them, so terminalSafe escapes them.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Length of the leading run of bytes 0x20..0x7E. The scan stops on controls, DEL and every byte
// from 0x80, none of which can be settled without decoding.
size_t printableASCIIPrefix(std::string_view s) { return findByte<true, '\x7f'>(s); }

}  // namespace

// Printable ASCII runs are copied whole. Past a run, one character is decoded: malformed bytes
// become \xNN, terminal controls get quote's escapes, and all other non-ASCII passes through,
// printable or not.
std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = printableASCIIPrefix(s);
    out += s.substr(0, n);
    s.remove_prefix(n);
    if (s.empty()) break;
    Rune r = decodeRune(s);
    if (!r.valid) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (terminalControl(r.r)) {
      appendRuneEscape(out, r.r);
    } else {
      out += s.substr(0, r.width);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Takes the same steps as terminalSafe and returns false exactly where terminalSafe would rewrite
// something.
bool isTerminalSafe(std::string_view s) {
  while (!s.empty()) {
    s.remove_prefix(printableASCIIPrefix(s));
    if (s.empty()) break;
    Rune r = decodeRune(s);
    if (!r.valid || terminalControl(r.r)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// ASCII bytes skip the decoder; an empty string counts as valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

void appendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  out += '"';
  const bool html = escape == JSONEscape::kHTML;
  while (!s.empty()) {
    // ASCII that stands as it is, in one piece.
    const size_t n =
        html ? findByte<true, '"', '\\', '<', '>', '&'>(s) : findByte<true, '"', '\\'>(s);
    out.append(s.data(), n);
    s.remove_prefix(n);
    if (s.empty()) break;
    auto c = static_cast<unsigned char>(s[0]);
    // The decoder gives width 1 for a malformed byte, so each bad byte is replaced on its own.
    if (c >= 0x80 && escape != JSONEscape::kControl) {
      Rune r = decodeRune(s);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.r == 0x2028 || r.r == 0x2029) {
        out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += s.substr(0, r.width);
      }
      s.remove_prefix(r.width);
      continue;
    }
    // Reached for the ASCII byte the scan stopped on. In kControl mode it is also reached for any
    // byte from 0x80, which ends in the last branch.
    s.remove_prefix(1);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* esc = shortEscape(c)) {
      out += esc;
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Zero prints "0s". Taking the magnitude in unsigned arithmetic lets the minimum, -2^63 ns, still
// print although int64_t has no positive counterpart for it.
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";

  // Fraction of v / 10^prec without trailing zeros, and the whole part.
  auto frac = [](uint64_t v, int prec, std::string& tail) {
    // Digits come off the low end of v, and zeros are skipped until the first non-zero one. For v
    // 1500 with prec 3, ".5" goes in front of tail and 1 is returned.
    std::string f;
    bool print = false;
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
    // From a second up, whole seconds split into hours, minutes and seconds. 3723.5 s gives
    // "1h2m3.5s", and 3605 s keeps the zero minute as "1h0m5s".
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

// Reads an optional sign, then number-unit pairs with nothing between them, such as "1h30m" or
// "1.5s". Nanoseconds are summed in an unsigned total that may reach 2^63 only when the sign is
// minus.
errs::Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without sign, is the only number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so that v * 10 cannot wrap; the digits may reach 2^63 before
      // the unit is applied.
      if (v > kLimit / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      // Fraction digits past what f can hold are consumed but ignored, and scale stops growing
      // with them, so f / scale keeps the value of the digits read.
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
    // "." alone is rejected, while "1." and ".5" pass.
    if (!pre && !post) return invalidDuration(orig);

    // The unit is every byte up to the next digit or point, so "1hx" names the unit "hx".
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    // Reached when a number ends the input or runs straight into another, as the "30" in "1h30".
    if (k == 0) return errs::New("time: missing unit in duration " + timeQuote(orig));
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
      return errs::New("time: unknown unit " + timeQuote(unitText) + " in duration " +
                       timeQuote(orig));
    }
    // Compared by division so that v * unit cannot wrap.
    if (v > kLimit / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is added through a double: "1.5h" adds 5 * (3600e9 / 10) = 1800e9 ns to
      // 3600e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalidDuration(orig);
    }
    total += v;
    if (total > kLimit) return invalidDuration(orig);
  }
  // Negated in unsigned arithmetic, so a total of exactly 2^63 becomes the minimum; a positive
  // total has to stay below it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Chosen by the first digit's exponent: 0.0001 prints "0.0001", 0.00001 prints "1e-05", and 1e6
// prints "1e+06". Negative zero keeps its sign.
std::string formatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(v);
  if (v == 0) return neg ? "-0" : "0";
  Digits d = shortestDigits(v);
  if (d.exp < -4 || d.exp >= 6) return exponentForm(d, neg, 2);
  return plainForm(d, neg);
}

// The bounds are on the magnitude: 1e20 prints all 21 digits, 1e21 gives "1e+21", and 1e-7 gives
// "1e-7". Zero prints "0" whatever its sign.
std::string formatFloatJSON(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  bool neg = std::signbit(v);
  Digits d = shortestDigits(v);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) return exponentForm(d, neg, 1);
  return plainForm(d, neg);
}

// Decimals are held to 0..30 so the widest output, with sign and point, still fits buf; a negative
// count acts as 0.
std::string formatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest finite double has 309 digits before the point.
  char buf[330 + 32];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 30), v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string formatRFC3339Nano(int64_t seconds, int32_t nanos, bool utc) {
  std::string fraction;
  // Zero gives no fraction at all. Otherwise nanos are zero-padded to nine digits and trailing
  // zeros are dropped: 120000000 gives ".12", and 5 gives ".000000005".
  if (nanos > 0) {
    std::string digits = std::to_string(nanos);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    fraction = "." + digits;
  }
  return rfc3339(seconds, fraction, utc);
}

std::string formatRFC3339(int64_t seconds, bool utc) { return rfc3339(seconds, "", utc); }

// std::strftime yields 0 when the text would need more than 255 bytes, or is empty, and the result
// is then "".
std::string formatTime(int64_t seconds, const char* strftimeFormat, bool utc) {
  Civil c = civilTime(seconds, utc);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &c.tm);
  return std::string(buf, n);
}

// Each malformed byte counts as one character.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    ++n;
  }
  return n;
}

// Counts terminal columns: escape sequences take none, and each malformed byte takes one. Other
// characters take their utf8proc width, so combining marks add nothing and wide characters add
// two.
size_t displayWidth(std::string_view s) {
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII: one column each.
    if (s[i] >= 0x20 && s[i] < 0x7F) {
      ++width;
      ++i;
      continue;
    }
    // ESC starts a sequence that takes no column; a lone ESC at the end stops the count.
    if (s[i] == '\x1b') {
      ++i;
      if (i >= s.size()) break;
      if (s[i] == '[') {
        // CSI: parameters and intermediates up to a final byte @ to ~.
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        // The final byte belongs to the sequence too; an unterminated CSI runs to the end of s.
        if (i < s.size()) ++i;
      } else if (s[i] == ']') {
        // OSC: up to BEL or ESC backslash.
        ++i;
        while (i < s.size()) {
          if (s[i] == '\a') {
            ++i;
            break;
          }
          if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else {
        // Any other byte after ESC is taken with it as one sequence.
        ++i;  // two-character escape
      }
      continue;
    }
    // A malformed byte is stepped over alone and counts one column.
    Rune r = decodeRune(s.substr(i));
    i += r.width;
    if (!r.valid) {
      ++width;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r));
    if (w > 0) width += static_cast<size_t>(w);
  }
  return width;
}

// Longest prefix of at most maxBytes that splits no character: "héllo" with 2 gives "h", since é
// takes bytes 1 and 2.
std::string_view prefixBytes(std::string_view s, size_t maxBytes) {
  size_t end = 0;
  while (end < s.size()) {
    size_t w = decodeRune(s.substr(end)).width;
    if (end + w > maxBytes) break;
    end += w;
  }
  return s.substr(0, end);
}

// Pads by character count, not columns, so a wide character counts one. Strings already at or past
// width come back whole, never cut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Uses the same count as padRight, with the spaces in front.
std::string padLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out += s;
  return out;
}

// Counts columns with displayWidth, so escape sequences add no width and wide characters count
// two.
std::string padRightDisplay(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = displayWidth(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Only A..Z change; every other byte, UTF-8 included, is copied as it is.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// The first character of a non-empty s and its length in bytes; a byte that
// does not begin a well-formed character counts as U+FFFD on its own.
std::pair<utf8proc_int32_t, size_t> firstRune(std::string_view s) {
  utf8proc_int32_t r = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &r);
  // utf8proc_iterate returns a negative error for a malformed sequence; that, and an empty s, give
  // U+FFFD for one byte.
  if (n <= 0) return {kReplacement, 1};
  return {r, static_cast<size_t>(n)};
}

// Calls each(character) for the characters of s, as firstRune reads them.
template <class F>
void eachRune(std::string_view s, F each) {
  while (!s.empty()) {
    const auto [r, n] = firstRune(s);
    each(r);
    s.remove_prefix(n);
  }
}

unsigned char asciiLowerByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The full case folding of r.
std::vector<utf8proc_int32_t> fullFold(utf8proc_int32_t r) {
  utf8proc_int32_t buf[8];
  int last = 0;
  // With UTF8PROC_CASEFOLD, r maps to its case folding. A failed call, or one needing more than 8
  // code points, falls back to r itself.
  utf8proc_ssize_t n = utf8proc_decompose_char(r, buf, 8, UTF8PROC_CASEFOLD, &last);
  if (n < 1 || n > 8) return {r};
  return std::vector<utf8proc_int32_t>(buf, buf + n);
}

// The one character r folds to. Where full folding gives several (ß gives
// ss), the simple folding is r's lower case when that folds the same way
// (ẞ to ß), else r itself (İ stays İ).
utf8proc_int32_t simpleFold(utf8proc_int32_t r) {
  std::vector<utf8proc_int32_t> full = fullFold(r);
  // A single folded character is the simple folding itself, as 'K' gives 'k'.
  if (full.size() == 1) return full.front();
  utf8proc_int32_t lower = utf8proc_tolower(r);
  return lower != r && fullFold(lower) == full ? lower : r;
}

}  // namespace

// Each character maps to exactly one through utf8proc_tolower. A malformed byte comes out as the
// three-byte U+FFFD, so the output can be longer than s.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachRune(s, [&](utf8proc_int32_t r) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

// Compares with simple folding, one character against one. "K" equals U+212A KELVIN SIGN because
// both fold to 'k', but "ß" does not equal "ss".
bool equalFold(std::string_view a, std::string_view b) {
  // Character by character, without decoding while both sides are ASCII.
  while (!a.empty() && !b.empty()) {
    const auto ca = static_cast<unsigned char>(a.front());
    const auto cb = static_cast<unsigned char>(b.front());
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLowerByte(ca) != asciiLowerByte(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    const auto [ra, na] = firstRune(a);
    const auto [rb, nb] = firstRune(b);
    // Identical characters skip the fold lookups, each of which calls into utf8proc.
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Both sides must run out together, so "ab" and "abc" differ.
  return a.empty() && b.empty();
}

// The listed characters plus U+2000..U+200A are spaces; U+200B and U+FEFF are not.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!isSpace(c)) break;
      ++start;
      continue;
    }
    // From the front, a malformed byte or any non-space ends the trim on that side.
    Rune r = decodeRune(s.substr(start));
    if (!r.valid || !isSpace(r.r)) break;
    start += r.width;
  }
  // From the end, rune by rune; a byte that starts no whole rune ends it.
  size_t end = s.size();
  // The end never passes start, so an all-space string gives "".
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isSpace(c)) break;
      --end;
      continue;
    }
    // Backs over at most three continuation bytes to the lead of the last character, never into
    // the trimmed front. For U+3000 (E3 80 80), b lands on E3.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    Rune r = decodeRune(s.substr(b, end - b));
    // The decoded width must equal the bytes backed over, so a stray continuation byte, or a lead
    // expecting more bytes, stops the trim.
    if (!r.valid || static_cast<size_t>(r.width) != end - b || !isSpace(r.r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inField = false;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (r.valid && isSpace(r.r)) {
      if (inField) out.push_back(std::move(cur));
      cur.clear();
      inField = false;
    } else {
      cur += raw;
      inField = true;
    }
  }
  if (inField) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into characters, with each malformed byte alone; an empty s then
  // gives no pieces.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t w = decodeRune(s).width;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  // n separators give n+1 pieces: "a,,b" split by "," gives {"a", "", "b"}, and "" gives {""}.
  // Matches never overlap.
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  return out;
}

// The separator goes only between items, so no items give "", and join undoes split for a
// non-empty separator.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The lead byte sets the length, and validUTF8 checks that slice. A continuation byte as lead, a
// cut-off sequence or any malformed one gives a single U+FFFD and resumes at the next byte.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || !validUTF8(s.substr(i, n))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The lead keeps its low 7 - n bits (mask 0x1F for two bytes, 0x0F for three, 0x07 for four),
    // and each continuation byte adds six more.
    char32_t r = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(r);
    i += n;
  }
  return out;
}

// Cleans lexically without touching the file system: repeated slashes and "." go, and ".." drops
// the element before it. "a/../../b" gives "../b", "/../a" gives "/a", "/a/./b/" gives "/a/b", and
// an empty result becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // i <= size so the piece after the last slash is read; i then passes the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing to remove is kept in a relative path and dropped at the root, which
      // has no parent.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

}  // namespace textfmt
