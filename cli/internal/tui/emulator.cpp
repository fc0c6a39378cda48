#include "cli/internal/tui/emulator.h"

#include <vterm.h>

#include <algorithm>

namespace tui {

namespace {

int onTermProp(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = val->boolean != 0;
  return 1;
}

const VTermScreenCallbacks kCallbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = onTermProp,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

Color colorOf(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    return foreground ? Color::defaultFg() : Color::defaultBg();
  }
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

Emulator::Emulator(int cols, int rows) {
  vt_ = vterm_new(std::clamp(rows, 1, kMaxRows), std::clamp(cols, 1, kMaxCols));
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kCallbacks, &cursorVisible_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() { vterm_free(vt_); }

std::string Emulator::drainOutput() {
  std::string out;
  char buf[256];
  while (size_t n = vterm_output_read(vt_, buf, sizeof buf)) out.append(buf, n);
  return out;
}

std::string_view Emulator::dropExtraArguments(std::string_view bytes, std::string& kept) {
  size_t from = 0;  // the bytes from here on are kept but not yet copied
  bool dropped = false;
  auto drop = [&](size_t at) {
    kept.append(bytes.substr(from, at - from));
    from = at + 1;
    dropped = true;
  };
  for (size_t at = 0; at < bytes.size(); ++at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    // As libvterm reads them: ESC starts over, CAN and SUB cancel, other
    // controls run in the middle of a sequence without ending it.
    if (c == 0x1b) {
      seq_ = Seq::kEscape;
      continue;
    }
    if (c == 0x18 || c == 0x1a) {
      seq_ = Seq::kText;
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    switch (seq_) {
      case Seq::kText:
        break;
      case Seq::kEscape:
        seq_ = c == '[' ? Seq::kLeader : Seq::kText;
        separators_ = 0;
        break;
      case Seq::kLeader:
        if (c >= 0x3c && c <= 0x3f) break;
        seq_ = Seq::kArguments;
        [[fallthrough]];
      case Seq::kArguments:
        if (c == ';' || c == ':') {
          if (separators_ < kMaxSeparators) {
            ++separators_;
          } else {
            // From here on the arguments go, up to the end of the sequence.
            separators_ = kMaxSeparators + 1;
            drop(at);
          }
        } else if (c >= '0' && c <= '9') {
          if (separators_ > kMaxSeparators) drop(at);
        } else {
          seq_ = Seq::kText;
        }
        break;
    }
  }
  if (!dropped) return bytes;
  kept.append(bytes.substr(from));
  return kept;
}

std::string Emulator::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string kept;
  const std::string_view input = dropExtraArguments(bytes, kept);
  std::string answers;
  // libvterm keeps a sequence or a character cut between pieces for the next.
  for (size_t at = 0; at < input.size(); at += kWritePiece) {
    const std::string_view piece = input.substr(at, kWritePiece);
    vterm_input_write(vt_, piece.data(), piece.size());
    answers += drainOutput();
  }
  return answers;
}

void Emulator::resize(int cols, int rows) {
  if (cols < 1 || rows < 1) return;
  rows = std::min(rows, kMaxRows);
  cols = std::min(cols, kMaxCols);
  std::lock_guard lock(mu_);
  // libvterm copies every cell even to the same size, which at the largest
  // screen takes a good part of a second.
  int nowRows = 0, nowCols = 0;
  vterm_get_size(vt_, &nowRows, &nowCols);
  if (rows == nowRows && cols == nowCols) return;
  vterm_set_size(vt_, rows, cols);
}

bool Emulator::applicationCursorKeys() {
  std::lock_guard lock(mu_);
  // libvterm keeps the mode to itself; what it makes of a cursor key shows it.
  vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE);
  return drainOutput() == "\x1bOA";
}

bool Emulator::bracketedPaste() {
  std::lock_guard lock(mu_);
  vterm_keyboard_start_paste(vt_);
  return !drainOutput().empty();
}

Emulator::Screen::Screen(const Emulator& e) : lock_(e.mu_), e_(e) {
  vterm_get_size(e.vt_, &rows_, &cols_);
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(e.vt_), &pos);
  cursorCol_ = pos.col;
  cursorRow_ = pos.row;
  cursorVisible_ = e.cursorVisible_;
}

void Emulator::Screen::cell(int x, int y, Cell* out) const {
  VTermScreenCell c;
  vterm_screen_get_cell(e_.screen_, VTermPos{.row = y, .col = x}, &c);
  int i = 0;
  for (; i < VTERM_MAX_CHARS_PER_CELL && i < Cell::kMaxChars - 1 && c.chars[i] != 0; ++i) {
    out->chars[i] = c.chars[i];
  }
  out->chars[i] = 0;
  out->width = c.width;
  out->attrs =
      static_cast<uint8_t>((c.attrs.bold ? kBold : 0) | (c.attrs.italic ? kItalic : 0) |
                           (c.attrs.underline ? kUnderline : 0) | (c.attrs.blink ? kBlink : 0) |
                           (c.attrs.reverse ? kReverse : 0));
  out->fg = colorOf(c.fg, true);
  out->bg = colorOf(c.bg, false);
}

}  // namespace tui
