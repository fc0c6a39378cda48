/*
 * Lists and downloads the files a run attached, and words the provenance of a run's file inputs.
 * runRunbookFiles fetches the run tree with GetRunTree and flattens it through runFiles into
 * run-level files, with an empty node, followed by each node attempt's files, tagged with the node
 * name. With one argument the list is printed as an aligned table; with two, the single file of
 * that exact name gets a signed URL from GetRunAttachmentURL and downloadTo streams it to disk,
 * creating the output only once a 200 answer delivers data. repositoryName, describeRunFileSource
 * and runFilesCell build a text cell per run describing where each file input came from.
 */
#include "cli/cmd/tavrik/runbook/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/filestore/http.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/sourcerepo/sourcerepo.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

namespace {

namespace v1 = tavrik::v1;
using Stub = v1::AdminService::Stub;

// Columns as wide as their widest cell and two blanks, the last one
// unpadded: the table of a tab writer with padding 2.
void writeTabAligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Widths cover every column but the last, measured in code points over all rows, header
  // included: with rows {"NAME","SIZE"} and {"a.log","1 KB"} column one is 5 wide and padded to 7.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // Rows may differ in length, so widths grows to the longest row seen.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], textfmt::codePointCount(row[i]));
    }
  }
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      // Every cell but the last is padded to its column width plus two blanks; the last is written
      // as is, leaving no trailing blanks.
      out << (i + 1 < row.size() ? textfmt::padRight(row[i], widths[i] + 2) : row[i]);
    }
    out << "\n";
  }
}

// The text after the last "/" or "\".
std::string lastPathElement(const std::string& name) {
  // Either separator counts, so "a/b\\c.bin" gives "c.bin" and "dir/" gives an empty string, which
  // the download path refuses.
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// " (commit abcdef1)" for a source that names its commit.
std::string commitPart(const v1::RunbookRunFileSource& s) {
  if (s.commit_sha().empty()) return "";
  // A commit id shorter than seven characters is kept whole.
  return " (commit " + s.commit_sha().substr(0, 7) + ")";
}

// A file being written, closed when it goes out of scope.
class OutputFile {
 public:
  errs::Error create(const std::string& path) {
    int fd;
    do {
      // Retried while interrupted by a signal; an existing file is truncated, and 0666 is reduced
      // by the process umask.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errs::New("open " + path + ": " + errs::ErrnoText(errno));
    fd_.reset(fd);
    return {};
  }
  bool isOpen() const { return fd_.valid(); }
  errs::Error write(const std::string& path, std::string_view piece) {
    // writeAll reports failure as a nonzero errno value, which becomes the message text.
    if (const int err = fd::writeAll(fd_.get(), piece); err != 0) {
      return errs::New("write " + path + ": " + errs::ErrnoText(err));
    }
    return {};
  }
  errs::Error close(const std::string& path) {
    // errno is read right after the failed close so it still describes that failure.
    if (fd_.close() != 0) return errs::New("close " + path + ": " + errs::ErrnoText(errno));
    return {};
  }

 private:
  // The descriptor is owned here; close() reports its error, and an open descriptor is also closed
  // when the object goes out of scope.
  fd::Fd fd_;
};

// Prints the table, or a sentence when there are none; names, types and node names come from the
// cloud and pass through terminalSafe, and a run-level file shows "-" as its node.
errs::Error listRunFiles(Env& env, const std::vector<attachedFile>& files) {
  if (files.empty()) {
    env.out << "The run attached no files.\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"NAME", "SIZE", "TYPE", "NODE"}};
    for (const auto& f : files) {
      rows.push_back({textfmt::terminalSafe(f.file.name()), imageref::humanizeBytes(f.file.size()),
                      textfmt::terminalSafe(f.file.media_type()),
                      f.node.empty() ? "-" : textfmt::terminalSafe(f.node)});
    }
    writeTabAligned(env.out, rows);
  }
  env.out.flush();
  // The stream is flushed before its state is checked so a failed write to stdout is reported
  // rather than lost.
  if (!env.out) return errs::New("cannot write to standard output");
  return {};
}

// Runs only when two arguments were given, so args[1] is the file name.
errs::Error downloadRunFile(Env& env, const FilesOptions& o,
                            const std::vector<attachedFile>& files) {
  const std::string& runID = o.args[0];
  const std::string& name = o.args[1];
  std::vector<const attachedFile*> named;
  for (const auto& f : files) {
    // Names must match exactly; two nodes may attach files of the same name, and then the command
    // refuses because only a file id could tell them apart.
    if (f.file.name() == name) named.push_back(&f);
  }
  if (named.empty()) {
    return errs::User("the run attached no file named " + textfmt::quote(name));
  }
  if (named.size() > 1) {
    return errs::User("the run attached " + std::to_string(named.size()) + " files named " +
                      textfmt::quote(name) + ": download from the run page");
  }

  v1::GetRunAttachmentURLRequest req;
  req.set_run_id(runID);
  // The request names the file by its id, taken from the one match.
  req.set_file_id(named[0]->file.file_id());
  v1::GetRunAttachmentURLResponse signed_;
  if (auto err =
          env.cloud().call("GetRunAttachmentURL", &Stub::GetRunAttachmentURL, req, &signed_)) {
    return err;
  }

  // --output is used as given; only a name supplied by the cloud is cut down.
  std::string path = o.output;
  if (path.empty()) {
    // The cloud names the file: only its last element lands here, never a
    // directory or a path that climbs out of the current one.
    path = lastPathElement(signed_.filename());
    if (path.empty() || path == "." || path == "..") {
      return errs::User("the file store names the file " + textfmt::quote(signed_.filename()) +
                        ", which is no file name to write: choose one with --output");
    }
  }
  // A failed download returns its error and prints nothing.
  auto written = downloadTo(env.callBase(), signed_.url(), path);
  if (!written) return written.error();
  env.out << "Downloaded " << textfmt::terminalSafe(path) << " ("
          << imageref::humanizeBytes(*written) << ")\n";
  return {};
}

}  // namespace

// A null tree yields an empty list; run-level files come before node files, nodes and attempts in
// the tree's order.
std::vector<attachedFile> runFiles(const v1::RunTree* tree) {
  std::vector<attachedFile> out;
  if (tree == nullptr) return out;
  for (const auto& f : tree->files()) out.push_back({f, ""});
  for (const auto& node : tree->nodes()) {
    for (const auto& attempt : node.attempts()) {
      for (const auto& f : attempt.files()) out.push_back({f, node.name()});
    }
  }
  return out;
}

// Returns the number of bytes written; a failure response creates no file, while an error after
// data arrived leaves a partial one behind.
errs::Result<int64_t> downloadTo(const callctx::Context& ctx, const std::string& url,
                                 const std::string& path) {
  auto http = filestore::Http::make();
  if (!http) return http.error();
  OutputFile file;
  errs::Error fileErr;
  int64_t written = 0;
  // The callback gets the HTTP status with each piece of the body; returning false stops the
  // transfer.
  auto got = (*http)->download(ctx, url, [&](long status, std::string_view piece) {
    if (status != 200) return false;  // the status says it all
    // The output is created on the first 200 piece, so a refused or unreachable store never
    // truncates an existing file.
    if (!file.isOpen()) fileErr = file.create(path);
    if (!fileErr) fileErr = file.write(path, piece);
    if (fileErr) return false;
    written += static_cast<int64_t>(piece.size());
    return true;
  });
  // Status 0 means no HTTP answer arrived; the transport error goes along as the cause.
  if (got.status == 0) return errs::User("could not reach the file store", got.err);
  if (got.status != 200) {
    return errs::User("the file store answered HTTP " + std::to_string(got.status));
  }
  // The file error is checked before got.err because a false return from the callback ends the
  // transfer, and the file error then says why.
  if (fileErr) return fileErr;
  if (got.err) return got.err;
  // An empty file sends no piece.
  if (!file.isOpen()) {
    if (auto err = file.create(path)) return err;
  }
  if (auto err = file.close(path)) return err;
  return written;
}

std::string repositoryName(const v1::RunbookRunFileSource* source) {
  if (source == nullptr) return "";
  std::string name = source->repository_url();
  const std::string prefix = "https://" + std::string(sourcerepo::kGitHubHost) + "/";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// A release asset reads like "acme/fw@v2 fw.bin (commit abcdef1)" plus its release URL, a workflow
// artifact like "acme/fw run #42 build.zip" plus its run URL; uploads get fixed wording, and other
// origins or a missing source give "".
std::string describeRunFileSource(const v1::RunbookRunFile* file) {
  if (file == nullptr || !file->has_source()) return "";
  const auto& s = file->source();
  switch (s.origin()) {
    case v1::RUNBOOK_FILE_ORIGIN_UPLOAD:
      return "uploaded, not from the source";
    case v1::RUNBOOK_FILE_ORIGIN_RELEASE_ASSET: {
      std::string text =
          repositoryName(&s) + "@" + s.release_tag() + " " + s.source_name() + commitPart(s);
      if (!s.release_url().empty()) text += " " + s.release_url();
      return text;
    }
    case v1::RUNBOOK_FILE_ORIGIN_WORKFLOW_ARTIFACT: {
      std::string text = repositoryName(&s) + " run #" + std::to_string(s.workflow_run_number()) +
                         " " + s.source_name() + ".zip" + commitPart(s);
      if (!s.workflow_run_url().empty()) text += " " + s.workflow_run_url();
      return text;
    }
    default:
      return "";
  }
}

// Joins "key origin" pieces with "; ", skipping inputs with no description; a null run or none
// left gives "-".
std::string runFilesCell(const v1::RunbookRun* run) {
  if (run == nullptr) return "-";
  std::vector<std::string> pieces;
  for (const auto& f : run->file_inputs()) {
    const std::string origin = describeRunFileSource(&f);
    if (!origin.empty()) pieces.push_back(f.key() + " " + origin);
  }
  return pieces.empty() ? "-" : textfmt::join(pieces, "; ");
}

errs::Error runRunbookFiles(const FilesOptions& o, Env& env) {
  v1::GetRunTreeRequest req;
  // RangeArgs(1, 2) guarantees args[0], the run id.
  req.set_run_id(o.args[0]);
  v1::RunTree tree;
  if (auto err = env.cloud().call("GetRunTree", &Stub::GetRunTree, req, &tree)) return err;
  const auto files = runFiles(&tree);
  // One argument lists; a second names the file to download.
  if (o.args.size() < 2) return listRunFiles(env, files);
  return downloadRunFile(env, o, files);
}

namespace {

constexpr char kFilesLong[] =
    "List the files a run attached with 'tavrik task attach', with the node each was\n"
    "attached under. Given a name, download that file instead, to --output or to its\n"
    "name in the current directory.";

}  // namespace

std::unique_ptr<Command> newRunbookFilesCommand() {
  auto cmd = makeVerb<FilesOptions>({
      .use = "files <run-id> [name]",
      .shortHelp = "List the files a run attached, or download one",
      .longHelp = kFilesLong,
      .args = cmdline::RangeArgs(1, 2),
      .flags =
          [](FlagBinder& f, FilesOptions& o) {
            // Positional arguments go to o.args, checked by RangeArgs(1, 2) above.
            f.args(&o.args);
            // An empty default leaves downloadRunFile to take the file's name from the signed URL
            // reply.
            f.string(&o.output, "output", "o", "",
                     "where to write a downloaded file (default: its name)");
          },
      .run = runRunbookFiles,
  });
  cmd->example =
      "  tavrik runbook files 3f95ea25\n"
      "  tavrik runbook files 3f95ea25 uuu.log -o flash.log";
  return cmd;
}

}  // namespace tavrik
