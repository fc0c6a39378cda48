/*
 * Drives Program over a pseudo-terminal from its far end, with fake streams that record what the
 * model sends on. Running builds the model and program, runs Run on its own thread and waits until
 * the terminal is raw, so keys typed after that arrive as typed. The tests cover key order and
 * terminal restoration, coalesced input, size reports, merging of size changes while a send is
 * held, the frame rate under a flood, cancellation by the context, and refusal of a non-terminal.
 * eventually polls every 2 ms for up to 30 s.
 */
#include "cli/internal/tui/program.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tui {
namespace {

using namespace std::chrono_literals;

// Records input frames; each send takes a little while, as a network does.
class SlowStream : public TtyStream {
 public:
  errs::Error Send(const ap::TtyClientMessage& msg) override {
    // The sleep comes before the lock, so the getters are not held up while a send is slow.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mu_);
    if (msg.has_input()) {
      // The input of every frame is concatenated, and inputFrames_ counts the frames, so a test
      // can tell one big frame from many small ones.
      input_ += msg.input().data();
      ++inputFrames_;
    }
    if (msg.has_resize()) {
      // Each resize is recorded as colsxrows, for example 98x26.
      resizes_.push_back(std::to_string(msg.resize().size().cols()) + "x" +
                         std::to_string(msg.resize().size().rows()));
    }
    return {};
  }
  // Recv reports end of stream at once; these tests look only at what goes out.
  errs::Result<ap::TtyServerMessage> Recv() override { return EndOfStream(); }
  errs::Error CloseSend() override { return {}; }

  std::string input() {
    std::lock_guard lock(mu_);
    return input_;
  }
  std::vector<std::string> resizes() {
    std::lock_guard lock(mu_);
    return resizes_;
  }
  int inputFrames() {
    std::lock_guard lock(mu_);
    return inputFrames_;
  }

 private:
  std::mutex mu_;
  std::string input_;
  int inputFrames_ = 0;
  std::vector<std::string> resizes_;
};

// A pseudo-terminal of 100 x 30 whose far end the test types into.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // If openpty fails, both descriptors become -1, which the tests check through slave().
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) master_ = slave_ = -1;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  int slave() const { return slave_; }
  void type(const std::string& s) const {
    ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // This only sets the size; the test raises SIGWINCH itself afterwards.
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Whether the program has put the terminal in raw mode; typed keys wait
  // for it, or the line discipline would take them.
  bool raw() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0;
  }
  // Raw mode set here, so that keys typed before the program starts wait
  // as typed, carriage returns and all.
  bool makeRaw() const {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(slave_, TCSANOW, &t) == 0;
  }
  // How many typed bytes wait to be read.
  size_t waiting() const {
    int n = 0;
    // A failing ioctl reads as 0, so a waiting loop just keeps polling.
    return ioctl(slave_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::string settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    // The settings are compared byte for byte, to check that Run restored exactly what was there
    // before.
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
  }

 private:
  int master_ = -1, slave_ = -1;
};

// True once pred() is; false when it is still false after 30 s.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Running {
  std::shared_ptr<SlowStream> stream = std::make_shared<SlowStream>();
  std::ostringstream out;
  std::unique_ptr<Program> program;
  std::thread thread;
  // Starts as an error, so a result read before Run has finished counts as a failure.
  errs::Result<Model> result = errs::New("not run");
  // The terminal is raw: keys typed from now on reach the program as typed.
  bool raw = false;

  // Runs under ctx until it quits; a failing test stops it by cancelling.
  Running(const Pty& pty, const callctx::Context& ctx, bool coalesceInput = false) {
    // A child context lets the destructor end the program even when the test's own context never
    // ends.
    auto [c, cancel] = ctx.withCancel();
    stop = cancel;
    Model m = NewModel(c, stream, "lab-01/console.tty0");
    m.CoalesceInput = coalesceInput;
    program = std::make_unique<Program>(std::move(m), pty.slave(), out, c);
    // result is written on this thread; the tests read it only after wait or the destructor has
    // joined.
    thread = std::thread([this] { result = program->Run(); });
    raw = eventually([&] { return pty.raw(); });
  }
  ~Running() {
    // The cancel comes first so Run returns before the join. The program itself is destroyed
    // later, with the members.
    stop();
    if (thread.joinable()) thread.join();
  }
  std::function<void()> stop;
  void wait() { thread.join(); }
};

TEST(Program, SendsTypedKeysInOrderAndRestoresTheTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0);
  const std::string before = pty.settings();
  Running run(pty, callctx::Context());
  ASSERT_TRUE(run.raw);
  std::string typed;
  for (int i = 0; i < 300; ++i) typed += static_cast<char>('a' + i % 26);
  pty.type(typed);
  pty.type("\x1b[A\x03");
  // The +4 counts the arrow's three bytes and Ctrl+C's one; Ctrl+C must arrive as a byte, not as a
  // signal.
  ASSERT_TRUE(eventually([&] { return run.stream->input().size() >= typed.size() + 4; }))
      << run.stream->input();
  // Ctrl+A then x quits, as the help box lists; neither byte shows in the input checked below.
  pty.type("\x01x");
  run.wait();
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.stream->input(), typed + "\x1b[A\x03");
  EXPECT_EQ(pty.settings(), before);
  const std::string out = run.out.str();
  // rfind at position 0 checks that the output begins with these bytes.
  EXPECT_EQ(out.rfind("\x1b[22;0t\x1b[?1049h", 0), 0u) << "enters the alternate screen first";
  EXPECT_NE(out.find("\x1b]2;TAVRIK – lab-01/console.tty0\x07"), std::string::npos);
  const std::string leave = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";
  EXPECT_EQ(out.substr(out.size() - leave.size()), leave) << "leaves it last";
}

TEST(Program, KeysTypedAtOnceShareAFrameWhenInputCoalesces) {
  Pty pty;
  ASSERT_TRUE(pty.makeRaw());
  std::string paste;
  // Lines "echo n\r" are added until the paste holds at least 4000 bytes.
  for (int i = 0; paste.size() < 4000; ++i) paste += "echo " + std::to_string(i) + "\r";
  // The whole paste waits in the terminal before the program reads: it
  // comes in one read, and its keys go as one frame.
  pty.type(paste);
  ASSERT_TRUE(eventually([&] { return pty.waiting() >= paste.size(); }));
  Running run(pty, callctx::Context(), true);
  ASSERT_TRUE(eventually([&] { return run.stream->input().size() >= paste.size(); }));
  EXPECT_EQ(run.stream->input(), paste);
  // One frame shows that the whole read was posted as one batch and sent together.
  EXPECT_EQ(run.stream->inputFrames(), 1);
  pty.type("\x01x");
  run.wait();
  EXPECT_TRUE(run.result);
}

TEST(Program, ReportsWindowChanges) {
  Pty pty;
  Running run(pty, callctx::Context());
  ASSERT_TRUE(run.raw);
  run.program->Send(TtyOpenedMsg{80, 24, false});
  ASSERT_TRUE(eventually([&] { return run.stream->resizes().size() == 1; }));
  pty.resize(120, 40);
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(eventually([&] { return run.stream->resizes().size() == 2; }));
  // The remote size is the local one less 2 columns and 4 rows: 100x30 gives 98x26, and 120x40
  // gives 118x36.
  EXPECT_EQ(run.stream->resizes(), (std::vector<std::string>{"98x26", "118x36"}));
  pty.type("\x01q");
  run.wait();
  EXPECT_TRUE(run.result);
}

// Holds every send until released, as a call waiting for its answer.
class GatedStream : public TtyStream {
 public:
  errs::Error Send(const ap::TtyClientMessage& msg) override {
    std::unique_lock lock(mu_);
    if (msg.has_resize()) {
      resizes_.push_back(std::to_string(msg.resize().size().cols()) + "x" +
                         std::to_string(msg.resize().size().rows()));
    }
    ++sends_;
    cv_.notify_all();
    // Each send counts itself and then blocks until release, which holds the sender thread on that
    // send.
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  errs::Result<ap::TtyServerMessage> Recv() override { return EndOfStream(); }
  errs::Error CloseSend() override { return {}; }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitSends(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return sends_ >= n; });
  }
  std::vector<std::string> resizes() {
    std::lock_guard lock(mu_);
    return resizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int sends_ = 0;
  std::vector<std::string> resizes_;
};

TEST(Program, WindowChangesWhileAResizeIsOnItsWayBecomeOneResize) {
  Pty pty;
  auto stream = std::make_shared<GatedStream>();
  auto [ctx, cancel] = callctx::Context().withCancel();
  std::ostringstream out;
  Program program(NewModel(ctx, stream, "lab-01/console.tty0"), pty.slave(), out, ctx);
  std::thread run([&] { (void)program.Run(); });
  // On every way out: the loop stopped, then the sender task let go.
  struct Stop {
    // Stop is declared after program, so it runs before Program's destructor joins the sender,
    // which would otherwise wait forever on a held send.
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&, cancel = cancel] {
    cancel();
    if (run.joinable()) run.join();
    stream->release();
  }};

  program.Send(TtyOpenedMsg{80, 24, false});
  // The first resize is now held, so every size change below queues up behind it.
  ASSERT_TRUE(stream->waitSends(1));
  // The 300 sizes cycle through 60 to 109 columns and 20 to 29 rows; only the last, 150x50, is
  // expected at the stream.
  for (int i = 0; i < 300; ++i) program.Send(WindowSizeMsg{60 + i % 50, 20 + i % 10});
  program.Send(WindowSizeMsg{150, 50});
  // The loop has handled every change once it quits.
  program.Send(QuitMsg{});
  run.join();
  stream->release();
  // After the release, exactly one more resize is expected: 150x50 less borders and bars, 148x46.
  ASSERT_TRUE(stream->waitSends(2));
  EXPECT_EQ(stream->resizes(), (std::vector<std::string>{"98x26", "148x46"}));
}

TEST(Program, DrawsAFloodOfOutputInFewFrames) {
  Pty pty;
  Running run(pty, callctx::Context());
  ASSERT_TRUE(run.raw);
  const auto start = std::chrono::steady_clock::now();
  // Each TtyDataMsg asks for a redraw; Send drops those sent while one is still waiting.
  for (int i = 0; i < 20000; ++i) run.program->Send(TtyDataMsg{});
  std::this_thread::sleep_for(50ms);
  pty.type("\x01x");
  run.wait();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = run.out.str();
  size_t frames = 0;
  // Frames are counted by the cursor-hide sequence. Each render writes it once, and the enter
  // sequence writes it once more, hence the 2 of slack.
  for (size_t at = out.find("\x1b[?25l"); at != std::string::npos;
       at = out.find("\x1b[?25l", at + 1)) {
    ++frames;
  }
  EXPECT_LE(frames, 2 + static_cast<size_t>(took / kFrameInterval))
      << "a frame per interval at most";
}

TEST(Program, EndsWhenItsContextEnds) {
  Pty pty;
  const std::string before = pty.settings();
  auto [ctx, cancel] = callctx::Context().withCancel();
  Running run(pty, ctx);
  std::this_thread::sleep_for(30ms);
  cancel();
  run.wait();
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(errs::Is(run.result.error(), ErrProgramKilled()));
  EXPECT_EQ(run.result.error().text(), "program was killed: context canceled");
  EXPECT_EQ(pty.settings(), before);
}

TEST(Program, RefusesAnythingButATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::ostringstream out;
  Program p(NewModel(callctx::Context(), std::make_shared<SlowStream>(), "x"), fds[0], out,
            callctx::Context());
  auto r = p.Run();
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(r);
  // Output stays empty because the terminal check comes before raw mode and the alternate screen.
  EXPECT_EQ(r.error().text(), "the console needs a terminal");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tui
