/*
 * Serializes any protobuf message to JSON text through descriptors and reflection, with no
 * generated code. Marshal makes one Writer, whose message method walks fields in declaration order
 * and recurses through field, map and value, appending to one output string and tracking nesting
 * depth for indentation. Messages from google/protobuf/ files are first offered to wellKnown for
 * their special JSON forms. The first failure, such as invalid UTF-8 or an out-of-range timestamp,
 * stops the walk and is returned instead of the text.
 */
#include "common/pkg/protojson/protojson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"

namespace protojson {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// std::to_chars with a format but no precision gives the shortest digits that read back to the
// same value, e.g. 0.1 stays "0.1" and 1e6 gives "1000000".
template <class F>
std::string shortest(F v, bool exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7", as JSON encoders print it.
    size_t n = out.size();
    // Only a negative exponent with a leading zero is trimmed; exponent form is used for positive
    // exponents only from 1e21 up, where there are already two digits.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

template <class F>
std::string formatNumber(F v) {
  // NaN and infinities have no JSON number form, so they are written as quoted strings.
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  F a = std::fabs(v);
  // Zero is excluded so it prints as plain "0" rather than in exponent form.
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  return shortest(v, exponent);
}

// Padded base64: each full 3-byte group gives 4 characters, and a trailing 1 or 2 bytes give 2 or
// 3 characters plus "==" or "="; e.g. "hi!?" becomes "aGkhPw==".
std::string base64(const std::string& in) {
  static const char* const tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Fraction digits in groups of three: none, 3, 6 or 9.
std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  // Zero-padding to nine digits puts the nanoseconds in place; e.g. 120000000 is trimmed to "120",
  // and 1000 gives "000001000", trimmed to "000001".
  std::snprintf(buf, sizeof buf, "%09d", nanos);
  std::string f(buf);
  while (f.size() > 3 && f.compare(f.size() - 3, 3, "000") == 0) f.resize(f.size() - 3);
  return "." + f;
}

// Holds the text being built and the current depth; opts_ is a reference, so the Options must
// outlive the Writer, as they do in Marshal. A Writer serves one message and is then emptied by
// take.
class Writer {
 public:
  explicit Writer(const Options& o) : opts_(o) {}

  errs::Error message(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    // Only types from google/protobuf/ files are tried as well-known; wellKnown returns nullopt
    // for the other messages there, which then take the generic path.
    if (d->file()->name().rfind("google/protobuf/", 0) == 0) {
      if (auto handled = wellKnown(m)) return *handled;
    }
    const Reflection* r = m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_repeated()) {
        if (r->FieldSize(m, f) == 0 && !opts_.emitDefaults) continue;
      } else if (f->has_presence()) {
        if (!r->HasField(m, f)) continue;
      } else if (!opts_.emitDefaults && !r->HasField(m, f)) {
        continue;
      }
      fields.push_back(f);
    }
    // Writing "{}" without newline calls keeps empty objects on one line even when indenting.
    if (fields.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const FieldDescriptor* f : fields) {
      if (!first) out_ += ',';
      first = false;
      newline();
      textfmt::appendJSONString(out_, f->json_name(), textfmt::JSONEscape::kControl);
      out_ += opts_.indent ? ": " : ":";
      // An error returns at once, leaving depth_ and out_ unfinished; Marshal discards them.
      if (auto e = field(m, r, f)) return e;
    }
    --depth_;
    newline();
    out_ += '}';
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  void newline() {
    if (!opts_.indent) return;
    out_ += '\n';
    // Two spaces per level; depth_ is raised before a container's members and lowered before its
    // closing bracket.
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  errs::Error field(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    // Maps are repeated fields of entry messages, so they must be caught before the generic
    // repeated case.
    if (f->is_map()) return map(m, r, f);
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) {
        out_ += "[]";
        return {};
      }
      out_ += '[';
      ++depth_;
      for (int i = 0; i < n; ++i) {
        if (i > 0) out_ += ',';
        newline();
        if (auto e = value(m, r, f, i)) return e;
      }
      --depth_;
      newline();
      out_ += ']';
      return {};
    }
    return value(m, r, f, -1);
  }

  errs::Error map(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    int n = r->FieldSize(m, f);
    if (n == 0) {
      out_ += "{}";
      return {};
    }
    // Entries are gathered and sorted so the output does not depend on stored entry order; integer
    // keys sort by value, so 2 precedes 10, while string and bool keys sort by their text.
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    struct Entry {
      std::string key;
      bool numeric;
      long double num;
      const Message* msg;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) {
      const Message& e = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = e.GetReflection();
      Entry entry{scalarKey(e, er, keyField), false, 0, &e};
      switch (keyField->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          entry.numeric = true;
          entry.num = er->GetInt32(e, keyField);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          entry.numeric = true;
          entry.num = er->GetInt64(e, keyField);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          entry.numeric = true;
          entry.num = er->GetUInt32(e, keyField);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          entry.numeric = true;
          entry.num = er->GetUInt64(e, keyField);
          break;
        default:
          break;
      }
      entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.numeric ? a.num < b.num : a.key < b.key;
    });
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& e : entries) {
      if (!first) out_ += ',';
      first = false;
      newline();
      textfmt::appendJSONString(out_, e.key, textfmt::JSONEscape::kControl);
      out_ += opts_.indent ? ": " : ":";
      if (auto err = value(*e.msg, e.msg->GetReflection(), valueField, -1)) return err;
    }
    --depth_;
    newline();
    out_ += '}';
    return {};
  }

  // JSON object keys are strings, so numeric and bool map keys are written as their decimal or
  // true/false text.
  static std::string scalarKey(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(m, f));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(m, f));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(m, f));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(m, f));
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(m, f) ? "true" : "false";
      default:
        return r->GetString(m, f);
    }
  }

  // One value of a field; index -1 for a singular field.
  errs::Error value(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
    const bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
        return {};
      // 64-bit integers are quoted because readers that hold numbers as doubles would lose digits,
      // e.g. -9007199254740993.
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += '"' + std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)) + '"';
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ +=
            '"' + std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)) + '"';
        return {};
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out_ += formatDouble(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_FLOAT:
        out_ += formatFloat(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false";
        return {};
      case FieldDescriptor::CPPTYPE_ENUM: {
        int number = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        // NullValue, used inside Value, is written as a bare null whatever its number.
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
          return {};
        }
        const EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(number);
        if (v) {
          textfmt::appendJSONString(out_, v->name(), textfmt::JSONEscape::kControl);
        } else {
          // A number with no declared enum value, as open enums allow, is written as plain digits.
          out_ += std::to_string(number);
        }
        return {};
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string s = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
        // Bytes share the string cpp type, so only the field type tells them apart; bytes are
        // base64-encoded and skip the UTF-8 check.
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_ += '"' + base64(s) + '"';
          return {};
        }
        // JSON text must be UTF-8, so one bad string fails the whole call rather than being
        // altered.
        if (!textfmt::validUTF8(s)) {
          return errs::New("field " + f->full_name() + " contains invalid UTF-8");
        }
        textfmt::appendJSONString(out_, s, textfmt::JSONEscape::kControl);
        return {};
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
    }
    return {};
  }

  // The well-known types with a JSON form of their own; nullopt for others.
  std::optional<errs::Error> wellKnown(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    const std::string& name = d->full_name();
    if (name == "google.protobuf.Timestamp") {
      int64_t secs = r->GetInt64(m, d->FindFieldByName("seconds"));
      int32_t nanos = r->GetInt32(m, d->FindFieldByName("nanos"));
      // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
      if (secs < -62135596800LL || secs > 253402300799LL || nanos < 0 || nanos > 999999999) {
        return errs::New("invalid google.protobuf.Timestamp value");
      }
      // The range check keeps the year between 1 and 9999, so "%04d" yields four digits.
      std::time_t t = static_cast<std::time_t>(secs);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      out_ += '"' + std::string(buf) + fraction(nanos) + "Z\"";
      return errs::Error();
    }
    if (name == "google.protobuf.Duration") {
      int64_t secs = r->GetInt64(m, d->FindFieldByName("seconds"));
      int32_t nanos = r->GetInt32(m, d->FindFieldByName("nanos"));
      // Seconds and nanos may not have opposite signs, and nanos must stay below one second in
      // size.
      if ((secs < 0 && nanos > 0) || (secs > 0 && nanos < 0) || nanos <= -1000000000 ||
          nanos >= 1000000000) {
        return errs::New("invalid google.protobuf.Duration value");
      }
      // The sign comes from whichever part is negative, so seconds 0 with nanos -500000000 prints
      // as "-0.500s".
      std::string sign = (secs < 0 || nanos < 0) ? "-" : "";
      out_ += '"' + sign + std::to_string(secs < 0 ? -secs : secs) +
              fraction(nanos < 0 ? -nanos : nanos) + "s\"";
      return errs::Error();
    }
    if (name == "google.protobuf.Struct") {
      // Struct's fields map is written directly as a JSON object, and ListValue's values below as
      // an array, with no member name around them.
      return map(m, r, d->FindFieldByName("fields"));
    }
    if (name == "google.protobuf.ListValue") {
      return field(m, r, d->FindFieldByName("values"));
    }
    if (name == "google.protobuf.Value") {
      // Value keeps its kind in its single oneof; the set member's own value is written, so a
      // string gives a JSON string, a list an array and null_value null.
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
      if (set == nullptr)
        return errs::New("google.protobuf.Value: none of the oneof fields is set");
      if (set->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        double v = r->GetDouble(m, set);
        // Here a non-finite number is an error, unlike a plain double field, which writes quoted
        // "NaN" or "Infinity".
        if (std::isnan(v) || std::isinf(v)) {
          return errs::New("invalid google.protobuf.Value: number is not finite");
        }
      }
      return value(m, r, set, -1);
    }
    if (name == "google.protobuf.FieldMask") {
      const FieldDescriptor* paths = d->FindFieldByName("paths");
      std::string joined;
      for (int i = 0; i < r->FieldSize(m, paths); ++i) {
        if (i > 0) joined += ',';
        const std::string p = r->GetRepeatedString(m, paths, i);
        bool upper = false;
        // Each path goes from snake_case to lowerCamel: an underscore is dropped and the next
        // lower-case letter raised, e.g. "display_name" becomes "displayName".
        for (char c : p) {
          if (c == '_') {
            upper = true;
          } else {
            joined += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
          }
        }
      }
      textfmt::appendJSONString(out_, joined, textfmt::JSONEscape::kControl);
      return errs::Error();
    }
    if (name == "google.protobuf.Empty") {
      out_ += "{}";
      return errs::Error();
    }
    // Wrapper types are recognized by shape: a name ending in Value with one field named value,
    // written as that bare value.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "Value") == 0 &&
        d->field_count() == 1 && d->field(0)->name() == "value") {
      return value(m, r, d->field(0), -1);  // wrappers
    }
    if (name == "google.protobuf.Any") return errs::New("google.protobuf.Any is not supported");
    return std::nullopt;
  }

  const Options& opts_;
  std::string out_;
  int depth_ = 0;
};

}  // namespace

std::string formatDouble(double v) { return formatNumber(v); }
std::string formatFloat(float v) { return formatNumber(v); }

errs::Result<std::string> Marshal(const Message& message, const Options& options) {
  Writer w(options);
  if (auto e = w.message(message)) return e;
  return w.take();
}

}  // namespace protojson
