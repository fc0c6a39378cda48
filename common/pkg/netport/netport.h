// TCP ports as people write them: one rule for every place that reads a
// port from text (addresses in the environment, arguments, stored accounts),
// so that none takes a port another refuses, and one way to split a host
// from its port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace netport {

// A port written as 1 to 65535 in decimal digits alone: no sign, no blank,
// no leading zero, nothing after the last digit. Anything else fails with
// "port %q must be between 1 and 65535", text quoted.
errs::Result<uint16_t> parsePort(std::string_view text);

// The parts of "host", "host:port", "[host]" or "[host]:port".
struct HostPort {
  std::string_view host;                 // an IPv6 literal without its brackets
  std::optional<std::string_view> port;  // what follows the host's colon, unchecked
  bool bracketed = false;
};

// Splits an address into its host and port. Without brackets, text with
// two or more colons is an IPv6 literal: all host, no port. After "]" stands
// nothing, or ":" and the port. Fails with `the "[" of %q has no "]"` or
// `expected ":" and a port after "]", not %q`; the caller checks the port
// with parsePort and says whose address it is.
errs::Result<HostPort> splitHostPort(std::string_view text);

}  // namespace netport
