// Text helpers shared by many messages: quoting with backslash escapes,
// durations ("1h2m3.5s"), shortest-form numbers, RFC 3339 times, and widths
// counted in characters or columns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace textfmt {

// In double quotes, " and \ backslashed: a<TAB>b gives "a\tb". Letters, marks,
// numbers, punctuation, symbols and the ASCII space stand as they are; any other
// character becomes \a \b \f \n \r \t \v, else \xNN below U+0080 and for DEL,
// \uNNNN or \UNNNNNNNN (lower-case hex); a byte that is not UTF-8 becomes \xNN.
std::string quote(std::string_view s);

// Two lower-case hex digits a byte, no separators: "\x0a\xff" -> "0aff".
std::string lowerHex(std::string_view bytes);

// Text from elsewhere made safe to print on a terminal: C0 controls, DEL,
// C1 controls and the bidi embedding, override and isolate characters
// (U+202A-U+202E, U+2066-U+2069) are escaped as quote escapes them
// ("\n", "\x1b", "\x7f", "\u0085", "\u202e"), invalid UTF-8 bytes as \xNN;
// everything else, backslashes included, stays as it is. No quotes are added.
std::string terminalSafe(std::string_view s);
// Whether terminalSafe would give s back unchanged.
bool isTerminalSafe(std::string_view s);
// Whether s is well-formed UTF-8 (no surrogates, no overlong forms).
bool validUTF8(std::string_view s);

// What appendJSONString escapes besides '"', '\\' and the C0 and C1
// control characters (\b \f \n \r \t, the others, U+0080-U+009F included,
// as \u00XX), which no mode writes as they are.
enum class JSONEscape {
  kControl,  // nothing more: other bytes from 0x80 up pass as they stand
  kUnicode,  // invalid UTF-8 as \ufffd, U+2028 and U+2029 as \u2028 and \u2029
  kHTML,     // as kUnicode, and <, > and & as \u003c, \u003e and \u0026
};
// Appends s to out as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view s, JSONEscape escape);
// Appends JSON text that another writer made, the C1 controls in its
// strings written as \u00XX as appendJSONString writes them; the rest as it
// stands. Their two bytes stand only inside strings of valid JSON text.
void appendJSONWithC1Escaped(std::string& out, std::string_view json);

// From a second up: hours from an hour, minutes from a minute, then seconds
// with up to nine decimals ("1h0m0s", "59m58s", "1.5s"); below, one unit ns, µs
// or ms with its fraction ("999ns", "1.5µs", "100ms"). Trailing zeros of a
// fraction are dropped; zero is "0s"; a negative duration leads with "-".
std::string formatDuration(std::chrono::nanoseconds d);
// An optional sign, then decimal numbers (fractions allowed) each with a unit
// ns, us (µs, μs), ms, s, m or h: "1h30m", "-1.5h", "300ms"; "0" needs no unit.
// Failures quote the text as quote does and say what is wrong, each but the
// last followed by " (use h, m, s, ms, us or ns, as in 1h30m)": "x" is not a
// duration; "3d" is not a duration: unknown unit "d"; "1h5" is not a
// duration: 5 has no unit; "3000000h" is out of range (-2562047h47m16.854775808s
// to 2562047h47m16.854775807s).
errs::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The fewest digits that read back as v, in exponent form (two exponent digits
// at least) when the decimal exponent is below -4 or from 6 up ("1e+06",
// "1.5e-07"), else plain ("0.1", "123456"); "-0", "NaN", "+Inf", "-Inf".
std::string formatFloatG(double v);
// The shortest form as JSON writers print it (the ECMAScript number form):
// exponent only below 1e-6 or from 1e21, with no leading exponent zeros
// ("1e-7", "1.5e-7", "1e+21"), else plain digits ("1000000", "0.000001");
// zero of either sign is "0".
std::string formatFloatJSON(double v);
// Fixed notation with that many decimals (0 to 30), printf's %.Nf: the exact
// binary value rounded, a tie to even ("0.500", "-61", "0.312" for 0.3125);
// "NaN", "+Inf" and "-Inf".
std::string formatFixed(double v, int decimals);

// RFC 3339 with up to nine decimals of the second, trailing zeros dropped and
// none when zero ("2024-05-06T07:08:09.5Z"). utc: "Z"; otherwise the local
// zone's offset ("+02:00"), "Z" when it is zero.
std::string formatRFC3339Nano(int64_t seconds, int32_t nanos, bool utc);
// RFC 3339 without fraction ("2024-05-06T07:08:09+02:00"), zones as above.
std::string formatRFC3339(int64_t seconds, bool utc);

// An instant read from RFC 3339 text, with the zone offset it was written in.
struct RFC3339Time {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999999999
  int32_t offset = 0;   // seconds east of UTC
};
// What parseRFC3339 lets through beyond its strict form.
struct RFC3339Forms {
  bool lowerCase = false;       // "t" and "z" for "T" and "Z"
  bool spaceSeparator = false;  // a blank between date and time instead of "T"
  bool leapSecond = false;      // second 60, read as the next minute's first
  bool longFraction = false;    // over nine decimals, those past the ninth dropped
};
// RFC 3339 such as "2024-05-06T07:08:09.5+02:00": a calendar date of the
// years 0000 to 9999, "T", hours to 23, minutes and seconds to 59, one to
// nine decimals of the second if any, and "Z" or an offset of -23:59 to
// +23:59. None for any other text.
std::optional<RFC3339Time> parseRFC3339(std::string_view text, RFC3339Forms forms = {});
// strftime in the local zone (or UTC) of the instant.
std::string formatTime(int64_t seconds, const char* strftimeFormat, bool utc = false);

// One character decoded from the start of non-empty UTF-8 text: an invalid or
// truncated sequence (overlong forms and surrogates included) gives U+FFFD,
// width 1 and valid false.
struct CodePoint {
  char32_t r;
  size_t width;
  bool valid;
};
CodePoint decodeCodePoint(std::string_view s);
// Number of characters (code points) in UTF-8 text; an invalid byte counts as one.
size_t codePointCount(std::string_view s);
// The characters of UTF-8 text; a byte that is not UTF-8 is U+FFFD.
std::vector<char32_t> codePoints(std::string_view s);
// A slash-separated path cleaned by its text alone: repeated slashes, "." and a
// trailing slash go, ".." takes the name before it away (with none: dropped at the
// root, kept in a relative path): "a/./b/../c/" → "a/c", "" → ".", "/.." → "/".
std::string cleanPath(std::string_view p);
// Terminal columns the text takes: wide characters count two, combining
// marks zero; ANSI escape sequences (colours) count zero.
size_t displayWidth(std::string_view s);
// The longest prefix of at most maxBytes bytes that ends at a character
// boundary, so a cut never splits a UTF-8 sequence (an invalid byte counts
// as one character).
std::string_view prefixBytes(std::string_view s, size_t maxBytes);
// Pads with blanks to the given width counted in characters (a byte that is not
// UTF-8 counts as one): padRight after the text, padLeft before it; never cuts.
std::string padRight(std::string_view s, size_t width);
std::string padLeft(std::string_view s, size_t width);
// Pads with blanks to the given display width.
std::string padRightDisplay(std::string_view s, size_t width);

// Lower case of ASCII letters only.
std::string asciiLower(std::string_view s);
// Equal ignoring case one character against one (simple case folding): the
// Kelvin sign equals "k", but "ß" does not equal "ss".
// Bytes that are not UTF-8 count as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);
// Each character by its simple lower-case mapping; bytes that are not
// UTF-8 become U+FFFD.
std::string toLower(std::string_view s);

// White space: \t \n \v \f \r, the blank, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t r);
// s without the white space (isSpace) at its start and end.
std::string_view trimSpace(std::string_view s);
// The runs of text between runs of white space (isSpace); no empty items.
std::vector<std::string> fields(std::string_view s);
// Splits at every sep, empty items kept; an empty text gives one empty item, an
// empty sep one item a character.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace textfmt
