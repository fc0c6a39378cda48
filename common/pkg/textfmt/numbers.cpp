// Floating-point numbers as text: %g, JSON numbers and fixed decimals.
#include "common/pkg/textfmt/textfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace textfmt {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude, and the
// decimal exponent of its first digit.
struct Digits {
  std::string digits;
  int exp = 0;
};

// Without a precision, std::to_chars writes the shortest text that reads back to the same double.
// 1234.5 gives "1.2345e+03", hence digits "12345" and exp 3.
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

// minExpDigits pads the exponent. With 2, digits "15" and exp -7 give "1.5e-07"; with 1, digits
// "1" and exp 21 give "1e+21".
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

}  // namespace

std::string formatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(v);
  if (v == 0) return neg ? "-0" : "0";
  Digits d = shortestDigits(v);
  // Chosen by the first digit's exponent: 0.0001 prints "0.0001", 0.00001 prints "1e-05", and 1e6
  // prints "1e+06". Negative zero keeps its sign.
  if (d.exp < -4 || d.exp >= 6) return exponentForm(d, neg, 2);
  return plainForm(d, neg);
}

std::string formatFloatJSON(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  bool neg = std::signbit(v);
  Digits d = shortestDigits(v);
  double a = std::fabs(v);
  // The bounds are on the magnitude: 1e20 prints all 21 digits, 1e21 gives "1e+21", and 1e-7 gives
  // "1e-7". Zero prints "0" whatever its sign.
  if (a < 1e-6 || a >= 1e21) return exponentForm(d, neg, 1);
  return plainForm(d, neg);
}

std::string formatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest finite double has 309 digits before the point.
  char buf[330 + 32];
  // Decimals are held to 0..30 so the widest output, with sign and point, still fits buf; a
  // negative count acts as 0.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 30), v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace textfmt
