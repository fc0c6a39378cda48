/*
 * Connects a watched shell session either to the terminal UI or to plain pipes. ShellWatch streams
 * server frames, and ShellInput turns client messages into SendInput and Resize calls.
 * receiveShell feeds frames into an emulator and posts UI messages, while pipeShell copies output
 * to a stream and pumps input on its own thread once the shell has opened. frameEnd turns closing
 * and error frames into errors, and shellEndError maps the error that ended the session to the
 * message and result the command reports.
 */
#include "cli/cmd/tavrik/shell/watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/finally.h"
#include "common/pkg/fd/wake_pipe.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

namespace {

// The size pipe mode reads its input in.
constexpr size_t kInputPiece = 4096;

// The marks of the end errors; their text comes from the wrap around them.
const errs::Error& exitedMark() {
  // Each mark is a distinct static object compared by identity through errs::Is. Its own text is
  // empty because errShellExited supplies the message.
  static const errs::Error mark = errs::New("");
  return mark;
}
const errs::Error& exitedZeroMark() {
  static const errs::Error mark = errs::New("");
  return mark;
}

// A size with either dimension zero or negative counts as unsized and is not applied to the
// emulator.
bool sized(const ap::TerminalSize& size) { return size.cols() > 0 && size.rows() > 0; }

// Once opened, or once stopped; whichever comes first.
class Gate {
 public:
  void open() { set(opened_); }
  void stop() { set(stopped_); }
  // Whether it opened before it stopped.
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return opened_ || stopped_; });
    // The flags are read under the lock after waking. If stop has been set by then, the result is
    // false even when open was also set.
    return !stopped_;
  }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    // Notifying after the lock is released is fine: the waiter rechecks both flags under the lock.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  bool stopped_ = false;
};

// Up to n bytes of input; 0 at its end, on a failure or once woken.
size_t readInput(PipeStreams& io, const fd::WakePipe& wake, char* buf, size_t n) {
  // Without a file descriptor, the stream is read with a blocking istream read, which the wake
  // pipe does not interrupt. gcount gives the bytes actually read, which is 0 at end of stream.
  if (io.inFd < 0) {
    io.in.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(io.in.gcount());
  }
  for (;;) {
    pollfd fds[2] = {{io.inFd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    // If the wake pipe has no read end, only the input is polled; there is no timeout.
    if (poll(fds, wake.readEnd() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // A wake takes priority over pending input, so data still waiting is not read once a wake has
    // come.
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(io.inFd, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    // EINTR and EAGAIN retry. A read of 0 at end of input, or any other failure, ends reading.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

}  // namespace

ShellWatch::ShellWatch(ap::ShellService::Stub& stub, const callctx::Context& ctx,
                       const ap::ShellSessionHandle& handle)
    : reg_(ctx.applyTo(call_)) {
  ap::WatchShellSessionRequest req;
  *req.mutable_handle() = handle;
  reader_ = stub.WatchSession(&call_, req);
}

errs::Result<ap::ShellServerMessage> ShellWatch::Recv() {
  ap::ShellServerMessage frame;
  // Once the stream has finished, Read is not called again.
  if (!finished_ && reader_->Read(&frame)) return frame;
  if (!finished_) {
    finished_ = true;
    // Finish is called once, on the first failed Read, and its status is kept so later calls
    // return the same error.
    finishErr_ = callctx::statusError(reader_->Finish());
  }
  // A clean finish yields EndOfStream, which callers test with errs::Is to tell a normal end from
  // a failure.
  return finishErr_ ? finishErr_ : tui::EndOfStream();
}

errs::Error ShellInput::Send(const tui::ap::TtyClientMessage& msg) {
  if (msg.has_input()) {
    ap::SendShellInputRequest req;
    *req.mutable_handle() = handle_;
    req.set_data(msg.input().data());
    ap::SendShellInputResponse resp;
    errs::Error err = callctx::call(
        ctx_, [&](grpc::ClientContext* cc) { return stub_.SendInput(cc, req, &resp); });
    // Only failures are wrapped with the method name; success returns the empty error as is.
    return err ? errs::Wrap("ShellService.SendInput: ", err) : err;
  }
  if (msg.has_resize()) {
    ap::ResizeShellSessionRequest req;
    *req.mutable_handle() = handle_;
    req.mutable_size()->set_cols(msg.resize().size().cols());
    req.mutable_size()->set_rows(msg.resize().size().rows());
    ap::ResizeShellSessionResponse resp;
    errs::Error err =
        callctx::call(ctx_, [&](grpc::ClientContext* cc) { return stub_.Resize(cc, req, &resp); });
    return err ? errs::Wrap("ShellService.Resize: ", err) : err;
  }
  // Messages with neither input nor resize are dropped without error.
  return {};
}

errs::Error ShellInput::CloseSend() {
  // Closing the send side does not end the shell; it only calls the detach callback, if one was
  // given.
  if (detach_) detach_();
  return {};
}

const errs::Error& errShellClosed() {
  static const errs::Error closed = errs::New("the shell was closed");
  return closed;
}

errs::Error errShellExited(int32_t code) {
  // Code 0 and nonzero codes wrap different marks, so shellEndError can treat a clean exit as
  // success and a failure as a user error. Both keep the status in their text.
  return errs::Wrap("the shell exited with status " + std::to_string(code),
                    code == 0 ? exitedZeroMark() : exitedMark());
}

errs::Error frameEnd(const ap::ShellServerMessage& frame) {
  if (frame.has_closed()) {
    // closed_by_request separates a close someone asked for from the shell's own exit.
    if (frame.closed().closed_by_request()) return errShellClosed();
    return errShellExited(frame.closed().exit_code());
  }
  if (frame.has_error()) {
    // The Station's message and code are made terminal-safe, and the code becomes the cause under
    // the message.
    return errs::User(textfmt::terminalSafe(frame.error().message()),
                      errs::New(textfmt::terminalSafe(frame.error().code())));
  }
  return {};
}

void receiveShell(const ShellFrames& frames, tui::Emulator& vt,
                  const std::function<void(tui::Msg)>& post) {
  errs::Error end;
  for (;;) {
    auto frame = frames();
    if (!frame) {
      end = frame.error();
      break;
    }
    // Closing and error frames end the loop before the switch, so the switch never sees them.
    if (frame->has_closed() || frame->has_error()) {
      end = frameEnd(*frame);
      break;
    }
    // The emulator's answers to queries are not sent: every watcher's
    // console would answer the same query.
    switch (frame->payload_case()) {
      case ap::ShellServerMessage::kPulling:
        (void)vt.write("Starting " + textfmt::terminalSafe(frame->pulling().image()) + "...\r\n");
        post(tui::TtyDataMsg{});
        break;
      case ap::ShellServerMessage::kOpened: {
        const ap::TerminalSize& size = frame->opened().negotiated_size();
        if (sized(size)) {
          vt.resize(size.cols(), size.rows());
          // An unsized negotiated size is posted as 0 by 0, and the emulator is left at its
          // current size.
          post(tui::TtyOpenedMsg{size.cols(), size.rows(), false});
        } else {
          post(tui::TtyOpenedMsg{0, 0, false});
        }
        break;
      }
      case ap::ShellServerMessage::kHistory: {
        const ap::ShellHistory& history = frame->history();
        // History is drawn at the size it was recorded at, so the emulator is resized before the
        // bytes are written.
        if (sized(history.size())) {
          vt.resize(history.size().cols(), history.size().rows());
          post(tui::TtyResizeMsg{history.size().cols(), history.size().rows()});
        }
        (void)vt.write(history.data());
        post(tui::TtyDataMsg{});
        break;
      }
      case ap::ShellServerMessage::kOutput:
        (void)vt.write(frame->output().data());
        post(tui::TtyDataMsg{});
        break;
      case ap::ShellServerMessage::kResize: {
        const ap::TerminalSize& size = frame->resize().size();
        // Resized here too, so that output after the frame lands at its size.
        if (sized(size)) {
          vt.resize(size.cols(), size.rows());
          post(tui::TtyResizeMsg{size.cols(), size.rows()});
        }
        break;
      }
      default:
        break;
    }
  }
  // Posted once, after the loop ends for any reason, followed by a quit message.
  post(tui::TtyClosedMsg{end});
  post(tui::QuitMsg{});
}

errs::Error pipeShell(const ShellFrames& frames,
                      const std::function<errs::Error(std::string)>& send, PipeStreams io,
                      const callctx::Context& watch, const std::function<void()>& detach) {
  Gate opened;
  fd::WakePipe wake;
  // Cancelling the watch releases a pump still waiting for the opened frame and wakes one blocked
  // in poll.
  callctx::Registration onEnd = watch.onCancel([&] {
    opened.stop();
    wake.wake();
  });
  // Input the Station refused ends the command with why: waiting on for a
  // shell that never got its input would hang the script that piped it.
  std::mutex sendMu;
  errs::Error sendErr;
  std::thread pump([&] {
    // Input is not read until the shell has opened, so nothing is sent to a shell that is still
    // starting.
    if (!opened.wait()) return;
    std::string buf(kInputPiece, '\0');
    for (;;) {
      const size_t got = readInput(io, wake, buf.data(), buf.size());
      // The end of the input sends nothing: the shell runs on until it exits.
      if (got == 0) return;
      if (errs::Error err = send(buf.substr(0, got))) {
        // A send that fails after the watch is done is ignored. Otherwise the error is kept and
        // detach is called, so the frame loop ends and can report it.
        if (!watch.done()) {
          {
            std::lock_guard lock(sendMu);
            sendErr = std::move(err);
          }
          detach();
        }
        return;
      }
    }
  });
  auto refusedInput = [&] {
    std::lock_guard lock(sendMu);
    return sendErr;
  };
  // Runs on every return: it detaches, releases the gate and wakes the pump before joining it.
  // That way a pump waiting on the gate or in poll returns, and join can finish. The pump refers
  // to these locals by reference.
  Finally stop{[&] {
    detach();
    opened.stop();
    wake.wake();
    pump.join();
  }};

  for (;;) {
    auto frame = frames();
    if (!frame) {
      // Refused input is reported ahead of the stream's own end, since the detach it triggered is
      // what ended the stream.
      if (errs::Error err = refusedInput()) {
        return errs::User("cannot send input to the shell: " + friendlyError(err), err);
      }
      // A clean end of stream returns no error.
      if (errs::Is(frame.error(), tui::EndOfStream())) return {};
      return frame.error();
    }
    switch (frame->payload_case()) {
      case ap::ShellServerMessage::kHistory:
      case ap::ShellServerMessage::kOutput: {
        const std::string& data =
            frame->has_history() ? frame->history().data() : frame->output().data();
        // Output is flushed per frame, so it reaches a pipe reader as it arrives; a failed write
        // ends the command.
        io.out.write(data.data(), static_cast<std::streamsize>(data.size()));
        io.out.flush();
        if (!io.out) return errs::User("cannot write the shell's output to standard output");
        break;
      }
      case ap::ShellServerMessage::kOpened:
        // Lets the pump start reading input.
        opened.open();
        break;
      case ap::ShellServerMessage::kClosed:
      case ap::ShellServerMessage::kError:
        return frameEnd(*frame);
      default:
        break;
    }
  }
}

errs::Error shellEndError(const errs::Error& end, std::ostream& err) {
  // Checked in order. A clean exit and a close for everyone print a message and return no error. A
  // nonzero exit becomes a user error carrying its status text, and an existing user error passes
  // through unchanged.
  if (errs::Is(end, exitedZeroMark())) {
    err << "The shell exited.\n";
    return {};
  }
  if (errs::Is(end, exitedMark())) return errs::User(end.text(), end);
  if (errs::Is(end, errShellClosed())) {
    err << "The shell was closed for everyone.\n";
    return {};
  }
  if (errs::FirstUser(end)) return end;
  const std::string reason = tui::EndReason(end);
  // An empty reason from tui::EndReason is taken to mean the user detached, and the shell is
  // reported as still running.
  if (reason.empty()) {
    err << "Detached. The shell keeps running: 'tavrik shell join' returns to it, 'tavrik shell "
           "close' ends it.\n";
    return {};
  }
  return errs::User(reason + " — run 'tavrik shell join' to return to the shell", end);
}

}  // namespace tavrik
