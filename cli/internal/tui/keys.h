// Key presses: what the local terminal's input bytes mean, and the bytes a
// terminal sends for a key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tui {

struct Key {
  // What the key types: a character, the whole of a paste, or bytes that
  // name no key we know (passed on as they came). Empty for a named key.
  std::string text;
  // The keystroke name of a named key: modifiers "ctrl+", "alt+", "shift+"
  // in that order in front of "a", "enter", "up", "f5", ...; " " is "space".
  std::string stroke;
  // A bracketed paste from the local terminal.
  bool paste = false;

  // The text, unless it is empty or a single blank: then the keystroke name.
  const std::string& name() const;
  bool operator==(const Key&) const = default;
};

Key textKey(std::string text);
Key namedKey(std::string stroke);

// The bytes a terminal sends for key (xterm's encoding): control bytes for
// "ctrl+" a letter or one of @ [ \ ] ^ _, escape sequences for cursor,
// editing and function keys (with an xterm modifier parameter when shift,
// alt or ctrl is held), ESC before an alt key, the text otherwise. With
// applicationCursor the cursor keys and home and end send their SS3 forms,
// as after the remote's DECCKM. A paste gives its text unchanged.
std::string KeyToBytes(const Key& key, bool applicationCursor = false);

// Turns the local terminal's input into keys. Input comes in pieces: a
// sequence cut at the end of a piece waits for the next one, unless the
// caller flushes (no more input came for a moment: a lone ESC is the Esc
// key, and a paste so far goes as one; the rest of it follows as another).
class KeyReader {
 public:
  std::vector<Key> feed(std::string_view bytes);
  // Ends a pending sequence: what it has so far becomes keys.
  std::vector<Key> flush();
  // Whether bytes wait for the rest of a sequence or a paste.
  bool pending() const { return !buf_.empty() || !paste_.empty(); }

 private:
  std::vector<Key> parse(bool flushing);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace tui
