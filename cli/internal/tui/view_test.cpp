/*
 * Tests of the console view. Most tests build a model over a stream that sends nothing, give it a
 * window size, feed it remote output or set its size, mode and state, then compare what
 * composeView draws: either whole, with escapes shown as "\e", or with the escapes stripped and
 * split into lines. The cases cover windows too small to draw, a smaller remote screen on the
 * letterbox, a larger one that scrolls and marks hidden text, and the cursor place handed back.
 * They also cover wide characters, the bars after the session ends and in command mode, the help
 * box, and the helpers cellSGR and rowHasContent.
 */
#include "cli/internal/tui/view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tui {
namespace {

// Its sends and closes succeed and Recv returns EndOfStream() at once, so a model can be built and
// drawn without a station behind it.
class NoStream : public TtyStream {
 public:
  errs::Error Send(const ap::TtyClientMessage&) override { return {}; }
  errs::Result<ap::TtyServerMessage> Recv() override { return EndOfStream(); }
  errs::Error CloseSend() override { return {}; }
};

// The path given here is what the title bars below expect. Only the window size is set; the
// negotiated size stays as NewModel leaves it.
Model console(int width, int height) {
  Model m = NewModel(callctx::Context(), std::make_shared<NoStream>(), "lab-01/console.tty0");
  m.Width = width;
  m.Height = height;
  return m;
}

// Escape sequences written as \e, so goldens read as text.
std::string visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only ESC is rewritten; every other byte, multibyte box characters included, passes through
    // as is.
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The text without its colour and attribute sequences.
std::string plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only CSI sequences are dropped. Parameter bytes are skipped up to the final byte in
    // 0x40..0x7e, and i is set to that byte so the loop's ++i steps past it. For "\e[0;1mA", j
    // stops on 'm' and the next byte kept is 'A'. An unterminated sequence eats the rest of the
    // string.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\n', start);
    // Empty pieces are kept, so a trailing "\n" yields an empty last line; the size asserts below
    // count rows this way.
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(ComposeView, SmallWindowsShowOnlyThatTheyAreTooSmall) {
  // Width 19 is below kMinWidth, height 4 below kMinHeight, and 0 x 0 is below both. The help mode
  // gets the same answer.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{19, 40}, {80, 4}, {0, 0}}) {
    Model m = console(w, h);
    EXPECT_EQ(composeView(m), "Terminal too small");
    m.Mode = InputMode::kHelp;
    EXPECT_EQ(composeView(m), "Terminal too small");
  }
  // The smallest window that is drawn: a terminal one row high.
  Model m = console(20, 5);
  // At 20 x 5 the title and the status bar take a row each and the border two more, leaving one
  // remote row. Both bars are cut to 20 columns, so "Quit" shows as "Q".
  std::vector<std::string> got = lines(plain(composeView(m)));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "  TAVRIK  lab-01/co ");
  EXPECT_EQ(got[1], "╭──────────────────╮");
  EXPECT_EQ(got[2], "│                  │");
  EXPECT_EQ(got[3], "╰──────────────────╯");
  EXPECT_EQ(got[4], " ^A ? Help   ^A X Q ");
}

TEST(ComposeView, ASmallRemoteScreenSitsTopLeftOnTheLetterbox) {
  Model m = console(34, 9);
  // The text is fed before the resize, and the resize keeps it. "hi" is bold red, and " ok" has
  // default colours after the reset.
  m.Feed("\x1b[1;31mhi\x1b[0m ok");
  m.VT->resize(20, 3);
  m.NegotiatedCols = 20;
  m.NegotiatedRows = 3;
  // The border is 22 wide, so 34 - 22 = 12 letterbox columns follow each bordered row. 9 rows
  // minus the two bars and 5 bordered rows leave 2 full-width letterbox rows. The bars are cut at
  // 34 columns. A new cell sequence starts where the attributes change, after "hi".
  const std::string want =
      "\\e[0;1;38;5;252;48;5;235m  TAVRIK  lab-01/console.tty0  \\e[0;1;38;5;34;48;5;235mCo"
      "\\e[0;1;38;5;252;48;5;235m \\e[0m\n"
      "\\e[38;5;240m╭────────────────────╮\\e[0m\\e[0;48;5;236m            \\e[0m\n"
      "\\e[38;5;240m│\\e[0m\\e[0;1;31;49mhi\\e[0;39;49m ok               \\e[0m\\e[38;5;240m│\\e[0m"
      "\\e[0;48;5;236m            \\e[0m\n"
      "\\e[38;5;240m│\\e[0m                    \\e[0m\\e[38;5;240m│\\e[0m"
      "\\e[0;48;5;236m            \\e[0m\n"
      "\\e[38;5;240m│\\e[0m                    \\e[0m\\e[38;5;240m│\\e[0m"
      "\\e[0;48;5;236m            \\e[0m\n"
      "\\e[38;5;240m╰────────────────────╯\\e[0m\\e[0;48;5;236m            \\e[0m\n"
      "\\e[0;48;5;236m                                  \\e[0m\n"
      "\\e[0;48;5;236m                                  \\e[0m\n"
      "\\e[0;38;5;240;48;5;235m \\e[0;1;38;5;33;48;5;235m^A\\e[0;38;5;240;48;5;235m ? Help   "
      "\\e[0;1;38;5;33;48;5;235m^A\\e[0;38;5;240;48;5;235m X Quit \\e[0;1;38;5;33;48;5;235mRemote: "
      "20"
      "\\e[0;38;5;240;48;5;235m \\e[0m";
  EXPECT_EQ(visible(composeView(m)), want);
}

TEST(ComposeView, TheStatusBarEndsWithTheSizesAtTheRight) {
  Model m = console(100, 30);
  m.NegotiatedCols = 80;
  m.NegotiatedRows = 24;
  m.Connected = true;
  // The local size is 100 - 2 by 30 - 4: the two side borders, the two bars and the top and bottom
  // border rows. The status bar has 22 columns of keys, 50 of padding and 28 of sizes, which makes
  // 100.
  std::vector<std::string> got = lines(plain(composeView(m)));
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got[29],
            " ^A ? Help   ^A X Quit" + std::string(50, ' ') + "Remote: 80×24  Local: 98×26 ");
  // 80 x 24 in its border, then the letterbox to the right and below.
  EXPECT_EQ(
      got[1], "╭" + [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "─";
        return s;
      }() + "╮" + std::string(18, ' '));
  // Rows 1 to 26 hold the 24 remote rows in their border; rows 27 and 28 are letterbox, and the 18
  // columns right of the 82-wide border are letterbox as well.
  EXPECT_EQ(got[26].substr(0, 3), "╰");
  EXPECT_EQ(got[27], std::string(100, ' '));
  EXPECT_EQ(got[28], std::string(100, ' '));
  const std::string raw = composeView(m);
  EXPECT_NE(raw.find("\x1b[0;48;5;236m" + std::string(18, ' ')), std::string::npos);
}

TEST(ComposeView, TheStatusBarSaysWhenTheStationsSizeIsCut) {
  struct Case {
    const char* name;
    int cols, rows;
    std::string info;
  };
  // Each side is cut to 1000 on its own, and a side of exactly 1000 is kept without the "cut to"
  // note.
  const Case cases[] = {
      {"both", 46340, 46340, "Remote: 46340×46340, cut to 1000×1000  Local: 98×26"},
      {"columns only", 20000, 50, "Remote: 20000×50, cut to 1000×50  Local: 98×26"},
      {"the largest is kept", 1000, 1000, "Remote: 1000×1000  Local: 98×26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = console(100, 30);
    (void)m.Update(TtyOpenedMsg{c.cols, c.rows, false});
    (void)m.Update(TtyResizeMsg{c.cols, c.rows});
    // The huge cursor move is clamped to the last cell, and moving 2 left lets "end" finish at the
    // right edge. Row 27 is the last remote row in view.
    m.Feed("\x1b[99999;99999H\x1b[2Dend");
    std::vector<std::string> got = lines(plain(composeView(m)));
    ASSERT_EQ(got.size(), 30u);
    const std::string status = got[29];
    ASSERT_GE(status.size(), c.info.size() + 1);
    EXPECT_EQ(status.substr(status.size() - c.info.size() - 1), c.info + " ");
    // The view follows the cursor to the far corner of the kept screen.
    EXPECT_NE(got[27].find("end│"), std::string::npos) << got[27];
  }
}

TEST(ComposeView, BeforeTheStationNamesASizeTheScreenIsCutWithoutLetterbox) {
  Model m = console(60, 12);
  // Without a negotiated size there is no letterbox colour and no sizes in the status bar (22 + 38
  // = 60 columns). The default 80 x 24 emulator is seen through a 58 x 8 view.
  std::string out = composeView(m);
  EXPECT_EQ(out.find("48;5;236"), std::string::npos);
  std::vector<std::string> got = lines(plain(out));
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[11], " ^A ? Help   ^A X Quit" + std::string(38, ' '));
  // 58 x 8 of the 80 x 24 emulator.
  EXPECT_EQ(got[2], "│" + std::string(58, ' ') + "│");
}

TEST(ComposeView, ALargeRemoteScreenFollowsTheCursorAndMarksHiddenText) {
  Model m = console(100, 30);
  m.VT->resize(132, 50);
  m.NegotiatedCols = 132;
  m.NegotiatedRows = 50;
  // Text left of the view on its first row, right of it on its second,
  // on both sides of its last; the cursor at column 120, row 45.
  m.Feed("\x1b[21;1Hleft\x1b[22;125Hright\x1b[46;2Hboth\x1b[46;130Hend\x1b[46;121H");
  std::optional<std::pair<int, int>> cursor;
  std::vector<std::string> got = lines(plain(composeView(m, &cursor)));
  ASSERT_EQ(got.size(), 30u);
  // Columns 23 to 120 and rows 20 to 45 are in view.
  EXPECT_EQ(got[2], "◂" + std::string(98, ' ') + "│");
  EXPECT_EQ(got[3], "│" + std::string(98, ' ') + "▸");
  EXPECT_EQ(got[4], "│" + std::string(98, ' ') + "│");
  EXPECT_EQ(got[27], "◂" + std::string(98, ' ') + "▸");
  // No letterbox: the remote screen is larger.
  EXPECT_EQ(got[29].substr(got[29].find("Remote")), "Remote: 132×50  Local: 98×26 ");
  ASSERT_TRUE(cursor);
  // The window place adds 1 for the left border and 2 for the title bar and top border, which
  // gives (98, 27).
  EXPECT_EQ(*cursor, std::make_pair(1 + 120 - 23, 2 + 45 - 20));
}

TEST(ComposeView, ShowsTheRemoteCursorWhereItIsDrawn) {
  Model m = console(40, 10);
  m.Feed("$ ls");
  std::optional<std::pair<int, int>> cursor;
  composeView(m, &cursor);
  // "$ ls" leaves the cursor at column 4 of row 0, so its window place is (4 + 1, 0 + 2).
  EXPECT_EQ(cursor, std::make_pair(5, 2));
  EXPECT_EQ(m.View().cursor, cursor);

  m.Feed("\x1b[?25l");
  // The same optional is reused, so each call must reset it when the cursor is not drawn.
  composeView(m, &cursor);
  EXPECT_FALSE(cursor) << "hidden by the remote side";
  m.Feed("\x1b[?25h");
  m.Mode = InputMode::kHelp;
  composeView(m, &cursor);
  EXPECT_FALSE(cursor) << "under the help";
  m.Mode = InputMode::kNormal;
  m.Connected = false;
  composeView(m, &cursor);
  EXPECT_FALSE(cursor) << "after the end";
}

TEST(ComposeView, WideCharactersTakeTwoCellsAndAreCutAtTheEdge) {
  // "日本語x" fills 3 x 2 + 1 = 7 of the 18 columns, leaving 11 blanks. The final "\x1b[H" puts the
  // cursor home so that the view does not scroll.
  Model m = console(20, 6);  // a view 18 columns wide
  m.Feed("日本語x\x1b[2;18H字\x1b[H");
  std::vector<std::string> got = lines(plain(composeView(m)));
  EXPECT_EQ(got[2], "│日本語x" + std::string(11, ' ') + "│");
  // A wide character at the last column of the view shows as a blank.
  EXPECT_EQ(got[3], "│" + std::string(18, ' ') + "▸");
}

TEST(ComposeView, TheBarsSayWhenTheSessionEnded) {
  struct Case {
    const char* name;
    errs::Error err;
    std::string wantTitle;
  };
  const Case cases[] = {
      {"the station closed it", EndOfStream(),
       "  TAVRIK  lab-01/console.tty0  Disconnected: the station closed the session"},
      {"it failed", errs::New("tty_gone: removed"),
       "  TAVRIK  lab-01/console.tty0  Disconnected: the session with the station ended "
       "unexpectedly"},
      {"no reason", errs::Canceled(), "  TAVRIK  lab-01/console.tty0  Disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = console(120, 10);
    m.Connected = false;
    m.Err = c.err;
    std::vector<std::string> got = lines(plain(composeView(m)));
    // The title row is padded with spaces to the full 120 columns. The status row is 38 columns of
    // text plus 82 of padding.
    EXPECT_EQ(got[0], c.wantTitle + std::string(120 - c.wantTitle.size() + 2, ' ').substr(2));
    EXPECT_EQ(got[9], " Session ended. Press any key to exit." + std::string(82, ' '));
  }
  Model m = console(120, 10);
  m.Connected = false;
  m.Err = EndOfStream();
  // "Disconnected" is drawn bold in kDisconnected on the bar background.
  EXPECT_NE(composeView(m).find("\x1b[0;1;38;5;196;48;5;235mDisconnected: the station"),
            std::string::npos);
}

TEST(ComposeView, CommandModeSaysSoInTheStatusBar) {
  Model m = console(80, 10);
  m.Mode = InputMode::kCommand;
  const std::string out = composeView(m);
  // The command-mode text is drawn bold in kCommandText on the bar background.
  EXPECT_NE(out.find("\x1b[0;1;38;5;220;48;5;235m ** COMMAND MODE **  Enter command (? for help, "
                     "x/q to quit)"),
            std::string::npos);
}

TEST(ComposeView, TheHelpBoxAloneFillsTheWindow) {
  Model m = console(41, 13);
  m.Mode = InputMode::kHelp;
  // At 41 x 13 the 37-wide, 11-row box is centred with two columns on each side and one row above
  // and below.
  std::vector<std::string> got = lines(plain(composeView(m)));
  const std::vector<std::string> want = {
      "                                         ", "  ╭───────────────────────────────────╮  ",
      "  │                                   │  ", "  │   Ctrl+A is the command prefix.   │  ",
      "  │                                   │  ", "  │   Ctrl+A  X        Quit           │  ",
      "  │   Ctrl+A  ?        This help      │  ", "  │   Ctrl+A  Ctrl+A   Send Ctrl+A    │  ",
      "  │                                   │  ", "  │   Press any key to close          │  ",
      "  │                                   │  ", "  ╰───────────────────────────────────╯  ",
      "                                         ",
  };
  EXPECT_EQ(got, want);
  EXPECT_NE(composeView(m).find("\x1b[0;1;38;5;33mCtrl+A\x1b[0m"), std::string::npos);

  // Without room for the box, its lines alone.
  m.Width = 24;
  m.Height = 9;
  got = lines(plain(composeView(m)));
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], std::string(24, ' '));
  EXPECT_EQ(got[1], " Ctrl+A is the command  ");
  EXPECT_EQ(got[5], " Ctrl+A  Ctrl+A   Send  ");
  EXPECT_EQ(got[7], " Press any key to close ");
}

TEST(CellSGR, WritesAttributesThenColours) {
  struct Case {
    const char* sgr;  // what the remote side writes before "x"
    std::string want;
  };
  // Each sequence starts with a reset "0", then the attributes in the order 1, 3, 4, 5, 7, then
  // the foreground, then the background, with 39 and 49 for defaults. Palette 9 and 12 come out as
  // 91 and 104, while 16 and 200 stay in the 38;5 / 48;5 form, and RGB stays in the 38;2 form.
  const Case cases[] = {
      {"", "\x1b[0;39;49m"},
      {"\x1b[1;31m", "\x1b[0;1;31;49m"},
      {"\x1b[91;104m", "\x1b[0;91;104m"},
      {"\x1b[38;5;9;48;5;12m", "\x1b[0;91;104m"},
      {"\x1b[38;5;200m", "\x1b[0;38;5;200;49m"},
      {"\x1b[48;5;16m", "\x1b[0;39;48;5;16m"},
      {"\x1b[37;40m", "\x1b[0;37;40m"},
      {"\x1b[3;4;5;7m", "\x1b[0;3;4;5;7;39;49m"},
      {"\x1b[1;3;4;5;7;32;43m", "\x1b[0;1;3;4;5;7;32;43m"},
      {"\x1b[38;2;255;128;0m", "\x1b[0;38;2;255;128;0;49m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.sgr));
    Emulator vt(10, 2);
    vt.write(std::string(c.sgr) + "x");
    Cell cell;
    // "x" is the first character written, so it sits in the top-left cell.
    vt.screen().cell(0, 0, &cell);
    EXPECT_EQ(visible(cellSGR(cell)), visible(c.want));
  }
}

TEST(RowHasContent, CountsCharactersOtherThanBlanks) {
  Emulator vt(20, 2);
  // "a" is at column 2 and "b" at column 6, so [0,2) holds only blanks, and [7,20) holds none of
  // them. Row 1 is empty.
  vt.write("  a   b");
  auto s = vt.screen();
  EXPECT_FALSE(rowHasContent(s, 0, 0, 2));
  EXPECT_TRUE(rowHasContent(s, 0, 0, 3));
  EXPECT_TRUE(rowHasContent(s, 0, 3, 20));
  EXPECT_FALSE(rowHasContent(s, 0, 7, 20));
  EXPECT_FALSE(rowHasContent(s, 1, 0, 20));
}

}  // namespace
}  // namespace tui
