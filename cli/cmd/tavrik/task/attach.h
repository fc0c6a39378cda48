// The Station's run-report service, reached straight at the controller
// with the run's token: attachments here, monitors in monitors.h.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "cli/cmd/tavrik/task/record.h"
#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"
#include "tavrik/appliance/v1/run_report.grpc.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// A connection to the controller of TAVRIK_ENDPOINT and the context that
// carries x-tavrik-run-token (TAVRIK_RUN_TOKEN) and nothing of the task.
struct runReport {
  std::shared_ptr<grpc::Channel> conn;
  callctx::Context ctx;
};

// word names the command in the refusal outside a runbook ("attach",
// "monitor"). The token is checked before it becomes metadata, and never
// shown.
errs::Result<runReport> runReportConn(const callctx::Context& ctx, const std::string& word);

// The media type of a file to attach: typeFlag when given, else by the
// name's extension, else by the first 512 bytes of fd, which is rewound.
errs::Result<std::string> attachMediaType(int fd, const std::string& name,
                                          const std::string& typeFlag);

// Uploads the file in chunks of 256 KiB, the first one carrying the name
// and the media type (an empty file sends that one alone). A file that
// cannot be read to its end cancels the upload, so the controller never
// takes part of a file for the whole.
errs::Result<ap::UploadFileResponse> sendAttachment(const callctx::Context& ctx,
                                                    ap::RunReportService::StubInterface& client,
                                                    int fd, const std::string& path,
                                                    const std::string& name,
                                                    const std::string& mediaType);

// The attach record: of the innermost node run, or of the run with run set
// or when none is open.
taskEvent attachEvent(const taskstate::State& state, const std::string& name,
                      const std::string& mediaType, const ap::UploadFileResponse& resp, bool run);

// The last element of a path, as the stored name when none is given.
std::string baseName(const std::string& path);

}  // namespace tavrik
