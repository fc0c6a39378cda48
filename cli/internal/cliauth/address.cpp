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
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      a.host = std::string(rest.substr(1, close - 1));
      std::string_view after = rest.substr(close + 1);
      if (!after.empty() && after.front() == ':') a.port = std::string(after.substr(1));
      return a;
    }
  }
  size_t first = rest.find(':');
  if (first != std::string_view::npos && rest.find(':', first + 1) != std::string_view::npos) {
    // Two or more colons without brackets: a bare IPv6 literal, no port.
    a.host = std::string(rest);
    return a;
  }
  a.host = std::string(rest.substr(0, first));
  if (first != std::string_view::npos) a.port = std::string(rest.substr(first + 1));
  return a;
}

std::string DialAddress(std::string_view server, std::string_view defaultPort) {
  ServerAddress a = ParseServerAddress(server);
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
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    if (const size_t close = rest.find(']'); close != std::string_view::npos) {
      host = rest.substr(1, close - 1);
      if (rest.size() > close + 1 && rest[close + 1] == ':') port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.find(':');
             colon != std::string_view::npos &&
             rest.find(':', colon + 1) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (blankOrControl(host)) {
    return errs::New("the host " + textfmt::quote(host) + " holds a blank or a control character");
  }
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
