/*
 * Turns a plan file into its canonical text and a checked Plan. Canonicalize first rejects invalid
 * UTF-8, then runs the strict Decoder, which refuses repeated members, deep nesting and
 * out-of-range numbers. writeValue then prints the decoded tree with no white space and object
 * members sorted by UTF-16 code units. That text is parsed again with nlohmann, readPlan pulls the
 * plan's own fields out of it, and check enforces the tree rules. Digest hashes the canonical
 * text, Judge grades a value against limits, and toJSON and fromJSON carry a Plan to and from the
 * task state form.
 */
#include "common/pkg/runplan/runplan.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "common/pkg/jsonread/jsonread.h"
#include "common/pkg/textfmt/textfmt.h"

namespace runplan {

namespace {

using Json = nlohmann::ordered_json;

// ---- decoding ----

// Deeper nesting is refused rather than risking the stack; a plan needs a
// handful of levels.
constexpr int kMaxDepth = 1000;

// Declared ahead so that Value can hold a vector of Members.
struct Member;

// One JSON value as the plan file holds it: member names with their escapes
// resolved, numbers as doubles.
struct Value {
  // True and False are separate kinds, so no boolean field is needed.
  enum class Kind { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // Only one payload field is used per kind: number for Number, text for String, items for Array,
  // and members, in file order, for Object.
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string name;
  Value value;
};

// Encodes one code point as one to four UTF-8 bytes; U+00E9 gives 0xC3 0xA9. The callers pass at
// most U+10FFFF and no lone surrogate.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A character as error messages show it: 'x', or its escape.
std::string shown(char c) {
  // Printable ASCII other than the single quote is shown as is; anything else is shown as a hex
  // escape, so a newline appears as '\x0a'.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && c != '\'') return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  // Depth is 0 for the top value and grows by one inside each array or object, so a value nested
  // deeper than kMaxDepth levels is refused. End of input is reported before depth, and the first
  // character alone picks the kind.
  errs::Result<Value> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return errs::New("unexpected end of JSON input");
    if (depth > kMaxDepth) {
      return errs::New("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        auto text = string();
        if (!text) return text.error();
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(*text);
        return v;
      }
      case 't':
        return literal("true", Value::Kind::True);
      case 'f':
        return literal("false", Value::Kind::False);
      case 'n':
        return literal("null", Value::Kind::Null);
      default:
        // Only the first character is checked here; number() applies the rest of the grammar.
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return errs::New("invalid character " + shown(c) + " looking for beginning of value");
    }
  }

  // Whether only white space is left.
  bool atEnd() {
    skipSpace();
    return pos_ == s_.size();
  }

 private:
  // Only the four JSON white space bytes are skipped.
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The message names the byte at pos_, or reports end of input when none is left.
  errs::Error expected(const char* what) {
    if (pos_ >= s_.size()) return errs::New("unexpected end of JSON input");
    return errs::New("invalid character " + shown(s_[pos_]) + " " + what);
  }

  // Matches the word byte by byte; "nulL" fails at 'L'. A trailing letter, as in "truex", is left
  // for the caller to reject as the next token.
  errs::Result<Value> literal(std::string_view word, Value::Kind kind) {
    for (char w : word) {
      if (pos_ >= s_.size()) return errs::New("unexpected end of JSON input");
      if (s_[pos_] != w) return expected("in literal");
      ++pos_;
    }
    Value v;
    v.kind = kind;
    return v;
  }

  // Checks the JSON grammar: an optional minus, a single 0 or a run of digits, an optional
  // fraction and an optional exponent. In "01" only "0" is taken, and the caller then rejects the
  // '1'. strtod does the conversion.
  errs::Result<Value> number() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    // Indexing is safe because value() calls this only on a '-' or a digit.
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return expected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return expected("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return expected("in exponent of numeric literal");
    }
    // strtod reads the C locale's decimal point, which the program keeps.
    const std::string text(s_.substr(start, pos_ - start));
    errno = 0;
    const double n = std::strtod(text.c_str(), nullptr);
    // A magnitude too large for a double, such as 1e400, reads as infinity and is refused.
    if (std::isinf(n)) return errs::New("number " + text + " is out of range");
    Value v;
    v.kind = Value::Kind::Number;
    v.number = n;
    return v;
  }

  // Four hexadecimal digits of a \u escape.
  bool hex4(char32_t* out) {
    // On any failure pos_ is left unmoved; on success it advances past the four digits, so "00e9"
    // yields 0xE9.
    if (pos_ + 4 > s_.size()) return false;
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      r <<= 4;
      if (c >= '0' && c <= '9') {
        r |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        r |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        r |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    *out = r;
    return true;
  }

  // Expects pos_ on the opening quote. Raw bytes of 0x80 and above are copied unchanged, since
  // Canonicalize has already checked the UTF-8. Raw control bytes are refused.
  errs::Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return errs::New("unexpected end of JSON input");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return expected("in string literal");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return errs::New("unexpected end of JSON input");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r;
          if (!hex4(&r)) return expected("in \\u hexadecimal character escape");
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following low one; alone, or
            // with anything else, it stands for U+FFFD.
            const size_t save = pos_;
            char32_t low;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                (pos_ += 2, hex4(&low)) && low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          appendUTF8(out, r);
          break;
        }
        default:
          // Stepping back makes the message name the bad escape letter; "\x" reports 'x'.
          --pos_;
          return expected("in string escape code");
      }
    }
  }

  // Expects pos_ on '['. An empty array is accepted, but a trailing comma as in "[1,]" fails when
  // value() meets the ']'.
  errs::Result<Value> array(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Array;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      auto item = value(depth + 1);
      if (!item) return item.error();
      v.items.push_back(std::move(*item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      return expected("after array element");
    }
  }

  errs::Result<Value> object(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Object;
    std::set<std::string> seen;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      // This also skips the white space after each comma.
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return expected("looking for beginning of object key string");
      }
      auto name = string();
      if (!name) return name.error();
      if (!seen.insert(*name).second) {
        return errs::New("member " + textfmt::quote(*name) + " appears twice");
      }
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return expected("after object key");
      ++pos_;
      auto item = value(depth + 1);
      if (!item) return item.error();
      v.members.push_back({std::move(*name), std::move(*item)});
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      return expected("after object key:value pair");
    }
  }

  // A view only: the text must outlive the Decoder, as Canonicalize's argument does.
  std::string_view s_;
  size_t pos_ = 0;
};

// ---- the canonical text ----

std::vector<char16_t> utf16(std::string_view s) {
  std::vector<char16_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &r);
    if (n <= 0) {  // not reached: the text was checked as UTF-8
      r = 0xFFFD;
      n = 1;
    }
    s.remove_prefix(static_cast<size_t>(n));
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

// Code unit by code unit, with a prefix sorting first. This differs from byte order: U+1F600, as
// D83D, sorts before U+FF61, though its UTF-8 bytes sort after.
bool lessUTF16(const std::vector<char16_t>& a, const std::vector<char16_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes with no white space. Arrays keep their order, and objects are sorted by UTF-16 keys.
// Because the Decoder refused repeated names, no two keys tie, and the unstable sort still gives
// one order.
void writeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::True:
      out += "true";
      break;
    case Value::Kind::False:
      out += "false";
      break;
    case Value::Kind::Number:
      out += textfmt::formatFloatJSON(v.number);
      break;
    case Value::Kind::String:
      writeString(out, v.text);
      break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeValue(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      std::vector<std::pair<std::vector<char16_t>, const Member*>> sorted;
      sorted.reserve(v.members.size());
      // The pointers stay valid while v is unchanged, which holds for the whole of this call.
      for (const auto& m : v.members) sorted.emplace_back(utf16(m.name), &m);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return lessUTF16(a.first, b.first); });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        writeString(out, sorted[i].second->name);
        out += ':';
        writeValue(out, sorted[i].second->value);
      }
      out += '}';
      break;
    }
  }
}

// ---- the plan's shape ----

using jsonread::kindOf;
using jsonread::readString;
using jsonread::typeError;

// A JSON null clears the limit to absent, a number is stored as a double, and anything else is a
// type error naming where.
errs::Error readLimit(const Json& v, const std::string& where, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return typeError(where, "a number", v);
  out = v.get<double>();
  return {};
}

// Calls each(field, value) with the field a member names: the exact name
// when one matches, else one equal ignoring case; members that name no
// field are skipped.
template <class F>
errs::Error readFields(const Json& v, const std::string& where,
                       std::initializer_list<const char*> fields, F each) {
  // A null or missing object reads as having no fields.
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(where, "an object", v);
  for (const auto& [name, item] : v.items()) {
    const char* field = nullptr;
    for (const char* f : fields) {
      // An exact match is looked for first, so the case-insensitive pass is only a fallback. That
      // pass takes the first field in list order. If two members map to the same field, such as
      // "name" and "Name", each is passed in turn.
      if (name == f) field = f;
    }
    if (field == nullptr) {
      for (const char* f : fields) {
        if (textfmt::equalFold(name, f)) {
          field = f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    // Builds the path shown in errors, such as nodes[0].observations[1].lower; at the top level
    // where is empty, so the path is just the field.
    const std::string at = where.empty() ? field : where + "." + field;
    if (auto err = each(std::string_view(field), item, at)) return err;
  }
  return {};
}

template <class T, class F>
errs::Error readList(const Json& v, const std::string& where, std::vector<T>& out, F readItem) {
  // The old contents are cleared first, so a null or missing list leaves it empty and a repeated
  // member replaces the list rather than extending it.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(where, "an array", v);
  for (size_t i = 0; i < v.size(); ++i) {
    // Each item starts default-constructed, so fields absent from the JSON stay empty or absent.
    T item{};
    if (auto err = readItem(v[i], where + "[" + std::to_string(i) + "]", item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

errs::Error readObservation(const Json& v, const std::string& where, Observation& o) {
  return readFields(
      v, where, {"name", "unit", "lower", "upper", "marginal_lower", "marginal_upper"},
      [&](std::string_view f, const Json& item, const std::string& at) -> errs::Error {
        if (f == "name") return readString(item, at, o.Name);
        if (f == "unit") return readString(item, at, o.Unit);
        if (f == "lower") return readLimit(item, at, o.Lower);
        if (f == "upper") return readLimit(item, at, o.Upper);
        if (f == "marginal_lower") return readLimit(item, at, o.MarginalLower);
        // readFields passes only the listed fields, so whatever reaches this point is
        // marginal_upper.
        return readLimit(item, at, o.MarginalUpper);
      });
}

errs::Error readNode(const Json& v, const std::string& where, Node& n) {
  return readFields(v, where, {"key", "parent", "kind", "name", "observations"},
                    [&](std::string_view f, const Json& item, const std::string& at) {
                      if (f == "key") return readString(item, at, n.Key);
                      if (f == "parent") return readString(item, at, n.Parent);
                      if (f == "kind") return readString(item, at, n.Kind);
                      if (f == "name") return readString(item, at, n.Name);
                      // By elimination this is observations, read as a list of Observation.
                      return readList(item, at, n.Observations, readObservation);
                    });
}

// Only "nodes" is read; other top-level members are ignored here but remain in the canonical text.
errs::Error readPlan(const Json& v, Plan& plan) {
  if (!v.is_object()) return typeError("the plan", "an object", v);
  return readFields(v, "", {"nodes"},
                    [&](std::string_view, const Json& item, const std::string& at) {
                      return readList(item, at, plan.Nodes, readNode);
                    });
}

// The tree rules: keys present and unique, observation names present and
// unique within their node, parents that exist, and no cycle.
errs::Error check(const Plan& plan) {
  // A missing, null or empty "nodes" all leave Nodes empty and are refused here.
  if (plan.Nodes.empty()) return errs::New("the plan has no \"nodes\"");
  std::map<std::string, std::string> parentOf;
  for (const Node& n : plan.Nodes) {
    if (n.Key.empty()) return errs::New("a plan node has no key");
    // parentOf also serves as the set of keys seen so far.
    if (parentOf.count(n.Key)) {
      return errs::New("the plan has two nodes with key " + textfmt::quote(n.Key));
    }
    std::set<std::string> names;
    for (const Observation& o : n.Observations) {
      if (o.Name.empty()) {
        return errs::New("node " + textfmt::quote(n.Key) + " declares an observation with no name");
      }
      if (!names.insert(o.Name).second) {
        return errs::New("node " + textfmt::quote(n.Key) + " declares observation " +
                         textfmt::quote(o.Name) + " twice");
      }
    }
    // Top nodes are recorded with an empty parent, and that ends the walk below.
    parentOf[n.Key] = n.Parent;
  }
  // In file order, each node's ancestry up to a top node.
  for (const Node& n : plan.Nodes) {
    size_t ancestors = 0;
    // Follows the parent links from n until a node with no parent is reached.
    for (std::string p = n.Parent; !p.empty();) {
      auto it = parentOf.find(p);
      if (it == parentOf.end()) {
        return errs::New("node " + textfmt::quote(n.Key) + " has parent " + textfmt::quote(p) +
                         ", which is not in the plan");
      }
      // Meeting n itself means n is on a cycle. A chain that never ends would need more ancestors
      // than there are nodes, so the counter stops any walk that would otherwise loop forever.
      if (p == n.Key || ++ancestors > plan.Nodes.size() + 1) {
        return errs::New("node " + textfmt::quote(n.Key) + " is its own ancestor");
      }
      p = it->second;
    }
  }
  return {};
}

}  // namespace

// A linear scan; check makes names unique within a node, but a Plan from fromJSON is not checked.
const runplan::Observation* Node::Observation(std::string_view name) const {
  for (const auto& o : Observations) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

// A linear scan over the nodes in file order.
const runplan::Node* Plan::Find(std::string_view key) const {
  for (const auto& n : Nodes) {
    if (n.Key == key) return &n;
  }
  return nullptr;
}

errs::Result<Canonical> Canonicalize(std::string_view bytes) {
  // UTF-8 is checked first so the Decoder can copy raw bytes into strings unchanged.
  if (!textfmt::validUTF8(bytes)) return errs::New("the plan is not valid UTF-8");
  Decoder dec(bytes);
  auto value = dec.value(0);
  if (!value) return errs::Wrap("the plan is not valid JSON: ", value.error());
  // Catches a second value, as in "{} {}", and a tail such as the "x" of "truex".
  if (!dec.atEnd()) return errs::New("the plan has data after its JSON value");
  if (value->kind != Value::Kind::Object) return errs::New("the plan must be a JSON object");

  Canonical out;
  writeValue(out.text, *value);
  // No callback and no exceptions. The input is the text writeValue just produced, so this parse
  // reads the canonical form.
  Json parsed = Json::parse(out.text, nullptr, false);
  // Fields are taken from the reparsed canonical text, so the Plan matches what the digest covers.
  if (auto err = readPlan(parsed, out.plan)) {
    return errs::Wrap("the plan does not have the plan shape: ", err);
  }
  if (auto err = check(out.plan)) return err;
  return out;
}

std::string Digest(std::string_view canonical) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A one-shot SHA-256 gives 32 bytes, which lowerHex turns into 64 digits.
  EVP_Digest(canonical.data(), canonical.size(), md, &len, EVP_sha256(), nullptr);
  return textfmt::lowerHex({reinterpret_cast<const char*>(md), len});
}

std::string Judge(double value, std::optional<double> lower, std::optional<double> upper,
                  std::optional<double> marginalLower, std::optional<double> marginalUpper) {
  if (!lower && !upper && !marginalLower && !marginalUpper) return "unset";
  // The hard limits are tested before the marginal ones, so a value outside both is "fail". With
  // lower 1 and marginal lower 2, a value of 0.5 fails, 1.5 is marginal, and 2 passes.
  if ((lower && value < *lower) || (upper && value > *upper)) return "fail";
  if ((marginalLower && value < *marginalLower) || (marginalUpper && value > *marginalUpper)) {
    return "marginal";
  }
  return "pass";
}

// Writes key and observation names always, but empty strings and absent limits not at all.
// readPlan reads such omissions back as empty or absent, so fromJSON returns an equal Plan.
nlohmann::ordered_json toJSON(const Plan& plan) {
  Json nodes = Json::array();
  for (const Node& n : plan.Nodes) {
    Json node = Json::object();
    node["key"] = n.Key;
    if (!n.Parent.empty()) node["parent"] = n.Parent;
    if (!n.Kind.empty()) node["kind"] = n.Kind;
    if (!n.Name.empty()) node["name"] = n.Name;
    if (!n.Observations.empty()) {
      Json observations = Json::array();
      for (const Observation& o : n.Observations) {
        Json obs = Json::object();
        obs["name"] = o.Name;
        if (!o.Unit.empty()) obs["unit"] = o.Unit;
        if (o.Lower) obs["lower"] = *o.Lower;
        if (o.Upper) obs["upper"] = *o.Upper;
        if (o.MarginalLower) obs["marginal_lower"] = *o.MarginalLower;
        if (o.MarginalUpper) obs["marginal_upper"] = *o.MarginalUpper;
        observations.push_back(std::move(obs));
      }
      node["observations"] = std::move(observations);
    }
    nodes.push_back(std::move(node));
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  return out;
}

// Reads the shape only; the tree rules in check are not applied.
errs::Result<Plan> fromJSON(const nlohmann::ordered_json& json) {
  Plan plan;
  if (auto err = readPlan(json, plan)) return err;
  return plan;
}

}  // namespace runplan
