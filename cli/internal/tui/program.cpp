/*
 * Runs a model's update loop on a terminal. Run puts the descriptor in raw mode, enters the
 * alternate screen, hooks SIGWINCH and starts a key-reading thread; each of these is a local that
 * undoes itself in reverse as Run returns. Keys, size changes and messages from Send meet in
 * queue_ under mu_. The loop takes the whole queue at once, feeds each message to the model's
 * Update and carries out the returned commands. kRun commands gather in batchJobs_ and reach the
 * sender thread only after the batch; render draws at most once per kFrameInterval and writes only
 * the lines that differ from lines_.
 */
#include "cli/internal/tui/program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <utility>

#include "cli/internal/tui/keys.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/wake_pipe.h"

namespace tui {

namespace {

// Push the window title, alternate screen, hide the cursor, bracketed paste.
constexpr std::string_view kEnter = "\x1b[22;0t\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[H\x1b[2J";
// And back, in reverse.
constexpr std::string_view kLeave = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";

// How long a sequence cut at the end of a read waits for its rest.
constexpr int kSequenceWaitMs = 25;

// Raw mode on a terminal; the settings before are restored when it goes.
class RawMode {
 public:
  // If either call fails, active_ stays false, so the destructor touches nothing and err_ tells
  // Run to stop.
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) {
      err_ = errs::New(std::string("read the terminal's settings: ") + errs::SystemText(errno));
      return;
    }
    termios raw = saved_;
    // With ICRNL cleared, Enter arrives as \r; with IXON cleared, Ctrl+S and Ctrl+Q reach the
    // model as keys instead of pausing output.
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ICANON, bytes arrive per keystroke instead of per line; without ISIG, Ctrl+C arrives
    // as a byte instead of raising SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // read returns as soon as one byte is there, with no timer between bytes; split escape
    // sequences are handled by the 25 ms poll wait in readKeys instead.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
      err_ = errs::New(std::string("set the terminal to raw mode: ") + errs::SystemText(errno));
      return;
    }
    active_ = true;
  }
  ~RawMode() {
    // TCSADRAIN lets output already written, such as the leave sequence from Screen (destroyed
    // first in Run), drain before the old settings come back.
    if (active_) tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  const errs::Error& err() const { return err_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  errs::Error err_;
};

// SIGWINCH pokes the pipe of the loop that runs; one loop at a time.
std::atomic<int> g_winchFd{-1};

// Runs in signal context, so it only does an atomic load and a write, and it restores errno so the
// interrupted code still sees its own value.
void onWinch(int) {
  const int saved = errno;
  const int fd = g_winchFd.load();
  if (fd >= 0) {
    const char c = 0;
    (void)!write(fd, &c, 1);
  }
  errno = saved;
}

// Watches window-size changes while it lives.
class WinchWatch {
 public:
  explicit WinchWatch(const fd::WakePipe& pipe) {
    // The descriptor is published before the handler is installed, so a signal right after
    // sigaction already finds a pipe.
    g_winchFd.store(pipe.writeEnd());
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &saved_);
  }
  ~WinchWatch() {
    sigaction(SIGWINCH, &saved_, nullptr);
    g_winchFd.store(-1);
  }
  WinchWatch(const WinchWatch&) = delete;
  WinchWatch& operator=(const WinchWatch&) = delete;

 private:
  struct sigaction saved_ {};
};

void writeAll(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
}

// The screen the loop draws on; the terminal as it was when it goes.
class Screen {
 public:
  explicit Screen(std::ostream& out) : out_(out) { writeAll(out_, kEnter); }
  ~Screen() { writeAll(out_, kLeave); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

 private:
  std::ostream& out_;
};

}  // namespace

// One instance serves every call; Run wraps it, and callers match against this same error.
const errs::Error& ErrProgramKilled() {
  static const errs::Error killed = errs::New("program was killed");
  return killed;
}

Program::Program(Model model, int in, std::ostream& out, callctx::Context ctx)
    : model_(std::move(model)), in_(in), out_(out), ctx_(std::move(ctx)) {
  // The sender thread starts here, before Run, and lives until the destructor.
  sender_ = std::thread([this] { runJobs(); });
}

Program::~Program() {
  {
    std::lock_guard lock(jobsMu_);
    // Jobs still waiting in jobs_ are dropped; join waits only for the one in progress.
    stopJobs_ = true;
  }
  jobsWake_.notify_all();
  sender_.join();
}

void Program::Send(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // While one TtyDataMsg waits unhandled, later ones are dropped; dataQueued_ is cleared when
    // the loop takes the queue, so 20000 sends between two wakeups leave a single message.
    if (std::holds_alternative<TtyDataMsg>(msg)) {
      // One redraw covers every write before it.
      if (dataQueued_) return;
      dataQueued_ = true;
    }
    queue_.push_back(std::move(msg));
  }
  wake_.notify_one();
}

void Program::runJobs() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobsMu_);
      // Stop wins over pending jobs. Jobs run one at a time in queue order, outside the lock, so
      // Send and startJobs never wait on a running job.
      jobsWake_.wait(lock, [&] { return stopJobs_ || !jobs_.empty(); });
      if (stopJobs_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The result goes through Send, so it is dropped once the loop has ended.
    if (std::optional<Msg> msg = job()) Send(std::move(*msg));
  }
}

std::optional<std::pair<int, int>> Program::windowSize() const {
  winsize ws{};
  // The pair is columns first, then rows; when there is no window size, callers send nothing.
  if (ioctl(in_, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

bool Program::handle(Cmd cmd) {
  switch (cmd.kind) {
    case Cmd::Kind::kNone:
      return true;
    case Cmd::Kind::kQuit:
      return false;
    case Cmd::Kind::kWindowSize:
      if (auto size = windowSize()) {
        std::lock_guard lock(mu_);
        // Only the loop thread calls this, so no notify is needed: the next wait finds the queue
        // non-empty and returns at once.
        queue_.push_back(WindowSizeMsg{size->first, size->second});
      }
      return true;
    case Cmd::Kind::kRun:
      // The sender sees it once the batch of messages has been handled
      // (startJobs), so that what the batch adds to a waiting frame goes with
      // it, even when the sender is between jobs.
      batchJobs_.push_back(std::move(cmd.run));
      return true;
  }
  return true;
}

void Program::startJobs() {
  if (batchJobs_.empty()) return;
  {
    std::lock_guard lock(jobsMu_);
    for (Job& job : batchJobs_) jobs_.push_back(std::move(job));
  }
  batchJobs_.clear();
  jobsWake_.notify_one();
}

void Program::readKeys(const fd::WakePipe& winch, const fd::WakePipe& stop) {
  KeyReader reader;
  std::string buf(64 * 1024, '\0');
  // The keys of one read reach the loop as one batch.
  auto post = [&](std::vector<Key> keys) {
    if (keys.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      for (Key& k : keys) queue_.push_back(KeyMsg{std::move(k)});
    }
    wake_.notify_one();
  };
  auto fail = [&](errs::Error err) {
    {
      std::lock_guard lock(mu_);
      inputErr_ = std::move(err);
    }
    wake_.notify_one();
  };
  for (;;) {
    pollfd fds[3] = {{in_, POLLIN, 0}, {winch.readEnd(), POLLIN, 0}, {stop.readEnd(), POLLIN, 0}};
    // The wait has no limit unless the reader holds an incomplete sequence. Then 25 quiet ms give
    // n == 0, and what the reader holds is flushed as keys.
    const int n = poll(fds, 3, reader.pending() ? kSequenceWaitMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errs::New(std::string("wait for the terminal: ") + errs::SystemText(errno)));
      return;
    }
    if (n == 0) {
      post(reader.flush());
      continue;
    }
    // The stop pipe is checked first, so Run's join returns even while input is also ready.
    if (fds[2].revents != 0) return;
    if (fds[1].revents != 0) {
      winch.drain();
      if (auto size = windowSize()) Send(WindowSizeMsg{size->first, size->second});
    }
    if (fds[0].revents != 0) {
      const ssize_t got = read(in_, buf.data(), buf.size());
      if (got > 0) {
        post(reader.feed(std::string_view(buf.data(), static_cast<size_t>(got))));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fail(errs::New(got == 0 ? "the terminal's input ended"
                                : std::string("read the terminal: ") + errs::SystemText(errno)));
        return;
      }
    }
  }
}

void Program::render() {
  Frame frame = model_.View();
  std::string out;
  out.reserve(frame.content.size() + 256);
  // Each frame starts by hiding the cursor and shows it again only at the end, and only when the
  // frame has one.
  out += "\x1b[?25l";
  if (frame.windowTitle != title_) {
    title_ = frame.windowTitle;
    out += "\x1b]2;" + title_ + "\x07";
  }
  // After a size change, the screen is wiped and lines_ emptied, so every line below is drawn
  // afresh.
  if (clear_) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    lines_.clear();
    clear_ = false;
  }
  size_t row = 0;
  size_t start = 0;
  const std::string& c = frame.content;
  for (;; ++row) {
    size_t end = c.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = c.size();
    const std::string_view line(c.data() + start, end - start);
    if (row >= lines_.size() || lines_[row] != line) {
      // Terminal rows count from 1. The line is erased first because the new text may be shorter
      // than the old.
      out += "\x1b[" + std::to_string(row + 1) + ";1H\x1b[0m\x1b[2K";
      out += line;
      if (row >= lines_.size()) {
        lines_.emplace_back(line);
      } else {
        lines_[row].assign(line);
      }
    }
    if (last) break;
    start = end + 1;
  }
  // With fewer lines than before, everything below the last line is erased. For example, with 5
  // lines before and 3 now, row ends at 2, the cursor goes to row 4, and lines_ shrinks to 3.
  if (row + 1 < lines_.size()) {
    out += "\x1b[" + std::to_string(row + 2) + ";1H\x1b[0m\x1b[J";
    lines_.resize(row + 1);
  }
  if (frame.cursor) {
    // The frame's cursor is (column, row) from zero, while the escape wants row;column from one.
    out += "\x1b[" + std::to_string(frame.cursor->second + 1) + ";" +
           std::to_string(frame.cursor->first + 1) + "H\x1b[?25h";
  }
  writeAll(out_, out);
}

errs::Result<Model> Program::Run() {
  // Once ended_ is set, Send and the key reader drop further messages; every return path sets it.
  auto end = [this] {
    std::lock_guard lock(mu_);
    ended_ = true;
  };
  if (isatty(in_) != 1) {
    end();
    return errs::New("the console needs a terminal");
  }
  RawMode raw(in_);
  if (raw.err()) {
    end();
    return raw.err();
  }
  fd::WakePipe winch, stop;
  if (!winch.ok() || !stop.ok()) {
    end();
    return errs::New(std::string("make a pipe: ") + errs::SystemText(errno));
  }
  WinchWatch watch(winch);
  Screen screen(out_);
  std::thread reader([&] { readKeys(winch, stop); });
  // Locking and then releasing mu_ before the notify means a loop that has just checked ready is
  // already waiting, so the wakeup cannot fall between its check and its wait.
  callctx::Registration onCancel = ctx_.onCancel([this] {
    { std::lock_guard lock(mu_); }
    wake_.notify_all();
  });

  errs::Error err;
  // lastFrame at the clock's epoch makes the first frame due at once.
  bool running = handle(model_.Init());
  startJobs();
  bool dirty = true;
  auto lastFrame = std::chrono::steady_clock::time_point();
  while (running) {
    std::deque<Msg> batch;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !queue_.empty() || ctx_.done() || inputErr_; };
      if (dirty) {
        // With a frame pending, the wait ends at frame time even without messages. For example:
        // last frame at 0 ms, a message at 5 ms is handled but not drawn, and the wait until 16 ms
        // times out and draws it.
        wake_.wait_until(lock, lastFrame + kFrameInterval, ready);
      } else {
        wake_.wait(lock, ready);
      }
      batch.swap(queue_);
      dataQueued_ = false;
      if (inputErr_) {
        err = inputErr_;
        break;
      }
    }
    if (ctx_.done()) {
      err = errs::Wrap("", ErrProgramKilled(), ": " + ctx_.err().text());
      break;
    }
    for (Msg& msg : batch) {
      // A size change forces render to redraw the whole screen.
      if (std::holds_alternative<WindowSizeMsg>(msg)) clear_ = true;
      dirty = true;
      if (!handle(model_.Update(msg))) {
        running = false;
        break;
      }
    }
    // Runs even when a command quit, so the jobs of this batch still reach the sender.
    startJobs();
    if (running && dirty && std::chrono::steady_clock::now() >= lastFrame + kFrameInterval) {
      render();
      dirty = false;
      lastFrame = std::chrono::steady_clock::now();
    }
  }
  end();
  // Waking the stop pipe makes readKeys return, so the join cannot hang on a blocked poll.
  stop.wake();
  reader.join();
  if (err) return err;
  return model_;
}

}  // namespace tui
