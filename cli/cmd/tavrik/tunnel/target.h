// The far end of a tunnel: a host and port as the Station will dial them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace tavrik {

struct tunnelTarget {
  std::string Host;  // as given, resolved on the Station; an IPv6 address without brackets
  uint32_t Port = 0;

  // "host:port", the host in brackets when it holds a colon.
  std::string text() const;
};

// "<host>:<port>" by the usual rules (a host with colons in square
// brackets, which are removed). The host must be a name (letters, digits,
// '.', '-', '_') or an IP address, since the Station resolves it as one.
errs::Result<tunnelTarget> parseTunnelTarget(std::string_view arg);

}  // namespace tavrik
