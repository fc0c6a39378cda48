/*
 * Exercises the emulator at its limits: a four-megabyte frame in one write, sequences and
 * characters cut at a piece boundary, control sequences with more arguments than are kept, and
 * sizes beyond the largest screen. Each case builds its own 80 by 24 emulator, so no sequence
 * state carries from one case to the next. The helpers read through a Screen, which holds the
 * emulator's lock while it lives, so a helper must not be called while the same thread still holds
 * a Screen.
 */
#include "cli/internal/tui/emulator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tui {
namespace {

// Row y of the screen as text, empty cells as blanks, trailing blanks cut.
std::string row(const Emulator& vt, int y) {
  auto s = vt.screen();
  std::string line;
  Cell c;
  for (int x = 0; x < s.cols(); ++x) {
    s.cell(x, y, &c);
    // Blank for an empty cell, the byte itself for ASCII and '?' for anything wider, so a cell
    // holding é reads as '?'.
    line += c.chars[0] == 0 ? ' ' : c.chars[0] < 0x80 ? static_cast<char>(c.chars[0]) : '?';
  }
  // When the row is all blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
  // is empty.
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

std::pair<int, int> size(const Emulator& vt) {
  auto s = vt.screen();
  return {s.cols(), s.rows()};
}

// The second argument is a length in bytes, not a count: pieces are added until at least that many
// bytes are there, so repeated(";1", 36) is 18 copies. The reserve covers an overshoot of up to
// one piece.
std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

constexpr size_t k4MiB = 4 << 20;

TEST(Emulator, TakesAFourMegabyteFrameInOneWrite) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"plain text", repeated("x", k4MiB)},
      {"two-byte characters", repeated("é", k4MiB)},
      {"text and colours", repeated("\x1b[31mred\x1b[0m plain ", k4MiB)},
      {"one window title", "\x1b]2;" + repeated("t", k4MiB) + "\x07"},
      {"one sequence of parameters", "\x1b[" + repeated("1;", k4MiB) + "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator vt(80, 24);
    (void)vt.write(c.frame);
    (void)vt.write("\x1b[0m\x1b[H\x1b[2Jafter");
    // A write that left the emulator inside a sequence would swallow the reset, home and clear
    // that follow, and "after" would not be on row 0 with the cursor at column 5.
    EXPECT_EQ(row(vt, 0), "after");
    EXPECT_EQ(vt.screen().cursorCol(), 5);
  }
}

TEST(Emulator, ASequenceOrCharacterCutBetweenPiecesStaysWhole) {
  // Carriage returns fill the piece before the cut and print nothing.
  auto cutAt = [](size_t keep, std::string_view rest) {
    // E.g. keep 1 with "é" gives 4095 carriage returns and the byte 0xC3 in the first 4096-byte
    // piece, and 0xA9 in the second.
    return std::string(Emulator::kWritePiece - keep, '\r') + std::string(rest);
  };
  Emulator vt(80, 24);
  (void)vt.write(cutAt(1, "é"));
  Cell c;
  vt.screen().cell(0, 0, &c);
  EXPECT_EQ(c.chars[0], 0xE9u);

  (void)vt.write(cutAt(3, "\x1b[31mR"));
  vt.screen().cell(0, 0, &c);
  EXPECT_EQ(c.chars[0], static_cast<uint32_t>('R'));
  EXPECT_EQ(c.fg, Color::indexed(1));

  // Cut right after ESC [; the carriage returns bring the cursor back to column 0 of row 0, which
  // the answer gives counted from 1.
  EXPECT_EQ(vt.write(cutAt(2, "\x1b[6n")), "\x1b[1;1R") << "the query is answered";
}

TEST(Emulator, KeepsTheFirstSixteenArgumentsOfASequence) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string wantRow0;
    std::pair<int, int> wantCursor;
  };
  const Case cases[] = {
      {"the arguments beyond go", {"\x1b[5;10" + repeated(";1", 36) + "H"}, "", {9, 4}},
      {"cut between writes",
       {"\x1b[5;10" + repeated(";1", 18), repeated(";1", 18) + "H"},
       "",
       {9, 4}},
      {"colons count", {"ab\x1b[" + repeated(":", 20) + "mcd"}, "abcd", {4, 0}},
      {"text after the sequence stays whole",
       {"\x1b[" + repeated("1;", 40) + "m" + repeated(";", 20) + "9"},
       repeated(";", 20) + "9",
       {21, 0}},
      {"text alone stays whole", {repeated(";", 40) + "9"}, repeated(";", 40) + "9", {41, 0}},
      {"an escape starts a new sequence", {"\x1b[" + repeated("1;", 40), "\x1b[5;10H"}, "", {9, 4}},
      {"a cancelled sequence ends",
       {"\x1b[" + repeated("1;", 40) + "\x18" + repeated(";", 20)},
       repeated(";", 20),
       {20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator vt(80, 24);
    for (const std::string& w : c.writes) (void)vt.write(w);
    EXPECT_EQ(row(vt, 0), c.wantRow0);
    auto s = vt.screen();
    EXPECT_EQ(std::make_pair(s.cursorCol(), s.cursorRow()), c.wantCursor);
  }

  // The sixteenth argument is the last one kept.
  Emulator vt(80, 24);
  (void)vt.write("\x1b[" + repeated("0;", 30) + "31;4mX");
  Cell c;
  vt.screen().cell(0, 0, &c);
  // repeated("0;", 30) is fifteen zeros, so 31 is the sixteenth argument and sets red; the
  // sixteenth separator and the 4 after it are dropped, so no underline.
  EXPECT_EQ(c.fg, Color::indexed(1));
  EXPECT_EQ(c.attrs & kUnderline, 0);
}

TEST(Emulator, KeepsASizeBeyondTheLargestScreenToIt) {
  struct Case {
    const char* name;
    std::pair<int, int> asked;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"as many cells as an int holds", {46340, 46340}, {1000, 1000}},
      {"four hundred million cells", {20000, 20000}, {1000, 1000}},
      {"wide only", {46340, 50}, {1000, 50}},
      {"tall only", {132, 46340}, {132, 1000}},
      {"the largest itself", {1000, 1000}, {1000, 1000}},
      {"no rows changes nothing", {46340, 0}, {80, 24}},
      {"negative changes nothing", {-1, 46340}, {80, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator vt(80, 24);
    vt.resize(c.asked.first, c.asked.second);
    EXPECT_EQ(size(vt), c.want);
    // Still a working screen, at its far corner too.
    (void)vt.write("\x1b[99999;99999Hz\x1b[Hok");
    EXPECT_EQ(row(vt, 0), "ok");
    Cell corner;
    vt.screen().cell(c.want.first - 1, c.want.second - 1, &corner);
    EXPECT_EQ(corner.chars[0], static_cast<uint32_t>('z'));
  }
  Emulator huge(46340, 46340);
  EXPECT_EQ(size(huge), std::make_pair(1000, 1000));
}

}  // namespace
}  // namespace tui
