/*
 * Drives a console session from the Station's side: receiveTty reads frames from a TtyStream in a
 * loop, applies their sizes and output to the Emulator, and reports each change to the console
 * through post. sessionEndError later turns the error that ended the stream into the command's
 * result. Only a failed Recv ends the loop, so post must keep accepting messages after an error
 * frame has posted a TtyClosedMsg.
 */
#include "cli/cmd/tavrik/connect/tty_session.h"

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {
namespace ap = tavrik::appliance::v1;
}  // namespace

void receiveTty(tui::TtyStream& stream, tui::Emulator& vt,
                const std::function<void(tui::Msg)>& post) {
  for (;;) {
    auto frame = stream.Recv();
    if (!frame) {
      post(tui::TtyClosedMsg{frame.error()});
      return;
    }
    switch (frame->payload_case()) {
      case ap::TtyServerMessage::kOpened: {
        const ap::TtyOpened& opened = frame->opened();
        const ap::TerminalSize& size = opened.negotiated_size();
        // A size counts only when both sides are positive. A frame with 120 by 0 posts an opened
        // message of 0 by 0 and leaves the screen as it was, while fixed_size is still passed on.
        if (opened.has_negotiated_size() && size.cols() > 0 && size.rows() > 0) {
          vt.resize(size.cols(), size.rows());
          post(tui::TtyOpenedMsg{size.cols(), size.rows(), opened.fixed_size()});
        } else {
          post(tui::TtyOpenedMsg{0, 0, opened.fixed_size()});
        }
        break;
      }
      case ap::TtyServerMessage::kResize:
        if (frame->resize().has_size()) {
          const ap::TerminalSize& size = frame->resize().size();
          vt.resize(size.cols(), size.rows());
          post(tui::TtyResizeMsg{size.cols(), size.rows()});
        }
        break;
      case ap::TtyServerMessage::kHistory: {
        const ap::TtyHistory& history = frame->history();
        const bool sized =
            history.has_size() && history.size().cols() > 0 && history.size().rows() > 0;
        // History resizes before writing so that the old output is laid out on the Station's
        // screen size.
        if (sized) vt.resize(history.size().cols(), history.size().rows());
        // Queries in old output are not answered: nobody waits for them now.
        if (!history.data().empty()) (void)vt.write(history.data());
        if (sized) post(tui::TtyResizeMsg{history.size().cols(), history.size().rows()});
        post(tui::TtyDataMsg{});
        break;
      }
      case ap::TtyServerMessage::kOutput: {
        // The emulator's replies are kept here, such as its answer to a cursor-position query.
        // They go back as a TtyReplyMsg, posted before the data message.
        std::string replies = vt.write(frame->output().data());
        if (!replies.empty()) post(tui::TtyReplyMsg{std::move(replies)});
        post(tui::TtyDataMsg{});
        break;
      }
      case ap::TtyServerMessage::kError:
        // The session is over; later output still reaches the screen.
        post(tui::TtyClosedMsg{errs::New(textfmt::terminalSafe(frame->error().code()) + ": " +
                                         textfmt::terminalSafe(frame->error().message()))});
        break;
      // Other frames, such as pong, heartbeat or an empty message, change nothing.
      default:
        break;
    }
  }
}

errs::Error sessionEndError(const errs::Error& err) {
  const std::string reason = tui::EndReason(err);
  // An empty reason from EndReason gives no error for the command; the tests show that
  // cancellations end this way.
  if (reason.empty()) return {};
  return errs::User(reason + " — run 'tavrik connect' again to reconnect", err);
}

}  // namespace tavrik
