// Case, case folding, white space, fields, splitting and paths.
#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"

namespace textfmt {

// Only A to Z change. Bytes at or above 0x80 are left alone, so UTF-8 text stays well formed.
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
std::pair<utf8proc_int32_t, size_t> firstCodePoint(std::string_view s) {
  utf8proc_int32_t r = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &r);
  // Skipping only one byte on a bad sequence lets decoding pick up again at the next byte.
  if (n <= 0) return {kReplacement, 1};
  return {r, static_cast<size_t>(n)};
}

// Calls each(character) for the characters of s, as firstCodePoint reads them.
template <class F>
void eachCodePoint(std::string_view s, F each) {
  while (!s.empty()) {
    const auto [r, n] = firstCodePoint(s);
    each(r);
    s.remove_prefix(n);
  }
}

unsigned char asciiLowerByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The full case folding of r.
std::vector<utf8proc_int32_t> fullFold(utf8proc_int32_t r) {
  // Anything but one to eight code points from utf8proc_decompose_char, an error included, leaves
  // r as it is.
  utf8proc_int32_t buf[8];
  int last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(r, buf, 8, UTF8PROC_CASEFOLD, &last);
  if (n < 1 || n > 8) return {r};
  return std::vector<utf8proc_int32_t>(buf, buf + n);
}

// The one character r folds to. Where full folding gives several (ß gives
// ss), the simple folding is r's lower case when that folds the same way
// (ẞ to ß), else r itself (İ stays İ).
utf8proc_int32_t simpleFold(utf8proc_int32_t r) {
  std::vector<utf8proc_int32_t> full = fullFold(r);
  if (full.size() == 1) return full.front();
  utf8proc_int32_t lower = utf8proc_tolower(r);
  return lower != r && fullFold(lower) == full ? lower : r;
}

}  // namespace

// Maps each character one for one with utf8proc_tolower, so ß stays one character. Malformed bytes
// come out as U+FFFD, which takes three bytes, so the output can be longer than the input.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachCodePoint(s, [&](utf8proc_int32_t r) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

// Once either side is not ASCII, both sides are decoded. They match if the code points are equal
// or their simple foldings are equal: the Kelvin sign U+212A against "k" matches because it folds
// to k. "ß" against "ss" fails, since one character meets two.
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
    const auto [ra, na] = firstCodePoint(a);
    const auto [rb, nb] = firstCodePoint(b);
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // A string that is only a prefix of the other does not match.
  return a.empty() && b.empty();
}

// The cases plus the U+2000 to U+200A range make up the Unicode White_Space set; U+200B is not
// included.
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

// Returns a view into s. Trimming from the front stops at the first byte that does not decode or
// at any character that is not white space.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!isSpace(c)) break;
      ++start;
      continue;
    }
    CodePoint r = decodeCodePoint(s.substr(start));
    if (!r.valid || !isSpace(r.r)) break;
    start += r.width;
  }
  // From the end, character by character; a byte that starts no whole character ends it.
  size_t end = s.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isSpace(c)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes to a lead byte. The decode must reach
    // exactly to end, so a stray continuation byte stops the trim. A trailing "\xC2\xA0" (U+00A0)
    // decodes to width 2, which equals end - b, so it is removed.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    CodePoint r = decodeCodePoint(s.substr(b, end - b));
    if (!r.valid || static_cast<size_t>(r.width) != end - b || !isSpace(r.r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Splits on runs of white space, so input that is empty or all white space gives no fields. Bytes
// that do not decode are copied raw into the fields.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inField = false;
  while (!s.empty()) {
    CodePoint r = decodeCodePoint(s);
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
  // An empty separator splits s into single characters. Otherwise empty s gives {""} and
  // split("a,,b", ",") gives {"a", "", "b"}.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t w = decodeCodePoint(s).width;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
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

// Undoes split for a separator that is not empty.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte's high bits. A continuation byte as lead, a character
    // cut short at the end, or a slice that validUTF8 refuses each become U+FFFD, and only one
    // byte is skipped.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size() || !validUTF8(s.substr(i, n))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For "é" (C3 A9) this gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t r = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(r);
    i += n;
  }
  return out;
}

// Cleans the path by text alone, without touching the file system. Empty and "." parts are
// dropped. ".." removes the part before it. At the root a leading ".." is dropped, while a
// relative path keeps it: "a/../../b" gives "../b", "/../x" gives "/x" and "" gives ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // Going up to and including p.size() handles the part after the last slash, and runs once for an
  // empty path.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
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
