/*
 * Checks keys.h in both directions: KeyToBytes against the bytes xterm sends for named keys, text
 * and pastes, and KeyReader against the local terminal's input, whole or cut into pieces. Expected
 * bytes are compared as hex strings, so a control byte shows in a failure message. The round-trip
 * case feeds each input to a reader, then passes the keys it names to KeyToBytes, and wants the
 * same bytes back. pending() must be false at the end of each reader case, so no byte is left
 * waiting.
 */
#include "cli/internal/tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tui {
namespace {

// Each byte becomes two upper-case hex digits and a blank, so "\x1b[A" reads "1B 5B 41 ". buf has
// room for the two digits, the blank and the NUL that snprintf writes.
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

TEST(KeyToBytes, SendsWhatATerminalSends) {
  struct Case {
    Key key;
    std::string want;
  };
  // Modifier parameters follow xterm: 1 plus shift 1, alt 2 and ctrl 4. So ctrl+up is 1+4 = 5,
  // alt+f5 is 1+2 = 3, and ctrl+alt+shift+home is 1+1+2+4 = 8.
  const Case cases[] = {
      {namedKey("ctrl+a"), "\x01"},
      {namedKey("ctrl+c"), "\x03"},
      {namedKey("ctrl+z"), "\x1a"},
      {namedKey("enter"), "\r"},
      {namedKey("tab"), "\t"},
      {namedKey("esc"), "\x1b"},
      {textKey(" "), " "},
      {namedKey("backspace"), "\x7f"},
      {namedKey("up"), "\x1b[A"},
      {namedKey("down"), "\x1b[B"},
      {namedKey("right"), "\x1b[C"},
      {namedKey("left"), "\x1b[D"},
      {namedKey("home"), "\x1b[H"},
      {namedKey("end"), "\x1b[F"},
      {namedKey("insert"), "\x1b[2~"},
      {namedKey("delete"), "\x1b[3~"},
      {namedKey("pgup"), "\x1b[5~"},
      {namedKey("pgdown"), "\x1b[6~"},
      {namedKey("f1"), "\x1bOP"},
      {namedKey("f4"), "\x1bOS"},
      {namedKey("f5"), "\x1b[15~"},
      {namedKey("f8"), "\x1b[19~"},
      {namedKey("f9"), "\x1b[20~"},
      {namedKey("f11"), "\x1b[23~"},
      {namedKey("f12"), "\x1b[24~"},
      {textKey("é"), "\xc3\xa9"},
      {textKey("q"), "q"},
      // What the table of plain keys leaves out, as xterm sends it.
      {namedKey("ctrl+@"), std::string(1, '\0')},
      {namedKey("ctrl+\\"), "\x1c"},
      {namedKey("ctrl+]"), "\x1d"},
      {namedKey("ctrl+^"), "\x1e"},
      {namedKey("ctrl+_"), "\x1f"},
      {namedKey("shift+tab"), "\x1b[Z"},
      {namedKey("alt+x"), "\x1bx"},
      {namedKey("alt+enter"), "\x1b\r"},
      {namedKey("ctrl+alt+a"), "\x1b\x01"},
      {namedKey("ctrl+up"), "\x1b[1;5A"},
      {namedKey("shift+right"), "\x1b[1;2C"},
      {namedKey("ctrl+alt+shift+home"), "\x1b[1;8H"},
      {namedKey("shift+f3"), "\x1b[1;2R"},
      {namedKey("ctrl+delete"), "\x1b[3;5~"},
      {namedKey("alt+f5"), "\x1b[15;3~"},
      // Bytes that named no key go on as they came.
      {textKey("\x1b[99x"), "\x1b[99x"},
      // Nothing a terminal would send.
      {namedKey("ctrl+enter"), ""},
      {namedKey("shift+a"), ""},
  };
  for (const Case& c : cases) {
    // A failing case is labelled by name(): the stroke for a named key, the text for any other
    // key.
    SCOPED_TRACE(c.key.name());
    EXPECT_EQ(hex(KeyToBytes(c.key)), hex(c.want));
  }
}

// Only the unmodified up, left and home take their SS3 form. A modified cursor key keeps its CSI
// form with a parameter, and pgup is no cursor key, so applicationCursor leaves both alone.
TEST(KeyToBytes, CursorKeysFollowTheRemoteApplicationMode) {
  EXPECT_EQ(KeyToBytes(namedKey("up"), true), "\x1bOA");
  EXPECT_EQ(KeyToBytes(namedKey("left"), true), "\x1bOD");
  EXPECT_EQ(KeyToBytes(namedKey("home"), true), "\x1bOH");
  EXPECT_EQ(KeyToBytes(namedKey("ctrl+up"), true), "\x1b[1;5A");
  EXPECT_EQ(KeyToBytes(namedKey("pgup"), true), "\x1b[5~");
}

// The text holds ESC [ A and CR, yet it is not read as keys: the bytes go through unchanged, and
// no bracketed-paste markers are added here.
TEST(KeyToBytes, APasteIsItsTextAsItCame) {
  Key paste;
  paste.text = "q\x1b[A\r";
  paste.paste = true;
  EXPECT_EQ(KeyToBytes(paste), "q\x1b[A\r");
}

// Keys as the reader names them, one a line.
std::string names(const std::vector<Key>& keys) {
  // A paste prints as "paste:" and its raw text, control bytes included; any other key prints
  // name().
  std::string out;
  for (const Key& k : keys) {
    out += k.paste ? "paste:" + k.text : k.name();
    out += '\n';
  }
  return out;
}

// Each case uses a fresh reader and one feed, and every sequence in it is complete. ESC before a
// control byte reads as alt, named "alt+ctrl+a". ESC[1~ and ESC[4~ read as home and end, like
// ESC[H and ESC[F. Bytes after a paste's end marker are keys again.
TEST(KeyReader, NamesWhatTheLocalTerminalSends) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ls\r", "l\ns\nenter\n"},
      {"\x01\x01", "ctrl+a\nctrl+a\n"},
      {"\x03\x1a", "ctrl+c\nctrl+z\n"},
      {" ", "space\n"},
      {"\t\x7f", "tab\nbackspace\n"},
      {std::string("\0\x1c\x1d\x1e\x1f", 5), "ctrl+@\nctrl+\\\nctrl+]\nctrl+^\nctrl+_\n"},
      {"\xc3\xa9\xe2\x82\xac", "é\n€\n"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up\ndown\nright\nleft\n"},
      {"\x1bOA\x1bOH", "up\nhome\n"},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", "home\nend\nhome\nend\n"},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", "insert\ndelete\npgup\npgdown\n"},
      {"\x1bOP\x1b[15~\x1b[24~", "f1\nf5\nf12\n"},
      {"\x1b[1;5A\x1b[1;2C\x1b[3;5~", "ctrl+up\nshift+right\nctrl+delete\n"},
      {"\x1b[Z", "shift+tab\n"},
      {"\x1bx\x1b\x01", "alt+x\nalt+ctrl+a\n"},
      {"\x1b[200~a\x1b[Bb\r\x1b[201~x", "paste:a\x1b[Bb\r\nx\n"},
      {"\x1b[99x", "\x1b[99x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.in));
    KeyReader r;
    std::vector<Key> keys = r.feed(c.in);
    EXPECT_FALSE(r.pending());
    EXPECT_EQ(names(keys), c.want);
  }
}

// Covers control bytes, CSI and SS3 sequences with and without modifiers, shift+tab, alt, UTF-8
// and NUL.
TEST(KeyReader, ReadsAgainTheBytesItNames) {
  // What the reader names, KeyToBytes turns back into the same bytes.
  for (const std::string& in : std::vector<std::string>{
           "a", "\r", "\x01", "\x1b[A", "\x1b[1;5D", "\x1b[15~", "\x1b[6;3~", "\x1bOQ", "\x1b[Z",
           "\x1bx", "\xc3\xa9", std::string(1, '\0'), std::string("\x1d")}) {
    SCOPED_TRACE(hex(in));
    KeyReader r;
    std::string out;
    for (const Key& k : r.feed(in)) out += KeyToBytes(k);
    EXPECT_EQ(hex(out), hex(in));
  }
}

// The pieces are fed in order. When flush is set, bytes must be waiting before the flush and none
// after it. A sequence, a UTF-8 character or a paste's end marker that is cut across feeds is
// joined. Only a flush turns a lone ESC into esc or hands out a paste that is still open.
TEST(KeyReader, WaitsForTheRestOfACutSequence) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool flush;  // no more input came
    std::string want;
  };
  const Case cases[] = {
      {"a cursor key in two reads", {"\x1b[", "A"}, false, "up\n"},
      {"a lone ESC with nothing after it is the Esc key", {"\x1b"}, true, "esc\n"},
      {"ESC then a letter in the next read is alt", {"\x1b", "x"}, false, "alt+x\n"},
      {"a character cut in the middle", {"\xe2\x82", "\xac"}, false, "€\n"},
      {"a paste over three reads", {"\x1b[200~ab", "c\x1b[20", "1~"}, false, "paste:abc\n"},
      {"a paste whose end is late goes in pieces", {"\x1b[200~abc"}, true, "paste:abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyReader r;
    std::vector<Key> keys;
    for (const std::string& piece : c.pieces) {
      for (Key& k : r.feed(piece)) keys.push_back(std::move(k));
    }
    if (c.flush) {
      EXPECT_TRUE(r.pending());
      for (Key& k : r.flush()) keys.push_back(std::move(k));
    }
    EXPECT_FALSE(r.pending());
    EXPECT_EQ(names(keys), c.want);
  }
}

// A paste flushed before its end marker goes out as what came so far. The reader stays in the
// paste, so the next feed's bytes up to the marker, \x01 included, are a second paste. The \x01
// after the marker is a key again.
TEST(KeyReader, ThePasteGoesOnAfterAPause) {
  KeyReader r;
  EXPECT_EQ(names(r.feed("\x1b[200~ab")), "");
  EXPECT_EQ(names(r.flush()), "paste:ab\n");
  EXPECT_EQ(names(r.feed("c\x01\x1b[201~\x01")), "paste:c\x01\nctrl+a\n");
}

}  // namespace
}  // namespace tui
