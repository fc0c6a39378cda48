// Escaping pieces that several of the text helpers' files share.
#pragma once

#include <string>

namespace textfmt::detail {

// Appends \xNN, two lower-case hex digits.
void appendHexByte(std::string& out, unsigned char c);

}  // namespace textfmt::detail
