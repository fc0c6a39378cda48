/*
 * Reads YAML text into a tree of nodes and decides which tag an untagged plain scalar reads as.
 * Stream checks the whole text for UTF-8 first, then gives one document per next() call by running
 * yaml-cpp's parser with a Builder as its event handler. Builder creates Nodes in the Document's
 * store and keeps a stack of open collections, a map from anchors to nodes, and each node's size
 * with aliases expanded, which it uses to cap alias expansion. resolvePlain is the resolution the
 * writer also uses to decide when a text needs quotes. Parser and builder failures become errs
 * errors with line and column, and they end the stream.
 */
#include "cli/internal/yamltree/yamltree.h"

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "common/pkg/textfmt/textfmt.h"

namespace yamltree {

namespace {

// Counted per open collection, with each alias adding its target's full expanded size. Nested
// aliases therefore multiply: a list holding 1001 aliases of a closed 1000-node list already goes
// over the cap.
constexpr uint64_t kMaxExpandedNodes = 1000000;

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s is a 64-bit integer: an optional sign, then digits after 0x, 0o,
// 0b or 0 (octal), prefixes and hex digits in either case, or decimal digits;
// from -2^63, below 2^63 after "+", below 2^64 with no sign.
bool isInteger64(std::string_view s) {
  bool neg = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // "| 0x20" lowercases an ASCII letter, so 0X, 0O and 0B match as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A leading 0 followed by anything else makes the number octal: "017" is 15, and "09" fails
      // because 9 >= 8. A lone "0" is shorter than two characters and stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  // The loop returns as soon as v passes 2^64, so v never exceeds about 2^68 and the 128-bit value
  // cannot overflow. Letters are accepted first and then checked against the base, so "0b12" fails
  // because 2 >= 2.
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  // "-9223372036854775808" (2^63) passes, but "+9223372036854775808" fails.
  if (neg) return v <= (static_cast<unsigned __int128>(1) << 63);
  if (sign) return v < (static_cast<unsigned __int128>(1) << 63);
  return v < (static_cast<unsigned __int128>(1) << 64);
}

// The whole string must be consumed and the result must be in range and finite, so "1e400" is not
// a float and resolves as text.
bool finiteFloat(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(v);
}

// month must be 1 to 12. Leap years follow the Gregorian rule: 2000 gives 29 and 1900 gives 28.
int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// The dates and times that readers take for timestamps: 2006-1-2, and with
// a time of day after "T", "t" or a blank (a zone only after T or t).
bool isTimestamp(std::string_view s) {
  // A cheap check for four digits and '-' skips the regexes for most texts.
  if (s.size() < 5 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2]) || !isDigit(s[3]) ||
      s[4] != '-') {
    return false;
  }
  static const RE2 date(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  static const RE2 zoned(
      R"((\d{4})-(\d{1,2})-(\d{1,2})[Tt](\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2}))");
  static const RE2 local(R"((\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.\d+)?)");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  bool ok = RE2::FullMatch(s, date, &y, &mo, &d) ||
            RE2::FullMatch(s, zoned, &y, &mo, &d, &h, &mi, &sec) ||
            RE2::FullMatch(s, local, &y, &mo, &d, &h, &mi, &sec);
  // For a date with no time, h, mi and sec stay 0 and pass. "2023-02-29" fails through daysIn, and
  // "2024-01-31 25:00:00" fails on the hour.
  return ok && mo >= 1 && mo <= 12 && d >= 1 && d <= daysIn(mo, y) && h < 24 && mi < 60 && sec < 60;
}

// Shortens "tag:yaml.org,2002:int" to "!!int" and leaves any other tag as it is.
std::string shortTag(const std::string& tag) {
  static constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.compare(0, kLong.size(), kLong) == 0) return "!!" + tag.substr(kLong.size());
  return tag;
}

// The 1-based line of the first byte that is not UTF-8; 0 when all are.
int invalidUTF8Line(std::string_view text) {
  if (textfmt::validUTF8(text)) return 0;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    if (i + n > text.size() || !textfmt::validUTF8(text.substr(i, n))) return line;
    if (c == '\n') ++line;
    i += n;
  }
  return line;
}

// A failure of the tree built on top of the parser's events.
struct TreeError {
  std::string what;
};

}  // namespace

const Node* deref(const Node* n) {
  // A chain of aliases ends: an alias names a node made before it.
  while (n != nullptr && n->kind == Kind::kAlias) n = n->target;
  return n;
}

// The empty text matches the first list, so text[0] below is never read on an empty text.
// Timestamps are tested before numbers, and underscores are dropped before the integer and float
// tests, so "1_000" resolves as an int.
std::string resolvePlain(std::string_view text) {
  if (oneOf(text, {"", "~", "null", "Null", "NULL"})) return std::string(kNull);
  if (oneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return std::string(kBool);
  if (text == "<<") return std::string(kMerge);
  if (oneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                   ".nan", ".NaN", ".NAN"})) {
    return std::string(kFloat);
  }
  const char first = text[0];
  if (isDigit(first) || first == '+' || first == '-') {
    if (isTimestamp(text)) return std::string(kTimestamp);
    std::string plain;
    for (char c : text) {
      if (c != '_') plain += c;
    }
    if (isInteger64(plain)) return std::string(kInt);
    // Accepts forms such as "1e3", "1." and "-.5". A text that begins with '.' is handled by the
    // branch below.
    static const RE2 yamlFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    if (RE2::FullMatch(plain, yamlFloat) && finiteFloat(plain)) return std::string(kFloat);
  } else if (first == '.') {
    static const RE2 dotFloat(R"(\.[0-9]+([eE][-+]?[0-9]+)?)");
    if (RE2::FullMatch(text, dotFloat)) return std::string(kFloat);
  }
  return std::string(kStr);
}

// Builds one document's tree from yaml-cpp's events.
class Builder final : public YAML::EventHandler {
 public:
  // text is the same text the parser reads. Its byte offsets are used to look at what a null's
  // mark stands on.
  Builder(Document& doc, std::string_view text) : doc_(doc), text_(text) {}

  // The document node is created first and stays at the bottom of the open stack, so the top-level
  // node attaches to it. OnDocumentEnd clears the stack.
  void OnDocumentStart(const YAML::Mark& mark) override {
    Node& n = make(Kind::kDocument, mark);
    open_.push_back({&n, 0});
  }
  void OnDocumentEnd() override { open_.clear(); }

  // A null from an empty value gets the line of its key or dash, not the line of the following
  // token.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node& n = make(Kind::kScalar, mark);
    n.tag = kNull;
    if (!explicitNull(mark)) n.line = lineBefore(mark);
    leaf(n, anchor);
  }

  // An alias of an open ancestor would make the tree a cycle, so it is refused. The alias adds its
  // target's stored expanded size, not 1, to its parent.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node& n = make(Kind::kAlias, mark);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw TreeError{at(mark) + "unknown anchor"};
    n.target = it->second;
    for (const auto& o : open_) {
      if (o.node == n.target)
        throw TreeError{at(mark) + "an alias inside the node its anchor names"};
    }
    attach(n, sizes_[n.target]);
  }

  // yaml-cpp gives "?" for an untagged plain scalar, which is resolved here, and "!" for a quoted
  // one, which is always a text.
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node& n = make(Kind::kScalar, mark);
    n.value = value;
    if (tag == "?") {
      n.tag = resolvePlain(value);
    } else if (tag == "!" || tag.empty()) {
      n.tag = kStr;
    } else {
      n.tag = shortTag(tag);
    }
    leaf(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(Kind::kSequence, mark, tag, kSeq, anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    start(Kind::kMapping, mark, tag, kMap, anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  struct Open {
    Node* node;
    uint64_t size;  // the nodes below it, aliases expanded
  };

  // Marks are 0-based, and the messages are 1-based.
  static std::string at(const YAML::Mark& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
           ": ";
  }

  // The mark is kept so that attach can say where the expansion cap was passed.
  Node& make(Kind kind, const YAML::Mark& mark) {
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    mark_ = mark;
    return n;
  }

  // Adds n, of that expanded size, to the open node above it.
  void attach(Node& n, uint64_t size) {
    if (open_.empty()) return;
    Open& parent = open_.back();
    parent.node->children.push_back(&n);
    parent.size += size;
    if (parent.size > kMaxExpandedNodes) {
      throw TreeError{at(mark_) + "the aliases expand to more than a million nodes"};
    }
  }

  void remember(Node& n, YAML::anchor_t anchor, uint64_t size) {
    sizes_[&n] = size;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &n;
  }

  void leaf(Node& n, YAML::anchor_t anchor) {
    remember(n, anchor, 1);
    attach(n, 1);
  }

  // A collection starts with size 1, for itself, and collects its children until end() pops it.
  void start(Kind kind, const YAML::Mark& mark, const std::string& tag, std::string_view plain,
             YAML::anchor_t anchor) {
    Node& n = make(kind, mark);
    n.tag = tag == "?" || tag == "!" || tag.empty() ? std::string(plain) : shortTag(tag);
    // Registered now: an alias inside names an open node, which is refused.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &n;
    open_.push_back({&n, 1});
  }

  // The total is stored so that later aliases of this node add all of it, and it is added to the
  // parent, so every ancestor's size includes it.
  void end() {
    Open done = open_.back();
    open_.pop_back();
    sizes_[done.node] = done.size;
    attach(*done.node, done.size);
  }

  // Whether a null's mark stands on "~" or "null" rather than on what
  // follows an empty value.
  bool explicitNull(const YAML::Mark& mark) const {
    const size_t pos = static_cast<size_t>(std::max(0, mark.pos)) + bom_;
    if (pos >= text_.size()) return false;
    std::string_view rest = text_.substr(pos);
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (rest.substr(0, word.size()) == word) return true;
    }
    return false;
  }

  // An empty value belongs where it was left empty: the line of the last
  // content before its mark (comments and blank lines skipped), as readers
  // that report the end of the ":" or "-" do.
  int lineBefore(const YAML::Mark& mark) const {
    size_t end = std::min(text_.size(), static_cast<size_t>(std::max(0, mark.pos)) + bom_);
    int line = mark.line + 1;  // the line holding end; content is looked for before end
    for (;;) {
      const size_t start = end == 0 ? std::string_view::npos : text_.rfind('\n', end - 1);
      const size_t from = start == std::string_view::npos ? 0 : start + 1;
      std::string_view content = text_.substr(from, end - from);
      const size_t first = content.find_first_not_of(" \t\r");
      if (first != std::string_view::npos && content[first] != '#') return line;
      if (start == std::string_view::npos || line <= 1) return mark.line + 1;
      end = start;
      --line;
    }
  }

  Document& doc_;
  std::string_view text_;
  // bom_ is initialized from text_, which must stay declared above it so that it is set first.
  size_t bom_ = text_.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Node*> anchors_;
  std::unordered_map<const Node*, uint64_t> sizes_;
  YAML::Mark mark_;
};

// The text is kept for the Stream's whole life, because each Builder reads it through a
// string_view.
struct Stream::Impl {
  std::string text;
  std::istringstream in;
  YAML::Parser parser;
  bool done = false;
  int badLine = 0;

  // When the text is not UTF-8, the parser is never loaded, and next() reports the bad line once.
  explicit Impl(std::string_view t) : text(t), in(text), badLine(invalidUTF8Line(t)) {
    if (badLine == 0) parser.Load(in);
  }
};

Stream::Stream(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Stream::~Stream() = default;

errs::Result<std::unique_ptr<Document>> Stream::next() {
  // After the last document, or after any error, next() returns no document and no error.
  if (impl_->done) return std::unique_ptr<Document>();
  if (impl_->badLine > 0) {
    impl_->done = true;
    return errs::New("line " + std::to_string(impl_->badLine) + ": the text is not valid UTF-8");
  }
  auto doc = std::make_unique<Document>();
  Builder builder(*doc, impl_->text);
  try {
    // Returns false when no documents remain.
    if (!impl_->parser.HandleNextDocument(builder)) {
      impl_->done = true;
      return std::unique_ptr<Document>();
    }
  } catch (const YAML::ParserException& e) {
    impl_->done = true;
    return errs::New("line " + std::to_string(e.mark.line + 1) + ", column " +
                     std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const YAML::Exception& e) {
    impl_->done = true;
    return errs::New(e.msg);
  } catch (const TreeError& e) {
    impl_->done = true;
    return errs::New(e.what);
  }
  // Covers both a stream that produced no node at all and a document with no child, so root()
  // always has one child afterwards.
  if (doc->nodes_.empty() || doc->root()->children.empty()) {
    // yaml-cpp reports an empty document with no node; it holds a null.
    Node& n = doc->nodes_.empty() ? doc->nodes_.emplace_back() : doc->nodes_.front();
    n.kind = Kind::kDocument;
    Node& null = doc->nodes_.emplace_back();
    null.tag = kNull;
    null.line = n.line;
    null.column = n.column;
    doc->nodes_.front().children.push_back(&null);
  }
  return doc;
}

}  // namespace yamltree
