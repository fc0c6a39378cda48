#include "cli/internal/cliauth/address.h"

#include <algorithm>
#include <optional>

#include "cli/internal/cliauth/internal.h"
#include "common/pkg/netport/netport.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

std::string canonicalServer(std::string_view server) {
  ServerAddress a = ParseServerAddress(server);
  std::string scheme = a.scheme.empty() ? "https" : a.scheme;
  std::string port = a.port.empty() ? (scheme == "http" ? "80" : "443") : a.port;
  while (!a.path.empty() && a.path.back() == '/') a.path.pop_back();
  return scheme + "://" + textfmt::asciiLower(a.host) + "|" + port + a.path;
}

ServerAddress ParseServerAddress(std::string_view server) {
  ServerAddress a;
  std::string_view rest = server;
  for (std::string_view scheme : {"https", "http"}) {
    std::string prefix = std::string(scheme) + "://";
    if (rest.substr(0, prefix.size()) == prefix) {
      a.scheme = std::string(scheme);
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    a.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  auto split = netport::splitHostPort(rest);
  if (!split) {
    // CheckServerAddress refuses it; dialled, it reaches nothing.
    a.host = std::string(rest);
    return a;
  }
  a.host = std::string(split->host);
  a.port = std::string(split->port.value_or(""));
  return a;
}

std::string DialAddress(std::string_view server, std::string_view defaultPort) {
  ServerAddress a = ParseServerAddress(server);
  // A colon still in the host marks an IPv6 literal, which is bracketed so its colons are not read
  // as the port separator: "::1" with no port dials as "[::1]:443".
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return host + ":" + (a.port.empty() ? std::string(defaultPort) : a.port);
}

namespace {

// Blanks, controls (C1 and bidi ones too) and bytes that are not UTF-8.
bool blankOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }) ||
         !textfmt::isTerminalSafe(s);
}

}  // namespace

errs::Error CheckServerAddress(std::string_view server) {
  std::string_view rest = server;
  for (std::string_view prefix : {"https://", "http://"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // The path, kept for the HTTPS endpoints, starts at the first "/" as
  // ParseServerAddress splits it.
  std::string_view path;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  auto split = netport::splitHostPort(rest);
  // Unlike ParseServerAddress, a host and port that cannot be split are refused here, as with
  // "[::1]8443".
  if (!split) return split.error();
  const std::string_view host = split->host;
  const std::optional<std::string_view> port = split->port;
  if (blankOrControl(host)) {
    return errs::New("the host " + textfmt::quote(host) + " holds a blank or a control character");
  }
  // Only a port that was written is checked, so "h" passes while "h:" fails as an empty port.
  if (port) {
    if (auto checked = netport::parsePort(*port); !checked) return checked.error();
  }
  if (blankOrControl(path)) {
    return errs::New("the path " + textfmt::quote(path) + " holds a blank or a control character");
  }
  return {};
}

bool SameServer(std::string_view a, std::string_view b) {
  return canonicalServer(a) == canonicalServer(b);
}

}  // namespace cliauth
