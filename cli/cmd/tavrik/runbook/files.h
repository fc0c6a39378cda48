// runbook files: the files a run attached, listed with the node each came
// from or downloaded one at a time; and where a run's file inputs came from
// (an upload, a release asset, a workflow artifact), as the runs listing and
// the start of a run tell it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

class Env;

struct FilesOptions {
  std::vector<std::string> args;  // the run id, and the name of a file to download
  std::string output;
};

errs::Error runRunbookFiles(const FilesOptions& o, Env& env);

// One attachment and the node whose attempt attached it ("" for the run).
struct attachedFile {
  tavrik::v1::RunAttachment file;
  std::string node;
};

// The run's own files first, then each node's, attempt by attempt, in tree
// order; none for no tree.
std::vector<attachedFile> runFiles(const tavrik::v1::RunTree* tree);

// Writes the answer to a GET of a signed address into path (created, or
// truncated, with mode 0666 before the umask) once the store answered 200;
// gives the bytes written. Failures: "could not reach the file store" when
// no answer came, "the file store answered HTTP %d" for another status, the
// file system's error, or the copy's (the partial file stays).
errs::Result<int64_t> downloadTo(const callctx::Context& ctx, const std::string& url,
                                 const std::string& path);

// Where a file input came from, in one line; "" when there is nothing to
// tell (no source, or an origin this client does not know). The text holds
// the cloud's words as they are: escape it for a terminal.
std::string describeRunFileSource(const tavrik::v1::RunbookRunFile* file);

// owner/repo of a GitHub address; any other address as it stands. One
// trailing "/" is dropped.
std::string repositoryName(const tavrik::v1::RunbookRunFileSource* source);

// The FILES cell of the runs table: "<key> <origin>" of each file input
// with something to tell, joined by "; "; "-" for none.
std::string runFilesCell(const tavrik::v1::RunbookRun* run);

}  // namespace tavrik
