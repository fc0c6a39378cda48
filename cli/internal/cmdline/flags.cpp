// Flag values, flag sets, the flag parser and the flag help lines.
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "cli/internal/cmdline/cmdline_internal.h"
#include "common/pkg/csvread/csvread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cmdline {

namespace {

// ASCII-only lowercasing that ignores the process locale, so parsing gives the same answer under
// any locale; bytes outside A–Z, including UTF-8 bytes, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Result of the shared unsigned parser: kSyntax means the text is not a number of the accepted
// form, and kRange means it is well formed but too large for the requested width.
enum class NumErr { kNone, kSyntax, kRange };

// A value that is not of the kind the flag takes: "x" is not a number.
errs::Error notA(const std::string& text, const std::string& kind) {
  return errs::New(textfmt::quote(text) + " is not " + kind);
}

// A number past what the flag holds. The range is named only when the
// value is narrower than 64 bits: the limits of those would tell nothing.
errs::Error outOfRange(const std::string& text, const std::string& range = {}) {
  return errs::New(textfmt::quote(text) + " is out of range" +
                   (range.empty() ? "" : " (" + range + ")"));
}

// The bits >= 64 branch is needed because shifting a 64-bit value by 64 is undefined; for bits 32
// the result is 4294967295.
uint64_t maxUnsigned(int bits) {
  return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // saw records the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore and '!' for anything else. An underscore is accepted only right
  // after a '0', and anything other than a digit is rejected right after an underscore. So "1_000"
  // and "0x_ff" pass, while "_1", "1__2" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  // A sign is skipped so that "-1_0" is judged by its digits alone.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which is what lets "0x_1" through.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned integer with a base prefix 0b, 0o or 0x (either case) or a leading 0
// for octal, else decimal; "_" only between digits or after the prefix.
NumErr parseUintCore(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) return NumErr::kSyntax;
  // The untouched text, prefix included, is kept for the underscore check at the end, since
  // underscoreOK needs to see the base prefix.
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 with no letter means octal. "0" alone leaves an empty body and parses as zero,
      // and "0x" (too short for the prefix branch) fails on the 'x' digit. "09" fails because 9 >=
      // 8.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = maxUnsigned(bits);
  // Any n at or above cutoff would overflow when multiplied by base. For base 10 the cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped while digits are accumulated. Their placement is checked only once,
    // after the whole number has been read.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to digit values 10–35 whatever the base, and the next line rejects those too
      // large, so 'g' in hex or '8' in octal is a syntax error.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    // On either kind of overflow the output is clamped to maxVal before kRange is returned.
    // Callers here only report the error and never read that value.
    if (n >= cutoff) {
      *out = maxVal;
      return NumErr::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // n1 < n catches wraparound past 2^64, and n1 > maxVal catches values too wide for narrower
    // widths. With bits 8, "256" reaches 25*10+6 = 256 > 255 and returns kRange.
    if (n1 < n || n1 > maxVal) {
      *out = maxVal;
      return NumErr::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

// Length of the float literal at the start of s, or 0: an optional sign, digits
// with at most one ".", then e and a signed exponent; or 0x, hex digits and a
// p exponent, which is required. "_" only between digits.
size_t floatLiteralLength(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  // The i + 2 < s.size() test means "0x" is taken as a hex prefix only when at least one character
  // follows it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second '.' ends the literal instead of failing here. The shorter length then fails
      // parseFloat's whole-string check.
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  // A dot alone, or an empty mantissa, is not a number. "1." and ".5" both have digits and pass.
  if (!sawdigits) return 0;
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    i++;
    // Once an exponent letter is seen, it must be followed by at least one digit, after an
    // optional sign. So "1e" and "1e+" give 0 rather than stopping before the 'e'.
    if (i >= s.size()) return 0;
    if (s[i] == '+' || s[i] == '-') i++;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    // Hex floats must carry a p exponent: "0x1.8p1" is accepted but "0x1.8" is not.
    return 0;
  }
  // The check covers mantissa and exponent together, so "1_e5" fails because the 'e' follows an
  // underscore.
  if (underscores && !underscoreOK(s.substr(0, i))) return 0;
  return i;
}

// Only s is lowercased, so prefix must already be written in lowercase.
size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && lower(s[n]) == prefix[n]) n++;
  return n;
}

// "nan", or "inf" or "infinity" after an optional sign, in any case; returns the
// length used, or 0.
size_t specialFloat(std::string_view s, double* v) {
  // "nan" is accepted only without a sign. "+nan" falls through to the infinity check, matches
  // nothing and returns 0.
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      *v = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  } else if (lower(s[0]) != 'i') {
    return 0;
  }
  size_t n = commonPrefixLenIgnoreCase(rest, "infinity");
  // A partial "infinity" such as "infin" is cut back to the three letters of "inf". The caller
  // then rejects it because the whole text was not used.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    *v = sign * std::numeric_limits<double>::infinity();
    // "-Infinity" returns 9 with -inf stored in *v.
    return nsign + n;
  }
  return 0;
}

// The C locale is created once, on first call, and kept for the life of the process. Using it with
// strtod_l makes "." the decimal point whatever locale the user has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The first code point of UTF-8 text (U+FFFD for a bad byte).
uint32_t firstCodePoint(std::string_view s) {
  // The caller must pass non-empty text. Continuation bytes are masked but not checked, so their
  // form is trusted to the caller.
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  // The lead byte gives the sequence length. A stray continuation byte (0x80–0xBF) gets len 0 and
  // becomes U+FFFD, as does a sequence cut short by the end of the text.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < static_cast<size_t>(len)) return 0xFFFD;
  uint32_t r = b & (0x3F >> (len - 1));
  for (int i = 1; i < len; i++) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return r;
}

bool csvNeedsQuotes(const std::string& field) {
  if (field.empty()) return false;
  // A field holding exactly a backslash and a dot is quoted, as is one holding a comma, quote or
  // line break, or one whose first code point is white space. An empty field is written bare.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string::npos) return true;
  return textfmt::isSpace(firstCodePoint(field));
}

}  // namespace

errs::Result<int64_t> parseInt(const std::string& s, int bits) {
  // bits must be 1 to 64. The unsigned magnitude may reach 2^(bits-1) only for a negative value.
  // With bits 8, cutoff is 128 and the range reads "-128 to 127", so "-128" parses and "128" is
  // out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  const std::string range =
      bits < 64 ? "-" + std::to_string(cutoff) + " to " + std::to_string(cutoff - 1) : "";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
  } else if (!body.empty() && body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = parseUintCore(body, bits, &un);
  if (e == NumErr::kSyntax) return notA(s, "a whole number");
  if (e == NumErr::kRange || un > cutoff || (!neg && un == cutoff)) {
    return outOfRange(s, range);
  }
  // Negation is done in unsigned arithmetic so that a magnitude of 2^63 wraps to INT64_MIN instead
  // of overflowing a signed value.
  if (neg) return static_cast<int64_t>(0 - un);
  return static_cast<int64_t>(un);
}

errs::Result<uint64_t> parseUint(const std::string& s, int bits) {
  const std::string range = bits < 64 ? "0 to " + std::to_string(maxUnsigned(bits)) : "";
  uint64_t n = 0;
  NumErr e = parseUintCore(s, bits, &n);
  if (e == NumErr::kNone) return n;
  if (e == NumErr::kRange) return outOfRange(s, range);
  // No sign is taken; below zero is out of range.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    uint64_t magnitude = 0;
    NumErr rest = parseUintCore(std::string_view(s).substr(1), bits, &magnitude);
    if (s[0] == '-' && (rest == NumErr::kRange || (rest == NumErr::kNone && magnitude > 0))) {
      return outOfRange(s, range);
    }
    if (rest != NumErr::kSyntax) return notA(s, "a whole number without a sign");
  }
  return notA(s, "a whole number");
}

errs::Result<double> parseFloat(const std::string& s) {
  double special = 0;
  size_t n = specialFloat(s, &special);
  if (n > 0) {
    if (n != s.size()) return notA(s, "a number");
    return special;
  }
  // The whole string must be one literal. The s.empty() test is a second guard, because an empty
  // string would otherwise match a literal length of 0.
  if (floatLiteralLength(s) != s.size() || s.empty()) return notA(s, "a number");
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  double v = strtod_l(digits.c_str(), nullptr, cLocale());
  // strtod_l returns infinity when the value overflows, for example "1e400". Literal infinities
  // were already handled by specialFloat, so an infinity here always means out of range.
  if (std::isinf(v)) return outOfRange(s);
  return v;
}

errs::Result<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return notA(s, "true or false");
}

// Only the first record of the text is returned. When the reader produces nothing and sets no
// error, the result is an "EOF" error.
errs::Result<std::vector<std::string>> readCSVRecord(const std::string& s) {
  csvread::Reader reader(s);
  std::vector<std::string> fields;
  if (reader.next(fields)) return fields;
  if (reader.error()) return reader.error();
  return errs::New("EOF");
}

std::string writeCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // A field that needs quoting is wrapped in quotes, with each quote inside doubled: the field
    // a"b is written as "a""b".
    if (!csvNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

errs::Error BoolValue::set(const std::string& text) {
  auto v = parseBool(text);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

errs::Error IntValue::set(const std::string& text) {
  // The parse is always 64-bit, whatever type name the value was built with, so an "int" flag
  // accepts any int64.
  auto v = parseInt(text, 64);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

errs::Error UintValue::set(const std::string& text) {
  auto v = parseUint(text, bits_);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

errs::Error FloatValue::set(const std::string& text) {
  auto v = parseFloat(text);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

std::string FloatValue::string() const { return textfmt::formatFloatG(v_); }

errs::Error DurationValue::set(const std::string& text) {
  auto v = textfmt::parseDuration(text);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

std::string DurationValue::string() const { return textfmt::formatDuration(v_); }

// The first set replaces the default list and later sets append to it. With splitting on, "a,b"
// adds two items, and empty text adds none but still clears the default. Without splitting, each
// call adds the whole text as one item.
errs::Error ListValue::set(const std::string& text) {
  std::vector<std::string> items;
  if (!split_) {
    items.push_back(text);
  } else if (!text.empty()) {
    auto rec = readCSVRecord(text);
    if (!rec) return rec.error();
    items = std::move(*rec);
  }
  if (!changed_) v_.clear();
  changed_ = true;
  v_.insert(v_.end(), items.begin(), items.end());
  return {};
}

std::string ListValue::string() const { return "[" + writeCSVRecord(v_) + "]"; }

// Standard escapes come first, then other control bytes as \x escapes, then printable ASCII as
// itself.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A byte above ASCII reads as the code point of the same number.
  if (c < 0xA1 || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string out = "'";
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out + "'";
}

std::string backquoteOrQuote(const std::string& s) {
  // Backquotes are used only when the text is well-formed UTF-8 by lead-byte length, with no
  // control character except tab, no backtick, no DEL and no U+FEFF. Otherwise textfmt::quote is
  // used.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < ' ' && b != '\t') || b == '`' || b == 0x7F) return textfmt::quote(s);
      i++;
      continue;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return textfmt::quote(s);
    for (int k = 1; k < len; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return textfmt::quote(s);
    }
    if (firstCodePoint(std::string_view(s).substr(i)) == 0xFEFF) return textfmt::quote(s);
    i += len;
  }
  return "`" + s + "`";
}

std::string bracketList(const std::vector<std::string>& items) {
  return "[" + textfmt::join(items, " ") + "]";
}

const errs::Error& ErrHelp() {
  static const errs::Error err = errs::New("help requested with -h or --help");
  return err;
}

// ---------------------------------------------------------------------------
// FlagSet

struct FlagSet::Impl {
  // order keeps definition order for flags(), while formal and shorthands are the lookup indexes.
  // All three share the same Flag objects.
  std::vector<std::shared_ptr<Flag>> order;
  std::map<std::string, std::shared_ptr<Flag>> formal;  // by (normalised) name
  std::map<char, std::shared_ptr<Flag>> shorthands;
  NormalizeFunc normalize;
};

namespace {

// Mistakes made while defining flags stop the process, since there is no error path back from the
// add methods.
[[noreturn]] void flagMisuse(const std::string& what) {
  std::cerr << "cmdline: " << what << "\n";
  std::abort();
}

std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  // The first backquoted word in the usage text becomes the value name shown in help, with the
  // backquotes removed: "read `file` now" gives the name "file" and the text "read file now".
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  // Without backquotes, the type name is used with a few renamed. Bool flags get no value name,
  // because they are given alone.
  std::string name = f.value->type();
  if (name == "bool")
    name.clear();
  else if (name == "float64")
    name = "float";
  else if (name == "int64")
    name = "int";
  else if (name == "uint64")
    name = "uint";
  else if (name == "stringSlice")
    name = "strings";
  return {name, usage};
}

bool defaultIsZero(const Flag& f) {
  const Value* v = f.value.get();
  // The default is judged by the value's dynamic type and its recorded default text. Other Value
  // types fall back to the common spellings of a zero value in their current string.
  if (dynamic_cast<const BoolValue*>(v)) return f.defValue == "false";
  if (dynamic_cast<const DurationValue*>(v)) return f.defValue == "0" || f.defValue == "0s";
  if (dynamic_cast<const IntValue*>(v) || dynamic_cast<const UintValue*>(v) ||
      dynamic_cast<const FloatValue*>(v)) {
    return f.defValue == "0";
  }
  if (dynamic_cast<const StringValue*>(v)) return f.defValue.empty();
  if (dynamic_cast<const ListValue*>(v)) return f.defValue == "[]";
  std::string now = v->string();
  return now == "false" || now == "<nil>" || now.empty() || now == "0";
}

// Stores a value given on the command line.
errs::Error setFlag(Flag& f, const std::string& value, std::string* notes) {
  if (errs::Error err = f.value->set(value)) {
    // The error names the flag as it would be typed, for example "-v, --verbose".
    std::string name = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
    return errs::Wrap(
        "invalid argument " + textfmt::quote(value) + " for " + textfmt::quote(name) + " flag: ",
        err);
  }
  // changed is set only after a successful set, so a rejected value leaves the flag marked as
  // untouched.
  f.changed = true;
  if (!f.deprecated.empty() && notes) {
    *notes += "Flag --" + f.name + " has been deprecated, " + f.deprecated + "\n";
  }
  return {};
}

}  // namespace

FlagSet::FlagSet() : impl_(std::make_unique<Impl>()) {}
FlagSet::~FlagSet() = default;

namespace {

std::shared_ptr<Flag> newFlag(const std::string& name, const std::string& shorthand,
                              std::shared_ptr<Value> value, const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->usage = usage;
  // The default text must be taken before value is moved from on the next line.
  f->defValue = value->string();
  f->value = std::move(value);
  return f;
}

}  // namespace

Flag& FlagSet::addBool(const std::string& name, const std::string& shorthand, bool def,
                       const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<BoolValue>(def), usage);
  // With noOptDefVal set, "--name" alone means true and the following argument is never taken as
  // the value. A false value must be written "--name=false".
  f->noOptDefVal = "true";
  addFlag(f);
  return *f;
}

Flag& FlagSet::addString(const std::string& name, const std::string& shorthand,
                         const std::string& def, const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<StringValue>(def), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addInt(const std::string& name, const std::string& shorthand, int def,
                      const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<IntValue>(def, "int"), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addInt64(const std::string& name, const std::string& shorthand, int64_t def,
                        const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<IntValue>(def, "int64"), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addUint32(const std::string& name, const std::string& shorthand, uint32_t def,
                         const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<UintValue>(def, 32), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addUint64(const std::string& name, const std::string& shorthand, uint64_t def,
                         const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<UintValue>(def, 64), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addFloat64(const std::string& name, const std::string& shorthand, double def,
                          const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<FloatValue>(def), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addDuration(const std::string& name, const std::string& shorthand,
                           std::chrono::nanoseconds def, const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<DurationValue>(def), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addStringSlice(const std::string& name, const std::string& shorthand,
                              const std::vector<std::string>& def, const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<ListValue>(def, true), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addStringArray(const std::string& name, const std::string& shorthand,
                              const std::vector<std::string>& def, const std::string& usage) {
  auto f = newFlag(name, shorthand, std::make_shared<ListValue>(def, false), usage);
  addFlag(f);
  return *f;
}

Flag& FlagSet::addValue(const std::string& name, const std::string& shorthand,
                        std::shared_ptr<Value> value, const std::string& usage) {
  auto f = newFlag(name, shorthand, std::move(value), usage);
  addFlag(f);
  return *f;
}

void FlagSet::addFlag(std::shared_ptr<Flag> flag) {
  // Each check runs before anything is stored, and the stored name is replaced by the normalised
  // key, so later lookups must normalise too.
  std::string key = normalize(flag->name);
  if (impl_->formal.count(key)) flagMisuse("flag redefined: " + flag->name);
  if (flag->shorthand.size() > 1) {
    flagMisuse("flag " + flag->name +
               " has a shorthand longer than one character: " + flag->shorthand);
  }
  if (!flag->shorthand.empty() && impl_->shorthands.count(flag->shorthand[0])) {
    flagMisuse("unable to redefine shorthand " + flag->shorthand + " for flag " + flag->name +
               ": it's already used for " + impl_->shorthands[flag->shorthand[0]]->name);
  }
  flag->name = key;
  impl_->formal[key] = flag;
  if (!flag->shorthand.empty()) impl_->shorthands[flag->shorthand[0]] = flag;
  impl_->order.push_back(std::move(flag));
}

bool FlagSet::mergeFlag(std::shared_ptr<Flag> flag) {
  // Unlike addFlag, a clash is not fatal: a name already present makes the call return false. A
  // shorthand already taken, or longer than one character, is dropped, but the flag is still
  // added. The Flag object is shared with its source and its name is rewritten.
  std::string key = normalize(flag->name);
  if (impl_->formal.count(key)) return false;
  flag->name = key;
  impl_->formal[key] = flag;
  if (flag->shorthand.size() == 1 && !impl_->shorthands.count(flag->shorthand[0])) {
    impl_->shorthands[flag->shorthand[0]] = flag;
  }
  impl_->order.push_back(std::move(flag));
  return true;
}

Flag* FlagSet::lookup(const std::string& name) const { return lookupExact(normalize(name)); }

// name must already be normalised; lookup is the entry point for raw names.
Flag* FlagSet::lookupExact(const std::string& name) const {
  auto it = impl_->formal.find(name);
  return it == impl_->formal.end() ? nullptr : it->second.get();
}

Flag* FlagSet::lookupShorthand(char c) const {
  auto it = impl_->shorthands.find(c);
  return it == impl_->shorthands.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::shared(const std::string& name) const {
  auto it = impl_->formal.find(normalize(name));
  return it == impl_->formal.end() ? nullptr : it->second;
}

const std::vector<std::shared_ptr<Flag>>& FlagSet::flags() const { return impl_->order; }

bool FlagSet::empty() const { return impl_->order.empty(); }

// The name index is rebuilt because keys may change under the new function. shorthands are keyed
// by character and point to the same objects, so they need no rebuild.
void FlagSet::setNormalizeFunc(NormalizeFunc fn) {
  impl_->normalize = std::move(fn);
  // Flags already defined take their normalised names.
  std::map<std::string, std::shared_ptr<Flag>> formal;
  for (auto& f : impl_->order) {
    std::string key = normalize(f->name);
    f->name = key;
    formal.emplace(key, f);
  }
  impl_->formal = std::move(formal);
}

const NormalizeFunc& FlagSet::normalizeFunc() const { return impl_->normalize; }

std::string FlagSet::normalize(const std::string& name) const {
  return impl_->normalize ? impl_->normalize(*this, name) : name;
}

errs::Error FlagSet::markHidden(const std::string& name) {
  Flag* f = lookup(name);
  if (!f) return errs::New("flag " + textfmt::quote(name) + " does not exist");
  f->hidden = true;
  return {};
}

errs::Error FlagSet::markDeprecated(const std::string& name, const std::string& note) {
  Flag* f = lookup(name);
  if (!f) return errs::New("flag " + textfmt::quote(name) + " does not exist");
  if (note.empty()) {
    return errs::New("deprecated message for flag " + textfmt::quote(name) + " must be set");
  }
  f->deprecated = note;
  // Deprecated flags are also hidden from flagUsages.
  f->hidden = true;
  return {};
}

errs::Error FlagSet::set(const std::string& name, const std::string& value, std::string* notes) {
  Flag* f = lookup(name);
  if (!f) return errs::New("no such flag -" + name);
  return setFlag(*f, value, notes);
}

errs::Error FlagSet::parse(const Args& args, Args* positional, std::string* notes,
                           int* argsLenAtDash) {
  // argsLenAtDash is left at -1 unless "--" appears. When it does, it holds how many positionals
  // came before it, and everything after "--" is positional, even text that looks like a flag.
  positional->clear();
  if (argsLenAtDash) *argsLenAtDash = -1;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    // "-" alone and words without a dash are positional. Flags and positionals may be mixed in any
    // order.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        if (argsLenAtDash) *argsLenAtDash = static_cast<int>(positional->size());
        positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return {};
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return errs::New("bad flag syntax: " + s);
      size_t eq = name.find('=');
      std::string fname = name.substr(0, eq);
      Flag* f = lookup(fname);
      if (!f) {
        // "--help" and "-h" return ErrHelp only when no flag by that name is defined.
        if (fname == "help") return ErrHelp();
        return errs::New("unknown flag: --" + fname);
      }
      std::string value;
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
      } else if (!f->noOptDefVal.empty()) {
        value = f->noOptDefVal;
      } else if (i + 1 < args.size()) {
        // A flag that takes a value consumes the next argument even if that argument starts with a
        // dash.
        value = args[++i];
      } else {
        return errs::New("flag needs an argument: " + s);
      }
      if (errs::Error err = setFlag(*f, value, notes)) return err;
      continue;
    }
    // One dash: a cluster of shorthands; one that takes a value ends it.
    std::string shorts = s.substr(1);
    // "-abc" with a and b as bools sets each and goes on to c. With -o taking a value, "-ofile"
    // and "-o=file" both give "file" and end the cluster, and "-o file" takes the next argument.
    // The "=" form needs at least one character after the equals sign.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = lookupShorthand(c);
      if (!f) {
        if (c == 'h') return ErrHelp();
        return errs::New("unknown shorthand flag: " + quoteChar(static_cast<unsigned char>(c)) +
                         " in -" + shorts);
      }
      std::string value;
      std::string next = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        next.clear();
      } else if (!f->noOptDefVal.empty()) {
        value = f->noOptDefVal;
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        next.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return errs::New("flag needs an argument: " + quoteChar(static_cast<unsigned char>(c)) +
                         " in -" + shorts);
      }
      if (errs::Error err = setFlag(*f, value, notes)) return err;
      shorts = next;
    }
  }
  return {};
}

std::string FlagSet::flagUsages() const {
  struct Line {
    std::string head;  // "  -p, --name type"
    std::string tail;  // usage and default
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  // formal is a std::map, so help lines come out sorted by normalised name, not in definition
  // order.
  for (const auto& [key, f] : impl_->formal) {
    if (f->hidden) continue;
    Line l;
    l.head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) l.head += " " + varname;
    if (!f->noOptDefVal.empty()) {
      std::string type = f->value->type();
      if (type == "string") {
        l.head += "[=\"" + f->noOptDefVal + "\"]";
      } else if (type != "bool" || f->noOptDefVal != "true") {
        l.head += "[=" + f->noOptDefVal + "]";
      }
    }
    // maxlen is the longest head plus one. It is found in a first pass so that every tail can
    // start at the same column.
    maxlen = std::max(maxlen, l.head.size() + 1);
    l.tail = usage;
    if (!defaultIsZero(*f)) {
      l.tail += f->value->type() == "string" ? " (default " + textfmt::quote(f->defValue) + ")"
                                             : " (default " + f->defValue + ")";
    }
    if (!f->deprecated.empty()) l.tail += " (DEPRECATED: " + f->deprecated + ")";
    lines.push_back(std::move(l));
  }
  std::string out;
  const std::string indent = "\n" + std::string(maxlen + 2, ' ');
  for (const Line& l : lines) {
    // Each head is padded to column maxlen + 2, and each newline inside a tail is followed by the
    // same number of spaces. With a longest head of 15 characters, every tail and each of its
    // continuation lines starts at column 18.
    out += l.head + " " + std::string(maxlen - l.head.size(), ' ') + " ";
    for (char c : l.tail) {
      if (c == '\n')
        out += indent;
      else
        out += c;
    }
    out += "\n";
  }
  return out;
}

}  // namespace cmdline
