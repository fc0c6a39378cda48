/*
 * Tests the Station table from the cells up: reservation text, the marker column, label colour
 * parsing, colour-level detection and reduction, column fitting, and wrapping and cutting in the
 * renderer. It also checks what printStationTable writes for terminals and for other outputs. Most
 * tests are case tables checked in a loop, with the case input streamed into the failure message.
 * sampleStations supplies one fully filled Station and one that is only reserved, and several
 * tests reuse it to check invariants across every width.
 */
#include "cli/cmd/tavrik/station/table.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;

// The reset sequence that closes each coloured label name. Uncoloured names carry none.
const std::string kOff = "\x1b[0m";

// A heading underline of n box-drawing characters, each one display column wide though three bytes
// long in UTF-8.
std::string rule(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return s;
}

v1::StationLabel namedLabel(const std::string& name, const std::string& colour) {
  v1::StationLabel l;
  l.set_id("id-" + name);
  l.set_name(name);
  l.set_color(colour);
  return l;
}

// Station a has a name, a unit and two labels, one coloured and one not. Station b has no name, so
// its row shows the id 80b1, and it is reserved by a named person.
Stations sampleStations() {
  Stations s;
  auto* a = s.Add();
  a->set_controller_id("7f3a");
  a->set_name("lab-3");
  a->set_connected(true);
  a->set_peripheral_count(12);
  a->set_unit_display_name("SN-0042");
  *a->add_station_labels() = namedLabel("line-2", "#ff0000");
  *a->add_station_labels() = namedLabel("rack", "");
  auto* b = s.Add();
  b->set_controller_id("80b1");
  b->set_reservation_status(v1::RESERVATION_STATUS_RESERVED);
  b->set_reserved_by("user:ana");
  b->set_reserved_by_name("Ana Lima");
  return s;
}

std::vector<std::string> splitLines(const std::string& text) { return textfmt::split(text, "\n"); }

// ---- Cells

TEST(StationTable, ReservationCell) {
  struct Case {
    v1::ReservationStatus status;
    std::string by;
    std::string byName;
    std::string want;
  };
  // Available and unspecified read free, whatever reserved_by holds. The update: and run: prefixes
  // name the kind of holder, even with nothing after the colon. A bare update without a colon
  // counts as a person, shown by name, or as another person when the name is empty.
  const Case cases[] = {
      {v1::RESERVATION_STATUS_AVAILABLE, "user:ana", "Ana", "free"},
      {v1::RESERVATION_STATUS_UNSPECIFIED, "", "", "free"},
      {v1::RESERVATION_STATUS_RESERVED, "update:1.4.0", "Ana", "an update"},
      {v1::RESERVATION_STATUS_RESERVED, "update:", "Ana", "an update"},
      {v1::RESERVATION_STATUS_RESERVED, "update", "Ana", "Ana"},
      {v1::RESERVATION_STATUS_RESERVED, "run:r-9", "Ana", "a runbook run"},
      {v1::RESERVATION_STATUS_RESERVED, "run:", "", "a runbook run"},
      {v1::RESERVATION_STATUS_RESERVED, "user:ana", "", "another person"},
      {v1::RESERVATION_STATUS_RESERVED, "user:ana", "Ana Lima", "Ana Lima"},
  };
  for (const auto& c : cases) {
    Stations s;
    s.Add()->set_reservation_status(c.status);
    s.Mutable(0)->set_reserved_by(c.by);
    s.Mutable(0)->set_reserved_by_name(c.byName);
    // Column 2 is RESERVATION because an empty activeID adds no marker column.
    EXPECT_EQ(stationTableRows(s, "")[0][2], c.want) << c.by << " / " << c.byName;
  }
}

TEST(StationTable, HeadingsAndRows) {
  const Stations s = sampleStations();
  EXPECT_EQ(stationTableHeaders(""), (std::vector<std::string>{"STATION", "STATUS", "RESERVATION",
                                                               "UNIT", "PERIPHERALS", "LABELS"}));
  auto rows = stationTableRows(s, "");
  ASSERT_EQ(rows.size(), 2u);
  // The first label opens with its colour code and closes with kOff. rack has an empty colour and
  // stays plain, joined by a comma and a space.
  EXPECT_EQ(rows[0], (Row{"lab-3", "connected", "free", "SN-0042", "12",
                          "\x1b[38;2;255;0;0mline-2" + kOff + ", rack"}));
  EXPECT_EQ(rows[1], (Row{"80b1", "disconnected", "Ana Lima", "", "0", ""}));

  // The marker column exists whenever an active id is known, and marks
  // only a byte-for-byte equal id.
  struct Case {
    std::string active;
    std::vector<std::string> markers;
  };
  // 80B1 marks nothing, so matching is case-sensitive. An id of no listed Station still adds the
  // column but leaves it empty.
  const Case cases[] = {
      {"80b1", {"", "*"}},
      {"80B1", {"", ""}},
      {"gone", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stationTableHeaders(c.active).front(), "") << c.active;
    EXPECT_EQ(stationTableHeaders(c.active).size(), 7u) << c.active;
    auto marked = stationTableRows(s, c.active);
    for (size_t i = 0; i < marked.size(); ++i) {
      EXPECT_EQ(marked[i][0], c.markers[i]) << c.active << " row " << i;
      EXPECT_EQ(marked[i].size(), 7u);
    }
  }
}

// ---- Colours

TEST(LabelColour, ParsesTheColourForms) {
  struct Case {
    std::string colour;
    std::string open;  // empty: uncoloured
  };
  // Hex takes six or three digits in either case, and #abc doubles each digit to aa, bb, cc.
  // Decimals 0 to 7 and 8 to 15 give the basic and bright codes, 16 to 255 the palette, and larger
  // numbers a 24-bit value, so 256 is 0x000100 and gives 0;1;0. Negatives act as their absolute
  // value. Anything else leaves the name plain, including spaces, fractions and numbers too large
  // to hold.
  const Case cases[] = {
      {"#2563eb", "\x1b[38;2;37;99;235m"},
      {"#2563EB", "\x1b[38;2;37;99;235m"},
      {"#abc", "\x1b[38;2;170;187;204m"},
      {"0", "\x1b[30m"},
      {"3", "\x1b[33m"},
      {"7", "\x1b[37m"},
      {"8", "\x1b[90m"},
      {"15", "\x1b[97m"},
      {"16", "\x1b[38;5;16m"},
      {"255", "\x1b[38;5;255m"},
      {"256", "\x1b[38;2;0;1;0m"},
      {"16777215", "\x1b[38;2;255;255;255m"},
      {"-3", "\x1b[33m"},
      {"-200", "\x1b[38;5;200m"},
      {"-2563563", "\x1b[38;2;39;29;235m"},
      {"", ""},
      {"red", ""},
      {"#12345", ""},
      {"#1234567", ""},
      {"#ggg", ""},
      {"#", ""},
      {" 3", ""},
      {"3.5", ""},
      {"-", ""},
      {"99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    // A plain name gets no reset either, so want is then the bare name.
    std::string want = c.open.empty() ? "rack" : c.open + "rack" + kOff;
    EXPECT_EQ(styledLabelName(namedLabel("rack", c.colour)), want) << '"' << c.colour << '"';
  }
}

TEST(LabelColour, NamesJoined) {
  StationLabels none;
  EXPECT_EQ(styledLabelNames(none), "");
  StationLabels two;
  *two.Add() = namedLabel("a", "1");
  *two.Add() = namedLabel("b", "");
  // Colour 1 gives code 31 on a, b stays plain, and an empty list joins to the empty string.
  EXPECT_EQ(styledLabelNames(two), "\x1b[31ma" + kOff + ", b");
}

TEST(ColourLevel, DetectedFromTheEnvironment) {
  struct Case {
    bool terminal;
    std::string term, colorterm, noColor;
    ColourLevel want;
  };
  // Not a terminal, a non-empty noColor, or a TERM that is dumb or empty gives None, even when
  // colorterm says truecolor. truecolor or 24bit in any case, or xterm-direct, gives TrueColour. A
  // 256color TERM gives Palette256 even with colorterm yes, and other terminals get Basic16.
  const Case cases[] = {
      {false, "xterm-256color", "truecolor", "", ColourLevel::None},
      {true, "xterm-256color", "truecolor", "1", ColourLevel::None},
      {true, "dumb", "truecolor", "", ColourLevel::None},
      {true, "", "", "", ColourLevel::None},
      {true, "xterm-256color", "truecolor", "", ColourLevel::TrueColour},
      {true, "xterm", "24BIT", "", ColourLevel::TrueColour},
      {true, "xterm-direct", "", "", ColourLevel::TrueColour},
      {true, "xterm-256color", "", "", ColourLevel::Palette256},
      {true, "screen-256color", "yes", "", ColourLevel::Palette256},
      {true, "xterm", "", "", ColourLevel::Basic16},
      {true, "linux", "", "", ColourLevel::Basic16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectColourLevel(c.terminal, c.term, c.colorterm, c.noColor), c.want)
        << c.terminal << " " << c.term << " " << c.colorterm << " " << c.noColor;
  }
}

TEST(ColourLevel, ReducedToWhatTheTerminalShows) {
  const std::string esc = "\x1b[";
  struct Case {
    std::string in;
    ColourLevel level;
    std::string want;
  };
  // Each escape is mapped to a colour the level shows. 37;99;235 becomes palette 27, grey 128
  // becomes 244, and 255;0;0 becomes palette 196 or bright code 91. The background 48 form maps to
  // 44, and attributes such as 1 stay. None removes every escape and leaves all other text, box
  // characters included, as it was.
  const Case cases[] = {
      {esc + "38;2;37;99;235mx" + kOff, ColourLevel::TrueColour, esc + "38;2;37;99;235mx" + kOff},
      {esc + "38;2;37;99;235mx" + kOff, ColourLevel::Palette256, esc + "38;5;27mx" + kOff},
      {esc + "38;2;255;0;0mx", ColourLevel::Palette256, esc + "38;5;196mx"},
      {esc + "38;2;128;128;128mx", ColourLevel::Palette256, esc + "38;5;244mx"},
      {esc + "38;5;200mx", ColourLevel::Palette256, esc + "38;5;200mx"},
      {esc + "38;2;255;0;0mx", ColourLevel::Basic16, esc + "91mx"},
      {esc + "38;5;196mx", ColourLevel::Basic16, esc + "91mx"},
      {esc + "38;5;4mx", ColourLevel::Basic16, esc + "34mx"},
      {esc + "33mx", ColourLevel::Basic16, esc + "33mx"},
      {esc + "48;2;0;0;238mx", ColourLevel::Basic16, esc + "44mx"},
      {esc + "1;38;2;0;205;0mx", ColourLevel::Basic16, esc + "1;32mx"},
      {esc + "38;2;37;99;235mx" + kOff + ", " + esc + "1my", ColourLevel::None, "x, y"},
      {"plain ─ text", ColourLevel::None, "plain ─ text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduceColour(c.in, c.level), c.want) << c.in << " level " << int(c.level);
  }
}

// ---- Fitting

TEST(FitColumnWidths, WidenAndNarrow) {
  // cells builds a row whose cells are runs of x with the given display widths.
  auto cells = [](std::initializer_list<int> widths) {
    Row r;
    for (int w : widths) r.push_back(std::string(static_cast<size_t>(w), 'x'));
    return r;
  };
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<Row> rows;
    int width;
    std::vector<int> want;
  };
  // Natural width is the widest cell or heading plus two for padding, so A over a 4-wide cell
  // gives 6 and BB over 1 gives 4. Extra width goes one column at a time to the narrowest,
  // leftmost on ties: 3,3,5 becomes 4,3,5 at 12, 5,5,5 at 15 and 6,5,5 at 16. The last case
  // narrows 7,7,7 to 4,4,4.
  const Case cases[] = {
      {"natural widths for no width", {"A", "BB"}, {cells({4, 1})}, 0, {6, 4}},
      {"natural widths for a negative width", {"A", "BB"}, {cells({4, 1})}, -5, {6, 4}},
      {"exact fit stays", {"A", "BB"}, {cells({4, 1})}, 10, {6, 4}},
      {"widen the narrowest, leftmost first", {"A", "B", "C"}, {cells({1, 1, 3})}, 12, {4, 3, 5}},
      {"widen in rounds", {"A", "B", "C"}, {cells({1, 1, 3})}, 15, {5, 5, 5}},
      {"widen past equal widths", {"A", "B", "C"}, {cells({1, 1, 3})}, 16, {6, 5, 5}},
      // 12+10 > 20: the column of half the width or more gives first,
      // although the second is far wider than most of its cells.
      {"columns of half the width first",
       {"H", "X"},
       {cells({10, 8}), cells({10, 1})},
       20,
       {10, 10}},
      {"half-width ties go left", {"A", "B"}, {cells({10, 10})}, 21, {10, 11}},
      // Medians 4, 1, 9: the middle column gives until its excess equals
      // the first column's; choosing the first column ends that pass and
      // the widest columns give the rest, leftmost first.
      {"median pass stops at the first column",
       {"NAME", "X", "DESC"},
       {cells({1, 12, 9}), cells({10, 1, 9})},
       30,
       {10, 9, 11}},
      {"widest last", {"A", "B", "C"}, {cells({5, 5, 5})}, 12, {4, 4, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitColumnWidths(c.headers, c.rows, c.width), c.want) << c.name;
  }
}

TEST(FitColumnWidths, AlwaysSpansTheWidth) {
  const Stations s = sampleStations();
  auto headers = stationTableHeaders("7f3a");
  auto rows = stationTableRows(s, "7f3a");
  // Widths down to 1 go below the padding of all seven columns, yet the sum still equals width and
  // no column goes negative.
  for (int width = 1; width <= 150; ++width) {
    auto w = fitColumnWidths(headers, rows, width);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0), width) << width;
    for (int x : w) EXPECT_GE(x, 0) << width;
  }
}

// ---- Rendering

TEST(RenderFittedTable, LaysOutCells) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<Row> rows;
    int width;
    std::string want;
  };
  // Each cell gets one space on both sides and is padded to its column, the rule spans the full
  // width, and the last line has no newline. Wrapping prefers blanks, then the point after a
  // hyphen, and splits a word only when it is longer than the line. PERIPHERALS in a 7-wide column
  // keeps 4 characters plus the ellipsis, and the wide characters take two columns each.
  const Case cases[] = {
      {"widened to the width",
       {"ID", "NAME"},
       {{"7", "lab"}},
       14,
       " ID     NAME  \n" + rule(14) + "\n 7      lab   "},
      {"wraps at blanks",
       {"ID", "NOTE"},
       {{"7", "alpha beta gamma"}},
       17,
       " ID  NOTE        \n" + rule(17) + "\n 7   alpha beta  \n     gamma       "},
      {"breaks after hyphens",
       {"ID", "NOTE"},
       {{"7", "line-2-rack"}},
       14,
       " ID  NOTE     \n" + rule(14) + "\n 7   line-2-  \n     rack     "},
      {"splits a word longer than the line",
       {"ID", "NOTE"},
       {{"7", "abcdefghij"}},
       10,
       " ID  NOTE \n" + rule(10) + "\n 7   abcd \n     efgh \n     ij   "},
      {"a long word starts on its own line",
       {"ID", "NOTE"},
       {{"7", "ab cdefghij"}},
       10,
       " ID  NOTE \n" + rule(10) + "\n 7   ab   \n     cdef \n     ghij "},
      {"cuts a heading with an ellipsis",
       {"ID", "PERIPHERALS"},
       {{"7", "12"}},
       11,
       " ID  PERI… \n" + rule(11) + "\n 7   12    "},
      {"wide characters wrap by their columns",
       {"ID", "NAME"},
       {{"7", "\u65e5\u672c\u8a9e\u65e5\u672c"}},
       11,
       " ID  NAME  \n" + rule(11) + "\n 7   \u65e5\u672c  \n     \u8a9e\u65e5  \n     \u672c    "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderFittedTable(c.headers, c.rows, c.width), c.want) << c.name;
  }
}

TEST(RenderFittedTable, ColourCodesTakeNoRoom) {
  const std::string red = "\x1b[31m";
  // Fits by display width although its bytes would not.
  auto fits = renderFittedTable({"L"}, {{red + "rack" + kOff}}, 6);
  EXPECT_EQ(fits, " L    \n" + rule(6) + "\n " + red + "rack" + kOff + " ");

  // A colour that spans a line break is closed at the end of the line and
  // opened again on the next, so padding stays uncoloured.
  auto wrapped = renderFittedTable({"L"}, {{red + "long red text" + kOff}}, 10);
  EXPECT_EQ(wrapped, " L        \n" + rule(10) + "\n " + red + "long red" + kOff + " \n " + red +
                         "text" + kOff + "     ");
}

TEST(RenderFittedTable, NaturalWidthIsTheSharedLook) {
  const Stations s = sampleStations();
  auto headers = stationTableHeaders("7f3a");
  auto rows = stationTableRows(s, "7f3a");
  // The summed natural widths are the width at which fitting changes nothing, so both 0 and that
  // sum must match renderTableString.
  auto natural = fitColumnWidths(headers, rows, 0);
  int sum = std::accumulate(natural.begin(), natural.end(), 0);
  EXPECT_EQ(renderStationTable(s, "7f3a", 0), renderTableString(headers, rows));
  EXPECT_EQ(renderStationTable(s, "7f3a", sum), renderTableString(headers, rows));
}

TEST(RenderFittedTable, EveryWidthEndsAndSpansIt) {
  // Down to columns with no room at all: every line is exactly as wide as
  // asked and the rendering ends.
  const Stations s = sampleStations();
  for (int width = 1; width <= 120; ++width) {
    std::string table = renderStationTable(s, "7f3a", width);
    for (const auto& line : splitLines(table)) {
      // Lines holding colour codes are measured by display width, so the codes count for nothing.
      EXPECT_EQ(textfmt::displayWidth(line), static_cast<size_t>(width)) << width << ": " << line;
    }
  }
}

TEST(RenderFittedTable, TinyWidths) {
  const std::vector<std::string> headers{"ID", "NAME"};
  const std::vector<Row> rows{{"7", "\u65e5\u672c lab-3"}};
  struct Case {
    int width;
    std::string want;
  };
  // Widths 1 to 3 leave no room for any content in two padded columns, so every line is blank
  // padding or rule of that width.
  const Case cases[] = {
      {1, " \n" + rule(1) + "\n "},
      {2, "  \n" + rule(2) + "\n  "},
      {3, "   \n" + rule(3) + "\n   "},
      // The name column has room for one character: its heading is the
      // ellipsis alone, wide characters have no place, and the rest of the
      // name stands one character a line.
      {5, "   … \n" + rule(5) + "\n   l \n   a \n   b \n   - \n   3 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderFittedTable(headers, rows, c.width), c.want) << c.width;
  }
}

// ---- Printing

TEST(PrintStationTable, FollowsTheTerminal) {
  const Stations s = sampleStations();
  struct Case {
    std::string name;
    TerminalInfo term;
    std::string want;
  };
  std::string natural = renderStationTable(s, "", 0);
  // Not a terminal drops colour whatever level TerminalInfo holds, and it ignores the width 200. A
  // terminal of width 0 keeps the level's colours at natural widths.
  const Case cases[] = {
      {"not a terminal: natural widths, no colour",
       {false, 200, ColourLevel::TrueColour},
       reduceColour(natural, ColourLevel::None) + "\n"},
      {"terminal of unknown size: natural widths",
       {true, 0, ColourLevel::TrueColour},
       natural + "\n"},
      {"terminal: fitted, colour reduced",
       {true, 100, ColourLevel::Palette256},
       reduceColour(renderStationTable(s, "", 100), ColourLevel::Palette256) + "\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    printStationTable(s, "", out, c.term);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }

  std::ostringstream out;
  printStationTable(s, "", out, {true, 100, ColourLevel::Palette256});
  // The #ff0000 label reaches a 256-colour terminal as palette 196.
  EXPECT_NE(out.str().find("\x1b[38;5;196mline-2"), std::string::npos);
  for (const auto& line : splitLines(out.str())) {
    // The text ends in a newline, so its last split piece is empty and is skipped.
    if (!line.empty()) {
      EXPECT_EQ(textfmt::displayWidth(line), 100u) << line;
    }
  }

  std::ostringstream plain;
  printStationTable(s, "", plain, {false, 0, ColourLevel::None});
  EXPECT_EQ(plain.str().find('\x1b'), std::string::npos);

  std::ostringstream none;
  // No Stations prints the message, even with an active id and a wide colour terminal.
  printStationTable(Stations(), "7f3a", none, {true, 80, ColourLevel::TrueColour});
  EXPECT_EQ(none.str(), "No stations connected.\n");
}

}  // namespace
}  // namespace tavrik
