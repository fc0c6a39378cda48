/*
 * Tests receiveTty and sessionEndError with a scripted stream. Frames replays a fixed list of
 * server frames and then returns a chosen ending. The builder functions each make one frame of a
 * given kind, and describe renders each posted message as one line, so a case compares the whole
 * posted sequence as one string. Each case also checks the emulator's screen size and the
 * characters on its first row after the stream ends.
 */
#include "cli/cmd/tavrik/connect/tty_session.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;

// Gives its frames, then ends as told.
class Frames : public tui::TtyStream {
 public:
  // The vector is copied into a deque so that Recv can take frames from the front. After the last
  // frame, every Recv returns end.
  Frames(std::vector<ap::TtyServerMessage> frames, errs::Error end)
      : frames_(frames.begin(), frames.end()), end_(std::move(end)) {}
  errs::Error Send(const ap::TtyClientMessage&) override { return {}; }
  errs::Result<ap::TtyServerMessage> Recv() override {
    if (frames_.empty()) return end_;
    ap::TtyServerMessage m = frames_.front();
    frames_.pop_front();
    return m;
  }
  errs::Error CloseSend() override { return {}; }

 private:
  std::deque<ap::TtyServerMessage> frames_;
  errs::Error end_;
};

ap::TerminalSize size(int cols, int rows) {
  ap::TerminalSize s;
  s.set_cols(cols);
  s.set_rows(rows);
  return s;
}
// recording is set but receiveTty never reads it. Without s, negotiated_size stays unset, which
// the receiver posts as 0 by 0.
ap::TtyServerMessage opened(std::optional<ap::TerminalSize> s, bool fixed) {
  ap::TtyServerMessage m;
  m.mutable_opened()->set_fixed_size(fixed);
  m.mutable_opened()->set_recording(true);
  if (s) *m.mutable_opened()->mutable_negotiated_size() = *s;
  return m;
}
ap::TtyServerMessage history(std::optional<ap::TerminalSize> s, std::string data) {
  ap::TtyServerMessage m;
  if (s) *m.mutable_history()->mutable_size() = *s;
  m.mutable_history()->set_data(std::move(data));
  return m;
}
ap::TtyServerMessage output(std::string data) {
  ap::TtyServerMessage m;
  m.mutable_output()->set_data(std::move(data));
  return m;
}
// mutable_resize with no size still selects the resize case. The frame is therefore a resize
// without a size rather than an empty message.
ap::TtyServerMessage resize(std::optional<ap::TerminalSize> s) {
  ap::TtyServerMessage m;
  if (s) {
    *m.mutable_resize()->mutable_size() = *s;
  } else {
    m.mutable_resize();
  }
  return m;
}
ap::TtyServerMessage error(std::string code, std::string message) {
  ap::TtyServerMessage m;
  m.mutable_error()->set_code(std::move(code));
  m.mutable_error()->set_message(std::move(message));
  return m;
}
// Pong and heartbeat frames only select their case, with no content, so they reach the receiver's
// default branch.
ap::TtyServerMessage pong() {
  ap::TtyServerMessage m;
  m.mutable_pong();
  return m;
}
ap::TtyServerMessage heartbeat() {
  ap::TtyServerMessage m;
  m.mutable_heartbeat();
  return m;
}

// The posted messages, one a line.
std::string describe(const tui::Msg& msg) {
  if (auto* m = std::get_if<tui::TtyOpenedMsg>(&msg)) {
    return "opened " + std::to_string(m->Cols) + "x" + std::to_string(m->Rows) +
           (m->Fixed ? " fixed" : "");
  }
  if (auto* m = std::get_if<tui::TtyResizeMsg>(&msg)) {
    return "resize " + std::to_string(m->Cols) + "x" + std::to_string(m->Rows);
  }
  if (std::holds_alternative<tui::TtyDataMsg>(msg)) return "data";
  // substr(1) drops the first byte of the reply, the escape that opens it, so the expected text
  // stays printable.
  if (auto* m = std::get_if<tui::TtyReplyMsg>(&msg)) return "reply " + m->data.substr(1);
  if (auto* m = std::get_if<tui::TtyClosedMsg>(&msg)) return "closed " + m->Err.text();
  return "?";
}

TEST(ReceiveTty, TurnsFramesIntoTheConsoleMessages) {
  struct Case {
    const char* name;
    std::vector<ap::TtyServerMessage> frames;
    errs::Error end;
    std::string wantPosted;
    std::pair<int, int> wantSize;
    std::string wantRow0;
  };
  // Each case starts from an 80 by 24 screen, and each one ending with EndOfStream expects "closed
  // EOF" last. Sizes above the emulator's limit still post the Station's numbers while the screen
  // stays at 1000 by 1000. In the error-frame case, terminalSafe writes the escape in the message
  // out as \x1b, and the output after it still reaches row 0.
  const Case cases[] = {
      {"opened with a size sizes the screen",
       {opened(size(100, 30), true)},
       tui::EndOfStream(),
       "opened 100x30 fixed\nclosed EOF\n",
       {100, 30},
       ""},
      {"opened at 0 by 0 leaves 80 by 24 and still opens",
       {opened(size(0, 0), false)},
       tui::EndOfStream(),
       "opened 0x0\nclosed EOF\n",
       {80, 24},
       ""},
      {"opened with columns and no rows",
       {opened(size(120, 0), false)},
       tui::EndOfStream(),
       "opened 0x0\nclosed EOF\n",
       {80, 24},
       ""},
      {"opened without a size",
       {opened(std::nullopt, false)},
       tui::EndOfStream(),
       "opened 0x0\nclosed EOF\n",
       {80, 24},
       ""},
      {"opened beyond the largest screen keeps the largest",
       {opened(size(46340, 46340), false), output("$ ")},
       tui::EndOfStream(),
       "opened 46340x46340\ndata\nclosed EOF\n",
       {1000, 1000},
       "$ "},
      {"history beyond the largest screen replays on the largest",
       {history(size(20000, 20000), "$ ls")},
       tui::EndOfStream(),
       "resize 20000x20000\ndata\nclosed EOF\n",
       {1000, 1000},
       "$ ls"},
      {"history with a size and data",
       {history(size(40, 10), "$ ls")},
       tui::EndOfStream(),
       "resize 40x10\ndata\nclosed EOF\n",
       {40, 10},
       "$ ls"},
      {"history with empty data only resizes",
       {history(size(40, 10), "")},
       tui::EndOfStream(),
       "resize 40x10\ndata\nclosed EOF\n",
       {40, 10},
       ""},
      {"history without a size only replays, its queries unanswered",
       {history(std::nullopt, "old\x1b[6n")},
       tui::EndOfStream(),
       "data\nclosed EOF\n",
       {80, 24},
       "old"},
      {"output is written and its queries answered",
       {output("ab\x1b[6n")},
       tui::EndOfStream(),
       "reply [1;3R\ndata\nclosed EOF\n",
       {80, 24},
       "ab"},
      {"resize with a size",
       {resize(size(132, 50))},
       tui::EndOfStream(),
       "resize 132x50\nclosed EOF\n",
       {132, 50},
       ""},
      {"resize beyond the largest screen keeps the largest",
       {resize(size(46340, 46340)), output("ok")},
       tui::EndOfStream(),
       "resize 46340x46340\ndata\nclosed EOF\n",
       {1000, 1000},
       "ok"},
      {"resize without a size changes nothing",
       {resize(std::nullopt)},
       tui::EndOfStream(),
       "closed EOF\n",
       {80, 24},
       ""},
      {"pong and heartbeat change nothing",
       {pong(), heartbeat(), ap::TtyServerMessage()},
       tui::EndOfStream(),
       "closed EOF\n",
       {80, 24},
       ""},
      {"an error frame ends the session and the reading goes on",
       {error("tty_gone", "device \x1b[2Jremoved"), output("after")},
       tui::EndOfStream(),
       "closed tty_gone: device \\x1b[2Jremoved\ndata\nclosed EOF\n",
       {80, 24},
       "after"},
      {"a failed stream",
       {},
       errs::FromStatus(grpc::StatusCode::UNAVAILABLE, "reset"),
       "closed rpc error: code = Unavailable desc = reset\n",
       {80, 24},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames stream(c.frames, c.end);
    // A fresh 80 by 24 emulator per case is the size that the cases without a usable size expect
    // to remain.
    tui::Emulator vt(80, 24);
    std::string posted;
    receiveTty(stream, vt, [&](tui::Msg m) { posted += describe(m) + "\n"; });
    EXPECT_EQ(posted, c.wantPosted);
    auto s = vt.screen();
    EXPECT_EQ(std::make_pair(s.cols(), s.rows()), c.wantSize);
    std::string row0;
    tui::Cell cell;
    // Row 0 is read cell by cell, and cells whose first character is 0 are skipped. After "ab" and
    // a cursor-position query, the row reads "ab" and the reply is [1;3R: row 1, column 3.
    for (int x = 0; x < s.cols(); ++x) {
      s.cell(x, 0, &cell);
      if (cell.chars[0] != 0) row0 += static_cast<char>(cell.chars[0]);
    }
    EXPECT_EQ(row0, c.wantRow0);
  }
}

// Empty errors and cancellations, whether from errs::Canceled or a CANCELLED status, give no
// error. An ended stream and any other error give a user error, and its cause stays reachable
// through unwrap.
TEST(SessionEndError, TellsTheUserHowToReconnect) {
  EXPECT_FALSE(sessionEndError({}));
  EXPECT_FALSE(sessionEndError(errs::Canceled()));
  EXPECT_FALSE(sessionEndError(errs::FromStatus(grpc::StatusCode::CANCELLED, "x")));
  errs::Error closed = sessionEndError(tui::EndOfStream());
  EXPECT_TRUE(closed.isUser());
  EXPECT_EQ(closed.text(),
            "the station closed the session — run 'tavrik connect' again to reconnect");
  errs::Error failed = sessionEndError(errs::New("tty_gone: removed"));
  EXPECT_EQ(failed.text(),
            "the session with the station ended unexpectedly — run 'tavrik connect' again to "
            "reconnect");
  EXPECT_EQ(failed.unwrap().text(), "tty_gone: removed");
}

}  // namespace
}  // namespace tavrik
