// File globs as the bundle matches them against repository paths, turned
// into RE2 expressions so that matching stays linear whatever the pattern.
#include "cli/internal/bundle/glob.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/bundle/bundle.h"
#include "common/pkg/textfmt/textfmt.h"

namespace bundle {

namespace {

std::string hexCodePoint(char32_t r) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string h;
  for (char32_t v = r; v != 0 || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 15]);
  return "\\x{" + h + "}";
}

// The RE2 expression of a glob; none when it is malformed.
std::optional<std::string> toRegexp(const std::string& glob) {
  // Glob characters are read from the code-point vector, so `?`, a class and each literal stand
  // for one element of it.
  const std::vector<char32_t> g = textfmt::codePoints(glob);
  const size_t n = g.size();
  std::string re;
  // Counts open `{` groups. Only while it is above zero do `,` and `}` act as alternation and
  // close; otherwise they are copied as literals.
  int braces = 0;
  // A position starts a path segment at the very start, after `/`, or inside braces right after
  // `{` or `,`. So in `{**,x}` the `**` fills a whole segment.
  auto segStart = [&](size_t k) {
    return k == 0 || g[k - 1] == '/' || (braces > 0 && (g[k - 1] == '{' || g[k - 1] == ','));
  };
  auto segEnd = [&](size_t k) {
    return k == n || g[k] == '/' || (braces > 0 && (g[k] == '}' || g[k] == ','));
  };
  // One character of a class: a plain one or an escaped one; not "-" or "]".
  auto classChar = [&](size_t& k) -> std::optional<char32_t> {
    // An end of input, or `-` or `]` where a character is due, is malformed. This rejects `[-a]`
    // and `[a-]`.
    if (k >= n || g[k] == '-' || g[k] == ']') return std::nullopt;
    if (g[k] == '\\') {
      // A trailing backslash with nothing to escape makes the glob malformed.
      if (++k >= n) return std::nullopt;
    }
    return g[k++];
  };
  size_t i = 0;
  while (i < n) {
    const char32_t c = g[i];
    if (c == '*') {
      // `**` is recursive only when it fills a whole segment. `a**b` falls through to the
      // single-segment wildcard below.
      if (i + 1 < n && g[i + 1] == '*' && segStart(i) && segEnd(i + 2)) {
        if (i + 2 < n && g[i + 2] == '/') {
          re += "(?:.*/)?";  // "**/": any number of whole segments, none included
          i += 3;
        } else {
          // `**` at the end or before `}` or `,`: `.*` crosses slashes, so `**` alone matches
          // every path.
          re += ".*";
          i += 2;
        }
        continue;
      }
      while (i < n && g[i] == '*') ++i;
      re += "[^/]*";
      continue;
    }
    if (c == '/' && i + 2 < n && g[i + 1] == '*' && g[i + 2] == '*' && segEnd(i + 3) &&
        (i + 3 == n || g[i + 3] != '/')) {
      re += "(?:/.*)?";  // "dir/**": the directory and everything below it
      i += 3;
      continue;
    }
    if (c == '?') {
      re += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t k = i + 1;
      // A negated class also excludes `/`, so it never matches across segments.
      bool negate = k < n && (g[k] == '!' || g[k] == '^');
      if (negate) ++k;
      std::string cls = negate ? "[^/" : "[";
      bool any = false;
      while (k < n && g[k] != ']') {
        auto lo = classChar(k);
        if (!lo) return std::nullopt;
        cls += hexCodePoint(*lo);
        if (k < n && g[k] == '-') {
          ++k;
          auto hi = classChar(k);
          // A reversed range such as `[z-a]` is rejected here.
          if (!hi || *hi < *lo) return std::nullopt;
          cls += "-" + hexCodePoint(*hi);
        }
        any = true;
      }
      // An unterminated class like `[ab` or an empty one like `[]` is malformed.
      if (k >= n || !any) return std::nullopt;
      re += cls + "]";
      i = k + 1;
      continue;
    }
    if (c == '{') {
      re += "(?:";
      ++braces;
      ++i;
      continue;
    }
    // Example: `{a,b}` gives `(?:\x{61}|\x{62})`.
    if (c == ',' && braces > 0) {
      re += "|";
      ++i;
      continue;
    }
    if (c == '}' && braces > 0) {
      re += ")";
      --braces;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (++i >= n) return std::nullopt;
    }
    re += hexCodePoint(g[i]);
    ++i;
  }
  // An unclosed `{` is malformed; a stray `}` was copied as a literal.
  if (braces > 0) return std::nullopt;
  return re;
}

}  // namespace

// A glob must pass both toRegexp and RE2's own compile. Error logging is off, so a bad glob only
// yields none. Copies of the result share the one compiled expression.
std::optional<Glob> Glob::compile(const std::string& glob) {
  auto expr = toRegexp(glob);
  if (!expr) return std::nullopt;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*expr, opts);
  if (!re->ok()) return std::nullopt;
  Glob g;
  g.re_ = std::move(re);
  return g;
}

// FullMatch anchors both ends, so the whole path must match, not part of it.
bool Glob::match(const std::string& path) const { return RE2::FullMatch(path, *re_); }

bool validGlob(const std::string& glob) { return Glob::compile(glob).has_value(); }

// Compiles on every call and gives false for a malformed glob; compile once with Glob::compile to
// test many paths.
bool globMatch(const std::string& glob, const std::string& path) {
  auto g = Glob::compile(glob);
  return g && g->match(path);
}

}  // namespace bundle
