// Server addresses as users give them: a host, host and port, an IPv6
// literal, or a URL with scheme, port and path.
#pragma once

#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace cliauth {

// The parts of a server address.
struct ServerAddress {
  std::string scheme;  // "https" or "http" when the address began with it, else ""
  std::string host;    // an IPv6 literal without its brackets
  std::string port;    // "" when none was given
  std::string path;    // from the first "/" after the host, or ""
};

// Splits an address; "[::1]:8443", "::1" and "https://[::1]/x" keep the whole IPv6 host.
ServerAddress ParseServerAddress(std::string_view server);

// "host:port" to dial: defaultPort when none was given, IPv6 hosts (with
// or without brackets, a zone kept) in brackets.
std::string DialAddress(std::string_view server, std::string_view defaultPort = "443");

// None when the address can be dialled as written: its host and path hold
// no blank or control character, and a port, when one follows the host's
// colon, is what netport::parsePort takes; the path starts at the first
// "/" ("host:8443/base"). Else the error "the host %q holds a blank or a
// control character" (or "the path %q ...") or "port %q must be between 1
// and 65535"; the caller says whose address.
errs::Error CheckServerAddress(std::string_view server);

// Whether two addresses name the same server: the scheme (https when none),
// the host ignoring case, the port (the scheme's default when none) and the
// path without trailing "/" all agree. "api.example.com", "api.example.com:443"
// and "https://API.example.com/" are one server; "host:8443" is another.
bool SameServer(std::string_view a, std::string_view b);

}  // namespace cliauth
