// tunnel's options record and handler, for tests that set what no flag
// sets (the connection bound).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/env.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

struct TunnelOptions {
  std::vector<std::string> args;  // <host>:<port> <localport>
  std::string station;
  std::string bind = "127.0.0.1";
  std::string via;
  bool viaGiven = false;
  // Connections carried at once at most; 0: connectionBound().
  size_t maxConnections = 0;
};

// "warning: <n> connections are open, as many as this tunnel carries at
// once: a further client waits until one of them ends"
std::string boundReachedLine(size_t maxConnections);

errs::Error runTunnel(const TunnelOptions& o, Env& env);

}  // namespace tavrik
