/*
 * Runs the console model. Update takes each loop message, changes the model's fields, and returns
 * a Cmd whose run function the loop carries out on its sender task, in order. Keys become terminal
 * bytes through KeyToBytes and the emulator's modes. In normal mode ctrl+a leads into command
 * mode, where q or x half-closes the stream. Every send goes through one SerialSender. pending_
 * points at the last queued frame that has not yet run, so a later input frame (with
 * CoalesceInput) or resize frame joins it instead of adding a frame. Send errors come back as
 * TtyClosedMsg, except the end of stream, which the receiver reports.
 */
#include "cli/internal/tui/model.h"

#include <grpcpp/support/status.h>

#include <algorithm>

#include "cli/internal/streamkeep/streamkeep.h"

namespace tui {

// One error made once and shared, so errs::Is finds it wherever it is returned, wrapped ones
// included, as the EndReason cases show.
const errs::Error& EndOfStream() {
  static const errs::Error eof = errs::New("EOF");
  return eof;
}

errs::Error SerialSender::Send(const ap::TtyClientMessage& msg) {
  std::lock_guard lock(mu_);
  return stream_->Send(msg);
}

errs::Error SerialSender::CloseSend() {
  std::lock_guard lock(mu_);
  return stream_->CloseSend();
}

Model NewModel(const callctx::Context& ctx, std::shared_ptr<TtyStream> stream, std::string label) {
  Model m;
  m.Stream = std::make_shared<SerialSender>(std::move(stream));
  m.ConnLabel = std::move(label);
  m.Ctx = ctx;
  m.VT = std::make_shared<Emulator>(kInitialCols, kInitialRows);
  return m;
}

// Takes two columns for the side borders and four rows for bars and borders, with at least one of
// each left. A 100 x 30 window asks for 98 x 26; a 10 x 3 window gives 8 x 1, and a 2 x 3 window
// gives 1 x 1.
std::pair<int, int> Model::usableArea() const {
  return {std::max(1, Width - 2), std::max(1, Height - 4)};
}

namespace {

// No error, or EndOfStream, gives no message, so the session goes on until the receiver's own
// TtyClosedMsg. Any other error ends the session through Update's TtyClosedMsg branch.
std::optional<Msg> sendResult(const errs::Error& err) {
  // At the stream's end the receiver reports why.
  if (!err || errs::Is(err, EndOfStream())) return std::nullopt;
  return TtyClosedMsg{err};
}

}  // namespace

// Shared by the model and the one Cmd that sends it. mu guards msg and taken, because the model
// may join input into the frame while the sender task takes it.
struct Model::PendingFrame {
  std::mutex mu;
  ap::TtyClientMessage msg;
  // Its turn came: a later frame goes on its own.
  bool taken = false;
};

// Resetting pending_ ends joining: a later input or resize starts its own frame behind this one,
// so the order of sends holds.
Cmd Model::sendCmd(ap::TtyClientMessage msg) {
  // A frame after this one goes after it.
  pending_.reset();
  return Cmd::of([stream = Stream, msg = std::move(msg)]() -> std::optional<Msg> {
    return sendResult(stream->Send(msg));
  });
}

Cmd Model::joiningCmd(ap::TtyClientMessage msg) {
  if (pending_) {
    std::lock_guard lock(pending_->mu);
    // taken must be checked under the lock: once the sender task has moved msg out, bytes appended
    // to it would be lost. Example: l, s and enter queued before any run give one frame, 6C 73 0D.
    if (!pending_->taken && pending_->msg.payload_case() == msg.payload_case()) {
      if (msg.has_input()) {
        pending_->msg.mutable_input()->mutable_data()->append(msg.input().data());
      } else {
        // A resize replaces the waiting one, so only the newest size reaches the remote side.
        pending_->msg = std::move(msg);
      }
      return Cmd::none();
    }
  }
  auto pending = std::make_shared<PendingFrame>();
  pending->msg = std::move(msg);
  // The new frame becomes the one to join. An earlier pending frame of the other kind can no
  // longer be joined, which keeps inputs and resizes in their order.
  pending_ = pending;
  return Cmd::of([stream = Stream, pending]() -> std::optional<Msg> {
    ap::TtyClientMessage msg;
    {
      std::lock_guard lock(pending->mu);
      pending->taken = true;
      msg = std::move(pending->msg);
    }
    return sendResult(stream->Send(msg));
  });
}

Cmd Model::inputCmd(std::string bytes) {
  ap::TtyClientMessage msg;
  msg.mutable_input()->set_data(std::move(bytes));
  // Without CoalesceInput every input is its own frame, and it also ends the joining of a waiting
  // resize.
  return CoalesceInput ? joiningCmd(std::move(msg)) : sendCmd(std::move(msg));
}

Cmd Model::resizeCmd() {
  // Nothing is asked before the remote side opened, once it fixed the size, or while the window
  // has no size. TtyOpenedMsg calls this again, so a window size seen earlier is sent at that
  // point.
  if (!Opened || Fixed || Width <= 0 || Height <= 0) return Cmd::none();
  const auto [cols, rows] = usableArea();
  ap::TtyClientMessage msg;
  msg.mutable_resize()->mutable_size()->set_cols(cols);
  msg.mutable_resize()->mutable_size()->set_rows(rows);
  // Only the last of a run of window changes matters to the remote side.
  return joiningCmd(std::move(msg));
}

Cmd Model::handleNormalKey(const Key& key) {
  // Only a typed ctrl+a, not a pasted \x01, starts command mode; the byte itself is not sent.
  if (!key.paste && key.name() == "ctrl+a") {
    Mode = InputMode::kCommand;
    return Cmd::none();
  }
  // While the remote side has DECCKM set, up goes as ESC O A.
  std::string bytes = KeyToBytes(key, VT->applicationCursorKeys());
  // Keys no terminal would send, such as ctrl+enter or shift+a, send nothing.
  if (bytes.empty()) return Cmd::none();
  // The paste markers are added only when the remote side turned bracketed paste on.
  if (key.paste && VT->bracketedPaste()) bytes = "\x1b[200~" + bytes + "\x1b[201~";
  return inputCmd(std::move(bytes));
}

Cmd Model::handleCommandKey(const Key& key) {
  // Any key leaves command mode, even one that means nothing there.
  Mode = InputMode::kNormal;
  if (key.paste) return Cmd::none();
  const std::string& name = key.name();
  // Only lower-case q and x are commands; Q and X do nothing.
  if (name == "q" || name == "x") {
    // Keys typed before go first: the half-close takes its turn among the sends.
    Closing = true;
    pending_.reset();
    return Cmd::of([stream = Stream]() -> std::optional<Msg> {
      return TtyHalfClosedMsg{stream->CloseSend()};
    });
  }
  // A second ctrl+a sends a single \x01 to the remote side.
  if (name == "ctrl+a") return inputCmd("\x01");
  if (name == "?" || name == "h") Mode = InputMode::kHelp;
  return Cmd::none();
}

Cmd Model::Update(const Msg& msg) {
  // Each branch handles one message kind. TtyDataMsg gives no command, because View draws from the
  // emulator.
  if (const auto* m = std::get_if<WindowSizeMsg>(&msg)) {
    Width = m->Width;
    Height = m->Height;
    return resizeCmd();
  }
  if (const auto* m = std::get_if<TtyOpenedMsg>(&msg)) {
    Opened = true;
    Fixed = m->Fixed;
    NegotiatedCols = m->Cols;
    NegotiatedRows = m->Rows;
    return resizeCmd();
  }
  if (const auto* m = std::get_if<TtyResizeMsg>(&msg)) {
    NegotiatedCols = m->Cols;
    NegotiatedRows = m->Rows;
    // NegotiatedCols takes the size as given; in the tests a size of 0 columns leaves the
    // emulator's screen as it was.
    VT->resize(m->Cols, m->Rows);
    return Cmd::none();
  }
  if (const auto* m = std::get_if<TtyClosedMsg>(&msg)) {
    // After our half-close the Station ending the stream is the answer we
    // asked for, even when it comes in before the half-close reports back.
    if (Closing && errs::Is(m->Err, EndOfStream())) {
      Connected = false;
      return Cmd::none();
    }
    // The first reason stays.
    if (Connected) {
      Connected = false;
      Err = m->Err;
    }
    return Cmd::none();
  }
  if (const auto* m = std::get_if<TtyReplyMsg>(&msg)) {
    // Replies to the remote side's queries are dropped once the session ended, and an empty reply
    // sends nothing.
    if (!Connected || m->data.empty()) return Cmd::none();
    return inputCmd(m->data);
  }
  if (const auto* m = std::get_if<TtyHalfClosedMsg>(&msg)) {
    // A failed half-close keeps its error, replacing any earlier one; Connected is left as it is.
    if (m->Err) Err = m->Err;
    return Cmd::quit();
  }
  if (std::holds_alternative<QuitMsg>(msg)) return Cmd::quit();
  if (const auto* m = std::get_if<KeyMsg>(&msg)) {
    // A stream that holds up the half-close does not hold the user.
    if (!Connected || Closing) return Cmd::quit();
    switch (Mode) {
      case InputMode::kNormal:
        return handleNormalKey(m->key);
      case InputMode::kCommand:
        return handleCommandKey(m->key);
      // Any key closes the help screen, and that key is not sent.
      case InputMode::kHelp:
        Mode = InputMode::kNormal;
        return Cmd::none();
    }
  }
  return Cmd::none();
}

std::string EndReason(const errs::Error& err) {
  // No error and cancellation, whether of the local context or as a gRPC CANCELLED status, are
  // normal ends and give no reason.
  if (!err || errs::Is(err, errs::Canceled())) return "";
  if (auto status = errs::FindStatus(err); status && status->code == grpc::StatusCode::CANCELLED) {
    return "";
  }
  // The end of stream counts here even when wrapped, for example behind "recv: ".
  if (errs::Is(err, EndOfStream())) return "the station closed the session";
  return "the session with the station ended unexpectedly";
}

void KeepAlive(const callctx::Context& ctx, TtyStream& stream, std::chrono::nanoseconds interval,
               tavrik::Clock& clock) {
  streamkeep::Every(
      ctx, interval,
      [&stream] {
        // Each ping is a client message with only an empty ping payload. streamkeep::Every sends
        // one per interval, timed by clock.
        ap::TtyClientMessage ping;
        ping.mutable_ping();
        return stream.Send(ping);
      },
      clock);
}

}  // namespace tui
