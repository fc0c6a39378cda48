/*
 * Tests the console Model by passing loop messages to Update and running the commands it returns
 * against a RecordingStream, which keeps every frame sent and counts half-closes. Console::step
 * runs each command at once and feeds any message it returns back into Update. play, and the
 * hand-built queue in one test, hold kRun commands until a RunQueued step, to show what joins a
 * frame that still waits for its turn. Sent frames are compared as text lines, one per frame. The
 * cases cover resize requests, key bytes and command mode, the half-close's place among the sends,
 * end reasons, query replies and keep-alive pings.
 */
#include "cli/internal/tui/model.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/cli_env.h"

namespace tui {
namespace {

// A stream that records what the console sends.
class RecordingStream : public TtyStream {
 public:
  // Records the frame first, then answers with sendErr, so a test can make sends fail after the
  // frame was kept.
  errs::Error Send(const ap::TtyClientMessage& msg) override {
    sent.push_back(msg);
    return sendErr;
  }
  // Recv reports the end of stream; the model never calls it.
  errs::Result<ap::TtyServerMessage> Recv() override { return EndOfStream(); }
  // Counts calls, so a case can check there was exactly one half-close, and only on quit.
  errs::Error CloseSend() override {
    ++closes;
    return closeErr;
  }

  std::vector<ap::TtyClientMessage> sent;
  errs::Error sendErr;
  errs::Error closeErr;
  int closes = 0;
};

struct Console {
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
  // Each Console has its own recording stream. NewModel wraps it in a SerialSender, and frames
  // reach the stream through that wrapper.
  Model m = NewModel(callctx::Context(), stream, "lab-01/console.tty0");

  // Update, then the command as the loop would run it; messages that come
  // back go through Update too. Whether the loop was asked to quit.
  bool step(const Msg& msg) {
    Cmd cmd = m.Update(msg);
    // Runs a chain to its end: a message a run returns, such as TtyClosedMsg after a failed send
    // or TtyHalfClosedMsg after the close, goes back into Update, and its command runs too. kQuit
    // returns true; kNone and kWindowSize stop the chain.
    for (;;) {
      if (cmd.kind == Cmd::Kind::kQuit) return true;
      if (cmd.kind != Cmd::Kind::kRun) return false;
      std::optional<Msg> back = cmd.run();
      if (!back) return false;
      cmd = m.Update(*back);
    }
  }
  bool key(const Key& k) { return step(KeyMsg{k}); }

  // What was sent, one frame a line: "input <hex>", "resize 98x26", "ping".
  std::string frames() const {
    std::string out;
    for (const auto& f : stream->sent) {
      if (f.has_input()) {
        out += "input";
        // Each data byte is written as a blank and two hex digits, so input "a" reads "input 61".
        for (unsigned char c : f.input().data()) {
          char buf[4];
          std::snprintf(buf, sizeof buf, " %02X", c);
          out += buf;
        }
      } else if (f.has_resize()) {
        out += "resize " + std::to_string(f.resize().size().cols()) + "x" +
               std::to_string(f.resize().size().rows());
      } else if (f.has_ping()) {
        out += "ping";
      }
      out += '\n';
    }
    return out;
  }
};

// Width stays 0 until a WindowSizeMsg arrives, and Init asks the loop for the window size.
TEST(Model, StartsConnectedWithAnEightyByTwentyFourScreen) {
  Console c;
  EXPECT_TRUE(c.m.Connected);
  EXPECT_EQ(c.m.Mode, InputMode::kNormal);
  EXPECT_EQ(c.m.Width, 0);
  EXPECT_FALSE(c.m.Opened);
  EXPECT_EQ(c.m.Init().kind, Cmd::Kind::kWindowSize);
  auto s = c.m.VT->screen();
  EXPECT_EQ(s.cols(), 80);
  EXPECT_EQ(s.rows(), 24);
}

// Every message must step without quitting. 98x26 is 100x30 less the borders; 10x3 gives 8x1 and
// 2x3 gives 1x1 through the floor of one. A 0 x 0 TtyOpenedMsg still opens, and a window of 0
// columns sends nothing.
TEST(Model, AsksForTheUsableAreaOnlyOnceTheStationOpenedAndUnlessItFixedTheSize) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::string want;
  };
  const Case cases[] = {
      {"window sizes before opened send nothing; opened sends one",
       {WindowSizeMsg{120, 40}, WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, false}},
       "resize 98x26\n"},
      {"after opened every window change sends",
       {TtyOpenedMsg{80, 24, false}, WindowSizeMsg{100, 30}, WindowSizeMsg{10, 3},
        WindowSizeMsg{2, 3}},
       "resize 98x26\nresize 8x1\nresize 1x1\n"},
      {"opened before any window size sends nothing yet",
       {TtyOpenedMsg{80, 24, false}, WindowSizeMsg{100, 30}},
       "resize 98x26\n"},
      {"a fixed size never sends",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, true}, WindowSizeMsg{120, 40}},
       ""},
      {"opened without a size still opens",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{0, 0, false}},
       "resize 98x26\n"},
      {"a window without columns sends nothing",
       {TtyOpenedMsg{80, 24, false}, WindowSizeMsg{0, 30}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    for (const Msg& m : c.msgs) EXPECT_FALSE(con.step(m));
    EXPECT_EQ(con.frames(), c.want);
  }
}

// An open with 0 x 0 and a fixed size leaves NegotiatedCols at 0; TtyResizeMsg then sets the
// negotiated size and resizes the emulator.
TEST(Model, OpenedAndResizeFramesSetTheRemoteSize) {
  Console c;
  c.step(TtyOpenedMsg{0, 0, true});
  EXPECT_TRUE(c.m.Opened);
  EXPECT_TRUE(c.m.Fixed);
  EXPECT_EQ(c.m.NegotiatedCols, 0);
  c.step(TtyResizeMsg{132, 50});
  EXPECT_EQ(c.m.NegotiatedCols, 132);
  EXPECT_EQ(c.m.NegotiatedRows, 50);
  {
    auto s = c.m.VT->screen();
    EXPECT_EQ(s.cols(), 132);
    EXPECT_EQ(s.rows(), 50);
  }
  // A size below one cell leaves the emulator as it is.
  c.step(TtyResizeMsg{0, 10});
  auto s = c.m.VT->screen();
  EXPECT_EQ(s.cols(), 132);
}

// Each case starts a fresh console in its mode and feeds its keys. It checks the frames, the final
// mode, whether the last key quit, and that the stream was half-closed exactly when it quit. In
// help mode z closes the help unsent, and y then goes as 79.
TEST(Model, KeysAndCommandMode) {
  struct Case {
    const char* name;
    InputMode mode;
    std::vector<Key> keys;
    std::string wantSent;
    InputMode wantMode;
    bool wantQuit;
  };
  const Case cases[] = {
      {"a letter", InputMode::kNormal, {textKey("a")}, "input 61\n", InputMode::kNormal, false},
      {"é as its two bytes",
       InputMode::kNormal,
       {textKey("é")},
       "input C3 A9\n",
       InputMode::kNormal,
       false},
      {"the space bar",
       InputMode::kNormal,
       {textKey(" ")},
       "input 20\n",
       InputMode::kNormal,
       false},
      {"Ctrl+C goes to the station",
       InputMode::kNormal,
       {namedKey("ctrl+c")},
       "input 03\n",
       InputMode::kNormal,
       false},
      {"Ctrl+] goes to the station",
       InputMode::kNormal,
       {namedKey("ctrl+]")},
       "input 1D\n",
       InputMode::kNormal,
       false},
      {"Ctrl+A enters command mode",
       InputMode::kNormal,
       {namedKey("ctrl+a")},
       "",
       InputMode::kCommand,
       false},
      {"Ctrl+A twice sends one byte 1",
       InputMode::kNormal,
       {namedKey("ctrl+a"), namedKey("ctrl+a")},
       "input 01\n",
       InputMode::kNormal,
       false},
      {"Ctrl+A then a sends nothing",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("a")},
       "",
       InputMode::kNormal,
       false},
      {"Ctrl+A then Q is not q",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("Q")},
       "",
       InputMode::kNormal,
       false},
      {"Ctrl+A then X is not x",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("X")},
       "",
       InputMode::kNormal,
       false},
      {"Ctrl+A then ? opens the help",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("?")},
       "",
       InputMode::kHelp,
       false},
      {"Ctrl+A then h opens the help",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("h")},
       "",
       InputMode::kHelp,
       false},
      {"the key that closes the help is not sent",
       InputMode::kHelp,
       {textKey("z"), textKey("y")},
       "input 79\n",
       InputMode::kNormal,
       false},
      {"Ctrl+A then x quits",
       InputMode::kNormal,
       {namedKey("ctrl+a"), textKey("x")},
       "",
       InputMode::kNormal,
       true},
      {"Ctrl+A then q quits", InputMode::kCommand, {textKey("q")}, "", InputMode::kNormal, true},
      {"a paste after Ctrl+A is no command",
       InputMode::kCommand,
       {Key{"q", "", true}},
       "",
       InputMode::kNormal,
       false},
      {"a paste goes whole",
       InputMode::kNormal,
       {Key{"ab\rc", "", true}},
       "input 61 62 0D 63\n",
       InputMode::kNormal,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    con.m.Mode = c.mode;
    bool quit = false;
    for (const Key& k : c.keys) quit = con.key(k);
    EXPECT_EQ(con.frames(), c.wantSent);
    EXPECT_EQ(con.m.Mode, c.wantMode);
    EXPECT_EQ(quit, c.wantQuit);
    EXPECT_EQ(con.stream->closes, c.wantQuit ? 1 : 0);
  }
}

TEST(Model, KeysFollowTheModesTheRemoteSet) {
  Console c;
  // ESC[?1h and ESC[?2004h turn on the emulator's application cursor and bracketed paste modes. Up
  // then goes as ESC O A, and the paste is wrapped in ESC[200~ and ESC[201~; the l forms turn both
  // modes off again.
  c.m.Feed("\x1b[?1h\x1b[?2004h");
  c.key(namedKey("up"));
  c.key(Key{"ls", "", true});
  c.m.Feed("\x1b[?1l\x1b[?2004l");
  c.key(namedKey("up"));
  c.key(Key{"ls", "", true});
  EXPECT_EQ(c.frames(),
            "input 1B 4F 41\n"
            "input 1B 5B 32 30 30 7E 6C 73 1B 5B 32 30 31 7E\n"
            "input 1B 5B 41\n"
            "input 6C 73\n");
}

// The failing CloseSend comes back as TtyHalfClosedMsg with its error: Update keeps it in Err and
// quits, with Connected still true.
TEST(Model, QuitKeepsAFailedHalfClose) {
  Console c;
  c.stream->closeErr = errs::New("transport is closing");
  c.key(namedKey("ctrl+a"));
  EXPECT_TRUE(c.key(textKey("x")));
  EXPECT_EQ(c.m.Err.text(), "transport is closing");
  EXPECT_TRUE(c.m.Connected);
}

TEST(Model, TheHalfCloseTakesItsTurnAfterTheKeysBeforeIt) {
  Console c;
  // The loop runs commands in order; here they wait until the end.
  std::vector<Cmd> queued;
  for (const Key& k :
       {textKey("l"), textKey("s"), namedKey("enter"), namedKey("ctrl+a"), textKey("x")}) {
    // Update only, with nothing run: l, s, enter and the half-close each give a kRun command,
    // while ctrl+a gives none, hence four.
    if (Cmd cmd = c.m.Update(KeyMsg{k}); cmd) queued.push_back(std::move(cmd));
  }
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_TRUE(c.m.Closing);
  EXPECT_EQ(c.stream->closes, 0);
  // A stream that holds the half-close up: the next key leaves at once.
  EXPECT_EQ(c.m.Update(KeyMsg{textKey("z")}).kind, Cmd::Kind::kQuit);
  std::optional<Msg> last;
  for (Cmd& cmd : queued) last = cmd.run();
  EXPECT_EQ(c.frames(), "input 6C\ninput 73\ninput 0D\n");
  EXPECT_EQ(c.stream->closes, 1);
  ASSERT_TRUE(last && std::holds_alternative<TtyHalfClosedMsg>(*last));
  // The Station's end of the stream may come in before the half-close
  // reports back: it is the answer to the quit, not a failure.
  EXPECT_EQ(c.m.Update(TtyClosedMsg{EndOfStream()}).kind, Cmd::Kind::kNone);
  // The half-close's answer then quits. Err stays empty, because the end of stream came in while
  // Closing.
  EXPECT_EQ(c.m.Update(*last).kind, Cmd::Kind::kQuit);
  EXPECT_FALSE(c.m.Err);
}

// Commands wait on the loop's sender task until a RunQueued step runs them, in order.
struct RunQueued {};
using Step = std::variant<Msg, RunQueued>;

// Only kRun commands are queued, and a message a run returns is dropped, so a failed send does not
// reach Update here. RunQueued runs everything queued, in order, as the sender task would.
void play(Console& con, const std::vector<Step>& steps) {
  std::vector<Cmd> queued;
  for (const Step& step : steps) {
    if (const Msg* msg = std::get_if<Msg>(&step)) {
      if (Cmd cmd = con.m.Update(*msg); cmd.kind == Cmd::Kind::kRun) {
        queued.push_back(std::move(cmd));
      }
      continue;
    }
    for (Cmd& cmd : queued) (void)cmd.run();
    queued.clear();
  }
}

// With CoalesceInput, inputs queued before a run join one frame. A resize between two keys keeps
// them in separate frames. In the ctrl+a case only the second ctrl+a sends \x01, which joins the
// frame along with the emulator's reply. The half-close resets pending_, and the input before it
// still goes first.
TEST(Model, CoalescedInputJoinsTheFrameWaitingForItsTurn) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
    int closes = 0;
  };
  const Case cases[] = {
      {"keys queued behind one frame go in it",
       {KeyMsg{textKey("l")}, KeyMsg{textKey("s")}, KeyMsg{namedKey("enter")}, RunQueued{}},
       "input 6C 73 0D\n"},
      {"a key after the frame had its turn makes a new one",
       {KeyMsg{textKey("a")}, RunQueued{}, KeyMsg{textKey("b")}, KeyMsg{textKey("c")}, RunQueued{}},
       "input 61\ninput 62 63\n"},
      {"a resize keeps its place between keys",
       {KeyMsg{textKey("a")}, TtyOpenedMsg{80, 24, false}, WindowSizeMsg{100, 30},
        KeyMsg{textKey("b")}, RunQueued{}},
       "input 61\nresize 98x26\ninput 62\n"},
      {"Ctrl+A twice and the emulator's answers join too",
       {KeyMsg{textKey("a")}, KeyMsg{namedKey("ctrl+a")}, KeyMsg{namedKey("ctrl+a")},
        TtyReplyMsg{"\x1b[1;1R"}, RunQueued{}},
       "input 61 01 1B 5B 31 3B 31 52\n"},
      {"the half-close goes after the keys before it",
       {KeyMsg{textKey("a")}, KeyMsg{textKey("b")}, KeyMsg{namedKey("ctrl+a")},
        KeyMsg{textKey("q")}, RunQueued{}},
       "input 61 62\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    con.m.CoalesceInput = true;
    play(con, c.steps);
    EXPECT_EQ(con.frames(), c.want);
    EXPECT_EQ(con.stream->closes, c.closes);
  }
}

// Both with and without CoalesceInput, resizes join a resize that waits, so 120x40 then 90x20
// sends only 88x16. A key between two changes leaves the later resize a new frame.
TEST(Model, WindowChangesJoinTheResizeWaitingForItsTurn) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"changes behind a waiting resize send only the last",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, false}, WindowSizeMsg{120, 40},
        WindowSizeMsg{90, 20}, RunQueued{}},
       "resize 88x16\n"},
      {"a change after the resize had its turn sends again",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, false}, RunQueued{}, WindowSizeMsg{120, 40},
        WindowSizeMsg{90, 20}, RunQueued{}},
       "resize 98x26\nresize 88x16\n"},
      {"a key between two changes keeps them apart and in order",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, false}, KeyMsg{textKey("a")},
        WindowSizeMsg{120, 40}, WindowSizeMsg{90, 20}, RunQueued{}},
       "resize 98x26\ninput 61\nresize 88x16\n"},
      {"a fixed size sends nothing however often the window changes",
       {WindowSizeMsg{100, 30}, TtyOpenedMsg{80, 24, true}, WindowSizeMsg{120, 40}, RunQueued{}},
       ""},
  };
  // Consoles on TTY streams and on shells share the mechanism.
  for (bool coalesceInput : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (coalesceInput ? " (input coalesces)" : ""));
      Console con;
      con.m.CoalesceInput = coalesceInput;
      play(con, c.steps);
      EXPECT_EQ(con.frames(), c.want);
    }
  }
}

// QuitMsg quits even while connected. Err keeps the reason from the TtyClosedMsg before it, and
// nothing is sent.
TEST(Model, AQuitMessageEndsTheLoopAndKeepsTheReason) {
  Console c;
  EXPECT_FALSE(c.step(TtyClosedMsg{errs::New("the shell was closed")}));
  EXPECT_TRUE(c.step(QuitMsg{}));
  EXPECT_EQ(c.m.Err.text(), "the shell was closed");
  EXPECT_EQ(c.frames(), "");
}

// In every mode the first TtyClosedMsg sets Err and clears Connected, and the second is ignored.
// Any key then quits without sending.
TEST(Model, AnEndedSessionKeepsItsFirstReasonAndAnyKeyLeaves) {
  for (InputMode mode : {InputMode::kNormal, InputMode::kCommand, InputMode::kHelp}) {
    Console c;
    c.m.Mode = mode;
    c.step(TtyClosedMsg{EndOfStream()});
    c.step(TtyClosedMsg{errs::New("later")});
    EXPECT_FALSE(c.m.Connected);
    EXPECT_TRUE(errs::Is(c.m.Err, EndOfStream()));
    EXPECT_TRUE(c.key(textKey("a")));
    EXPECT_EQ(c.frames(), "");
  }
}

// A send that meets the end of stream leaves the ending to the receiver's report. Any other send
// error returns as TtyClosedMsg through step and ends the session.
TEST(Model, AFailedSendEndsTheSessionUnlessTheStreamHadEnded) {
  {
    Console c;
    c.stream->sendErr = EndOfStream();
    c.key(textKey("a"));
    EXPECT_TRUE(c.m.Connected);
    EXPECT_FALSE(c.m.Err);
  }
  {
    Console c;
    c.stream->sendErr = errs::FromStatus(grpc::StatusCode::INTERNAL, "broken");
    c.key(textKey("a"));
    EXPECT_FALSE(c.m.Connected);
    EXPECT_EQ(EndReason(c.m.Err), "the session with the station ended unexpectedly");
  }
}

TEST(Model, AnswersTheRemoteQueriesWhileConnected) {
  Console c;
  c.m.Feed("ab");
  // With the cursor after "ab", the ESC[6n query is answered as row 1, column 3.
  const std::string replies = c.m.Feed("\x1b[6n");
  EXPECT_EQ(replies, "\x1b[1;3R");
  c.step(TtyReplyMsg{replies});
  c.step(TtyClosedMsg{EndOfStream()});
  c.step(TtyReplyMsg{replies});
  // The reply is sent only while connected; the same reply after the close is dropped.
  EXPECT_EQ(c.frames(), "input 1B 5B 31 3B 33 52\n");
}

TEST(EndReason, SaysWhySessionsEnd) {
  struct Case {
    const char* name;
    errs::Error err;
    std::string want;
  };
  // Wrapped errors count as the errors they wrap. Cancellation by the context or by gRPC status is
  // a normal end and gives no reason.
  const Case cases[] = {
      {"no error", {}, ""},
      {"a cancelled context", errs::Wrap("tty: ", errs::Canceled()), ""},
      {"a cancelled call", errs::FromStatus(grpc::StatusCode::CANCELLED, "context canceled"), ""},
      {"the station's end of the stream", EndOfStream(), "the station closed the session"},
      {"wrapped end of stream", errs::Wrap("recv: ", EndOfStream()),
       "the station closed the session"},
      {"an error frame", errs::New("tty_gone: device removed"),
       "the session with the station ended unexpectedly"},
      {"a failed stream", errs::FromStatus(grpc::StatusCode::UNAVAILABLE, "connection reset"),
       "the session with the station ended unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndReason(c.err), c.want);
  }
}

TEST(KeepAlive, PingsThroughTheStreamUntilASendFails) {
  testkit::FakeClock clock;
  RecordingStream stream;
  int sends = 0;
  class FailingThird : public TtyStream {
   public:
    explicit FailingThird(RecordingStream& s, int& n) : s_(s), n_(n) {}
    errs::Error Send(const ap::TtyClientMessage& m) override {
      (void)s_.Send(m);
      // The third send returns EndOfStream, and KeepAlive must stop there. The fake clock shows
      // three sleeps for the three sends.
      return ++n_ == 3 ? EndOfStream() : errs::Error();
    }
    errs::Result<ap::TtyServerMessage> Recv() override { return EndOfStream(); }
    errs::Error CloseSend() override { return {}; }

   private:
    RecordingStream& s_;
    int& n_;
  } failing(stream, sends);
  KeepAlive(callctx::Context(), failing, std::chrono::seconds(30), clock);
  ASSERT_EQ(stream.sent.size(), 3u);
  for (const auto& f : stream.sent) EXPECT_TRUE(f.has_ping());
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

}  // namespace
}  // namespace tui
