/*
 * Finds media types for attached files in two ways: by extension, and by sniffing up to 512
 * leading bytes. Extension lookup tries a built-in table, then a system table loaded once from the
 * shared MIME globs2 file or, failing that, /etc/mime.types. Sniffing tries the HTML starts and an
 * XML declaration on the bytes after leading white space. It then tries the signature table and an
 * MP4 check on the raw bytes, and finally calls the data plain text unless a binary control byte
 * appears. Every text type it returns carries a charset parameter.
 */
#include "cli/cmd/tavrik/task/mediatype.h"

#include <fstream>
#include <map>
#include <mutex>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Text types are UTF-8 unless they say otherwise.
std::string withCharset(std::string type) {
  // Lowercasing comes first so both the prefix test and the charset test ignore case: "Text/CSS"
  // becomes "text/css; charset=utf-8", while "text/html; charset=latin1" keeps its own charset.
  type = textfmt::asciiLower(type);
  if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

using Table = std::map<std::string, std::string>;

// The shared MIME database's "weight:type:*.ext" lines, heaviest first: the
// first type of an extension wins.
bool loadGlobs(const char* file, Table& table) {
  std::ifstream in(file);
  // A missing or unreadable file returns false so the caller moves on to the next location.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = textfmt::split(line, ":");
    // Only "*.ext" globs are used: a line such as "50:text/plain:*.txt" gives the key ".txt", the
    // glob minus its star. Lines with fewer than three fields and other glob shapes are skipped.
    if (fields.size() < 3 || fields[2].rfind("*.", 0) != 0) continue;
    const std::string ext = fields[2].substr(1);
    // An extension that still holds a glob character after the star is not a literal suffix, so it
    // is dropped.
    if (ext.find_first_of("?*[") != std::string::npos) continue;
    // emplace leaves an existing key untouched, which is what makes the first, heaviest line win.
    table.emplace(textfmt::asciiLower(ext), withCharset(fields[1]));
  }
  return true;
}

// mime.types: "type ext ext ..." lines; a later line wins.
void loadMimeTypes(const char* file, Table& table) {
  // A file that cannot be opened yields no lines and leaves the table empty.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = textfmt::fields(line);
    // Fields are split on white space. A line with a type but no extensions, or one whose first
    // field starts with '#', is skipped, and a field starting with '#' ends the extension list.
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    for (size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
      // operator[] overwrites, so a later line replaces an earlier type for the same extension.
      // Keys get a leading dot to match what extensionOf returns.
      table["." + textfmt::asciiLower(fields[i])] = withCharset(fields[0]);
    }
  }
}

const Table& systemTable() {
  // Built on the first call by a function-local static, whose initialization C++ runs once even
  // across threads; later calls return the same table.
  static const Table* table = [] {
    auto* t = new Table;
    bool found = false;
    // Only the first globs2 file that opens is read. /etc/mime.types is read only when neither
    // opens, and the table stays empty when none exists.
    for (const char* f : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
      if (loadGlobs(f, *t)) {
        found = true;
        break;
      }
    }
    if (!found) loadMimeTypes("/etc/mime.types", *t);
    return t;
  }();
  return *table;
}

// A byte pattern tested at the start of the data. A given mask has the pattern's length, and a
// zero mask byte lets that position hold anything.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

// Exact and masked signatures, in the standard's order after HTML and XML.
constexpr Signature kSignatures[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {std::string_view("\xFE\xFF\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4),
     "text/plain; charset=utf-16be"},
    {std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4),
     "text/plain; charset=utf-16le"},
    {std::string_view("\xEF\xBB\xBF\x00", 4), std::string_view("\xFF\xFF\xFF\x00", 4),
     "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "", "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    {std::string_view("FORM\x00\x00\x00\x00"
                      "AIFF",
                      12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "", "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "", "audio/midi"},
    {std::string_view("RIFF\x00\x00\x00\x00"
                      "AVI ",
                      12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
    {"\x1A\x45\xDF\xA3", "", "video/webm"},
    {std::string_view("\x00\x01\x00\x00", 4), "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "", "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "", "application/wasm"},
};

// HTML starts, after white space, with one of these (letters in any case)
// and a blank or ">".
constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                      "<HTML",
                                      "<HEAD",
                                      "<SCRIPT",
                                      "<IFRAME",
                                      "<H1",
                                      "<DIV",
                                      "<FONT",
                                      "<TABLE",
                                      "<A",
                                      "<STYLE",
                                      "<TITLE",
                                      "<B",
                                      "<BODY",
                                      "<BR",
                                      "<P",
                                      "<!--"};

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

bool matches(std::string_view data, const Signature& s) {
  // Data shorter than the pattern never matches, which keeps every index below in range.
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    // An empty mask stands for all bits set, so every byte must equal the pattern. The WebP entry
    // masks the four bytes after "RIFF" to zero, so the test's "RIFF\x10\x00\x00\x00WEBPVP8 "
    // matches whatever those bytes hold.
    const char m = s.mask.empty() ? '\xFF' : s.mask[i];
    if ((data[i] & m) != (s.pattern[i] & m)) return false;
  }
  return true;
}

bool htmlStart(std::string_view data, std::string_view tag) {
  // One byte past the tag must exist for the terminator check, so data exactly as long as the tag
  // fails.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Only the data's lower-case letters are raised, and only against upper-case tag letters. So
    // "<HtMl " matches "<HTML", while symbols such as the "!" in "<!--" must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[i]) return false;
  }
  const char end = data[tag.size()];
  // Only a space or ">" ends the tag: "<htmlx>" fails here and later sniffs as plain text.
  return end == ' ' || end == '>';
}

// An ISO base media file whose brand (or a compatible one) is "mp4".
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  // The first four bytes, read big-endian, are the size of the leading box. The next check
  // requires the whole box to be present, its size to be a multiple of four and its type to be
  // "ftyp".
  const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Bytes 8 to 10 hold the major brand's first three letters. From byte 16 on, each four-byte slot
  // up to the box end is a compatible brand, so with a 24-byte box the loop looks at offsets 16
  // and 20 only.
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t i = 16; i + 3 <= box; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and ESC (0x1B) fall outside these ranges and count
  // as text; every other byte below 0x20 is binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string extensionOf(std::string_view name) {
  // rfind takes the last dot, so "a.tar.gz" gives ".gz". A slash or backslash after that dot puts
  // it in a directory name, as in "dir.d/file", which gives "". A leading or trailing dot still
  // counts: ".bashrc" and "trailing." give ".bashrc" and ".".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

std::string typeByExtension(std::string_view ext) {
  // Empty input returns before the system table is touched, so such a call never loads it.
  if (ext.empty()) return "";
  static const Table builtin = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::string key = textfmt::toLower(ext);
  // The built-in list is consulted first, so its types win over any system registration for the
  // same extension.
  if (auto it = builtin.find(key); it != builtin.end()) return it->second;
  const Table& system = systemTable();
  if (auto it = system.find(key); it != system.end()) return it->second;
  return "";
}

std::string sniffContentType(std::string_view data) {
  // Only the first 512 bytes are examined; anything after them cannot change the answer.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t first = 0;
  while (first < data.size() && isWhitespace(data[first])) ++first;
  // Leading white space is skipped only for the HTML and XML checks and the binary scan; the
  // signatures and the MP4 check see the untrimmed bytes.
  const std::string_view trimmed = data.substr(first);
  for (std::string_view tag : kHTML) {
    if (htmlStart(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Signature& s : kSignatures) {
    if (matches(data, s)) return std::string(s.type);
  }
  if (isMP4(data)) return "video/mp4";
  // No signature matched, so one binary byte within the first 512 makes the data binary. An empty
  // or all-white-space input falls through to plain text.
  for (char c : trimmed) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tavrik
