// The interactive console: a model-update-view loop over a terminal
// emulator that holds the remote screen. Keys go to the remote side as the
// bytes a terminal sends, the local window size is asked for, and Ctrl+A
// leads a small command mode. One console serves Station TTYs and
// container shells through one stream interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "cli/internal/tui/emulator.h"
#include "cli/internal/tui/keys.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/tty.pb.h"

namespace tui {

namespace ap = tavrik::appliance::v1;

// The end of a stream: the remote side closed it.
const errs::Error& EndOfStream();

// The client end of a bidirectional console stream.
class TtyStream {
 public:
  virtual ~TtyStream() = default;
  // EndOfStream when the stream has already ended; the receiver learns why.
  [[nodiscard]] virtual errs::Error Send(const ap::TtyClientMessage& msg) = 0;
  // The next frame; EndOfStream at the remote side's end. Receiver only.
  virtual errs::Result<ap::TtyServerMessage> Recv() = 0;
  // No more frames from this side.
  [[nodiscard]] virtual errs::Error CloseSend() = 0;
};

// One stream shared by several sending tasks: Send and CloseSend hold the
// sender lock for the whole call; Recv passes straight through.
class SerialSender final : public TtyStream {
 public:
  explicit SerialSender(std::shared_ptr<TtyStream> stream) : stream_(std::move(stream)) {}
  errs::Error Send(const ap::TtyClientMessage& msg) override;
  errs::Result<ap::TtyServerMessage> Recv() override { return stream_->Recv(); }
  errs::Error CloseSend() override;

 private:
  std::shared_ptr<TtyStream> stream_;
  std::mutex mu_;
};

enum class InputMode { kNormal = 0, kCommand = 1, kHelp = 2 };

// Messages of the loop.
struct WindowSizeMsg {
  int Width = 0, Height = 0;
};
struct KeyMsg {
  Key key;
};
// New output is in the emulator; only a redraw is needed.
struct TtyDataMsg {};
// The session ended with Err.
struct TtyClosedMsg {
  errs::Error Err;
};
// The remote side's size changed.
struct TtyResizeMsg {
  int Cols = 0, Rows = 0;
};
// The remote side opened the session; 0 x 0 when it named no size.
struct TtyOpenedMsg {
  int Cols = 0, Rows = 0;
  bool Fixed = false;
};
// The emulator's answers to the remote side's queries, to send as input.
struct TtyReplyMsg {
  std::string data;
};
// This side half-closed the stream, after every frame sent before; Err
// when that failed.
struct TtyHalfClosedMsg {
  errs::Error Err;
};
// Ends the loop at once, without waiting for a key (after a TtyClosedMsg
// that says why).
struct QuitMsg {};
using Msg = std::variant<WindowSizeMsg, KeyMsg, TtyDataMsg, QuitMsg, TtyClosedMsg, TtyResizeMsg,
                         TtyOpenedMsg, TtyReplyMsg, TtyHalfClosedMsg>;

// What Update asks the loop to do next.
struct Cmd {
  enum class Kind { kNone, kQuit, kWindowSize, kRun };
  Kind kind = Kind::kNone;
  // kRun: runs on the loop's sender task, after every command made before
  // it; may give a message back.
  std::function<std::optional<Msg>()> run;

  static Cmd none() { return {}; }
  static Cmd quit() { return {Kind::kQuit, nullptr}; }
  static Cmd windowSize() { return {Kind::kWindowSize, nullptr}; }
  static Cmd of(std::function<std::optional<Msg>()> fn) { return {Kind::kRun, std::move(fn)}; }
  explicit operator bool() const { return kind != Kind::kNone; }
};

// What the loop draws.
struct Frame {
  std::string content;  // lines joined by "\n"
  bool altScreen = true;
  std::string windowTitle;
  // Where the terminal's cursor stands (column, row from 0); none hides it.
  std::optional<std::pair<int, int>> cursor;
};

struct Model {
  std::shared_ptr<SerialSender> Stream;
  // What the session is connected to ("lab-01/console.tty0"), shown in
  // the title bar and the window title; terminal-safe.
  std::string ConnLabel;
  callctx::Context Ctx;
  bool Connected = true;
  std::shared_ptr<Emulator> VT;
  InputMode Mode = InputMode::kNormal;
  // The local window; 0 until the loop reports a size.
  int Width = 0, Height = 0;
  errs::Error Err;
  // The remote size as last reported; 0 while unknown.
  int NegotiatedCols = 0, NegotiatedRows = 0;
  bool Opened = false;
  bool Fixed = false;
  // The user asked to leave: the half-close waits behind the frames sent
  // before it; any key leaves at once.
  bool Closing = false;
  // Input typed while an input frame waits for its turn on the sender task
  // joins that frame, so a paste is one frame, not one per key. For streams
  // whose every frame is a call with its round trip (container shells).
  // Window changes always join a resize frame that waits for its turn.
  bool CoalesceInput = false;

  Cmd Init() const { return Cmd::windowSize(); }
  Cmd Update(const Msg& msg);
  Frame View() const;
  // Writes remote output into the emulator; gives its answers to queries.
  std::string Feed(std::string_view bytes) { return VT->write(bytes); }
  // The window less the border columns and the four rows of bars and
  // borders: the size asked of the remote side.
  std::pair<int, int> usableArea() const;

 private:
  struct PendingFrame;

  Cmd resizeCmd();
  Cmd sendCmd(ap::TtyClientMessage msg);
  // Sends msg, or joins it to the last frame queued when that one is of its
  // kind and still waits for its turn: input adds to its data, a resize
  // takes its place.
  Cmd joiningCmd(ap::TtyClientMessage msg);
  Cmd inputCmd(std::string bytes);
  Cmd handleNormalKey(const Key& key);
  Cmd handleCommandKey(const Key& key);

  // The last frame queued, while a later one of its kind may join it.
  std::shared_ptr<PendingFrame> pending_;
};

// The initial emulator's size, kept until the remote side names one.
inline constexpr int kInitialCols = 80;
inline constexpr int kInitialRows = 24;

// A console on stream, which it wraps in a SerialSender; emulator 80 x 24.
Model NewModel(const callctx::Context& ctx, std::shared_ptr<TtyStream> stream, std::string label);

// Why a session ended, for the user; empty for a normal end (none, a
// cancellation).
std::string EndReason(const errs::Error& err);

// Sends an empty ping on stream every interval until ctx is done or a send
// fails (streamkeep::Every).
void KeepAlive(const callctx::Context& ctx, TtyStream& stream, std::chrono::nanoseconds interval,
               tavrik::Clock& clock = tavrik::systemClock());

}  // namespace tui
