// Watching a shell: the WatchSession stream, the shell's input as the
// console's stream, the console's receiver, the pipe mode, and what the
// end of a watch means for the command.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/tui/emulator.h"
#include "cli/internal/tui/model.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/shell.grpc.pb.h"

namespace tavrik {

// The next frame of a watch: EndOfStream at the Station's end, else the
// error that ended the call.
using ShellFrames = std::function<errs::Result<appliance::v1::ShellServerMessage>()>;

// The WatchSession stream of one shell, opened on ctx (which cancels it).
class ShellWatch {
 public:
  ShellWatch(appliance::v1::ShellService::Stub& stub, const callctx::Context& ctx,
             const appliance::v1::ShellSessionHandle& handle);
  errs::Result<appliance::v1::ShellServerMessage> Recv();

 private:
  grpc::ClientContext call_;
  callctx::Registration reg_;
  std::unique_ptr<grpc::ClientReader<appliance::v1::ShellServerMessage>> reader_;
  bool finished_ = false;
  errs::Error finishErr_;
};

// The shell's input as the console's stream: input frames become
// SendInput, resize frames Resize (each call's error is the result, its
// reply unread); other frames are dropped. CloseSend detaches.
class ShellInput final : public tui::TtyStream {
 public:
  ShellInput(appliance::v1::ShellService::Stub& stub, callctx::Context ctx,
             appliance::v1::ShellSessionHandle handle, std::function<void()> detach)
      : stub_(stub), ctx_(std::move(ctx)), handle_(std::move(handle)), detach_(std::move(detach)) {}

  errs::Error Send(const tui::ap::TtyClientMessage& msg) override;
  // The shell's output comes through the watch instead.
  errs::Result<tui::ap::TtyServerMessage> Recv() override { return tui::EndOfStream(); }
  errs::Error CloseSend() override;

 private:
  appliance::v1::ShellService::Stub& stub_;
  callctx::Context ctx_;
  appliance::v1::ShellSessionHandle handle_;
  std::function<void()> detach_;
};

// The shell ended by a close request: "the shell was closed".
const errs::Error& errShellClosed();
// The shell's program exited: "the shell exited with status <code>".
errs::Error errShellExited(int32_t code);

// The end error a closed or error frame means; none for other frames.
errs::Error frameEnd(const appliance::v1::ShellServerMessage& frame);

// Applies the frames to the console until the watch ends, then posts
// TtyClosedMsg with the end error and QuitMsg, so the console closes at once.
void receiveShell(const ShellFrames& frames, tui::Emulator& vt,
                  const std::function<void(tui::Msg)>& post);

// Where pipe mode reads and writes: input from inFd when it is a
// descriptor (>= 0), else from in.
struct PipeStreams {
  int inFd = -1;
  std::istream& in;
  std::ostream& out;
};

// Pipe mode: the shell's output to out unchanged; once the shell opened,
// input read in pieces of at most 4096 bytes, each sent with send, until
// the input ends or a send fails. Ends with the watch: the end error, none
// when the Station ended the stream. watch is the watch's context, which
// detach cancels on the way out; its end stops the reading.
errs::Error pipeShell(const ShellFrames& frames,
                      const std::function<errs::Error(std::string)>& send, PipeStreams io,
                      const callctx::Context& watch, const std::function<void()>& detach);

// The command's result for the end error of a watch, its note printed on
// err: the shell's exit or close, the Station's error, or a detach.
errs::Error shellEndError(const errs::Error& end, std::ostream& err);

}  // namespace tavrik
