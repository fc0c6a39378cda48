/*
 * Turns a tunnel's "<host>:<port>" argument into a tunnelTarget and formats it back.
 * parseTunnelTarget splits the argument, refuses stray brackets and an empty host, and checks the
 * port. It then accepts the host only if it is made of name characters, or if it came in brackets
 * and is an IPv6 literal with an optional zone.
 */
#include "cli/cmd/tavrik/tunnel/target.h"

#include <arpa/inet.h>

#include "cli/internal/connserve/tcp.h"
#include "common/pkg/netport/netport.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// An IPv6 address, with a zone ("fe80::1%eth0") allowed.
bool isIPv6(std::string_view host) {
  // With no '%', find gives npos, so substr keeps the whole host and no zone is checked;
  // "fe80::1%eth0" splits into "fe80::1" and the zone "eth0".
  const size_t zone = host.find('%');
  const std::string addr(host.substr(0, zone));
  if (zone != std::string_view::npos) {
    std::string_view z = host.substr(zone + 1);
    if (z.empty()) return false;
    for (char c : z)
      if (!isNameChar(c)) return false;
  }
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

// An empty host passes here, but parseTunnelTarget refuses it before this is called; dotted IPv4
// literals pass as names.
bool isHostName(std::string_view host) {
  if (host.size() > 253) return false;
  for (char c : host)
    if (!isNameChar(c)) return false;
  return true;
}

}  // namespace

std::string tunnelTarget::text() const { return connserve::joinHostPort(Host, Port); }

errs::Result<tunnelTarget> parseTunnelTarget(std::string_view arg) {
  // Quoted once so every error below names the argument the same way.
  const std::string quoted = textfmt::quote(arg);
  auto invalid = [&](const std::string& why) {
    return errs::New("invalid target " + quoted + why);
  };
  auto split = netport::splitHostPort(arg);
  // "::1:22" is an IPv6 literal with no port: it needs brackets.
  if (!split || !split->port) return invalid(": expected <host>:<port>");
  const std::string_view host = split->host, port = *split->port;
  const bool bracketed = split->bracketed;
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return invalid(": expected <host>:<port>");
  }
  if (host.empty()) return invalid(": host is empty");
  auto p = netport::parsePort(port);
  if (!p) return errs::Wrap("invalid target " + quoted + ": ", p.error());
  // Brackets alone do not demand IPv6: "[dut.local]:80" passes the name check.
  if (!isHostName(host) && !(bracketed && isIPv6(host))) {
    return invalid(": " + textfmt::quote(host) + " is not a host name or IP address");
  }
  return tunnelTarget{std::string(host), *p};
}

}  // namespace tavrik
