/*
 * Translates between keys and the bytes a terminal exchanges for them. KeyToBytes turns a Key
 * (typed text, a paste, or a named stroke such as "ctrl+alt+up") into xterm-style bytes, and
 * KeyReader::parse turns incoming bytes back into Keys; the final-byte and tilde tables serve both
 * directions. KeyReader keeps unconsumed bytes in buf_ between feed calls, so an unfinished escape
 * sequence, UTF-8 character or possible paste end mark waits for more bytes unless flush forces it
 * out. Whether a bracketed paste is open, and its text so far, also carry across calls.
 */
#include "cli/internal/tui/keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Cursor keys and home and end: CSI or SS3, then this final byte.
struct FinalKey {
  std::string_view name;
  char final;
};
// Unmodified, the f1 to f4 entries (final 'P' and above) always go as SS3; the others only in
// application cursor mode.
constexpr std::array<FinalKey, 10> kFinalKeys = {{{"up", 'A'},
                                                  {"down", 'B'},
                                                  {"right", 'C'},
                                                  {"left", 'D'},
                                                  {"home", 'H'},
                                                  {"end", 'F'},
                                                  {"f1", 'P'},
                                                  {"f2", 'Q'},
                                                  {"f3", 'R'},
                                                  {"f4", 'S'}}};

// Editing and function keys: CSI, this number, "~".
struct TildeKey {
  std::string_view name;
  int code;
};
// Home and end are read here but never sent in this form: strokeBytes skips codes 1 and 4, so they
// go out as their kFinalKeys entries.
constexpr std::array<TildeKey, 14> kTildeKeys = {{{"insert", 2},
                                                  {"delete", 3},
                                                  {"pgup", 5},
                                                  {"pgdown", 6},
                                                  {"f5", 15},
                                                  {"f6", 17},
                                                  {"f7", 18},
                                                  {"f8", 19},
                                                  {"f9", 20},
                                                  {"f10", 21},
                                                  {"f11", 23},
                                                  {"f12", 24},
                                                  {"home", 1},
                                                  {"end", 4}}};

// Other numbers terminals send for the same keys (rxvt, the Linux console).
std::string_view tildeAlias(int code) {
  switch (code) {
    case 7:
      return "home";
    case 8:
      return "end";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    default:
      return {};
  }
}

struct Stroke {
  bool ctrl = false, alt = false, shift = false;
  std::string_view base;
};

// Prefixes may come in any order and repeat; one is taken only with something after it, so
// "shift+ctrl+up" gives ctrl, shift and "up", while "ctrl+" alone stays as the base.
Stroke splitStroke(std::string_view name) {
  Stroke s;
  for (;;) {
    if (name.size() > 5 && name.substr(0, 5) == "ctrl+") {
      s.ctrl = true;
      name.remove_prefix(5);
    } else if (name.size() > 4 && name.substr(0, 4) == "alt+") {
      s.alt = true;
      name.remove_prefix(4);
    } else if (name.size() > 6 && name.substr(0, 6) == "shift+") {
      s.shift = true;
      name.remove_prefix(6);
    } else {
      break;
    }
  }
  s.base = name;
  return s;
}

// Always in the order ctrl, alt, shift, so a name built from read bytes is one fixed string for
// each combination.
std::string withModifiers(bool ctrl, bool alt, bool shift, std::string_view base) {
  std::string name;
  if (ctrl) name += "ctrl+";
  if (alt) name += "alt+";
  if (shift) name += "shift+";
  name += base;
  return name;
}

// xterm's modifier parameter: 1 plus shift 1, alt 2, ctrl 4.
int modifierParam(const Stroke& s) {
  // E.g. ctrl+shift is 1 + 1 + 4 = 6, so ctrl+shift+up goes as ESC [1;6A.
  return 1 + (s.shift ? 1 : 0) + (s.alt ? 2 : 0) + (s.ctrl ? 4 : 0);
}

std::optional<char> controlByte(std::string_view base) {
  if (base.size() != 1) {
    if (base == "space") return '\0';
    return std::nullopt;
  }
  const char c = base[0];
  // Letters map to 0x01-0x1A: 'c' (0x63) minus 0x60 is 0x03.
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 0x60);
  switch (c) {
    case '@':
      return '\0';
    case '[':
      return '\x1b';
    case '\\':
      return '\x1c';
    case ']':
      return '\x1d';
    case '^':
      return '\x1e';
    case '_':
      return '\x1f';
    default:
      return std::nullopt;
  }
}

// Bytes of a key without alt; nullopt when the name means nothing.
std::optional<std::string> strokeBytes(const Stroke& s, bool applicationCursor) {
  const bool modified = s.ctrl || s.shift || s.alt;
  for (const FinalKey& k : kFinalKeys) {
    if (s.base != k.name) continue;
    // Any modifier gives CSI 1;m and the final byte, f1 to f4 included.
    if (modified) return "\x1b[1;" + std::to_string(modifierParam(s)) + k.final;
    const bool fkey = k.final >= 'P';
    if (fkey || applicationCursor) return std::string("\x1bO") + k.final;
    return std::string("\x1b[") + k.final;
  }
  for (const TildeKey& k : kTildeKeys) {
    if (s.base != k.name || k.code == 1 || k.code == 4) continue;
    std::string out = "\x1b[" + std::to_string(k.code);
    if (modified) out += ";" + std::to_string(modifierParam(s));
    return out + "~";
  }
  // Shift+tab is CSI Z, with ESC before it for alt; ctrl+shift+tab falls through to nullopt below.
  if (s.base == "tab" && s.shift && !s.ctrl) return std::string(s.alt ? "\x1b\x1b[Z" : "\x1b[Z");
  // Ctrl without shift is a single control byte, ESC before it for alt; a base with no control
  // byte, such as "enter", gives nullopt rather than trying the plain names.
  if (s.ctrl && !s.shift) {
    if (auto b = controlByte(s.base))
      return (s.alt ? std::string(1, kEsc) : "") + std::string(1, *b);
    return std::nullopt;
  }
  // Shift or ctrl with any other base, e.g. "shift+a", means nothing.
  if (s.ctrl || s.shift) return std::nullopt;
  std::string plain;
  if (s.base == "enter") {
    plain = "\r";
  } else if (s.base == "tab") {
    plain = "\t";
  } else if (s.base == "esc") {
    plain = "\x1b";
  } else if (s.base == "space") {
    plain = " ";
  } else if (s.base == "backspace") {
    plain = "\x7f";
  } else if (s.alt && !s.base.empty()) {
    plain = std::string(s.base);  // alt+x: the character itself
  } else {
    return std::nullopt;
  }
  return (s.alt ? std::string(1, kEsc) : "") + plain;
}

// The length of the UTF-8 sequence that starts with c; 0 for a byte that
// starts none.
size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The key of one control byte (below 0x20, or DEL).
Key controlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return namedKey("ctrl+@");
    case 0x09:
      return namedKey("tab");
    case 0x0D:
      return namedKey("enter");
    case 0x1B:
      return namedKey("esc");
    case 0x1C:
      return namedKey("ctrl+\\");
    case 0x1D:
      return namedKey("ctrl+]");
    case 0x1E:
      return namedKey("ctrl+^");
    case 0x1F:
      return namedKey("ctrl+_");
    case 0x7F:
      return namedKey("backspace");
    default:
      // The rest map back to letters: 0x01 gives "ctrl+a", 0x08 "ctrl+h", 0x0A "ctrl+j".
      return namedKey(std::string("ctrl+") + static_cast<char>(c + 0x60));
  }
}

// Reads "a;b" of a CSI sequence: first and second parameter, 0 when absent.
std::pair<int, int> csiParams(std::string_view params) {
  // A parameter stops growing once it reaches 100000, so it stays at most 999999 and cannot
  // overflow; a second ';' ends the scan and other bytes such as ':' are skipped. E.g. "1;5" gives
  // {1, 5} and "" gives {0, 0}.
  int p[2] = {0, 0};
  int i = 0;
  for (char c : params) {
    if (c == ';') {
      if (++i > 1) break;
    } else if (c >= '0' && c <= '9' && p[i] < 100000) {
      p[i] = p[i] * 10 + (c - '0');
    }
  }
  return {p[0], p[1]};
}

Key modifiedKey(std::string_view base, int param) {
  // xterm's parameter minus 1 gives the modifier bits; 0 or 1 means none. E.g. CSI 1;5A gives m =
  // 4 and "ctrl+up", and 6 gives 5, ctrl and shift.
  const int m = param > 1 ? param - 1 : 0;
  return namedKey(withModifiers(m & 4, m & 2, m & 1, base));
}

}  // namespace

// A single space is named by its stroke, "space", like a key with no text.
const std::string& Key::name() const { return text.empty() || text == " " ? stroke : text; }

Key textKey(std::string text) {
  Key k;
  // A typed space also gets the stroke "space", so name() and KeyToBytes treat it as the named
  // key.
  k.stroke = text == " " ? "space" : "";
  k.text = std::move(text);
  return k;
}

Key namedKey(std::string stroke) {
  Key k;
  k.stroke = std::move(stroke);
  return k;
}

std::string KeyToBytes(const Key& key, bool applicationCursor) {
  if (key.paste) return key.text;
  // Text other than a single space goes as it is; a space and named keys go through strokeBytes,
  // and a stroke that means nothing falls back to the text, which is empty for a named key.
  if (!key.text.empty() && key.text != " ") return key.text;
  if (auto bytes = strokeBytes(splitStroke(key.stroke), applicationCursor)) return *bytes;
  return key.text;
}

std::vector<Key> KeyReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  return parse(false);
}

// Forces out whatever parse would otherwise hold back: a lone ESC becomes "esc", an unfinished
// sequence or character becomes text, and an open paste gives what it has.
std::vector<Key> KeyReader::flush() { return parse(true); }

std::vector<Key> KeyReader::parse(bool flushing) {
  std::vector<Key> keys;
  // in views buf_, which stays unchanged until the erase at the end; i counts the bytes consumed,
  // and a break leaves the rest in buf_ for the next call.
  std::string_view in = buf_;
  size_t i = 0;
  auto emitPaste = [&] {
    Key k;
    k.text = std::move(paste_);
    k.paste = true;
    paste_.clear();
    keys.push_back(std::move(k));
  };
  while (i < in.size()) {
    if (inPaste_) {
      const size_t end = in.find(kPasteEnd, i);
      if (end != std::string_view::npos) {
        paste_.append(in.substr(i, end - i));
        inPaste_ = false;
        emitPaste();
        i = end + kPasteEnd.size();
        continue;
      }
      // Keep a tail that may be the start of the end mark.
      size_t keep = 0;
      for (size_t n = std::min(kPasteEnd.size() - 1, in.size() - i); n > 0; --n) {
        if (kPasteEnd.substr(0, n) == in.substr(in.size() - n)) {
          keep = n;
          break;
        }
      }
      if (flushing) keep = 0;
      paste_.append(in.substr(i, in.size() - i - keep));
      i = in.size() - keep;
      break;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x1B) {
      if (i + 1 == in.size()) {
        // A lone ESC may start a sequence still on its way, so it waits unless flushing.
        if (!flushing) break;
        keys.push_back(namedKey("esc"));
        ++i;
        continue;
      }
      const char next = in[i + 1];
      if (next == '[') {
        // CSI: parameters and intermediates, then a final byte 0x40-0x7E.
        size_t j = i + 2;
        // Any byte outside 0x20-0x3F ends the scan and is taken as the final byte.
        while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x20 &&
               static_cast<unsigned char>(in[j]) < 0x40) {
          ++j;
        }
        if (j == in.size()) {
          if (!flushing) break;
          keys.push_back(textKey(std::string(in.substr(i))));
          i = in.size();
          continue;
        }
        const char final = in[j];
        const std::string_view params = in.substr(i + 2, j - i - 2);
        const std::string_view whole = in.substr(i, j + 1 - i);
        i = j + 1;
        const auto [p1, p2] = csiParams(params);
        // The start mark opens a paste and is not a key; the bytes after it go to paste_ on the
        // next pass of the loop.
        if (whole == kPasteStart) {
          inPaste_ = true;
          continue;
        }
        std::optional<Key> key;
        if (final == '~') {
          for (const TildeKey& k : kTildeKeys) {
            // E.g. ESC [3;5~ is code 3 with parameter 5, "ctrl+delete"; an alias code such as 7 is
            // tried only when no table entry matched.
            if (k.code == p1) key = modifiedKey(k.name, p2);
          }
          if (std::string_view alias = tildeAlias(p1); !key && !alias.empty()) {
            key = modifiedKey(alias, p2);
          }
        } else if (final == 'Z' && params.empty()) {
          key = namedKey("shift+tab");
        } else {
          for (const FinalKey& k : kFinalKeys) {
            // Only no parameters or a first parameter of 1 count, so ESC [1;3D is "alt+left" but
            // ESC [2A passes on as text.
            if (k.final == final && (params.empty() || p1 == 1)) key = modifiedKey(k.name, p2);
          }
        }
        keys.push_back(key ? *key : textKey(std::string(whole)));
        continue;
      }
      if (next == 'O') {
        if (i + 2 == in.size()) {
          if (!flushing) break;
          // ESC O at the end waits; flushed, it is alt with the letter O.
          keys.push_back(namedKey("alt+O"));
          i += 2;
          continue;
        }
        const char final = in[i + 2];
        std::optional<Key> key;
        // SS3 carries no modifier; a final byte not in the table passes on as the three bytes.
        for (const FinalKey& k : kFinalKeys) {
          if (k.final == final) key = namedKey(std::string(k.name));
        }
        keys.push_back(key ? *key : textKey(std::string(in.substr(i, 3))));
        i += 3;
        continue;
      }
      // ESC before a key: that key with alt.
      const auto n = static_cast<unsigned char>(next);
      // ESC ESC yields esc for the first only; the second is read again, so ESC ESC [A gives esc
      // then up.
      if (n == 0x1B) {
        keys.push_back(namedKey("esc"));
        ++i;
        continue;
      }
      if (n < 0x20 || n == 0x7F) {
        // E.g. ESC 0x01 gives "alt+ctrl+a" and ESC DEL "alt+backspace".
        const Key inner = controlKey(n);
        keys.push_back(namedKey("alt+" + inner.stroke));
        i += 2;
        continue;
      }
      const size_t len = utf8Length(n);
      if (len == 0) {
        keys.push_back(textKey(std::string(in.substr(i, 2))));
        i += 2;
        continue;
      }
      if (i + 1 + len > in.size()) {
        if (!flushing) break;
        keys.push_back(textKey(std::string(in.substr(i))));
        i = in.size();
        continue;
      }
      const std::string ch(in.substr(i + 1, len));
      keys.push_back(namedKey(ch == " " ? "alt+space" : "alt+" + ch));
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      keys.push_back(controlKey(c));
      ++i;
      continue;
    }
    const size_t len = utf8Length(c);
    if (len == 0) {
      // Not UTF-8: passed on as it came.
      keys.push_back(textKey(std::string(1, static_cast<char>(c))));
      ++i;
      continue;
    }
    if (i + len > in.size()) {
      if (!flushing) break;
      keys.push_back(textKey(std::string(in.substr(i))));
      i = in.size();
      continue;
    }
    keys.push_back(textKey(std::string(in.substr(i, len))));
    i += len;
  }
  // On flush a paste without its end mark is given as far as it goes; inPaste_ stays set, so later
  // bytes still collect as paste until the end mark.
  if (flushing && inPaste_ && !paste_.empty()) emitPaste();
  buf_.erase(0, i);
  return keys;
}

}  // namespace tui
