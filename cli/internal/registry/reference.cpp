/*
 * Parses and checks image references such as "registry:5000/team/app:v1" or "app@sha256:<hex>"
 * into a registry, a repository and a tag or digest. parseReference first peels off the digest or
 * tag from the end, then decides whether the first path component names a registry host, then
 * validates the rest as a repository. A reference with no registry gets index.docker.io, plus the
 * library/ prefix when it has a single component, so "ubuntu" becomes
 * index.docker.io/library/ubuntu:latest.
 */
#include "cli/internal/registry/reference.h"

#include <cctype>

namespace registry {

namespace {

constexpr std::string_view kDefaultRegistry = "index.docker.io";

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+((\.|_|__|-+)[a-z0-9]+)*
bool validComponent(std::string_view c) {
  size_t i = 0;
  auto alnumRun = [&] {
    const size_t from = i;
    while (i < c.size() && lowerAlnum(c[i])) ++i;
    return i > from;
  };
  if (!alnumRun()) return false;
  while (i < c.size()) {
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      ++i;
      if (i < c.size() && c[i] == '_') ++i;
    } else if (c[i] == '-') {
      while (i < c.size() && c[i] == '-') ++i;
    } else {
      return false;
    }
    if (!alnumRun()) return false;
  }
  return true;
}

// A host name or IPv4 address, or an IPv6 address in brackets, with an
// optional port.
bool validRegistry(std::string_view r) {
  if (r.empty()) return false;
  std::string_view host = r;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    host = host.substr(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
    host.remove_prefix(1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return host.front() != '.' && host.front() != '-' && host.back() != '.';
}

errs::Error unparsable(std::string_view text) {
  return errs::New("could not parse reference: " + std::string(text));
}

}  // namespace

bool validRepository(std::string_view repo) {
  // Limited to 255 characters in all; each "/"-separated component must pass validComponent, so
  // "a//b" or a trailing "/" fails on the empty component.
  if (repo.empty() || repo.size() > 255) return false;
  size_t from = 0;
  while (true) {
    const size_t slash = repo.find('/', from);
    if (!validComponent(repo.substr(from, slash - from))) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

bool validTag(std::string_view tag) {
  // 1 to 128 characters of letters, digits, "_", "." and "-", where the first is neither "." nor
  // "-".
  if (tag.empty() || tag.size() > 128) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!word(tag.front())) return false;
  for (char c : tag) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Only sha256 with exactly 64 lowercase hex digits is accepted; uppercase digits or another
// algorithm fail.
bool validDigest(std::string_view digest) {
  constexpr std::string_view kAlgorithm = "sha256:";
  if (digest.substr(0, kAlgorithm.size()) != kAlgorithm) return false;
  std::string_view hex = digest.substr(kAlgorithm.size());
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A digest takes the place of the tag in the printed name; parseReference leaves tag empty
// whenever there is a digest.
std::string Reference::name() const {
  std::string out = registry + "/" + repository;
  if (!digest.empty()) return out + "@" + digest;
  return out + ":" + tag;
}

errs::Result<Reference> parseReference(std::string_view text) {
  Reference ref;
  std::string_view rest = text;
  // With a digest, no tag is parsed, so "app:v1@sha256:..." leaves "app:v1" as the repository,
  // which then fails on the ":".
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    if (!validDigest(ref.digest)) return unparsable(text);
    rest = rest.substr(0, at);
  } else {
    // A ":" after the last "/" starts the tag; one before it is a port.
    const size_t colon = rest.rfind(':');
    const size_t slash = rest.rfind('/');
    // In "localhost:5000/app", the colon comes before the last slash, so no tag is taken and the
    // implicit tag latest is used; in "app:v1", the tag is v1.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      ref.tag = std::string(rest.substr(colon + 1));
      if (!validTag(ref.tag)) return unparsable(text);
      rest = rest.substr(0, colon);
    } else {
      ref.tag = "latest";
      ref.implicitTag = true;
    }
  }
  // The first component names a registry when it looks like a host.
  const size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  // A first component counts as a host only if it holds ".", ":" or "[", or is exactly localhost,
  // and only when more follows it; "team/app" stays on the default registry.
  if (slash != std::string_view::npos &&
      (first.find_first_of(".:[") != std::string_view::npos || first == "localhost")) {
    if (!validRegistry(first)) return unparsable(text);
    ref.registry = std::string(first);
    rest = rest.substr(slash + 1);
  } else {
    ref.registry = std::string(kDefaultRegistry);
  }
  if (!validRepository(rest)) return unparsable(text);
  ref.repository = std::string(rest);
  if (ref.registry == kDefaultRegistry && ref.repository.find('/') == std::string::npos) {
    ref.repository = "library/" + ref.repository;
  }
  return ref;
}

}  // namespace registry
