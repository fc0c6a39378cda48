// What `runbook push` and a development run of `runbook run` share: finding
// and reading the working tree's manifests, settling the source and version
// a push stands for, turning manifests into bundle entries, and the file
// store client for this run's credential.
//
//   auto found = findManifests(ctx, cwd, arg, "run", repoctx::processEnv);
//   if (!found) return found.error();
//   auto built = bundle::Build(found->root, bundleManifests(found->manifests));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/bundle/bundle.h"
#include "cli/internal/callctx/callctx.h"
#include "cli/internal/filestore/filestore.h"
#include "cli/internal/repoctx/repoctx.h"
#include "cli/internal/runbookmanifest/runbookmanifest.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// Where manifests live, relative to the repository root.
inline constexpr char kManifestDir[] = ".tavrik/runbooks";

// One manifest read for a push.
struct pushedManifest {
  std::string path;      // on disk
  std::string filename;  // its base name
  std::string slug;      // from the file name
  std::string content;   // the file exactly as read
  runbookmanifest::Manifest parsed;
};

// The repository context, the root the bundle is packed from (the
// working directory outside Git) and the manifests, in discovery order.
struct foundManifests {
  repoctx::Info info;
  std::string root;
  std::vector<pushedManifest> manifests;
};

// Reads the repository context of cwd and the manifests: every one under
// .tavrik/runbooks, or the one arg names (a path from cwd when it holds "/"
// or "\" or ends in .yaml or .yml, else a short slug). Every problem of
// every manifest is reported at once, in a user error that begins
// "the <word> was refused before anything was uploaded:".
errs::Result<foundManifests> findManifests(const callctx::Context& ctx, const std::string& cwd,
                                           const std::string& arg, const std::string& word,
                                           const repoctx::Getenv& getenv);

// The manifest files arg names (all of them when empty).
errs::Result<std::vector<std::string>> manifestPaths(const std::string& root,
                                                     const std::string& cwd,
                                                     const std::string& arg);
// The manifest files of dir, by name.
errs::Result<std::vector<std::string>> discoverManifests(const std::string& dir);
errs::Result<std::vector<pushedManifest>> readManifests(const std::vector<std::string>& paths,
                                                        const std::string& word);

// The source and version of a push: the flags, else the repository's. When
// either is unknown, a user error listing why.
struct sourceAndVersion {
  std::string source;
  std::string version;
};
errs::Result<sourceAndVersion> pushIdentity(const repoctx::Info& info,
                                            const std::string& sourceFlag,
                                            const std::string& versionFlag);

// A push settled before anything leaves the machine.
struct pushPlan {
  repoctx::Info info;  // empty outside Git
  std::string root;    // the repository root, or the working directory outside Git
  std::string source;
  std::string version;
  std::optional<bool> production;  // absent unless --production was given
  std::vector<pushedManifest> manifests;
};
// findManifests with the word "push", then pushIdentity: every manifest
// problem is reported before any identity problem.
errs::Result<pushPlan> planBundlePush(const callctx::Context& ctx, const std::string& cwd,
                                      const std::string& arg, const std::string& sourceFlag,
                                      const std::string& versionFlag,
                                      std::optional<bool> production,
                                      const repoctx::Getenv& getenv);

// The bundle's view of the manifests.
std::vector<bundle::Manifest> bundleManifests(const std::vector<pushedManifest>& manifests);

// A file store client for route with this run's credential and organisation
// override; progress lines on standard error.
errs::Result<filestore::inputStore> newStore(Env& env, const std::string& route);

}  // namespace tavrik
