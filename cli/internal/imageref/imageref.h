// The cloud's HTTPS host and the organisation's registry host from the
// server address, image references split and shortened for display, and
// byte counts as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/pkg/errs/errs.h"

namespace imageref {

// The server without one leading "https://" or "http://" and without
// anything from its first "/": "https://api.x.io:8443/v1" → "api.x.io:8443".
std::string serverHostPort(std::string_view server);

// The server's host with its first label replaced by "registry", its port
// kept: "api.x.io:8443" → "registry.x.io:8443". A host without a "." fails.
errs::Result<std::string> registryHostFromServer(std::string_view server);

// The registry host of this run's server; "" when there is no server or no
// registry host follows from it.
std::string displayRegistryHost();

// Repository and tag of ref; a digest comes back as the tag, no tag as
// "latest". A ":" before the last "/" is a registry port, not a tag.
std::pair<std::string, std::string> splitImageRef(std::string_view ref);

// ref without registryHost and the organisation segment when it names an
// image of that registry; otherwise (or with an empty host) unchanged.
std::string shortImageRef(std::string_view ref, std::string_view registryHost);

// "%d B" below 1024, else one decimal and K, M, G, T, P or E: 1536 → "1.5 KB".
std::string humanizeBytes(int64_t n);

}  // namespace imageref
