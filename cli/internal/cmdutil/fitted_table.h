// Tables fitted to the terminal's width, and coloured text written only
// where a colour terminal shows it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cmdutil/output.h"

namespace tavrik {

// ---- Colour

// How many colours a destination shows.
enum class ColourLevel { None, Basic16, Palette256, TrueColour };

// What the program knows of its standard output.
struct TerminalInfo {
  bool isTerminal = false;
  int width = 0;  // columns; 0 when the size cannot be read
  ColourLevel colour = ColourLevel::None;

  // The colour that reaches the output: none unless it is a terminal.
  ColourLevel colourShown() const { return isTerminal ? colour : ColourLevel::None; }
};

// Text written by a Station or a device (names, locations, bodies) for a
// text output: escaped by textfmt::terminalSafe on a terminal, where an
// escape sequence in it would act; files and pipes get it unchanged.
std::string terminalText(const TerminalInfo& term, std::string_view text);

// Reads the process's standard output: whether it is a terminal, its
// width, and its colour level from TERM, COLORTERM and NO_COLOR.
TerminalInfo processStdoutTerminal();

// The colour level of an output: none unless it is a terminal; none for a
// non-empty NO_COLOR or TERM "dumb" or empty; true colour for COLORTERM
// "truecolor" or "24bit", or a TERM that names direct colour or a terminal
// known for it (kitty, alacritty, wezterm, foot, ghostty); 256 colours for
// a TERM with "256color"; otherwise the 16 basic colours.
ColourLevel detectColourLevel(bool isTerminal, std::string_view term, std::string_view colorterm,
                              std::string_view noColor);

// The text with its colour sequences reduced to what the level shows:
// 24-bit and palette colours mapped to the nearest colour the level has;
// every style sequence removed for ColourLevel::None.
std::string reduceColour(std::string_view text, ColourLevel level);

// Writes text through reduceColour for the given level.
void writeColourAware(std::ostream& out, std::string_view text, ColourLevel level);

// The text with colour as its foreground colour. The colour reads
// "#rrggbb", "#rgb", or a decimal number (0-15 basic, 16-255 palette,
// larger 0xRRGGBB; negative counts as its absolute value); anything else
// leaves the text uncoloured.
std::string colouredText(std::string_view text, std::string_view colour);

// ---- Tables fitted to a width

// Column widths, padding included, for a table of that many columns to
// span width: widened from the natural widths when they fit, else narrowed
// until they do (very wide columns first, then columns wider than most of
// their cells, then the widest). Natural widths for a width of 0 or less.
std::vector<int> fitColumnWidths(const std::vector<std::string>& headers,
                                 const std::vector<Row>& rows, int width);

// The table in the shared table look, fitted to width with fitColumnWidths:
// data cells too wide for their column wrap within their row, breaking at
// blanks or after hyphens and splitting words longer than a line; a heading
// too wide is cut and ends with "…". A width of 0 or less gives
// renderTableString.
std::string renderFittedTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                              int width);

}  // namespace tavrik
