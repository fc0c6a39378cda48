/*
 * Tests the shell watch's pieces separately. receiveShell turns each frame into console messages
 * and emulator writes, and shellEndError turns an end error into a printed note and the command's
 * result. frameEnd reads the end from a frame, and pipeShell copies output and sends input. Frames
 * come either from framesOf, a queue that answers EndOfStream once empty, or from step-counting
 * lambdas that act on the input between frames to control timing. describe and screenLine reduce
 * what was posted and drawn to strings the tables compare. Sent records pipe-mode sends under a
 * mutex, so a frames lambda can block until a send has happened.
 */
#include "cli/cmd/tavrik/shell/watch.h"

#include <fcntl.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/input_pipe.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using namespace std::chrono_literals;
using Frame = errs::Result<ap::ShellServerMessage>;

// One builder for each kind of server frame the tables feed in, so a case reads as its list of
// frames.
ap::ShellServerMessage pulling(const std::string& image) {
  ap::ShellServerMessage m;
  m.mutable_pulling()->set_image(image);
  return m;
}
ap::ShellServerMessage opened(int cols, int rows) {
  ap::ShellServerMessage m;
  m.mutable_opened()->mutable_handle()->set_id("sh-1");
  // A size is set only when cols or rows is nonzero, so opened(0, 0) carries no negotiated_size at
  // all, while opened(100, 0) carries a partial one.
  if (cols || rows) {
    m.mutable_opened()->mutable_negotiated_size()->set_cols(cols);
    m.mutable_opened()->mutable_negotiated_size()->set_rows(rows);
  }
  return m;
}
ap::ShellServerMessage history(int cols, int rows, const std::string& data) {
  ap::ShellServerMessage m;
  m.mutable_history()->mutable_size()->set_cols(cols);
  m.mutable_history()->mutable_size()->set_rows(rows);
  m.mutable_history()->set_data(data);
  return m;
}
ap::ShellServerMessage output(const std::string& data) {
  ap::ShellServerMessage m;
  m.mutable_output()->set_data(data);
  return m;
}
ap::ShellServerMessage resize(int cols, int rows) {
  ap::ShellServerMessage m;
  m.mutable_resize()->mutable_size()->set_cols(cols);
  m.mutable_resize()->mutable_size()->set_rows(rows);
  return m;
}
ap::ShellServerMessage closed(int code, bool byRequest = false) {
  ap::ShellServerMessage m;
  m.mutable_closed()->set_exit_code(code);
  m.mutable_closed()->set_closed_by_request(byRequest);
  return m;
}
ap::ShellServerMessage errorFrame(const std::string& code, const std::string& message) {
  ap::ShellServerMessage m;
  m.mutable_error()->set_code(code);
  m.mutable_error()->set_message(message);
  return m;
}
ap::ShellServerMessage heartbeat() {
  ap::ShellServerMessage m;
  m.mutable_heartbeat();
  return m;
}

// Frames from a list, then the end of the stream.
ShellFrames framesOf(std::vector<Frame> frames) {
  // Held by shared_ptr so each copy of the returned function pops from the same queue; once it is
  // empty, every later call gets EndOfStream.
  auto queue = std::make_shared<std::deque<Frame>>(frames.begin(), frames.end());
  return [queue]() -> Frame {
    if (queue->empty()) return tui::EndOfStream();
    Frame f = queue->front();
    queue->pop_front();
    return f;
  };
}

// A message as the tables write it.
std::string describe(const tui::Msg& msg) {
  // Only the arrival of data is compared, not its bytes; the screen check covers what was written.
  if (std::holds_alternative<tui::TtyDataMsg>(msg)) return "data";
  if (const auto* m = std::get_if<tui::TtyOpenedMsg>(&msg)) {
    return "opened " + std::to_string(m->Cols) + "x" + std::to_string(m->Rows) +
           (m->Fixed ? " fixed" : "");
  }
  if (const auto* m = std::get_if<tui::TtyResizeMsg>(&msg)) {
    return "resize " + std::to_string(m->Cols) + "x" + std::to_string(m->Rows);
  }
  if (const auto* m = std::get_if<tui::TtyClosedMsg>(&msg)) {
    // An end message with no error is written as "none", so a missing end error shows in the
    // table.
    return "closed: " + (m->Err ? m->Err.text() : std::string("none"));
  }
  if (std::holds_alternative<tui::QuitMsg>(msg)) return "quit";
  // Any unexpected message kind shows as "other" and fails the comparison instead of being
  // skipped.
  return "other";
}

// A row of the emulator's screen (ASCII), trailing blanks cut.
std::string screenLine(tui::Emulator& vt, int row) {
  auto s = vt.screen();
  std::string line;
  for (int x = 0; x < s.cols(); ++x) {
    tui::Cell c;
    // Only the first char of each cell is taken, and an empty cell (0) counts as a blank, so the
    // line is only meaningful for ASCII text.
    s.cell(x, row, &c);
    line += c.chars[0] == 0 ? ' ' : static_cast<char>(c.chars[0]);
  }
  // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, giving an empty
  // string.
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST(ReceiveShell, AppliesEachFrameToTheConsoleAndEndsItAtOnce) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> want;
    std::string line0;  // the emulator's first row afterwards
    std::pair<int, int> size{80, 24};
  };
  // Notes: pulling writes "Starting <image>..." with control bytes escaped. The 46340 case posts
  // the asked size while the screen stops at 1000x1000. History with a whole size posts a resize
  // before its data, and resize(0, 20) posts nothing. A close by request ignores its status, and
  // nothing after a close is read.
  const Case cases[] = {
      {"pulling writes a line per frame",
       {pulling("ubuntu:26.04"), pulling("ubuntu:26.04"), closed(0)},
       {"data", "data", "closed: the shell exited with status 0", "quit"},
       "Starting ubuntu:26.04..."},
      {"an image name cannot move the cursor",
       {pulling("a\x1b[5Cb"), closed(0)},
       {"data", "closed: the shell exited with status 0", "quit"},
       "Starting a\\x1b[5Cb..."},
      {"opened with a size sizes the screen",
       {opened(100, 30), closed(0)},
       {"opened 100x30", "closed: the shell exited with status 0", "quit"},
       "",
       {100, 30}},
      {"opened and resized beyond the largest screen keeps the largest",
       {opened(46340, 46340), resize(46340, 46340), output("ok"), closed(0)},
       {"opened 46340x46340", "resize 46340x46340", "data",
        "closed: the shell exited with status 0", "quit"},
       "ok",
       {1000, 1000}},
      {"opened without a whole size names none",
       {opened(100, 0), closed(0)},
       {"opened 0x0", "closed: the shell exited with status 0", "quit"}},
      {"history sizes the screen, then replays",
       {history(40, 10, "$ ls"), closed(0)},
       {"resize 40x10", "data", "closed: the shell exited with status 0", "quit"},
       "$ ls",
       {40, 10}},
      {"history without a size still replays",
       {history(0, 10, "$ pwd"), closed(0)},
       {"data", "closed: the shell exited with status 0", "quit"},
       "$ pwd"},
      {"output and resize",
       {output("hi"), resize(90, 20), resize(0, 20), closed(0)},
       {"data", "resize 90x20", "closed: the shell exited with status 0", "quit"},
       "hi",
       {90, 20}},
      {"heartbeats and empty frames are nothing",
       {heartbeat(), ap::ShellServerMessage(), closed(3)},
       {"closed: the shell exited with status 3", "quit"}},
      {"closed by request whatever the status",
       {closed(137, true), output("never read")},
       {"closed: the shell was closed", "quit"}},
      {"an error frame",
       {errorFrame("oom", "the container ran out of memory")},
       {"closed: the container ran out of memory", "quit"}},
      {"the end of the stream", {}, {"closed: EOF", "quit"}},
      {"a failed stream",
       {errs::FromStatus(grpc::StatusCode::UNAVAILABLE, "connection reset")},
       {"closed: rpc error: code = Unavailable desc = connection reset", "quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 80x24 emulator for each case, which is also the size expected when a case names
    // none.
    tui::Emulator vt(80, 24);
    std::vector<std::string> got;
    // post records each message in the order it is posted, so the table checks both the kinds and
    // their order.
    receiveShell(framesOf(c.frames), vt, [&](tui::Msg m) { got.push_back(describe(m)); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(screenLine(vt, 0), c.line0);
    auto s = vt.screen();
    EXPECT_EQ(std::make_pair(s.cols(), s.rows()), c.size);
  }
}

TEST(ShellEndError, WhatEachEndMeansForTheCommand) {
  const std::string detached =
      "Detached. The shell keeps running: 'tavrik shell join' returns to it, 'tavrik shell "
      "close' ends it.\n";
  struct Case {
    const char* name;
    errs::Error end;
    std::string wantErr;  // printed
    std::string wantFailure;
  };
  // Exit 0 and a close for everyone print a note and succeed. A nonzero or negative exit, or an
  // error frame, fails. No error and either kind of cancellation count as a detach: the detach
  // note, then success. The end of the stream and a failed stream fail and point at join.
  const Case cases[] = {
      {"exit status 0", errShellExited(0), "The shell exited.\n", ""},
      {"exit status 3", errShellExited(3), "", "the shell exited with status 3"},
      {"a negative status", errShellExited(-1), "", "the shell exited with status -1"},
      {"closed for everyone", errShellClosed(), "The shell was closed for everyone.\n", ""},
      {"an error frame", frameEnd(errorFrame("oom", "out of memory")), "", "out of memory"},
      {"no error", {}, detached, ""},
      {"a cancelled watch", errs::FromStatus(grpc::StatusCode::CANCELLED, "context canceled"),
       detached, ""},
      {"a cancelled context", errs::Canceled(), detached, ""},
      {"the end of the stream", tui::EndOfStream(), "",
       "the station closed the session — run 'tavrik shell join' to return to the shell"},
      {"a failed stream", errs::FromStatus(grpc::StatusCode::UNAVAILABLE, "reset"), "",
       "the session with the station ended unexpectedly — run 'tavrik shell join' to return "
       "to the shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    errs::Error got = shellEndError(c.end, err);
    EXPECT_EQ(err.str(), c.wantErr);
    EXPECT_EQ(got ? got.text() : "", c.wantFailure);
    if (got) {
      // Every failure is a user error, however the watch ended.
      EXPECT_TRUE(got.isUser());
    }
  }
}

// frameEnd escapes control bytes in both the message (the error's text) and the code (the wrapped
// inner error). A frame that is not an error gives no error.
TEST(FrameEnd, AnErrorFrameIsTheStationsWordsMadeSafe) {
  errs::Error end = frameEnd(errorFrame("bad\x07", "no\x1b[2J room"));
  EXPECT_TRUE(end.isUser());
  EXPECT_EQ(end.text(), "no\\x1b[2J room");
  EXPECT_EQ(end.unwrap().text(), "bad\\a");
  EXPECT_FALSE(frameEnd(output("x")));
}

using testkit::InputPipe;

// What pipe mode sent, as the Station would see it.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  // Every piece the sender was called with, in order, including one whose send failed.
  std::vector<std::string> pieces;

  // Each call records its piece before returning fail, so a failing sender still leaves its first
  // piece to check.
  std::function<errs::Error(std::string)> sender(errs::Error fail = {}) {
    return [this, fail](std::string data) {
      std::lock_guard l(mu);
      pieces.push_back(std::move(data));
      cv.notify_all();
      return fail;
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return pieces.size();
  }
  // Waits up to 30 seconds and returns false on timeout, so a pump that never sends fails the test
  // instead of hanging it.
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return pieces.size() >= n; });
  }
};

TEST(PipeShell, InputGoesOnlyOnceTheShellOpened) {
  InputPipe in;
  // Input is there before the first frame, so a reader that did not wait for opened would send it
  // during step 1.
  in.write("make test\n");
  Sent sent;
  std::istringstream unused;
  std::ostringstream out;
  // watch is a cancellable context and detach its cancel function; the test checks afterwards that
  // pipeShell cancelled it.
  auto [watch, detach] = callctx::Context().withCancel();
  int step = 0;
  // Step 1 gives a premature send time to show before opened. Step 2 waits for the first piece,
  // writes the second and waits for it, then repeats opened to show that nothing is sent twice.
  const ShellFrames frames = [&]() -> Frame {
    switch (step++) {
      case 0:
        return pulling("ubuntu:26.04");
      case 1:
        // Time for a pump that does not wait to send.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sent.count(), 0u) << "input before the shell opened";
        return opened(80, 24);
      case 2:
        EXPECT_TRUE(sent.waitFor(1));
        in.write("exit\n");
        EXPECT_TRUE(sent.waitFor(2));
        return opened(80, 24);  // a second opened frame changes nothing
      default:
        return closed(0);
    }
  };
  // The input is given as a descriptor, so the istream is never read.
  errs::Error end = pipeShell(frames, sent.sender(), {in.readEnd(), unused, out}, watch, detach);
  EXPECT_EQ(end.text(), "the shell exited with status 0");
  EXPECT_EQ(sent.pieces, (std::vector<std::string>{"make test\n", "exit\n"}));
  EXPECT_TRUE(watch.cancelled()) << "the watch ends with the command";
}

TEST(PipeShell, OutputIsCopiedByteForByte) {
  // The length is given so the embedded NUL is kept; the bytes also hold 0xff, CR and an escape
  // sequence that must pass through untouched.
  const std::string bytes("a\0b\xff\r\n\x1b[31mred", 14);
  std::istringstream in;
  std::ostringstream out;
  Sent sent;
  auto [watch, detach] = callctx::Context().withCancel();
  errs::Error end = pipeShell(
      framesOf({pulling("x"), resize(10, 10), history(40, 10, "old\n"), output(bytes), heartbeat(),
                errorFrame("gone", "the Station restarted"), output("late")}),
      sent.sender(), {-1, in, out}, watch, detach);
  // Only history and output data reach out. Pulling, resize and heartbeat write nothing, and the
  // output after the error frame is never read.
  EXPECT_EQ(out.str(), "old\n" + bytes);
  EXPECT_EQ(end.text(), "the Station restarted");
  EXPECT_EQ(sent.count(), 0u) << "never opened";
}

TEST(PipeShell, TheEndOfTheStreamIsNoErrorAndAFailedStreamIs) {
  std::istringstream in("ls\n");
  std::ostringstream out;
  Sent sent;
  {
    auto [watch, detach] = callctx::Context().withCancel();
    // One output frame and then EndOfStream gives no error. "ls\n" is not sent because the shell
    // never opened.
    EXPECT_FALSE(pipeShell(framesOf({output("x")}), sent.sender(), {-1, in, out}, watch, detach));
  }
  {
    auto [watch, detach] = callctx::Context().withCancel();
    errs::Error end =
        pipeShell(framesOf({errs::FromStatus(grpc::StatusCode::UNAVAILABLE, "reset")}),
                  sent.sender(), {-1, in, out}, watch, detach);
    EXPECT_EQ(end.text(), "rpc error: code = Unavailable desc = reset");
  }
}

TEST(PipeShell, StopsSendingAtTheFirstFailedSendAndKeepsWatching) {
  InputPipe in;
  Sent sent;
  std::istringstream unused;
  std::ostringstream out;
  auto [watch, detach] = callctx::Context().withCancel();
  int step = 0;
  const ShellFrames frames = [&]() -> Frame {
    switch (step++) {
      case 0:
        return opened(80, 24);
      case 1:
        in.write("one\n");
        EXPECT_TRUE(sent.waitFor(1));
        in.write("two\n");
        // Gives the pump time to send "two\n" if it kept going after the failed send.
        std::this_thread::sleep_for(20ms);
        return output("still here");
      default:
        return closed(0);
    }
  };
  // Every send fails with PERMISSION_DENIED: the first piece is recorded, and then input stops
  // while the watch goes on.
  errs::Error end =
      pipeShell(frames, sent.sender(errs::FromStatus(grpc::StatusCode::PERMISSION_DENIED, "no")),
                {in.readEnd(), unused, out}, watch, detach);
  EXPECT_EQ(end.text(), "the shell exited with status 0");
  EXPECT_EQ(sent.pieces, (std::vector<std::string>{"one\n"}));
  EXPECT_EQ(out.str(), "still here");
}

TEST(PipeShell, AnInputThatNeverEndsDoesNotHoldTheEnd) {
  // The read end is never at EOF, so pipeShell must return on the close frame without waiting for
  // the input reader.
  InputPipe in;  // the write end stays open: a reader would wait forever
  Sent sent;
  std::istringstream unused;
  std::ostringstream out;
  auto [watch, detach] = callctx::Context().withCancel();
  errs::Error end = pipeShell(framesOf({opened(80, 24), closed(0, true)}), sent.sender(),
                              {in.readEnd(), unused, out}, watch, detach);
  EXPECT_TRUE(errs::Is(end, errShellClosed()));
}

TEST(PipeShell, AnOutputThatCannotBeWrittenEndsIt) {
  std::istringstream in;
  std::ostringstream out;
  // Every write to out fails, so the first output frame ends the watch.
  out.setstate(std::ios::badbit);
  Sent sent;
  auto [watch, detach] = callctx::Context().withCancel();
  errs::Error end =
      pipeShell(framesOf({output("x"), output("y")}), sent.sender(), {-1, in, out}, watch, detach);
  EXPECT_TRUE(end.isUser());
  EXPECT_EQ(end.text(), "cannot write the shell's output to standard output");
}

}  // namespace
}  // namespace tavrik
