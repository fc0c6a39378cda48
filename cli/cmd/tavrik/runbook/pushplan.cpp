/*
 * Turns a push's arguments and working directory into a pushPlan, refusing with a user error
 * before anything is uploaded. findManifests detects the Git repository, takes its root (or the
 * working directory outside Git), picks manifest paths with manifestPaths and reads and parses
 * them with readManifests. planBundlePush then adds the source and version from pushIdentity and
 * moves everything into the plan. bundleManifests and newStore serve the later steps: the
 * manifests in the bundle's form, and a file store opened on the cloud session's credential.
 */
#include "cli/cmd/tavrik/runbook/pushplan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

namespace fs = std::filesystem;

// The size check comes first so substr never starts before the beginning of s.
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last path component: "../elsewhere/ci.yaml" gives "ci.yaml".
std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

// A regular file, following symbolic links.
bool isRegular(const std::string& path, errs::Error* why = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (why != nullptr) *why = errs::New("stat " + path + ": " + errs::SystemText(errno));
    return false;
  }
  return S_ISREG(st.st_mode);
}

// The most of one manifest that is read. Every manifest of a push goes to
// the cloud in the one PushRunbooks call, which takes 4 MiB at most, so a
// larger one could never be pushed.
constexpr size_t kMaxManifestBytes = size_t{4} << 20;

// A manifest's bytes; the system's reason on failure ("is a directory"), or
// "longer than 4 MiB".
errs::Result<std::string> readManifest(const std::string& path) {
  const fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errs::New(errs::ErrnoText(errno));
  return boundedread::readAll(file.get(), kMaxManifestBytes);
}

// For "flash.yaml", "flash.yml" and slug "flash" this gives the message the tests expect, with the
// slug quoted.
std::string bothResolve(const std::string& a, const std::string& b, const std::string& slug) {
  return a + " and " + b + " both resolve to the Runbook " + textfmt::quote(slug) + ": remove one";
}

}  // namespace

// Every manifest file directly in dir, sorted by name. A missing directory is not an error by
// itself but ends in the "no manifests found" refusal. The first name with a bad slug, or the
// second of two names with one slug, refuses the whole push.
errs::Result<std::vector<std::string>> discoverManifests(const std::string& dir) {
  std::error_code ec;
  // Names are gathered first and sorted, so the paths, and with them the request's manifest order,
  // go by file name rather than by directory order.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  auto failed = [&] {
    return errs::Wrap("read " + dir + ": ",
                      errs::New("open " + dir + ": " + errs::ErrnoText(ec.value())));
  };
  // The error_code forms keep the iterator from throwing; ec is checked after opening and again
  // after the loop.
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();  // no directory: no manifests
  } else if (ec) {
    return failed();
  }
  // increment(ec) stops the loop on a read error mid-way; the check below turns it into the same
  // "read <dir>" error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    entries.emplace_back(e.path().filename().string(),
                         e.symlink_status().type() == fs::file_type::directory);
  }
  if (ec) return failed();
  std::sort(entries.begin(), entries.end());

  std::vector<std::string> paths;
  std::map<std::string, std::string> bySlug;
  for (const auto& [name, isDir] : entries) {
    const std::string ext = fs::path(name).extension().string();
    // ".yaml" and ".yml" are named apart because a name starting with its only dot has no
    // extension; they still go through Slug, which decides whether they pass. A sub-directory such
    // as "old" is skipped, and so is README.
    if (isDir || (ext != ".yaml" && ext != ".yml" && name != ".yaml" && name != ".yml")) continue;
    auto slug = runbookmanifest::Slug(name);
    if (!slug) return errs::User(name + ": " + slug.error().text(), slug.error());
    // emplace leaves the first entry in place, so with the names sorted "flash.yaml" is reported
    // before "flash.yml".
    auto [at, fresh] = bySlug.emplace(*slug, name);
    if (!fresh) return errs::User(bothResolve(at->second, name, *slug));
    paths.push_back(dir + "/" + name);
  }
  if (paths.empty()) {
    return errs::User(std::string("no manifests found in ") + kManifestDir +
                      ": add a manifest there or pass the path of one");
  }
  return paths;
}

// An empty arg finds every manifest. An arg with a slash or backslash, or ending in .yaml or .yml,
// is a path from cwd unless it is absolute, so "flash.yaml" means cwd/flash.yaml, not the file in
// the manifest directory. Any other arg is a slug looked up under root with both extensions.
errs::Result<std::vector<std::string>> manifestPaths(const std::string& root,
                                                     const std::string& cwd,
                                                     const std::string& arg) {
  const std::string dir = root + "/" + kManifestDir;
  if (arg.empty()) return discoverManifests(dir);
  if (arg.find_first_of("/\\") != std::string::npos || hasSuffix(arg, ".yaml") ||
      hasSuffix(arg, ".yml")) {
    const std::string path = !arg.empty() && arg[0] == '/' ? arg : cwd + "/" + arg;
    errs::Error why;
    // A path that is missing, a directory, or anything else not regular gets the same refusal; the
    // stat reason, if any, travels as the cause.
    if (!isRegular(path, &why)) return errs::User(arg + " is not a manifest file", why);
    return std::vector<std::string>{path};
  }
  std::vector<std::string> found;
  for (const char* ext : {".yaml", ".yml"}) {
    if (isRegular(dir + "/" + arg + ext)) found.push_back(dir + "/" + arg + ext);
  }
  // Both extensions present is refused just as in discovery, even when named.
  if (found.size() == 2) return errs::User(bothResolve(arg + ".yaml", arg + ".yml", arg));
  if (found.empty()) {
    return errs::User("no manifest named " + textfmt::quote(arg) + " in " + kManifestDir +
                      ": pass its path to push one from elsewhere");
  }
  return found;
}

// Slug and parse problems are gathered across every manifest so one refusal lists them all, in
// path order; a manifest with a bad slug is not read. A read failure, including one past 4 MiB,
// returns at once. word names the refused action in the message, e.g. "push".
errs::Result<std::vector<pushedManifest>> readManifests(const std::vector<std::string>& paths,
                                                        const std::string& word) {
  std::vector<pushedManifest> kept;
  std::vector<std::string> problems;
  for (const auto& path : paths) {
    pushedManifest m;
    m.path = path;
    m.filename = fileName(path);
    auto slug = runbookmanifest::Slug(m.filename);
    if (!slug) {
      problems.push_back(m.filename + ": " + slug.error().text());
      continue;
    }
    m.slug = *slug;
    auto content = readManifest(path);
    // The path prefix gives "read <path>: longer than 4 MiB" for an oversized manifest.
    if (!content) return errs::Wrap("read " + path + ": ", content.error());
    m.content = std::move(*content);
    auto parsed = runbookmanifest::Parse(m.content);
    if (!parsed.ok()) {
      for (const auto& e : parsed.errors()) problems.push_back(m.filename + ": " + e.text());
      continue;
    }
    m.parsed = parsed.manifest();
    kept.push_back(std::move(m));
  }
  if (!problems.empty()) {
    std::string lines;
    // A manifest from a cloned repository is outside text: its keys and
    // values reach the terminal escaped.
    for (const auto& p : problems)
      lines += (lines.empty() ? "" : "\n  ") + textfmt::terminalSafe(p);
    return errs::User("the " + word + " was refused before anything was uploaded:\n  " + lines);
  }
  return kept;
}

// Outside Git the working directory stands in for the root, so the manifest directory is looked up
// under cwd.
errs::Result<foundManifests> findManifests(const callctx::Context& ctx, const std::string& cwd,
                                           const std::string& arg, const std::string& word,
                                           const repoctx::Getenv& getenv) {
  auto info = repoctx::Detect(ctx, cwd, getenv);
  if (!info) {
    return errs::User("cannot read the Git repository: " + info.error().text(), info.error());
  }
  foundManifests found;
  found.info = std::move(*info);
  found.root = found.info.InGit ? found.info.Root : cwd;
  auto paths = manifestPaths(found.root, cwd, arg);
  if (!paths) return paths.error();
  auto manifests = readManifests(*paths, word);
  if (!manifests) return manifests.error();
  found.manifests = std::move(*manifests);
  return found;
}

// resolveSource returns two kinds of trouble: an error, as for a --source that does not read, ends
// at once with that error alone; a problem is collected so a missing source and a missing version
// are reported together. A --version flag replaces the detected version.
errs::Result<sourceAndVersion> pushIdentity(const repoctx::Info& info,
                                            const std::string& sourceFlag,
                                            const std::string& versionFlag) {
  std::vector<std::string> problems;
  auto source = repoctx::resolveSource(info, sourceFlag);
  if (!source) return source.error();
  if (!source->problem.empty()) problems.push_back(source->problem);
  sourceAndVersion id{source->source, versionFlag.empty() ? info.Version : versionFlag};
  if (id.version.empty()) {
    // In Git the detection's reason is kept, e.g. a detached HEAD with no CI branch or tag;
    // outside Git the reason is that there is no repository.
    problems.push_back(info.InGit && info.VersionErr
                           ? info.VersionErr.text() + ": pass --version <name>"
                           : "this is not a Git repository: pass --version <name>");
  }
  if (!problems.empty()) {
    return errs::User("cannot tell where this push comes from:\n  " +
                      textfmt::join(problems, "\n  "));
  }
  return id;
}

// Discovery and reading come before identity, so manifest problems are reported even when the
// source or version is also missing. production stays empty when no flag was given, so the cloud
// leaves the production mark as it is.
errs::Result<pushPlan> planBundlePush(const callctx::Context& ctx, const std::string& cwd,
                                      const std::string& arg, const std::string& sourceFlag,
                                      const std::string& versionFlag,
                                      std::optional<bool> production,
                                      const repoctx::Getenv& getenv) {
  auto found = findManifests(ctx, cwd, arg, "push", getenv);
  if (!found) return found.error();
  auto id = pushIdentity(found->info, sourceFlag, versionFlag);
  if (!id) return id.error();
  pushPlan plan;
  plan.info = std::move(found->info);
  plan.root = std::move(found->root);
  plan.source = std::move(id->source);
  plan.version = std::move(id->version);
  plan.production = production;
  plan.manifests = std::move(found->manifests);
  return plan;
}

// One bundle manifest per pushed manifest, in the same order, from the path, the bytes read and
// the parsed form.
std::vector<bundle::Manifest> bundleManifests(const std::vector<pushedManifest>& manifests) {
  std::vector<bundle::Manifest> out;
  out.reserve(manifests.size());
  for (const auto& m : manifests) out.push_back(bundle::manifestOf(m.path, m.content, m.parsed));
  return out;
}

// The cloud session is opened first, so a missing credential fails here before any store request.
// The credential carries the session's server and token, plus the organization override header
// when the session sets one; progress goes to env.err, timed by env.clock.
errs::Result<filestore::inputStore> newStore(Env& env, const std::string& route) {
  CloudSession& cloud = env.cloud();
  if (auto err = cloud.open()) return err;
  filestore::Credential cred{cloud.server(), cloud.token(), {}};
  cloud.setOrgOverrideHeader(cred.headers);
  return filestore::inputStore(route, std::move(cred), env.clock, &env.err);
}

}  // namespace tavrik
