// Container image references: registry, repository, and a tag or digest,
// read with the defaults of the Docker tools (Docker Hub, "latest").
#pragma once

#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace registry {

struct Reference {
  std::string registry;    // "index.docker.io" when the text names none
  std::string repository;  // "library/ubuntu" for "ubuntu" on Docker Hub
  std::string tag;         // "latest" when the text names neither tag nor digest
  std::string digest;      // "sha256:<hex>" for a reference by digest; then tag is ""
  bool implicitTag = false;

  // registry/repository:tag, or registry/repository@digest.
  std::string name() const;
  // The tag, or the digest.
  std::string identifier() const { return digest.empty() ? tag : digest; }
};

// Reads a reference as the Docker tools do; the repository must follow the
// OCI distribution grammar (lower-case components joined by ".", "_", "__"
// or dashes, separated by "/"), a tag [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}, a
// digest "sha256:" and 64 lower-case hexadecimal digits. Anything else fails
// with "could not parse reference: <text>".
errs::Result<Reference> parseReference(std::string_view text);

// The grammar checks on their own, for names that come from elsewhere.
bool validRepository(std::string_view repo);
bool validTag(std::string_view tag);
bool validDigest(std::string_view digest);

}  // namespace registry
