// What a runbook command needs to know about the working directory's Git
// repository: its top level, the source (owner/repo) its origin remote
// names, the version (branch, or CI branch or tag) and commit it stands
// for, and whether it has uncommitted changes. Read with the `git` program
// afresh on every call; nothing is kept.
//
//   auto info = repoctx::Detect(ctx, cwd, repoctx::processEnv);
//   auto source = repoctx::resolveSource(*info, sourceFlag);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace repoctx {

struct Info {
  bool InGit = false;      // the directory lies inside a Git working tree
  std::string Root;        // its top level, as git prints it
  std::string Source;      // owner/repo of the origin remote
  errs::Error SourceErr;   // why Source is empty (inside a working tree only)
  std::string Version;     // the branch, else the CI branch or tag
  errs::Error VersionErr;  // why Version is empty
  std::string Commit;      // HEAD's full id; empty before the first commit
  bool Dirty = false;      // tracked or untracked changes
};

// An environment variable's value, "" when unset.
using Getenv = std::function<std::string(const std::string& name)>;
std::string processEnv(const std::string& name);

// The facts of dir's working tree. Outside one, or without a `git` program,
// an empty Info. Fails when git cannot read the repository (other than by
// it not being one) or its status. Cancelling ctx stops a running git.
errs::Result<Info> Detect(const callctx::Context& ctx, const std::string& dir,
                          const Getenv& getenv);

// The version GITHUB_REF_TYPE and GITHUB_REF_NAME name for a branch or tag
// build; "" when they name none.
std::string CIRef(const Getenv& getenv);

// Path segments joined by "/", each of letters, digits, ".", "_" and "-".
bool ValidSegment(std::string_view segment);

// owner/repo from a remote address: scp-like (git@host:acme/fw.git) or a
// git, ssh, http or https URL. Failures end in "pass --source".
errs::Result<std::string> SourceFromRemote(std::string_view remote);

// The source of a push, a development run or a source deletion: flag, read
// as a remote address when it holds ":" or "@" (else as it stands), else the
// repository's. When neither gives one, problem says why, for the caller to
// report beside its own; a malformed flag fails ("--source: ...").
struct resolvedSource {
  std::string source;
  std::string problem;
};
errs::Result<resolvedSource> resolveSource(const Info& info, const std::string& flag);

// Runs `git -C dir args...` with LC_ALL=C: its standard output less
// trailing line breaks, or "git <args[0]>: <why>: <stderr>". No shell is
// involved; the arguments reach git as they are.
errs::Result<std::string> git(const callctx::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& args);

// The failure git gives when the program is not installed.
bool isNotFound(const errs::Error& err);

}  // namespace repoctx
