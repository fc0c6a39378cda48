#include "cli/internal/yamltree/writer.h"

#include "common/pkg/textfmt/textfmt.h"

namespace yamltree {

namespace {

constexpr int kIndent = 2;
// Longer keys, and keys of several lines, take the explicit "? " form, as
// a reader may refuse a long implicit key.
constexpr size_t kMaxSimpleKey = 128;

enum class Style { kPlain, kSingle, kDouble, kLiteral };

bool isBreak(char32_t r) { return r == '\n'; }
bool isSpace(char32_t r) { return r == ' '; }
bool isBlank(char32_t r) { return r == ' ' || r == '\t'; }

// Characters written only as escapes: C0 controls but the line feed and
// the tab, DEL, C1 controls, the other line and paragraph separators, the
// byte order mark, the non-characters U+FFFE and U+FFFF, and the bidi
// embedding, override and isolate characters, which would reorder what a
// terminal shows.
bool mustEscape(char32_t r) {
  if (r < 0x20) return r != '\n' && r != '\t';
  if (r >= 0x7F && r <= 0x9F) return true;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return true;
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Which styles can hold the text and read back the same, as libyaml's
// emitter decides it.
struct Analysis {
  bool multiline = false;
  bool plainAllowed = true;   // plain, in block context
  bool singleAllowed = true;  // single-quoted
  bool blockAllowed = true;   // literal block
};

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.blockAllowed = false;
    return a;
  }
  bool indicators = s.substr(0, 3) == "---" || s.substr(0, 3) == "...";
  bool breaks = false, special = false, tabs = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false;
  bool precededByBlank = true, previousSpace = false, previousBreak = false;
  for (size_t i = 0; i < s.size();) {
    const textfmt::CodePoint r = textfmt::decodeCodePoint(s.substr(i));
    const size_t next = i + r.width;
    const bool followedByBlank = next >= s.size() || s[next] == ' ' || s[next] == '\t';
    const char32_t c = r.r;
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          indicators = true;
          break;
        case '?':
        case ':':
        case '-':
          if (followedByBlank) indicators = true;
          break;
        default:
          break;
      }
    } else if ((c == ':' && followedByBlank) || (c == '#' && precededByBlank)) {
      indicators = true;
    }
    if (c == '\t') {
      tabs = true;
    } else if (!r.valid || mustEscape(c)) {
      special = true;
    }
    if (isSpace(c)) {
      if (i == 0) leadingSpace = true;
      if (next == s.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak(c)) {
      breaks = true;
      if (i == 0) leadingBreak = true;
      if (next == s.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByBlank = isBlank(c) || isBreak(c);
    i = next;
  }
  a.multiline = breaks;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak || breaks || indicators) {
    a.plainAllowed = false;
  }
  if (trailingSpace) a.blockAllowed = false;
  if (breakSpace) a.plainAllowed = a.singleAllowed = false;
  if (spaceBreak || tabs || special) a.plainAllowed = a.singleAllowed = false;
  if (spaceBreak || special) a.blockAllowed = false;
  return a;
}

// A text's style: quoted when it would read back as another type (a
// number, a boolean, null, a date, the empty text), a literal block when it
// holds line breaks, else plain where plain keeps it.
Style textStyle(std::string_view s, bool simpleKey) {
  const Analysis a = analyze(s);
  if (a.multiline) return simpleKey || !a.blockAllowed ? Style::kDouble : Style::kLiteral;
  if (resolvePlain(s) != kStr) return Style::kDouble;
  if (a.plainAllowed) return Style::kPlain;
  return a.singleAllowed ? Style::kSingle : Style::kDouble;
}

void appendHex(std::string& out, char32_t r, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// The letter of a one-letter escape, or 0. NEL goes as \x85: yaml-cpp
// reads \N as a bare byte.
char shortEscape(char32_t c) {
  switch (c) {
    case 0:
      return '0';
    case 0x07:
      return 'a';
    case 0x08:
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case 0x0B:
      return 'v';
    case 0x0C:
      return 'f';
    case '\r':
      return 'r';
    case 0x1B:
      return 'e';
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 0x2028:
      return 'L';
    case 0x2029:
      return 'P';
    default:
      return 0;
  }
}

void writeDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const textfmt::CodePoint r = textfmt::decodeCodePoint(s.substr(i));
    const char32_t c = r.r;
    if (!r.valid) {
      // Not UTF-8: the byte as the character of its value.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c == '"' || c == '\\' || c == '\t' || c == '\n' || mustEscape(c)) {
      out += '\\';
      if (const char e = shortEscape(c)) {
        out += e;
      } else if (c <= 0xFF) {
        out += 'x';
        appendHex(out, c, 2);
      } else {
        out += 'u';
        appendHex(out, c, 4);
      }
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

void writeSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// The header of a literal block ("|", the indentation when the text begins
// with a blank or a break, and the chomping that keeps its final breaks).
void writeLiteralHeader(std::string& out, std::string_view s) {
  out += '|';
  if (s.front() == ' ' || s.front() == '\n') out += std::to_string(kIndent);
  if (s.back() != '\n') {
    out += '-';
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out += '+';
  }
}

// The lines of a literal block at indent, each ending with a line break.
void writeLiteralBody(std::string& out, std::string_view s, int indent) {
  bool lineStart = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      lineStart = true;
      continue;
    }
    if (lineStart) out.append(static_cast<size_t>(indent), ' ');
    out += c;
    lineStart = false;
  }
  if (!lineStart) out += '\n';
}

// A line comment: "# " and the text, with line breaks and control
// characters escaped so that it stays on its line.
void writeComment(std::string& out, std::string_view comment) {
  std::string text = textfmt::terminalSafe(comment);
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\u2028", "\\u2028"},
                                 {"\u2029", "\\u2029"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  out += "# ";
  out += text;
}

class Writer {
 public:
  errs::Error root(const OutNode& n) {
    if (n.kind == Kind::kScalar) return scalarLine(n, 0, "");
    if (n.children.empty()) {
      out_ += n.kind == Kind::kMapping ? "{}\n" : "[]\n";
      return {};
    }
    return n.kind == Kind::kMapping ? mapping(n, 0, false) : sequence(n, 0, false);
  }

  std::string take() { return std::move(out_); }

 private:
  // The scalar's text on the current line; a literal block's lines follow
  // at indent + 2 once the line is ended.
  errs::Result<Style> scalar(const OutNode& n, bool simpleKey) {
    if (n.tag == kStr) {
      const Style style = textStyle(n.value, simpleKey);
      switch (style) {
        case Style::kPlain:
          out_ += n.value;
          break;
        case Style::kSingle:
          writeSingleQuoted(out_, n.value);
          break;
        case Style::kDouble:
          writeDoubleQuoted(out_, n.value);
          break;
        case Style::kLiteral:
          writeLiteralHeader(out_, n.value);
          break;
      }
      return style;
    }
    if (n.tag == kNull && n.value.empty()) {
      out_ += "null";
      return Style::kPlain;
    }
    if (n.value.find_first_of("\n\r") != std::string::npos || resolvePlain(n.value) != n.tag ||
        !analyze(n.value).plainAllowed) {
      return errs::New("yamltree: cannot write " + textfmt::quote(n.value) + " as " + n.tag);
    }
    out_ += n.value;
    return Style::kPlain;
  }

  // A scalar, then the comment, the line's end and a literal block's lines.
  errs::Error scalarLine(const OutNode& n, int indent, std::string_view comment) {
    auto style = scalar(n, false);
    if (!style) return style.error();
    if (!comment.empty()) {
      out_ += ' ';
      writeComment(out_, comment);
    }
    out_ += '\n';
    if (*style == Style::kLiteral) writeLiteralBody(out_, n.value, indent + kIndent);
    return {};
  }

  // What follows "key:" or "-" on its line, and the lines below it; the
  // key or dash stands at indent.
  errs::Error after(const OutNode& n, int indent, std::string_view comment, bool dash) {
    if (n.kind == Kind::kScalar) {
      out_ += ' ';
      return scalarLine(n, indent, comment);
    }
    if (n.children.empty()) {
      out_ += n.kind == Kind::kMapping ? " {}" : " []";
      if (!comment.empty()) {
        out_ += ' ';
        writeComment(out_, comment);
      }
      out_ += '\n';
      return {};
    }
    if (dash && comment.empty()) {
      // A collection in a list starts on the dash's line.
      out_ += ' ';
      return n.kind == Kind::kMapping ? mapping(n, indent + kIndent, true)
                                      : sequence(n, indent + kIndent, true);
    }
    if (!comment.empty()) {
      out_ += ' ';
      writeComment(out_, comment);
    }
    out_ += '\n';
    return n.kind == Kind::kMapping ? mapping(n, indent + kIndent, false)
                                    : sequence(n, indent + kIndent, false);
  }

  void pad(int indent) { out_.append(static_cast<size_t>(indent), ' '); }

  errs::Error mapping(const OutNode& m, int indent, bool onLine) {
    if (m.children.size() % 2 != 0) {
      return errs::New("yamltree: a mapping key has no value");
    }
    for (size_t i = 0; i < m.children.size(); i += 2) {
      const OutNode& key = m.children[i];
      const OutNode& value = m.children[i + 1];
      if (key.kind != Kind::kScalar) return errs::New("yamltree: a mapping key is not a scalar");
      if (i > 0 || !onLine) pad(indent);
      const bool simple =
          key.value.size() <= kMaxSimpleKey && key.value.find('\n') == std::string::npos;
      if (simple) {
        auto style = scalar(key, true);
        if (!style) return style.error();
        out_ += ':';
      } else {
        out_ += "? ";
        if (auto err = scalarLine(key, indent, "")) return err;
        pad(indent);
        out_ += ':';
      }
      if (auto err = after(value, indent, key.comment, false)) return err;
    }
    return {};
  }

  errs::Error sequence(const OutNode& s, int indent, bool onLine) {
    for (size_t i = 0; i < s.children.size(); ++i) {
      if (i > 0 || !onLine) pad(indent);
      out_ += '-';
      if (auto err = after(s.children[i], indent, "", true)) return err;
    }
    return {};
  }

  std::string out_;
};

}  // namespace

OutNode OutNode::str(std::string_view text) {
  OutNode n;
  n.value = std::string(text);
  return n;
}

OutNode OutNode::boolean(bool v) { return tagged(v ? "true" : "false", kBool); }

OutNode OutNode::tagged(std::string_view text, std::string_view tag) {
  OutNode n;
  n.tag = std::string(tag);
  n.value = std::string(text);
  return n;
}

OutNode OutNode::mapping() {
  OutNode n;
  n.kind = Kind::kMapping;
  n.tag = std::string(kMap);
  return n;
}

OutNode OutNode::sequence() {
  OutNode n;
  n.kind = Kind::kSequence;
  n.tag = std::string(kSeq);
  return n;
}

OutNode& OutNode::add(std::string_view key, OutNode value, std::string_view keyComment) {
  OutNode k = str(key);
  k.comment = std::string(keyComment);
  children.push_back(std::move(k));
  children.push_back(std::move(value));
  return children.back();
}

void OutNode::push(OutNode item) { children.push_back(std::move(item)); }

OutNode toOutNode(const Node* n) {
  n = deref(n);
  if (n->kind == Kind::kDocument) {
    return n->children.empty() ? OutNode::tagged("", kNull) : toOutNode(n->children.front());
  }
  OutNode out;
  out.kind = n->kind;
  out.tag = n->tag;
  out.value = n->value;
  for (const Node* c : n->children) out.children.push_back(toOutNode(c));
  return out;
}

errs::Result<std::string> write(const OutNode& root) {
  Writer w;
  if (auto err = w.root(root)) return err;
  return w.take();
}

}  // namespace yamltree
