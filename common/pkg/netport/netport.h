// TCP ports as people write them: one rule for every place that reads a
// port from text (addresses in the environment, arguments, stored accounts),
// so that none takes a port another refuses.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace netport {

// A port written as 1 to 65535 in decimal digits alone: no sign, no blank,
// no leading zero, nothing after the last digit. Anything else fails with
// "port %q must be between 1 and 65535", text quoted.
errs::Result<uint16_t> parsePort(std::string_view text);

}  // namespace netport
