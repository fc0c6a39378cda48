// Quoting and escaping: quoted strings with backslash escapes, terminal-safe text, UTF-8
// checks and JSON strings.
#include <utf8proc.h>

#include "common/pkg/textfmt/bytescan.h"
#include "common/pkg/textfmt/escape.h"
#include "common/pkg/textfmt/textfmt.h"

namespace textfmt {

// Decodes the first UTF-8 sequence of a non-empty s, reading s[0] unchecked. A malformed,
// truncated, overlong or surrogate sequence gives U+FFFD with width 1 and valid false, so callers
// skip exactly one bad byte and stay in step.
CodePoint decodeCodePoint(std::string_view s) {
  constexpr char32_t kError = 0xFFFD;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80..0xC1 and 0xF5 up fall to the else branch; 0xC0 and 0xC1 could only spell
  // ASCII in two bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    // Narrowed second-byte bounds do the following: E0 rejects overlong three-byte forms, ED
    // rejects surrogates U+D800..U+DFFF, F0 rejects overlong four-byte forms, and F4 rejects
    // anything past U+10FFFF.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kError, 1, false};
  }
  // A sequence cut off by the end of s is rejected before any byte past the end is read.
  if (s.size() < n) return {kError, 1, false};
  if (b(1) < lo || b(1) > hi) return {kError, 1, false};
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kError, 1, false};
  }
  // Payload bits are joined from lead and continuation bytes; C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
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

// Whether r prints: letters, marks, numbers, punctuation, symbols and the
// ASCII space (no other space).
bool isPrint(char32_t r) {
  // ASCII skips the category lookup: space through '~' print, while controls and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Categories left to default count as not printing, so quote escapes them. These are separators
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

// The backslash escapes quote and JSON strings share (\b \f \n \r \t); nullptr
// for any other character.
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

// A character that does not print, escaped for quote: \a, \b, \f, \n,
// \r, \t, \v, else \xNN below U+0080 and for DEL, \uNNNN or \UNNNNNNNN.
void appendCodePointEscape(std::string& out, char32_t r) {
  // \a and \v are tried only here, since JSON has no such escapes.
  const char* esc = r == '\a' ? "\\a" : r == '\v' ? "\\v" : shortEscape(r);
  if (esc != nullptr) {
    out += esc;
  } else if (r < ' ' || r == 0x7F) {
    // Controls and DEL without a letter escape get two hex digits, as 0x1B gives "\x1b".
    detail::appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    // Four hex digits up to U+FFFF; anything higher takes eight, as U+10FFFF gives "\U0010ffff".
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

}  // namespace

namespace detail {

// Each byte becomes four characters, 0xFF giving "\xff".
void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

}  // namespace detail

// Two digits per byte with no separator: bytes 01 AB give "01ab".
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

// Printable characters stay as UTF-8, other characters go through appendCodePointEscape, and each
// malformed byte becomes \xNN, so the exact input bytes can be read back.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    CodePoint r = decodeCodePoint(s);
    if (!r.valid) {
      detail::appendHexByte(out, static_cast<unsigned char>(s[0]));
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
      appendCodePointEscape(out, r.r);
    }
  }
  out += '"';
  return out;
}

namespace {

// C0, DEL and C1 controls; bidi embeddings, overrides and isolates, which
// reorder what follows them on the line.
bool terminalControl(char32_t r) {
  // A terminal acts on these instead of showing them, which is why terminalSafe escapes them.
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
    CodePoint r = decodeCodePoint(s);
    if (!r.valid) {
      detail::appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (terminalControl(r.r)) {
      appendCodePointEscape(out, r.r);
    } else {
      out += s.substr(0, r.width);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Takes the same steps as terminalSafe and is false exactly where terminalSafe would rewrite
// something.
bool isTerminalSafe(std::string_view s) {
  while (!s.empty()) {
    s.remove_prefix(printableASCIIPrefix(s));
    if (s.empty()) break;
    CodePoint r = decodeCodePoint(s);
    if (!r.valid || terminalControl(r.r)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// ASCII bytes skip the decoder; an empty string is valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    CodePoint r = decodeCodePoint(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

namespace {

// \u00XX: the escape of a character below U+0100.
void appendUnicodeEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

}  // namespace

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
    // C1 controls (U+0080-U+009F, two bytes from 0xC2) act on a terminal
    // like ESC sequences: always escaped, in every mode.
    if (c == 0xC2 && s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80 &&
        static_cast<unsigned char>(s[1]) <= 0x9F) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[1]));
      s.remove_prefix(2);
      continue;
    }
    // The decoder gives width 1 for a malformed byte, so each bad byte is replaced on its own.
    if (c >= 0x80 && escape != JSONEscape::kControl) {
      CodePoint r = decodeCodePoint(s);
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
    // byte from 0x80, which ends in the last branch and is copied raw.
    s.remove_prefix(1);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* esc = shortEscape(c)) {
      out += esc;
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      appendUnicodeEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendJSONWithC1Escaped(std::string& out, std::string_view json) {
  for (size_t c1 = json.find('\xc2'); c1 != std::string_view::npos; c1 = json.find('\xc2')) {
    const auto next = c1 + 1 < json.size() ? static_cast<unsigned char>(json[c1 + 1]) : 0;
    // next is 0 when 0xC2 is the last byte. A 0xC2 not followed by a C1 continuation is copied
    // alone, and the search resumes after it.
    if (next < 0x80 || next > 0x9F) {
      out.append(json.substr(0, c1 + 1));
      json.remove_prefix(c1 + 1);
      continue;
    }
    out.append(json.substr(0, c1));
    out += "\\u00";
    out += kLowerHex[next >> 4];
    out += kLowerHex[next & 0xF];
    json.remove_prefix(c1 + 2);
  }
  out.append(json);
}

}  // namespace textfmt
