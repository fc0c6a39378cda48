// A console session on a Station TTY: the OpenSession stream of TtyService
// as the console's stream, and the receiver that turns the Station's frames
// into what the console shows.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/tui/emulator.h"
#include "cli/internal/tui/model.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/tty.grpc.pb.h"

namespace tavrik {

// The OpenSession stream of TtyService, opened on conn under ctx (which
// cancels it).
class TtyServiceStream final : public tui::TtyStream {
 public:
  TtyServiceStream(const std::shared_ptr<grpc::Channel>& conn, const callctx::Context& ctx)
      : stub_(appliance::v1::TtyService::NewStub(conn)), reg_(ctx.applyTo(call_)) {
    stream_ = stub_->OpenSession(&call_);
  }

  errs::Error Send(const appliance::v1::TtyClientMessage& msg) override {
    // A write fails only once the call is over; Recv tells why.
    return stream_->Write(msg) ? errs::Error() : tui::EndOfStream();
  }

  errs::Result<appliance::v1::TtyServerMessage> Recv() override {
    appliance::v1::TtyServerMessage msg;
    if (stream_->Read(&msg)) return msg;
    return finish();
  }

  errs::Error CloseSend() override {
    return stream_->WritesDone() ? errs::Error() : tui::EndOfStream();
  }

  // How the call ended, once nothing more can be read.
  errs::Error finish() {
    errs::Error err = callctx::statusError(stream_->Finish());
    return err ? err : tui::EndOfStream();
  }

 private:
  std::unique_ptr<appliance::v1::TtyService::Stub> stub_;
  grpc::ClientContext call_;
  callctx::Registration reg_;
  std::unique_ptr<
      grpc::ClientReaderWriter<appliance::v1::TtyClientMessage, appliance::v1::TtyServerMessage>>
      stream_;
};

// Feeds the Station's frames into vt and posts what the console must know,
// until the stream ends (posted as TtyClosedMsg). An error frame ends the
// session but not the reading.
void receiveTty(tui::TtyStream& stream, tui::Emulator& vt,
                const std::function<void(tui::Msg)>& post);

// The command's result for the reason a session ended: none for a normal
// end, else the user error "<reason> — run 'tavrik connect' again to
// reconnect" with err as its cause.
errs::Error sessionEndError(const errs::Error& err);

}  // namespace tavrik
