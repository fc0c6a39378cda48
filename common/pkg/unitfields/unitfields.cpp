/*
 * Checks the values entered for a part's fields against each field's declared type, and reads out
 * the serial value. Validate first refuses any value key that no field declares. It then runs
 * ValidateValue on each field in order, giving fields without a value an empty string, and returns
 * the first error. ValidateValue trims white space and then checks by type: numbers by syntax and
 * by a C-locale strtod range check, booleans as exact words, choices by exact match, and Unit
 * references by id shape. Serial needs a non-blank value under the "serial" key.
 */
#include "common/pkg/unitfields/unitfields.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "common/pkg/textfmt/textfmt.h"

namespace unitfields {

namespace v1 = tavrik::v1;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Created once and reused, so "." is always the decimal point, whatever the process locale is.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Reads digits from s at i: each "_" must stand between two digits, or
// right after a "0x" prefix (afterPrefix). Returns how many digits it read.
size_t readDigits(std::string_view s, size_t& i, bool hex, bool afterPrefix, bool* bad) {
  size_t n = 0;
  bool prevDigit = afterPrefix;
  auto digit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  while (i < s.size()) {
    if (digit(s[i])) {
      ++n;
      prevDigit = true;
    } else if (s[i] == '_') {
      if (!prevDigit || i + 1 >= s.size() || !digit(s[i + 1])) *bad = true;
      prevDigit = false;
    } else {
      break;
    }
    ++i;
  }
  return n;
}

// inf, infinity (signed or not) and unsigned nan, in any case.
bool specialNumber(std::string_view s) {
  // "-inf", "+Infinity" and "NaN" pass, but "-nan" does not.
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  const std::string word = textfmt::asciiLower(s.substr(sign ? 1 : 0));
  return word == "inf" || word == "infinity" || (word == "nan" && !sign);
}

// The syntax of a finite number, without its range.
bool numberSyntax(std::string_view s) {
  // Needs at least one digit across the whole and fractional parts, so "." fails while "1." and
  // ".5" pass. A hex number needs a 'p' exponent: "0x1.8p3" passes and "0x1A" fails. Exponent
  // digits are always decimal.
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;

  const bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  bool bad = false;
  size_t digits = readDigits(s, i, hex, hex, &bad);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += readDigits(s, i, hex, false, &bad);
  }
  if (digits == 0 || bad) return false;

  const bool exponent =
      i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (!exponent) return !hex && i == s.size();
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (readDigits(s, i, false, false, &bad) == 0 || bad) return false;
  return i == s.size();
}

std::string joined(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// Falls back to the key when the label is empty.
std::string Label(const v1::PartField& f) { return f.label().empty() ? f.key() : f.label(); }

// Returns the first field keyed "serial", pointing into fields, so the pointer is good only while
// fields lives.
const v1::PartField* SerialField(const Fields& fields) {
  for (const auto& f : fields) {
    if (f.key() == "serial") return &f;
  }
  return nullptr;
}

// Needs 36 characters with '-' at positions 8, 13, 18 and 23 and lower-case hex everywhere else;
// upper-case hex fails.
bool IsUnitID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isDigit(c) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

// Underscores are removed before strtod_l reads the number, which also reads hex floats. "1e999"
// overflows to infinity and fails.
bool IsNumber(std::string_view s) {
  if (specialNumber(s)) return true;
  if (!numberSyntax(s)) return false;
  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain += c;
  }
  // Too small to represent reads as zero and passes; too large is infinite.
  return !std::isinf(strtod_l(plain.c_str(), nullptr, cLocale()));
}

errs::Error ValidateValue(const v1::PartField& f, std::string_view value) {
  const std::string_view v = textfmt::trimSpace(value);
  // Blank after trimming is an error only for required fields, whatever their type.
  if (v.empty()) {
    if (f.required()) return errs::New(Label(f) + " is required");
    return {};
  }
  switch (f.type()) {
    case v1::PART_FIELD_TYPE_NUMBER:
      if (!IsNumber(v)) return errs::New(Label(f) + " must be a number");
      return {};
    case v1::PART_FIELD_TYPE_BOOLEAN:
      if (v != "true" && v != "false") return errs::New(Label(f) + " must be true or false");
      return {};
    case v1::PART_FIELD_TYPE_CHOICE:
      for (const auto& c : f.choices()) {
        // Compares the trimmed value with each choice exactly, case included.
        if (c == v) return {};
      }
      return errs::New(Label(f) + " must be one of " + joined(f.choices()));
    case v1::PART_FIELD_TYPE_PART:
      if (!IsUnitID(v)) return errs::New(Label(f) + " must be the id of a Unit");
      return {};
    // Any other field type takes any value that is not blank.
    default:
      return {};
  }
}

errs::Error Validate(const Fields& fields, const Values& values) {
  // Unknown keys are checked first, so one is reported before any field's value error.
  for (const auto& [key, value] : values) {
    bool known = false;
    for (const auto& f : fields) {
      if (f.key() == key) {
        known = true;
        break;
      }
    }
    if (!known) return errs::New(textfmt::quote(key) + " is not one of the type's fields");
  }
  static const std::string kEmpty;
  for (const auto& f : fields) {
    auto it = values.find(f.key());
    // Absent values are checked as the shared empty string, so a required field with no entry
    // reports that it is required.
    if (auto err = ValidateValue(f, it == values.end() ? kEmpty : it->second)) return err;
  }
  return {};
}

errs::Result<std::string> Serial(const Fields& fields, const Values& values) {
  const v1::PartField* f = SerialField(fields);
  if (f == nullptr) return errs::New("this part has no serial number field");
  auto it = values.find("serial");
  std::string_view serial =
      it == values.end() ? std::string_view() : textfmt::trimSpace(it->second);
  // The serial comes back trimmed, and a value that is blank after trimming is an error.
  if (serial.empty()) return errs::New(Label(*f) + " identifies the Unit, so it needs a value");
  return std::string(serial);
}

}  // namespace unitfields
