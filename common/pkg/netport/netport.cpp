/*
 * Parses ports and splits a host from its port in address text. splitHostPort returns views into
 * its input, so the text must outlive the HostPort, and it leaves the port unchecked for
 * parsePort.
 */
#include "common/pkg/netport/netport.h"

#include <string>

#include "common/pkg/textfmt/textfmt.h"

namespace netport {

errs::Result<uint16_t> parsePort(std::string_view text) {
  // A leading zero is refused: some readers take "010" as octal, others as 10.
  bool ok = !text.empty() && text.size() <= 5 && text.front() != '0';
  // At most five digits bound port by 99999, so it cannot overflow; 65536 still fails the range
  // check below.
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) {
    return errs::New("port " + textfmt::quote(text) + " must be between 1 and 65535");
  }
  return static_cast<uint16_t>(port);
}

errs::Result<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return errs::New("the \"[\" of " + textfmt::quote(text) + " has no \"]\"");
    }
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    const std::string_view tail = text.substr(close + 1);
    if (tail.empty()) return out;
    if (tail.front() != ':') {
      return errs::New("expected \":\" and a port after \"]\", not " + textfmt::quote(tail));
    }
    out.port = tail.substr(1);
    return out;
  }
  const size_t colon = text.find(':');
  // Searching again from colon + 1 looks for a second colon; host:port is taken only when there is
  // exactly one.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    out.host = text;
    return out;
  }
  out.host = text.substr(0, colon);
  out.port = text.substr(colon + 1);
  return out;
}

}  // namespace netport
