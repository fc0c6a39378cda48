// What the part group shows its tests.
#pragma once

#include <string>
#include <vector>

namespace tavrik {

// The part protocol words in enum order ("gpio", "uart", ...).
std::vector<std::string> partProtocolTokens();

}  // namespace tavrik
