/*
 * Turns the model into the frame text that Program draws: a title bar, a bordered window onto the
 * emulator's screen and a status bar; in help mode a help box takes their place. Styles become SGR
 * escape sequences, and each one starts with a reset, so no sequence depends on what came before
 * it. Bars are cut and padded to an exact column count using utf8proc widths. The terminal window
 * scrolls to keep the remote cursor in view and marks hidden content at its sides with arrows.
 * composeView joins the pieces line by line, and Model::View adds the window title.
 */
#include "cli/internal/tui/view.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"

namespace tui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBorderColour = "\x1b[38;5;240m";

// A style of the console's own text: palette colours, -1 for the default.
struct Style {
  int fg = -1;
  int bg = -1;
  bool bold = false;
};

const Style kTitle{kTitleText, kBarBackground, true};
const Style kConnectedStyle{kConnected, -1, true};
const Style kDisconnectedStyle{kDisconnected, -1, true};
const Style kStatus{kMuted, kBarBackground, false};
const Style kCommand{kCommandText, kBarBackground, true};
const Style kAccentStyle{kAccent, -1, true};

void appendSGR(std::string& out, const Style& s) {
  // The leading 0 resets everything, so a style never inherits attributes from the text before it.
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.fg >= 0) out += ";38;5;" + std::to_string(s.fg);
  if (s.bg >= 0) out += ";48;5;" + std::to_string(s.bg);
  out += 'm';
}

Style over(const Style& base, const Style& s) {
  // Colours set in s replace the base's, and bold is kept if either has it.
  return {s.fg >= 0 ? s.fg : base.fg, s.bg >= 0 ? s.bg : base.bg, s.bold || base.bold};
}

struct Span {
  std::string text;
  Style style;  // over the line's style
};

// The longest prefix of s at most width columns wide; used gets its width.
std::string_view cutToWidth(std::string_view s, int width, int* used) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An undecodable byte counts as one byte of U+FFFD, so the loop always moves forward.
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    const int cw = std::max(0, utf8proc_charwidth(cp));
    // The loop stops before a character that would overflow. With width 3, "a" plus a wide
    // character uses 3, and a following "b" is left out.
    if (w + cw > width) break;
    w += cw;
    i += static_cast<size_t>(n);
  }
  *used = w;
  return s.substr(0, i);
}

// One bar: the spans in the line's style, a blank of padding at each end,
// filled or cut to width columns.
std::string renderBar(const std::vector<Span>& spans, const Style& line, int width) {
  std::string out;
  appendSGR(out, line);
  // Room excludes the two padding blanks. Width 1 gives a single leading blank, and width 0 gives
  // no characters, only the style codes.
  int room = std::max(0, width - 2);
  if (width > 0) out += ' ';
  for (const Span& span : spans) {
    int used = 0;
    std::string_view text = cutToWidth(span.text, room, &used);
    const bool own = span.style.fg >= 0 || span.style.bg >= 0 || span.style.bold;
    // Only spans with a style of their own emit codes, and the line's style is restored after
    // them.
    if (own) appendSGR(out, over(line, span.style));
    out += text;
    if (own) appendSGR(out, line);
    room -= used;
  }
  out.append(static_cast<size_t>(room), ' ');
  if (width > 1) out += ' ';
  out += kReset;
  return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Standard UTF-8 encoding; for example, U+00D7 becomes C3 97.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A code point the local terminal would act on instead of showing.
bool isControl(uint32_t cp) {
  // Covers C0 controls, DEL and C1 controls, surrogates, and values beyond Unicode; the caller
  // draws any of these as a blank.
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000);
}

void appendColor(std::string& out, const Color& c, bool foreground) {
  char buf[24];
  int n = 0;
  switch (c.kind) {
    case Color::Kind::kDefaultFg:
    case Color::Kind::kDefaultBg:
      n = std::snprintf(buf, sizeof buf, "%d", foreground ? 39 : 49);
      break;
    case Color::Kind::kIndexed:
      if (c.index < 8) {
        // Indexes 0 to 7 map to 30 to 37 (40 to 47 for background), and 8 to 15 to the bright
        // codes: 9 gives 82 + 9 = 91. Anything higher uses the 256-colour form.
        n = std::snprintf(buf, sizeof buf, "%d", (foreground ? 30 : 40) + c.index);
      } else if (c.index < 16) {
        n = std::snprintf(buf, sizeof buf, "%d", (foreground ? 82 : 92) + c.index);
      } else {
        n = std::snprintf(buf, sizeof buf, "%d;5;%d", foreground ? 38 : 48, c.index);
      }
      break;
    case Color::Kind::kRgb:
      n = std::snprintf(buf, sizeof buf, "%d;2;%d;%d;%d", foreground ? 38 : 48, c.r, c.g, c.b);
      break;
  }
  out.append(buf, static_cast<size_t>(n));
}

void appendCellSGR(std::string& out, const Cell& cell) {
  out += "\x1b[0";
  // Attributes follow the reset, then the foreground and background are always written, even when
  // they are the defaults.
  if (cell.attrs & kBold) out += ";1";
  if (cell.attrs & kItalic) out += ";3";
  if (cell.attrs & kUnderline) out += ";4";
  if (cell.attrs & kBlink) out += ";5";
  if (cell.attrs & kReverse) out += ";7";
  out += ';';
  appendColor(out, cell.fg, true);
  out += ';';
  appendColor(out, cell.bg, false);
  out += 'm';
}

void appendBorder(std::string& out, std::string_view piece) {
  out += kBorderColour;
  out += piece;
  out += kReset;
}

void appendRepeated(std::string& out, std::string_view piece, int n) {
  for (int i = 0; i < n; ++i) out += piece;
}

}  // namespace

std::string fgCode(const Color& c) {
  std::string out;
  appendColor(out, c, true);
  return out;
}

std::string bgCode(const Color& c) {
  std::string out;
  appendColor(out, c, false);
  return out;
}

std::string cellSGR(const Cell& cell) {
  std::string out;
  appendCellSGR(out, cell);
  return out;
}

bool rowHasContent(const Emulator::Screen& s, int y, int from, int to) {
  Cell cell;
  // The range is clipped to the screen. The caller uses the result to put an arrow on the border
  // where text is out of view.
  for (int x = std::max(0, from); x < std::min(to, s.cols()); ++x) {
    s.cell(x, y, &cell);
    // Right of a wide character: part of it is in the range.
    if (cell.hasText() || cell.continuation()) return true;
  }
  return false;
}

std::string renderTitleBar(const Model& m) {
  Span state;
  if (m.Connected) {
    state = {"Connected", kConnectedStyle};
  } else {
    const std::string reason = EndReason(m.Err);
    // With no end reason, the bar just says it is disconnected.
    state = {reason.empty() ? "Disconnected" : "Disconnected: " + reason, kDisconnectedStyle};
  }
  return renderBar({{" TAVRIK  " + m.ConnLabel + "  ", {}}, state}, kTitle, m.Width);
}

std::string renderStatusBar(const Model& m) {
  if (!m.Connected)
    return renderBar({{"Session ended. Press any key to exit.", {}}}, kStatus, m.Width);
  if (m.Mode == InputMode::kCommand) {
    return renderBar({{"** COMMAND MODE **  Enter command (? for help, x/q to quit)", {}}},
                     kCommand, m.Width);
  }
  std::vector<Span> spans = {
      {"^A", kAccentStyle}, {" ? Help   ", {}}, {"^A", kAccentStyle}, {" X Quit", {}}};
  if (m.Width > 0 && m.NegotiatedCols > 0) {
    const auto [cols, rows] = m.usableArea();
    auto size = [](int c, int r) { return std::to_string(c) + "\u00d7" + std::to_string(r); };
    std::string info = "Remote: " + size(m.NegotiatedCols, m.NegotiatedRows);
    // The emulator holds no more than its largest screen of what the Station named.
    const int keptCols = std::min(m.NegotiatedCols, Emulator::kMaxCols);
    const int keptRows = std::min(m.NegotiatedRows, Emulator::kMaxRows);
    if (keptCols != m.NegotiatedCols || keptRows != m.NegotiatedRows) {
      info += ", cut to " + size(keptCols, keptRows);
    }
    info += "  Local: " + size(cols, rows);
    int keysWidth = 0;
    for (const Span& span : spans) keysWidth += static_cast<int>(textfmt::displayWidth(span.text));
    // The gap pushes the size info to the right edge: the full width, less the keys, the info and
    // the bar's two padding blanks, and at least one blank.
    const int gap = m.Width - keysWidth - static_cast<int>(textfmt::displayWidth(info)) - 2;
    spans.push_back({std::string(static_cast<size_t>(std::max(1, gap)), ' '), {}});
    spans.push_back({info, kAccentStyle});
  }
  return renderBar(spans, kStatus, m.Width);
}

namespace {

struct Block {
  std::string text;
  int width = 0;  // columns, borders included
  int height = 0;
  // The remote cursor's place in the block, when it is in view and shown.
  std::optional<std::pair<int, int>> cursor;
};

// Picks the part of the emulator screen that fits the usable area and draws it inside a rounded
// border; the block's cursor is in block coordinates, border included.
Block borderedTerminal(const Model& m) {
  Block block;
  const Emulator::Screen s = m.VT->screen();
  const int cols = s.cols();
  const int rows = s.rows();
  int w = cols, h = rows, x0 = 0, y0 = 0;
  if (m.Width > 0 && m.Height > 0) {
    const auto [usableCols, usableRows] = m.usableArea();
    w = std::min(usableCols, cols);
    h = std::min(usableRows, rows);
    // The view scrolls to keep the cursor in sight. With 120 columns, w 98 and the cursor at
    // column 110, x0 = min(22, 13) = 13; with the cursor at 5, x0 is 0.
    x0 = std::max(0, std::min(cols - w, s.cursorCol() - w + 1));
    y0 = std::max(0, std::min(rows - h, s.cursorRow() - h + 1));
  }
  block.width = w + 2;
  block.height = h + 2;
  const int cx = s.cursorCol() - x0, cy = s.cursorRow() - y0;
  if (s.cursorVisible() && cx >= 0 && cx < w && cy >= 0 && cy < h) {
    block.cursor = std::make_pair(1 + cx, 1 + cy);
  }

  std::string& out = block.text;
  out.reserve(static_cast<size_t>(25 * w + 40) * static_cast<size_t>(h + 2));
  out += kBorderColour;
  out += "╭";
  appendRepeated(out, "─", w);
  out += "╮";
  out += kReset;
  out += '\n';

  Cell cell;
  Cell prev;
  for (int y = y0; y < y0 + h; ++y) {
    appendBorder(out, rowHasContent(s, y, 0, x0) ? "◂" : "│");
    // prev restarts at the default cell because the border before it ended with a reset.
    prev = Cell();
    for (int x = x0; x < x0 + w; ++x) {
      s.cell(x, y, &cell);
      // The right half of a wide character is skipped, unless the view starts on it; then it is
      // drawn as a blank.
      if (cell.continuation() && x > x0) continue;  // drawn with the wide character before it
      if (cell.fg != prev.fg || cell.bg != prev.bg || cell.attrs != prev.attrs) {
        appendCellSGR(out, cell);
        prev = cell;
      }
      const uint32_t c = cell.chars[0];
      // A wide character cut by the view's edge shows as a blank.
      const bool cut = cell.continuation() || (cell.width == 2 && x == x0 + w - 1);
      if (c == 0 || cut || isControl(c)) {
        out += ' ';
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        appendUTF8(out, c);
      }
      // The remaining code points are combining marks, written after the base character.
      for (int i = 1; i < Cell::kMaxChars && cell.chars[i] != 0; ++i) {
        if (!isControl(cell.chars[i])) appendUTF8(out, cell.chars[i]);
      }
    }
    out += kReset;
    appendBorder(out, rowHasContent(s, y, x0 + w, cols) ? "▸" : "│");
    out += '\n';
  }
  out += kBorderColour;
  out += "╰";
  appendRepeated(out, "─", w);
  out += "╯";
  out += kReset;
  return block;
}

}  // namespace

std::string renderBorderedTerminal(const Model& m, std::optional<std::pair<int, int>>* cursor) {
  Block block = borderedTerminal(m);
  if (cursor) *cursor = block.cursor;
  return std::move(block.text);
}

std::string overlayHelp(int width, int height) {
  const Style border{kAccent, -1, false};
  constexpr int kInner = 29;  // the widest line
  constexpr int kPadX = 3;
  const std::vector<std::vector<Span>> lines = {
      {{"Ctrl+A is the command prefix.", {}}},
      {},
      {{"Ctrl+A", kAccentStyle}, {"  ", {}}, {"X", kAccentStyle}, {"        Quit", {}}},
      {{"Ctrl+A", kAccentStyle}, {"  ", {}}, {"?", kAccentStyle}, {"        This help", {}}},
      {{"Ctrl+A", kAccentStyle}, {"  ", {}}, {"Ctrl+A", kAccentStyle}, {"   Send Ctrl+A", {}}},
      {},
      {{"Press any key to close", {}}},
  };
  // The box is 29 + 6 + 2 = 37 columns wide and 7 + 4 = 11 rows high: the lines, a blank row above
  // and below, and the two edges.
  const int boxWidth = kInner + 2 * kPadX + 2;
  const int boxHeight = static_cast<int>(lines.size()) + 4;
  if (width < boxWidth || height < boxHeight) {
    // No room for the box: the lines alone, cut to the window.
    std::string out;
    // The lines are centred vertically; renderBar pads or cuts each one to the width.
    const int top = std::max(0, (height - static_cast<int>(lines.size())) / 2);
    for (int y = 0; y < height; ++y) {
      if (y > 0) out += '\n';
      const int i = y - top;
      if (i >= 0 && i < static_cast<int>(lines.size())) {
        out += renderBar(lines[static_cast<size_t>(i)], {}, width);
      } else {
        out.append(static_cast<size_t>(width), ' ');
      }
    }
    return out;
  }
  std::vector<std::string> box;
  auto edge = [&](std::string_view piece) {
    std::string s;
    appendSGR(s, border);
    s += piece;
    s += kReset;
    return s;
  };
  std::string rule;
  appendRepeated(rule, "─", boxWidth - 2);
  box.push_back(edge("╭" + rule + "╮"));
  const std::string blankRow = edge("│") + std::string(boxWidth - 2, ' ') + edge("│");
  box.push_back(blankRow);
  for (const auto& spans : lines) {
    std::string row = edge("│") + std::string(kPadX, ' ');
    int used = 0;
    for (const Span& span : spans) {
      // Only spans with a foreground get codes, which here are the accent keys.
      if (span.style.fg >= 0) {
        appendSGR(row, span.style);
        row += span.text;
        row += kReset;
      } else {
        row += span.text;
      }
      used += static_cast<int>(textfmt::displayWidth(span.text));
    }
    // Pads each row to the inner width plus the right margin, so the right edge lines up.
    row.append(static_cast<size_t>(kInner - used + kPadX), ' ');
    row += edge("│");
    box.push_back(std::move(row));
  }
  box.push_back(blankRow);
  box.push_back(edge("╰" + rule + "╯"));

  const int top = std::max(0, (height - boxHeight) / 2);
  // The box is centred. For width 80, left is 21 and right is 22.
  const int left = std::max(0, (width - boxWidth) / 2);
  const int right = std::max(0, width - left - boxWidth);
  std::string out;
  for (int y = 0; y < height; ++y) {
    if (y > 0) out += '\n';
    const int b = y - top;
    if (b < 0 || b >= boxHeight) {
      out.append(static_cast<size_t>(width), ' ');
      continue;
    }
    out.append(static_cast<size_t>(left), ' ');
    out += box[static_cast<size_t>(b)];
    out.append(static_cast<size_t>(right), ' ');
  }
  return out;
}

std::string composeView(const Model& m, std::optional<std::pair<int, int>>* cursor) {
  if (cursor) cursor->reset();
  // The cursor has already been reset, so these early returns leave no cursor shown.
  if (m.Width < kMinWidth || m.Height < kMinHeight) return "Terminal too small";
  if (m.Mode == InputMode::kHelp) return overlayHelp(m.Width, m.Height);

  const std::string title = renderTitleBar(m);
  const std::string status = renderStatusBar(m);
  const Block block = borderedTerminal(m);
  const auto [usableCols, usableRows] = m.usableArea();
  // Letterboxing applies when the remote size is smaller than the local usable area.
  const bool letterbox =
      m.NegotiatedCols > 0 && (m.NegotiatedCols < usableCols || m.NegotiatedRows < usableRows);

  // Right of the block: plain blanks, or the letterbox colour.
  const int padWidth = std::max(0, m.Width - block.width);
  std::string pad;
  if (padWidth > 0) {
    if (letterbox) appendSGR(pad, {-1, kLetterbox, false});
    pad.append(static_cast<size_t>(padWidth), ' ');
    if (letterbox) pad += kReset;
  }

  std::string out;
  out.reserve(title.size() + block.text.size() + status.size() +
              (pad.size() + 1) * static_cast<size_t>(m.Height));
  out += title;
  out += '\n';
  size_t start = 0;
  for (int line = 0; line < block.height; ++line) {
    size_t end = block.text.find('\n', start);
    if (end == std::string::npos) end = block.text.size();
    out.append(block.text, start, end - start);
    out += pad;
    out += '\n';
    start = end + 1;
  }
  if (letterbox) {
    std::string row;
    appendSGR(row, {-1, kLetterbox, false});
    row.append(static_cast<size_t>(m.Width), ' ');
    row += kReset;
    // The rows between the block and the status bar are filled up to Height - 2, leaving room for
    // the title and status bars.
    for (int line = block.height; line < m.Height - 2; ++line) {
      out += row;
      out += '\n';
    }
  }
  out += status;
  if (cursor && block.cursor && m.Connected) {
    // Below the title bar.
    *cursor = std::make_pair(block.cursor->first, 1 + block.cursor->second);
  }
  return out;
}

Frame Model::View() const {
  Frame f;
  f.content = composeView(*this, &f.cursor);
  // render compares this title with the last one it sent and writes the title sequence only when
  // it changes.
  f.windowTitle = "TAVRIK \u2013 " + ConnLabel;
  return f;
}

}  // namespace tui
