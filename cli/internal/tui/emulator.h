// The remote screen: a VT100/xterm terminal emulator (libvterm) behind one
// lock, which writes and resizes take and which a reader holds for a whole
// frame, so that a frame never shows half of a write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace tui {

// A cell's colour: a palette index, the default foreground or background,
// or a 24-bit colour.
struct Color {
  enum class Kind : uint8_t { kDefaultFg, kDefaultBg, kIndexed, kRgb };
  Kind kind = Kind::kDefaultFg;
  uint8_t index = 0;            // kIndexed
  uint8_t r = 0, g = 0, b = 0;  // kRgb

  static Color defaultFg() { return {Kind::kDefaultFg}; }
  static Color defaultBg() { return {Kind::kDefaultBg}; }
  static Color indexed(uint8_t i) { return {Kind::kIndexed, i}; }
  static Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::kRgb, 0, r, g, b}; }
  bool operator==(const Color&) const = default;
};

// Attribute bits of a cell.
enum Attr : uint8_t {
  kBold = 1,
  kItalic = 2,
  kUnderline = 4,
  kBlink = 8,
  kReverse = 16,
};

struct Cell {
  static constexpr int kMaxChars = 6;
  // The character and its combining marks, 0-terminated; chars[0] is 0 for
  // an empty cell and kContinuation right of a wide character.
  uint32_t chars[kMaxChars] = {};
  int width = 1;  // 2 for a wide character
  uint8_t attrs = 0;
  Color fg = Color::defaultFg();
  Color bg = Color::defaultBg();

  static constexpr uint32_t kContinuation = 0xFFFFFFFF;
  bool continuation() const { return chars[0] == kContinuation; }
  // Holds a character other than a blank.
  bool hasText() const { return chars[0] != 0 && chars[0] != ' ' && !continuation(); }
};

class Emulator {
 public:
  // The largest screen it holds, beyond the largest real terminal: the
  // emulator keeps every cell of both screens, so a size the remote side
  // names is cut to this.
  static constexpr int kMaxCols = 1000;
  static constexpr int kMaxRows = 1000;
  // Output is interpreted in pieces of at most this many bytes: libvterm
  // decodes a run of text on the stack, four bytes a character.
  static constexpr size_t kWritePiece = 4096;

  // UTF-8, alternate screen on, cursor at the top left; a size beyond the
  // largest screen is cut to it.
  Emulator(int cols, int rows);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Interprets terminal output. Gives what a terminal answers to the queries
  // in it (cursor position, device attributes), which goes back as input.
  std::string write(std::string_view bytes);
  // A size below one column or one row leaves the emulator as it is; one
  // beyond kMaxCols or kMaxRows is cut to them.
  void resize(int cols, int rows);

  // The modes a program on the remote side set, which change what keys send.
  bool applicationCursorKeys();
  bool bracketedPaste();

  // A consistent look at the screen: holds the lock while it lives.
  class Screen {
   public:
    int cols() const { return cols_; }
    int rows() const { return rows_; }
    int cursorCol() const { return cursorCol_; }
    int cursorRow() const { return cursorRow_; }
    bool cursorVisible() const { return cursorVisible_; }
    // The cell at column x and row y, from 0; inside the screen.
    void cell(int x, int y, Cell* out) const;

   private:
    friend class Emulator;
    Screen(const Emulator& e);
    std::unique_lock<std::mutex> lock_;
    const Emulator& e_;
    int cols_ = 0, rows_ = 0, cursorCol_ = 0, cursorRow_ = 0;
    bool cursorVisible_ = true;
  };
  Screen screen() const { return Screen(*this); }

 private:
  // libvterm (0.1) writes past the sixteen arguments it keeps of a control
  // sequence given more, so the output loses those beyond: its separators
  // and digits up to the sequence's end. Gives bytes, or what is left of
  // them in kept.
  static constexpr int kMaxSeparators = 15;
  enum class Seq : uint8_t { kText, kEscape, kLeader, kArguments };
  std::string_view dropExtraArguments(std::string_view bytes, std::string& kept);
  std::string drainOutput();

  mutable std::mutex mu_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursorVisible_ = true;
  // Where the output stands in a control sequence, across writes.
  Seq seq_ = Seq::kText;
  int separators_ = 0;
};

}  // namespace tui
