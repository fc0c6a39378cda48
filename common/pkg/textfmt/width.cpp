// Lengths and display widths of text, and padding to a width.
#include <utf8proc.h>

#include <algorithm>

#include "common/pkg/textfmt/textfmt.h"

namespace textfmt {

// Counts characters as decodeCodePoint steps through s, not bytes.
size_t codePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeCodePoint(s).width);
    ++n;
  }
  return n;
}

// Printable ASCII is one column each. Escape sequences count as nothing. Bytes that do not decode
// count as one column. Other characters take utf8proc_charwidth's width, with negative widths
// ignored.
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
    if (s[i] == '\x1b') {
      ++i;
      if (i >= s.size()) break;
      if (s[i] == '[') {
        // CSI: parameters and intermediates up to a final byte @ to ~.
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        // Takes the final byte too; a CSI with no final byte runs to the end of s.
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
        ++i;  // two-character escape
      }
      continue;
    }
    CodePoint r = decodeCodePoint(s.substr(i));
    i += r.width;
    if (!r.valid) {
      ++width;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r));
    // Combining marks add nothing, and wide East Asian characters add two.
    if (w > 0) width += static_cast<size_t>(w);
  }
  return width;
}

// Never splits a character, so "é" (two bytes) with maxBytes 1 gives an empty view.
std::string_view prefixBytes(std::string_view s, size_t maxBytes) {
  size_t end = 0;
  while (end < s.size()) {
    size_t w = decodeCodePoint(s.substr(end)).width;
    if (end + w > maxBytes) break;
    end += w;
  }
  return s.substr(0, end);
}

// Pads by characters, not columns, and returns longer input unchanged, never cut short.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = codePointCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = codePointCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out += s;
  return out;
}

// Pads by display columns, so escape sequences in s take no space.
std::string padRightDisplay(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = displayWidth(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace textfmt
