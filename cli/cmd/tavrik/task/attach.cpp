/*
 * Uploads a file to the run-report service and builds the log event that records the upload.
 * runReportConn reads the runbook's endpoint and run token from the environment, dials the
 * Controller and tags the call context with the token. attachMediaType picks a media type from the
 * flag, then the name's extension, then the file's first bytes, and rewinds the descriptor when it
 * sniffed. sendAttachment then streams the same descriptor from its start, with the name and media
 * type in the first chunk only. attachEvent ties the response to the innermost open node run or to
 * the run, and baseName gives the default stored name.
 */
#include "cli/cmd/tavrik/task/attach.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/cmd/tavrik/task/mediatype.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/otelattrs/otelattrs.h"

namespace tavrik {

namespace {

// Each streamed chunk holds up to 256 KiB of the file.
constexpr size_t kChunkSize = 256 * 1024;
// How many leading bytes attachMediaType reads when neither the flag nor the extension gives a
// type.
constexpr size_t kSniffSize = 512;

// Reads until buf is full or the file ends; the count, or the errno.
ssize_t fill(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    // A short read does not end the loop; only end of file (n == 0) or an error does.
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error discards the bytes already read. errno is left for the caller, which reads it
      // straight away.
      return -1;
    }
    // End of file: a count below size tells sendAttachment this is the last buffer.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

errs::Result<runReport> runReportConn(const callctx::Context& ctx, const std::string& word) {
  const std::string endpoint = Env::var("TAVRIK_ENDPOINT");
  const std::string token = Env::var("TAVRIK_RUN_TOKEN");
  // word names the verb in the message, e.g. "attach runs only inside a runbook: ...".
  if (endpoint.empty() || token.empty()) {
    return errs::New(
        word + " runs only inside a runbook: TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN are not set");
  }
  auto conn = peripheral::dialController(endpoint);
  if (!conn) return conn.error();
  // The token is checked before it goes into the call metadata. A value that metadata cannot carry
  // yields an error whose text is spliced into the message.
  auto tagged = ctx.withCheckedMetadata("x-tavrik-run-token", token);
  if (!tagged) {
    return errs::New("TAVRIK_RUN_TOKEN " + tagged.error().text() +
                     ", so it cannot be sent: check how the runner sets it");
  }
  return runReport{std::move(*conn), std::move(*tagged)};
}

errs::Result<std::string> attachMediaType(int fd, const std::string& name,
                                          const std::string& typeFlag) {
  // An explicit --type wins and is used as given.
  if (!typeFlag.empty()) return typeFlag;
  if (std::string byExt = typeByExtension(extensionOf(name)); !byExt.empty()) return byExt;
  // A single read, so the sniff may see fewer than 512 bytes, or none for an empty file.
  char head[kSniffSize];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errs::Wrap("read " + name + ": ", errs::New(errs::ErrnoText(errno)));
  // Rewinding is required because sendAttachment streams this same descriptor from its current
  // offset. Without it the uploaded file would lack its first bytes.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return errs::Wrap("read " + name + ": ", errs::New(errs::ErrnoText(errno)));
  return sniffContentType(std::string_view(head, static_cast<size_t>(n)));
}

errs::Result<ap::UploadFileResponse> sendAttachment(const callctx::Context& ctx,
                                                    ap::RunReportService::StubInterface& client,
                                                    int fd, const std::string& path,
                                                    const std::string& name,
                                                    const std::string& mediaType) {
  grpc::ClientContext call;
  // reg stays in scope until the function returns, covering the whole stream.
  callctx::Registration reg = ctx.applyTo(call);
  ap::UploadFileResponse resp;
  std::unique_ptr<grpc::ClientWriterInterface<ap::FileChunk>> stream =
      client.UploadFile(&call, &resp);
  std::vector<char> buf(kChunkSize);
  bool sentFirst = false;
  for (;;) {
    const ssize_t n = fill(fd, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      // Cancelled rather than closed: a closed stream would store the part
      // sent so far as the whole file.
      call.TryCancel();
      (void)stream->Finish();
      return errs::Wrap("read " + path + ": ", errs::New(errs::ErrnoText(err)));
    }
    // The first chunk is always sent, so an empty file still delivers its name and media type with
    // empty data.
    if (n > 0 || !sentFirst) {
      ap::FileChunk chunk;
      if (!sentFirst) {
        chunk.set_name(name);
        chunk.set_media_type(mediaType);
      }
      chunk.set_data(buf.data(), static_cast<size_t>(n));
      sentFirst = true;
      // A failed Write skips WritesDone and goes straight to Finish for the status.
      if (!stream->Write(chunk)) break;  // Finish reports why
    }
    // A partial buffer marks the end. A file of exactly 256 KiB sends one full chunk, then the
    // next fill returns 0, so no chunk is sent and WritesDone ends the stream.
    if (static_cast<size_t>(n) < buf.size()) {
      stream->WritesDone();
      break;
    }
  }
  // A non-OK stream status becomes the error; otherwise resp holds the server's reply.
  if (auto err = callctx::statusError(stream->Finish())) return err;
  return resp;
}

taskEvent attachEvent(const taskstate::State& state, const std::string& name,
                      const std::string& mediaType, const ap::UploadFileResponse& resp, bool run) {
  taskEvent e;
  e.name = otelattrs::kEventAttach;
  e.level = "info";
  e.body = "Attached " + name;
  // The innermost open node run is the back of Open. With --run or nothing open, taskID stays
  // empty and the event belongs to the run.
  if (!run && !state.Open.empty()) e.taskID = state.Open.back().ID;
  e.attrs[otelattrs::kFileID] = resp.file_id();
  e.attrs[otelattrs::kFileName] = name;
  // The size comes from the server's response, not from the local file.
  e.attrs[otelattrs::kFileSize] = std::to_string(resp.size());
  e.attrs[otelattrs::kFileMediaType] = mediaType;
  return e;
}

// For example, "" gives ".", "///" gives "/", "logs/out/" gives "out", and "a.txt" gives "a.txt".
std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace tavrik
