// Runbook bundles: the manifests and every file they list, packed from the
// repository's working tree into one reproducible gzip-compressed tar file
// (entries sorted, time stamps fixed, no owner), so that an unchanged tree
// keeps its SHA-256. Every listed path must stay inside the repository,
// symbolic links included; only regular files, directories and links are
// packed.
//
//   auto built = bundle::Build(root, {bundle::manifestOf(path, content, parsed)});
//   if (built) { ... upload built->File ... }  // the file goes with built
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/runbookmanifest/runbookmanifest.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/tempfile/tempfile.h"

namespace bundle {

// One thing a manifest asks to pack.
struct Entry {
  std::string Pattern;   // a repository-relative path or glob
  bool Literal = false;  // a plain path, never a glob
  std::string What;      // how messages name it: files entry "fw/*.bin"
};

// One manifest to pack.
struct Manifest {
  std::string Name;     // its file name, for messages
  std::string Path;     // its path on disk
  std::string Content;  // its text as read: packed from memory
  std::vector<Entry> Entries;
};

// A built bundle. Its file is removed when the Result goes, or by a signal
// that ends the process first.
struct Result {
  std::string File;    // the temporary bundle file
  std::string SHA256;  // of the file's bytes, 64 lower-case hex digits
  int64_t Size = 0;
  int Files = 0;  // files, links and manifests packed
  std::unique_ptr<tempfile::TempFile> Temp;  // File's owner
};

// The entries of a parsed manifest: its files entries in order, then the
// default file of each input, by input id.
std::vector<Entry> manifestEntries(const runbookmanifest::Manifest& parsed);
// A Manifest for Build from a manifest file as read and parsed.
Manifest manifestOf(const std::string& path, std::string content,
                    const runbookmanifest::Manifest& parsed);

// Packs the manifests and their entries from the repository root (the
// working tree's top level, or the working directory outside Git) into a
// temporary file. On failure no file is left.
errs::Result<Result> Build(const std::string& root, const std::vector<Manifest>& manifests);

// For tests: what happens to the tree while a bundle is built.
struct BuildHooks {
  std::function<void()> afterCollect;  // the paths are checked, nothing written yet
  std::function<void(const std::string& bundlePath)> beforeCopy;  // a file's header is out
};
errs::Result<Result> Build(const std::string& root, const std::vector<Manifest>& manifests,
                           const BuildHooks& hooks);

// Whether path matches the glob: "*" and "?" within one segment, [...]
// classes, {a,b} alternatives, "**" any number of whole segments.
bool globMatch(const std::string& glob, const std::string& path);
// Whether glob is well formed (classes and braces closed).
bool validGlob(const std::string& glob);

}  // namespace bundle
