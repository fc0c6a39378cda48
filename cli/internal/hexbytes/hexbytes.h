// Bytes typed in hexadecimal and received bytes printed as hex pairs or raw,
// for the SPI and UART data verbs; and how many data bytes one Station call
// may carry.
//
//   auto bytes = hexbytes::parseHexString("0x de ad");  // "\xde\xad"
//   hexbytes::printSpiData(env.out, *bytes, "hex");     // "DE AD\n"
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace hexbytes {

// The most data bytes one call to a Station carries: gRPC servers take
// messages of up to 4 MiB by default, and the rest of a request (its
// handle, the field headers) fits in the 1 KiB left over.
inline constexpr size_t kMaxCallBytes = (4u << 20) - 1024;

// The bytes a hex text spells, first pair first. One leading "0x", then one
// leading "0X", is dropped and every blank (U+0020, nothing else) removed;
// digits of either case. Fails with "empty hex string" when nothing is left,
// else with "invalid hex %q: " and the first character that is not a digit
// (its code point) or, when all are digits, their odd count.
errs::Result<std::string> parseHexString(std::string_view text);

// "% X": each byte as two upper-case digits, one blank between bytes.
std::string spacedHex(std::string_view bytes);

// Writes received bytes to out: exactly "raw" writes them unchanged with
// nothing added; any other format writes spacedHex and a line break. Fails
// only when out cannot be written.
errs::Error printSpiData(std::ostream& out, std::string_view bytes, std::string_view format);

}  // namespace hexbytes
