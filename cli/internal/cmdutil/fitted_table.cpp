/*
 * Lays out text tables to fit a terminal width and adapts ANSI colour to the terminal's level.
 * Text is split into atoms: escape sequences with no width, and single UTF-8 characters with their
 * display width. fitColumnWidths sizes columns from their widest cells, then widens or narrows
 * them to the target. renderFittedTable cuts headings, wraps cells at blanks or after hyphens, and
 * pads each cell to its column. carryStyles closes and reopens styles per line so colour does not
 * bleed into padding. reduceColour rewrites style sequences for 256-colour, 16-colour or
 * colourless output.
 */
#include "cli/internal/cmdutil/fitted_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "\u2026";

// ---- Text as escape sequences, blanks and characters

struct Atom {
  std::string_view text;
  int width = 0;
  bool escape = false;
};

// Length of the escape sequence at the start of s (which begins with ESC),
// by the same rules as textfmt::displayWidth: CSI, OSC, or two characters.
size_t escapeLength(std::string_view s) {
  size_t i = 1;
  if (i >= s.size()) return i;
  // CSI: the parameters run until a final byte in 0x40–0x7E, which is included. A sequence cut
  // short takes the rest of s.
  if (s[i] == '[') {
    ++i;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
    return i < s.size() ? i + 1 : i;
  }
  // OSC: ends at BEL or at ESC followed by a backslash, terminator included. An unterminated one
  // runs to the end of s.
  if (s[i] == ']') {
    ++i;
    while (i < s.size()) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  // Any other ESC sequence counts as two bytes.
  return i + 1;
}

// Length of the UTF-8 character at the start of s; 1 for a byte that does
// not begin a well-formed one.
size_t codePointLength(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80                 ? 1
             : c >= 0xC2 && c <= 0xDF ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 1;
  // A lead byte whose sequence would run past s, or a following byte that is not a continuation
  // byte (10xxxxxx), falls back to one byte. The result is never 0, so splitAtoms always advances.
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::vector<Atom> splitAtoms(std::string_view s) {
  std::vector<Atom> out;
  while (!s.empty()) {
    Atom a;
    // Escape atoms keep width 0, so only printed characters count toward a cell's width.
    if (s[0] == '\x1b') {
      a.text = s.substr(0, escapeLength(s));
      a.escape = true;
    } else {
      a.text = s.substr(0, codePointLength(s));
      a.width = static_cast<int>(textfmt::displayWidth(a.text));
    }
    s.remove_prefix(a.text.size());
    out.push_back(a);
  }
  return out;
}

int width(std::string_view s) { return static_cast<int>(textfmt::displayWidth(s)); }

// A style sequence (SGR): ESC [ parameters m.
bool isStyle(std::string_view esc) { return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm'; }

// Makes every line carry its own colours: a style still open at the end of
// a line is closed there and opened again at the start of the next, so the
// padding and neighbouring cells stay uncoloured.
void carryStyles(std::vector<std::string>& lines) {
  std::string open;
  for (auto& line : lines) {
    // The styles still open from the previous line are replayed at its start.
    std::string out = open + line;
    for (const auto& a : splitAtoms(line)) {
      if (!a.escape || !isStyle(a.text)) continue;
      // params is the text between "ESC [" and the final "m"; for example, ESC[1;31m gives "1;31".
      std::string_view params = a.text.substr(2, a.text.size() - 3);
      // An empty or "0" reset ends every open style. A sequence starting "0;" resets and then
      // sets, so it replaces what was open. Anything else adds to it.
      if (params.empty() || params == "0") {
        open.clear();
      } else if (params.starts_with("0;")) {
        open = std::string(a.text);
      } else {
        open += a.text;
      }
    }
    // Closing with a reset keeps the padding after the cell uncoloured.
    if (!open.empty()) out += kReset;
    line = std::move(out);
  }
}

// ---- Wrapping and cutting cells

// A word, or the part of one up to and including a hyphen, with the blanks
// before it.
struct Piece {
  std::string gap;
  std::vector<Atom> atoms;
  int width = 0;

  std::string text() const {
    std::string s;
    for (const auto& a : atoms) s += a.text;
    return s;
  }
};

std::vector<Piece> splitPieces(std::string_view text) {
  std::vector<Piece> pieces;
  Piece cur;
  bool inWord = false;
  for (const auto& a : splitAtoms(text)) {
    // Only a plain space separates words, and a run of spaces becomes the next piece's gap. A
    // hyphen ends a piece right after itself, so "re-run" can wrap as "re-" and "run".
    if (a.text == " ") {
      if (inWord) {
        pieces.push_back(std::move(cur));
        cur = Piece{};
        inWord = false;
      }
      cur.gap += ' ';
      continue;
    }
    cur.atoms.push_back(a);
    cur.width += a.width;
    inWord = true;
    if (a.text == "-") {
      pieces.push_back(std::move(cur));
      cur = Piece{};
      inWord = false;
    }
  }
  if (inWord) pieces.push_back(std::move(cur));
  return pieces;
}

// The lines of a cell at most lineWidth columns wide. Without any room the
// cell shows nothing; a character wider than the whole line is left out.
std::vector<std::string> wrapCell(std::string_view text, int lineWidth) {
  // No room still gives one empty line, never zero lines, so a row is at least one line tall.
  if (lineWidth <= 0) return {""};
  // Text that fits is returned whole without style carrying, since it stays on one line.
  if (width(text) <= lineWidth) return {std::string(text)};

  std::vector<std::string> lines;
  std::string line;
  int lineW = 0;
  auto breakLine = [&] {
    lines.push_back(std::move(line));
    line.clear();
    lineW = 0;
  };
  // For example, "hello world" at width 5: "hello" (5) starts the first line. " world" needs 5+1+5
  // > 5, so the line breaks, and "world" starts the next. The result is ["hello", "world"].
  for (const auto& p : splitPieces(text)) {
    // The gap holds only spaces, so its byte count equals its column count.
    int gapW = static_cast<int>(p.gap.size());
    if (!line.empty() && lineW + gapW + p.width <= lineWidth) {
      line += p.gap + p.text();
      lineW += gapW + p.width;
      continue;
    }
    // A piece that does not fit starts a new line, and its gap is dropped there.
    if (!line.empty()) breakLine();
    if (p.width <= lineWidth) {
      line = p.text();
      lineW = p.width;
      continue;
    }
    // A piece wider than the whole line is broken character by character. A character wider than
    // the line is skipped; zero-width escapes never force a break.
    for (const auto& a : p.atoms) {
      if (a.width > lineWidth) continue;
      if (lineW + a.width > lineWidth) breakLine();
      line += a.text;
      lineW += a.width;
    }
  }
  // Text of only spaces yields no pieces; this still gives one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  carryStyles(lines);
  return lines;
}

// A heading cut to room columns, ending with "…" when it had to be cut.
std::string cutHeading(std::string_view text, int room) {
  if (width(text) <= room) return std::string(text);
  if (room <= 0) return "";
  std::string out;
  int w = 0;
  for (const auto& a : splitAtoms(text)) {
    // room - 1 keeps one column for the ellipsis; for example, "STATUS" in room 4 becomes "STA…".
    if (w + a.width > room - 1) break;
    out += a.text;
    w += a.width;
  }
  out += kEllipsis;
  std::vector<std::string> one{std::move(out)};
  carryStyles(one);
  return one.front();
}

// One line of a cell in a column of the given width, padding included.
std::string padCell(const std::string& text, int colWidth) {
  if (colWidth <= 0) return "";
  // One column has room only for a blank. Otherwise there is one blank on each side with fill
  // between; for example, "ab" in width 6 gives " ab   ".
  if (colWidth == 1) return " ";
  int fill = std::max(0, colWidth - 2 - width(text));
  return " " + text + std::string(static_cast<size_t>(fill), ' ') + " ";
}

// ---- Column widths

size_t columnCount(const std::vector<std::string>& headers, const std::vector<Row>& rows) {
  size_t cols = headers.size();
  for (const auto& row : rows) cols = std::max(cols, row.size());
  return cols;
}

std::string_view cellAt(const Row& row, size_t i) {
  // A missing cell reads as empty, so short rows and headers still line up.
  return i < row.size() ? std::string_view(row[i]) : std::string_view();
}

// Raises the narrowest column (the leftmost of equally narrow ones) by one
// until the widths add up to target; whole rounds are taken at once.
void widen(std::vector<int>& w, int64_t sum, int64_t target) {
  // Example with widths [4,6,4] and target 20: lo is 4, count 2, next 6, room 6, so step = min(2,
  // 3) = 2, giving [6,6,6] and sum 20. With target 15, room 1 gives step 0, and the leftmost 4
  // becomes 5.
  while (sum < target) {
    int lo = *std::min_element(w.begin(), w.end());
    int64_t count = std::count(w.begin(), w.end(), lo);
    // When all columns are equal, next stays INT_MAX, so the step is limited only by room / count.
    int next = INT_MAX;
    for (int x : w) {
      if (x > lo) next = std::min(next, x);
    }
    int64_t room = target - sum;
    int64_t step = std::min<int64_t>(next - lo, room / count);
    if (step > 0) {
      for (int& x : w) {
        if (x == lo) x += static_cast<int>(step);
      }
      sum += step * count;
      continue;
    }
    // A remainder smaller than the number of narrowest columns goes one column each to the
    // leftmost of them.
    for (size_t i = 0; i < w.size() && room > 0; ++i) {
      if (w[i] == lo) {
        ++w[i];
        --room;
        ++sum;
      }
    }
  }
}

// The leftmost of the widest columns.
size_t widest(const std::vector<int>& w) {
  return static_cast<size_t>(std::max_element(w.begin(), w.end()) - w.begin());
}

void narrow(std::vector<int>& w, const std::vector<int>& medians, int64_t sum, int target) {
  // Columns of half the width or more.
  while (sum > target) {
    size_t i = widest(w);
    // This first pass trims the widest column while it takes at least half the target. For
    // example, [30,8,8] with target 40 becomes [24,8,8].
    if (w[i] < target / 2 || w[i] == 0) break;
    --w[i];
    --sum;
  }
  // Columns much wider than most of their cells. The first column is
  // never narrowed here: choosing it ends the pass.
  while (sum > target) {
    int best = -1;
    int bestExcess = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      // w includes the two padding blanks while the median is of bare cell widths.
      int excess = w[i] - medians[i];
      if (excess > bestExcess) {
        bestExcess = excess;
        best = static_cast<int>(i);
      }
    }
    // best is -1 when no column exceeds its median, or 0 when the first column leads; either ends
    // this pass.
    if (best <= 0) break;
    --w[static_cast<size_t>(best)];
    --sum;
  }
  // Whatever is widest.
  while (sum > target) {
    size_t i = widest(w);
    // The widest column is 0 only when every column is 0, so nothing is left to take.
    if (w[i] == 0) break;
    --w[i];
    --sum;
  }
}

int median(std::vector<int> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // An even count averages the two middle values, rounding down; for example, {2,3,7,9} gives 5.
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- Colours

// xterm's 16 basic colours.
constexpr std::array<std::array<int, 3>, 16> kBasic = {{{0, 0, 0},
                                                        {205, 0, 0},
                                                        {0, 205, 0},
                                                        {205, 205, 0},
                                                        {0, 0, 238},
                                                        {205, 0, 205},
                                                        {0, 205, 205},
                                                        {229, 229, 229},
                                                        {127, 127, 127},
                                                        {255, 0, 0},
                                                        {0, 255, 0},
                                                        {255, 255, 0},
                                                        {92, 92, 255},
                                                        {255, 0, 255},
                                                        {0, 255, 255},
                                                        {255, 255, 255}}};
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

using Rgb = std::array<int, 3>;

int distance(const Rgb& a, const Rgb& b) {
  int d = 0;
  for (size_t i = 0; i < 3; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

Rgb paletteRgb(int n) {
  if (n < 16) return kBasic[static_cast<size_t>(n)];
  // Indexes 16–231 form the 6x6x6 cube: i/36, i/6%6 and i%6 pick the red, green and blue levels.
  // For example, 196 gives i = 180, levels (5,0,0), and (255,0,0).
  if (n < 232) {
    int i = n - 16;
    return {kCubeLevels[static_cast<size_t>(i / 36)], kCubeLevels[static_cast<size_t>(i / 6 % 6)],
            kCubeLevels[static_cast<size_t>(i % 6)]};
  }
  // Indexes 232–255 form the grey ramp, starting at 8 in steps of 10: 232 gives 8, and 255 gives
  // 238.
  int v = 8 + 10 * (n - 232);
  return {v, v, v};
}

int nearestBasic(const Rgb& c) {
  int best = 0;
  // Ties keep the lower index, because only a strictly closer colour replaces best.
  for (int i = 1; i < 16; ++i) {
    if (distance(c, kBasic[static_cast<size_t>(i)]) <
        distance(c, kBasic[static_cast<size_t>(best)]))
      best = i;
  }
  return best;
}

// The nearest colour of the 6x6x6 cube or the grey ramp.
int nearestPalette(const Rgb& c) {
  // level maps a channel to a cube step: below 48 gives 0, below 115 gives 1, else (v-35)/40. For
  // example, 200 gives 4.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  int cube = 16 + 36 * level(c[0]) + 6 * level(c[1]) + level(c[2]);
  int avg = (c[0] + c[1] + c[2]) / 3;
  int grey = avg > 238 ? 255 : 232 + std::max(0, (avg - 3) / 10);
  // Both candidates are compared and the closer wins, with ties going to the cube. For example,
  // (128,128,128) gives cube 102 (135 grey, distance 147) against ramp 244 (128, distance 0), so
  // 244 wins.
  return distance(c, paletteRgb(grey)) < distance(c, paletteRgb(cube)) ? grey : cube;
}

std::string basicCode(int index, bool background) {
  int base = background ? 40 : 30;
  // Colours 0–7 map to 30–37 (40–47 as background), and 8–15 to 90–97 (100–107).
  return std::to_string(index < 8 ? base + index : base + 60 + index - 8);
}

bool parseInt(std::string_view s, int* out) {
  // At most 9 digits, so v cannot overflow an int; signs and other characters fail.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The parameters of a style sequence for a level below true colour.
std::string reduceStyleParams(std::string_view params, ColourLevel level) {
  std::vector<std::string> p = textfmt::split(params, ";");
  std::vector<std::string> out;
  for (size_t i = 0; i < p.size(); ++i) {
    // 38 and 48 start an extended foreground or background colour only when a parameter follows.
    bool colour = (p[i] == "38" || p[i] == "48") && i + 1 < p.size();
    bool background = p[i] == "48";
    int n = 0;
    Rgb rgb{};
    bool ok = false;
    // 38;5;n is kept as it is for the 256 level; otherwise it is turned into RGB and mapped to a
    // basic colour. 38;2;r;g;b is always mapped down. For example, 48;2;255;0;0 at 16 colours
    // becomes 101.
    if (colour && p[i + 1] == "5" && i + 2 < p.size() && parseInt(p[i + 2], &n) && n < 256) {
      if (level == ColourLevel::Palette256) {
        out.insert(out.end(), {p[i], "5", p[i + 2]});
        i += 2;
        continue;
      }
      rgb = paletteRgb(n);
      ok = true;
      i += 2;
    } else if (colour && p[i + 1] == "2" && i + 4 < p.size() && parseInt(p[i + 2], &rgb[0]) &&
               parseInt(p[i + 3], &rgb[1]) && parseInt(p[i + 4], &rgb[2])) {
      ok = true;
      i += 4;
    }
    // A parameter that is not a full extended colour, including a malformed one, is copied through
    // unchanged.
    if (!ok) {
      out.push_back(p[i]);
      continue;
    }
    // parseInt accepts up to 9 digits, so components are clamped to 255 before matching.
    for (int& v : rgb) v = std::min(v, 255);
    if (level == ColourLevel::Palette256) {
      out.insert(out.end(), {background ? "48" : "38", "5", std::to_string(nearestPalette(rgb))});
    } else {
      out.push_back(basicCode(nearestBasic(rgb), background));
    }
  }
  return textfmt::join(out, ";");
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The parameters that set a label's colour as foreground; empty when the
// colour text is none of the accepted forms.
std::string labelColourParams(std::string_view colour) {
  auto rgbParams = [](uint32_t v) {
    return "38;2;" + std::to_string(v >> 16 & 0xFF) + ";" + std::to_string(v >> 8 & 0xFF) + ";" +
           std::to_string(v & 0xFF);
  };
  // "#rrggbb" and "#rgb" become true-colour foreground; each short digit is doubled, so "#f80"
  // reads as "#ff8800". Any other length gives empty.
  if (colour.starts_with('#')) {
    std::string_view hex = colour.substr(1);
    if (!isHex(hex)) return "";
    if (hex.size() == 6)
      return rgbParams(static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16)));
    if (hex.size() == 3) {
      std::string doubled;
      for (char c : hex) doubled += {c, c};
      return rgbParams(static_cast<uint32_t>(std::stoul(doubled, nullptr, 16)));
    }
    return "";
  }
  std::string_view digits = colour;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  // At most 18 digits, so stoll cannot overflow.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  int64_t n = std::stoll(std::string(digits));
  // 0–15 gives a basic code and 16–255 a palette index. Larger numbers use their low 24 bits as
  // RGB; for example, 16711680 gives 38;2;255;0;0.
  if (n < 16) return basicCode(static_cast<int>(n), false);
  if (n < 256) return "38;5;" + std::to_string(n);
  return rgbParams(static_cast<uint32_t>(n & 0xFFFFFF));
}

bool containsFolded(std::string_view haystack, std::string_view needle) {
  // Only the haystack is lowered, so the needle must already be lowercase.
  return textfmt::asciiLower(haystack).find(needle) != std::string::npos;
}

}  // namespace

// ---- Colour

std::string terminalText(const TerminalInfo& term, std::string_view text) {
  // Escaping applies only on a terminal; piped output keeps the text as it is.
  return term.isTerminal ? textfmt::terminalSafe(text) : std::string(text);
}

TerminalInfo processStdoutTerminal() {
  TerminalInfo t;
  t.isTerminal = isatty(STDOUT_FILENO) == 1;
  if (t.isTerminal) {
    winsize ws{};
    // If the size cannot be read, t.width keeps the value TerminalInfo starts with.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) t.width = ws.ws_col;
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v == nullptr ? "" : v);
  };
  t.colour = detectColourLevel(t.isTerminal, env("TERM"), env("COLORTERM"), env("NO_COLOR"));
  return t;
}

ColourLevel detectColourLevel(bool isTerminal, std::string_view term, std::string_view colorterm,
                              std::string_view noColor) {
  // Any non-empty NO_COLOR, an empty or "dumb" TERM, or output that is not a terminal turns colour
  // off.
  if (!isTerminal || !noColor.empty() || term.empty() || term == "dumb") return ColourLevel::None;
  std::string ct = textfmt::asciiLower(colorterm);
  // COLORTERM naming truecolor or 24bit wins. Otherwise TERM is searched, case-folded, for
  // true-colour marks and then for "256color", so xterm-256color gives Palette256.
  if (ct == "truecolor" || ct == "24bit") return ColourLevel::TrueColour;
  for (std::string_view mark :
       {"truecolor", "24bit", "direct", "kitty", "alacritty", "wezterm", "foot", "ghostty"}) {
    if (containsFolded(term, mark)) return ColourLevel::TrueColour;
  }
  if (containsFolded(term, "256color")) return ColourLevel::Palette256;
  return ColourLevel::Basic16;
}

std::string reduceColour(std::string_view text, ColourLevel level) {
  if (level == ColourLevel::TrueColour) return std::string(text);
  std::string out;
  for (const auto& a : splitAtoms(text)) {
    if (!a.escape || !isStyle(a.text)) {
      out += a.text;
      continue;
    }
    // With no colour, every style sequence is dropped, while other escapes and the text pass
    // through.
    if (level == ColourLevel::None) continue;
    out += "\x1b[";
    out += reduceStyleParams(a.text.substr(2, a.text.size() - 3), level);
    out += 'm';
  }
  return out;
}

void writeColourAware(std::ostream& out, std::string_view text, ColourLevel level) {
  out << reduceColour(text, level);
  out.flush();
}

std::string colouredText(std::string_view text, std::string_view colour) {
  std::string params = labelColourParams(colour);
  // Unknown colour forms and empty text come back unstyled. Otherwise the text is wrapped and
  // closed with a reset.
  if (params.empty() || text.empty()) return std::string(text);
  return "\x1b[" + params + "m" + std::string(text) + std::string(kReset);
}

// ---- Tables fitted to a width

std::vector<int> fitColumnWidths(const std::vector<std::string>& headers,
                                 const std::vector<Row>& rows, int target) {
  size_t cols = columnCount(headers, rows);
  std::vector<int> w(cols, 0);
  std::vector<int> medians(cols, 0);
  for (size_t i = 0; i < cols; ++i) {
    std::vector<int> cells;
    cells.push_back(width(cellAt(headers, i)));
    for (const auto& row : rows) cells.push_back(width(cellAt(row, i)));
    // The starting width is the widest cell, heading included, plus 2 for the padding blanks. The
    // median covers the same cells, with missing ones as width 0.
    w[i] = *std::max_element(cells.begin(), cells.end()) + 2;
    medians[i] = median(std::move(cells));
  }
  // Without a target, or with no columns, the natural widths are returned.
  if (target <= 0 || cols == 0) return w;
  int64_t sum = 0;
  for (int x : w) sum += x;
  if (sum <= target) {
    widen(w, sum, target);
  } else {
    narrow(w, medians, sum, target);
  }
  return w;
}

std::string renderFittedTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                              int target) {
  // With no width to fit, the plain renderTableString layout is used.
  if (target <= 0) return renderTableString(headers, rows);
  std::vector<int> w = fitColumnWidths(headers, rows, target);
  if (w.empty()) return "";

  std::vector<std::string> lines;
  if (!headers.empty()) {
    std::string line;
    int total = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      // Headings are cut with an ellipsis rather than wrapped, to the column width less its two
      // padding blanks.
      line += padCell(cutHeading(cellAt(headers, i), w[i] - 2), w[i]);
      total += w[i];
    }
    lines.push_back(std::move(line));
    std::string rule;
    // The rule is as many columns wide as the header line.
    for (int i = 0; i < total; ++i) rule += "\u2500";
    lines.push_back(std::move(rule));
  }
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> cells;
    size_t height = 1;
    for (size_t i = 0; i < w.size(); ++i) {
      // Each cell wraps to its column. The row is as tall as its tallest cell, and shorter cells
      // are filled with blank lines.
      cells.push_back(wrapCell(cellAt(row, i), w[i] - 2));
      height = std::max(height, cells.back().size());
    }
    for (size_t k = 0; k < height; ++k) {
      std::string line;
      for (size_t i = 0; i < w.size(); ++i) {
        line += padCell(k < cells[i].size() ? cells[i][k] : "", w[i]);
      }
      lines.push_back(std::move(line));
    }
  }
  return textfmt::join(lines, "\n");
}

}  // namespace tavrik
