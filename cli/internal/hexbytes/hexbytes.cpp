/*
 * Turns hex text into bytes, and bytes back into hex pairs or raw output. parseHexString strips
 * one "0x" and then one "0X" prefix and every blank. It checks each remaining character with
 * digitValue, naming the first stray one through describeCharacter before it looks at an odd
 * count, and then packs digit pairs. spacedHex and printSpiData share the upper-case digit table,
 * and printSpiData judges success only by the stream's state after a flush.
 */
#include "cli/internal/hexbytes/hexbytes.h"

#include <cstdio>
#include <ostream>

#include "common/pkg/textfmt/textfmt.h"

namespace hexbytes {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";

// -1 marks any character outside 0-9, a-f and A-F; parseHexString relies on that sign to find the
// first stray character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at the start of s as the user should read it: its code
// point, and the character itself when it is printable ASCII.
std::string describeCharacter(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  char buf[32];
  if (lead < 0x80) {
    if (lead > 0x20 && lead < 0x7f) {
      std::snprintf(buf, sizeof buf, "U+%04X '%c'", lead, lead);
    } else {
      std::snprintf(buf, sizeof buf, "U+%04X", lead);
    }
    return buf;
  }
  // The lead byte sets the sequence length: 0xC3 gives 2. A continuation byte 0x80-0xBF gives 1
  // and is reported as a byte. 0xFF gives 4, fails the size or UTF-8 check and also ends as "byte
  // 0xFF".
  const size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (len == 1 || s.size() < len || !textfmt::validUTF8(s.substr(0, len))) {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", lead);
    return buf;
  }
  // The mask drops the length marker: for len 2 it is 0xff >> 3 = 0x1F, so 0xC3 keeps 0x03; with
  // 0xA9's low six bits 0x29 this gives 0x03 << 6 | 0x29 = 0xE9.
  uint32_t cp = lead & (0xff >> (len + 1));
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

}  // namespace

errs::Result<std::string> parseHexString(std::string_view text) {
  // Order matters: "0x0Xab" loses both prefixes, but "0X0xab" keeps its "0x", whose 'x' then fails
  // as a digit.
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() >= 2 && text.substr(0, 2) == "0X") text.remove_prefix(2);
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    // Only U+0020 is dropped; a tab stays and is named as the stray character.
    if (c != ' ') digits += c;
  }
  if (digits.empty()) return errs::New("empty hex string");

  // The first stray character tells more than an odd count.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digitValue(digits[i]) < 0) {
      return errs::New("invalid hex " + textfmt::quote(digits) + ": " +
                       describeCharacter(std::string_view(digits).substr(i)) +
                       " is not a hex digit");
    }
  }
  if (digits.size() % 2 != 0) {
    return errs::New("invalid hex " + textfmt::quote(digits) + ": odd number of digits (" +
                     std::to_string(digits.size()) + ")");
  }
  std::string bytes(digits.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each pair is high nibble first: "de" gives 13 << 4 | 14 = 0xDE.
    bytes[i] = static_cast<char>(digitValue(digits[2 * i]) << 4 | digitValue(digits[2 * i + 1]));
  }
  return bytes;
}

std::string spacedHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out += ' ';
    out += kUpper[b >> 4];
    out += kUpper[b & 0xf];
  }
  return out;
}

errs::Error printSpiData(std::ostream& out, std::string_view bytes, std::string_view format) {
  // The match is exact and case-sensitive, so "RAW" is printed as hex.
  if (format == "raw") {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    out << spacedHex(bytes) << '\n';
  }
  out.flush();
  // The flush comes first, so a write that failed while still buffered shows up in the stream
  // state checked here.
  if (!out) return errs::New("cannot write to the output");
  return {};
}

}  // namespace hexbytes
