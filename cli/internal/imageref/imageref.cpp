/*
 * Derives the registry host from the cloud server address, splits and shortens container image
 * references, and prints byte counts with binary units. displayRegistryHost chains
 * cliauth::ResolveServer, registryHostFromServer and serverHostPort, and its result is the host
 * that shortImageRef expects. An empty host makes shortImageRef return refs unchanged. All parsing
 * is plain, case-sensitive slicing of string_view.
 */
#include "cli/internal/imageref/imageref.h"

#include <cstdio>

#include "cli/internal/cliauth/credential.h"
#include "common/pkg/textfmt/textfmt.h"

namespace imageref {

namespace {

// Strips prefix only on an exact match and leaves s untouched otherwise, so callers can try
// several prefixes in turn.
bool cutPrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string serverHostPort(std::string_view server) {
  cutPrefix(server, "https://");
  cutPrefix(server, "http://");
  return std::string(server.substr(0, server.find('/')));
}

errs::Result<std::string> registryHostFromServer(std::string_view server) {
  const std::string hostPort = serverHostPort(server);
  std::string_view host = hostPort;
  std::string_view port;
  // The last ":" starts the port, which keeps its colon: "api.x.io:8443" gives host "api.x.io" and
  // port ":8443".
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // A host with no dot, such as "localhost", has no label to replace.
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) {
    return errs::New("cannot derive registry host from server " + textfmt::quote(server) +
                     " (expected api.<domain>)");
  }
  return "registry." + std::string(host.substr(dot + 1)) + std::string(port);
}

std::string displayRegistryHost() {
  const std::string server = cliauth::ResolveServer();
  if (server.empty()) return "";
  auto host = registryHostFromServer(server);
  // The reason for a failure is dropped, and the caller gets "".
  return host ? *host : std::string();
}

std::pair<std::string, std::string> splitImageRef(std::string_view ref) {
  // A digest is checked before any ":", so "tool@sha256:abc" gives ("tool", "sha256:abc") rather
  // than splitting inside the digest.
  if (const size_t at = ref.find('@'); at != std::string_view::npos) {
    return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  }
  const size_t colon = ref.rfind(':');
  const size_t slash = ref.rfind('/');
  // Only a ":" after the last "/" is a tag: in "host:5000/acme/tool" it comes before, so the tag
  // is "latest".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  }
  return {std::string(ref), "latest"};
}

std::string shortImageRef(std::string_view ref, std::string_view registryHost) {
  if (registryHost.empty()) return std::string(ref);
  std::string_view rest = ref;
  // The host must be followed by "/", so a ref that merely starts with the host's text is not
  // shortened.
  if (!cutPrefix(rest, registryHost) || !cutPrefix(rest, "/")) return std::string(ref);
  // The organisation segment goes only when another "/" follows: "host/tool:1" keeps "tool:1".
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::string humanizeBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  // The shifts pick the unit before rounding, so 1048575 is "1024.0 KB". Each further shift moves
  // i one letter along "KMGTPE", and INT64_MAX stops at i 5, 'E', giving 8.0.
  int64_t q = n >> 10;
  double d = 1024;
  int i = 0;
  while (q >= 1024) {
    q >>= 10;
    d *= 1024;
    ++i;
  }
  return textfmt::formatFixed(static_cast<double>(n) / d, 1) + " " + "KMGTPE"[i] + "B";
}

}  // namespace imageref
