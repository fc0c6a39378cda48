// The application loop of the console on the local terminal: raw mode and
// the alternate screen while it runs, keys read on a task of its own,
// window-size changes, messages posted from other tasks, commands run in
// order on one sender task once the batch of messages that made them has
// been handled, and frames drawn at most at a fixed rate, only the lines
// that changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/tui/model.h"
#include "common/pkg/errs/errs.h"

namespace fd {
class WakePipe;
}

namespace tui {

// The least time between two frames.
inline constexpr std::chrono::milliseconds kFrameInterval{16};

// "program was killed: ..." around the context's error: the loop stopped
// because its context ended.
const errs::Error& ErrProgramKilled();

class Program {
 public:
  // in: the terminal's descriptor for keys, raw mode and its size; frames
  // go to out. The loop ends when ctx does.
  Program(Model model, int in, std::ostream& out, callctx::Context ctx);
  // Waits for the command in progress on the sender task; the caller ends
  // the stream first so that no send blocks for long.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Posts a message from any task; returns at once, also once the loop has
  // ended (the message is dropped then).
  void Send(Msg msg);

  // Runs until the model quits; the final model. Fails when ctx ends
  // (ErrProgramKilled in the chain), when in is not a terminal or when its
  // input ends. The terminal is restored on every way out.
  errs::Result<Model> Run();

 private:
  using Job = std::function<std::optional<Msg>()>;

  // Carries out a command; false to quit.
  bool handle(Cmd cmd);
  // Lets the sender task run the commands queued so far.
  void startJobs();
  void render();
  void readKeys(const fd::WakePipe& winch, const fd::WakePipe& stop);
  void runJobs();
  std::optional<std::pair<int, int>> windowSize() const;

  Model model_;
  const int in_;
  std::ostream& out_;
  callctx::Context ctx_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Msg> queue_;
  bool dataQueued_ = false;
  bool ended_ = false;
  errs::Error inputErr_;

  std::deque<Job> batchJobs_;  // queued by the batch being handled
  std::mutex jobsMu_;
  std::condition_variable jobsWake_;
  std::deque<Job> jobs_;
  bool stopJobs_ = false;
  std::thread sender_;

  // What the terminal shows.
  std::vector<std::string> lines_;
  std::string title_;
  bool clear_ = true;
};

}  // namespace tui
