// What the console draws: a title bar, the remote screen in a rounded
// border and a status bar, or the help box alone. The remote screen is drawn
// cell by cell with its own colours; a larger remote screen scrolls to keep
// the cursor in view and marks rows with hidden text, a smaller one sits at
// the top left on a darker background.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cli/internal/tui/emulator.h"
#include "cli/internal/tui/model.h"

namespace tui {

// Palette colours of the console's own parts.
inline constexpr int kAccent = 33;  // key labels, sizes, help border
inline constexpr int kMuted = 240;  // status text, terminal border
inline constexpr int kConnected = 34;
inline constexpr int kDisconnected = 196;
inline constexpr int kCommandText = 220;
inline constexpr int kBarBackground = 235;
inline constexpr int kTitleText = 252;
inline constexpr int kLetterbox = 236;  // around a small remote screen

// The smallest window the console draws in.
inline constexpr int kMinWidth = 20;
inline constexpr int kMinHeight = 5;

// The whole window; cursor gets where the remote cursor is drawn, if it is.
std::string composeView(const Model& m, std::optional<std::pair<int, int>>* cursor = nullptr);
std::string renderTitleBar(const Model& m);
std::string renderStatusBar(const Model& m);
// The remote screen in its border, lines joined by "\n". cursor gets the
// remote cursor's place inside the block, when it is in view.
std::string renderBorderedTerminal(const Model& m,
                                   std::optional<std::pair<int, int>>* cursor = nullptr);
// The help box centred in a window of width by height.
std::string overlayHelp(int width, int height);

// The escape sequence of a cell's attributes and colours.
std::string cellSGR(const Cell& cell);
std::string fgCode(const Color& c);
std::string bgCode(const Color& c);
// Whether a cell of row y in columns [from, to) holds a character other
// than a blank, or part of a wide one.
bool rowHasContent(const Emulator::Screen& s, int y, int from, int to);

}  // namespace tui
