// What the part group shows its tests.
#pragma once

#include <span>
#include <string_view>

namespace tavrik {

// The part protocol words in enum order ("gpio", "uart", ...).
std::span<const std::string_view> partProtocolTokens();

}  // namespace tavrik
