/*
 * Fakes the six ShellService calls by registering a handler for each on a ScriptedGrpcServer;
 * every handler holds a copy of one shared State, and the test's own methods act on the same
 * State. All of it is guarded by one mutex, and one condition variable wakes both the watch loops
 * and the test's waits. Frames for a client are copied into each watcher's queue under the lock,
 * then written out by that watcher's own loop in watch(). SendInput runs through typed(), which
 * pushes the echo and, on an exit line, a closed frame, then drops the shell from the list.
 */
#include "testing/fake_shell.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {

namespace ap = tavrik::appliance::v1;

namespace {

// One watch stream's frames still to be written; once ending is set, the stream ends with that
// status after the queue is empty.
struct Watcher {
  std::deque<ap::ShellServerMessage> queue;
  std::optional<grpc::Status> ending;
};

// opened and greeted are kept apart so that the greeting goes out once, and only when some watcher
// is there to get it.
struct Shell {
  ap::ShellSessionSummary summary;
  bool opened = false;
  bool greeted = false;
  std::string line;  // typed since the last line end
  std::vector<std::shared_ptr<Watcher>> watchers;
};

grpc::Status noShell(const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "no shell session \"" + id + "\"");
}

// The status of an "exit" or "exit N" line; none for other lines.
std::optional<int> exitStatus(const std::string& line) {
  // rfind at position 0 is a prefix test. "exit" gives 0 and "exit 3" gives 3, while "exitx",
  // "exit " and "exit -1" give none.
  if (line.rfind("exit", 0) != 0) return std::nullopt;
  std::string rest = line.substr(4);
  if (rest.empty()) return 0;
  if (rest[0] != ' ' || rest.size() == 1) return std::nullopt;
  rest = rest.substr(1);
  // At most three digits, so stoi gets at most 999; "exit 1234" is treated as an ordinary line.
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      rest.size() > 3) {
    return std::nullopt;
  }
  return std::stoi(rest);
}

}  // namespace

// script is set in the constructor before any handler is registered; every other field is read and
// written only under mu.
struct FakeShell::State {
  Script script;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Shell>> shells;  // open, in order of opening
  // Counts every shell made, by OpenSession or add, so generated ids "sh-1", "sh-2" never repeat
  // within one FakeShell.
  int made = 0;
  std::map<std::string, grpc::Status> failures;
  std::vector<ap::OpenShellSessionRequest> opens;
  std::vector<Input> inputs;
  std::vector<ap::ResizeShellSessionRequest> resizes;
  std::vector<std::string> closed;
  int watching = 0;
  int watches = 0;
  bool resizesReleased = false;
  bool stopped = false;

  // The caller holds mu.
  std::optional<grpc::Status> failure(const std::string& method) const {
    auto it = failures.find(method);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<Shell> find(const std::string& id) const {
    for (const auto& sh : shells) {
      if (sh->summary.handle().id() == id) return sh;
    }
    return nullptr;
  }

  void remove(const std::shared_ptr<Shell>& sh) {
    shells.erase(std::remove(shells.begin(), shells.end(), sh), shells.end());
  }

  // The caller holds mu and notifies cv afterwards.
  static void push(Shell& sh, const ap::ShellServerMessage& frame) {
    for (auto& w : sh.watchers) w->queue.push_back(frame);
  }

  static ap::ShellServerMessage outputFrame(std::string data) {
    ap::ShellServerMessage m;
    m.mutable_output()->set_data(std::move(data));
    return m;
  }

  // What a watcher gets when it sees the shell open.
  void openedFrames(Shell& sh, Watcher& w) const {
    ap::ShellServerMessage m;
    ap::ShellOpened* opened = m.mutable_opened();
    *opened->mutable_handle() = sh.summary.handle();
    if (script.cols > 0 && script.rows > 0) {
      opened->mutable_negotiated_size()->set_cols(script.cols);
      opened->mutable_negotiated_size()->set_rows(script.rows);
    }
    opened->set_image(sh.summary.image());
    opened->set_image_digest(sh.summary.image_digest());
    opened->set_privileged(sh.summary.privileged());
    w.queue.push_back(std::move(m));
    if (!script.history.empty() || script.historySize) {
      ap::ShellServerMessage h;
      if (script.historySize) {
        h.mutable_history()->mutable_size()->set_cols(script.historySize->first);
        h.mutable_history()->mutable_size()->set_rows(script.historySize->second);
      }
      h.mutable_history()->set_data(script.history);
      w.queue.push_back(std::move(h));
    }
  }

  // With no watcher yet, the greeting is left for watch(), which calls this again for the first
  // watcher to come.
  void greet(Shell& sh) {
    if (sh.greeted || sh.watchers.empty()) return;
    sh.greeted = true;
    if (!script.greeting.empty()) push(sh, outputFrame(script.greeting));
  }

  // Repeat calls do nothing, so open() can pass over shells that are already running.
  void openShell(Shell& sh) {
    if (sh.opened) return;
    sh.opened = true;
    sh.summary.set_state(ap::SHELL_SESSION_STATE_RUNNING);
    for (auto& w : sh.watchers) openedFrames(sh, *w);
    greet(sh);
  }

  // The closed frame is queued before the shell leaves the list; its watch loops still hold the
  // Shell, so they write that frame and end.
  void endShell(const std::shared_ptr<Shell>& sh, int code, bool byRequest) {
    ap::ShellServerMessage m;
    m.mutable_closed()->set_exit_code(code);
    m.mutable_closed()->set_closed_by_request(byRequest);
    push(*sh, m);
    remove(sh);
  }

  // Echo and the exit line of typed input.
  void typed(const std::shared_ptr<Shell>& sh, const std::string& data) {
    std::string echo;
    for (char c : data) {
      const bool lineEnd = c == '\r' || c == '\n';
      echo += lineEnd ? std::string("\r\n") : std::string(1, c);
      if (!lineEnd) {
        sh->line += c;
        continue;
      }
      std::optional<int> code = exitStatus(sh->line);
      sh->line.clear();
      if (code) {
        if (script.echo) push(*sh, outputFrame(echo));
        endShell(sh, *code, false);
        return;
      }
    }
    if (script.echo && !echo.empty()) push(*sh, outputFrame(echo));
  }

  // Registers the watcher under the lock, queues its first frames, then loops taking frames off
  // its queue until the stream ends.
  grpc::Status watch(const ap::WatchShellSessionRequest& req, Writer<ap::ShellServerMessage>& w) {
    auto me = std::make_shared<Watcher>();
    std::shared_ptr<Shell> sh;
    {
      std::lock_guard l(mu);
      if (auto f = failure(kWatchSession)) return *f;
      sh = find(req.handle().id());
      if (!sh) return noShell(req.handle().id());
      sh->watchers.push_back(me);
      ++watching;
      ++watches;
      if (sh->opened) {
        openedFrames(*sh, *me);
        greet(*sh);
      } else {
        // With pulls = 3, the frames report 1, 2 and 3 MiB downloaded of 3 MiB.
        for (int i = 0; i < script.pulls; ++i) {
          ap::ShellServerMessage m;
          m.mutable_pulling()->set_image(sh->summary.image());
          m.mutable_pulling()->set_downloaded_bytes(static_cast<uint64_t>(i + 1) << 20);
          m.mutable_pulling()->set_total_bytes(static_cast<uint64_t>(script.pulls) << 20);
          me->queue.push_back(std::move(m));
        }
      }
      cv.notify_all();
    }
    grpc::Status result = grpc::Status::OK;
    for (;;) {
      ap::ShellServerMessage frame;
      {
        std::unique_lock l(mu);
        // Cancellation does not notify cv, so the 5 ms wait lets the loop poll w.cancelled().
        cv.wait_for(l, std::chrono::milliseconds(5),
                    [&] { return !me->queue.empty() || me->ending || stopped; });
        // Stopping ends the stream at once with OK, even with frames still queued.
        if (stopped) break;
        if (me->queue.empty()) {
          if (me->ending) {
            result = *me->ending;
            break;
          }
          if (w.cancelled()) break;
          continue;
        }
        frame = std::move(me->queue.front());
        me->queue.pop_front();
      }
      // Written outside the lock, so a slow client does not hold up other calls.
      if (!w.write(frame)) break;
      // closed and error are the last frames of a watch.
      if (frame.has_closed() || frame.has_error()) break;
    }
    // Deregisters and notifies so that waitWatching sees the count drop.
    std::lock_guard l(mu);
    sh->watchers.erase(std::remove(sh->watchers.begin(), sh->watchers.end(), me),
                       sh->watchers.end());
    --watching;
    cv.notify_all();
    return result;
  }
};

FakeShell::FakeShell(ScriptedGrpcServer& station, Script script)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  auto st = state_;
  // The request is recorded before the failure check, so failed opens still show in opens().
  station.onUnary<ap::OpenShellSessionRequest, ap::OpenShellSessionResponse>(
      kOpenSession, [st](const auto& req, auto* resp, const CallInfo&) {
        std::lock_guard l(st->mu);
        st->opens.push_back(req);
        if (auto f = st->failure(kOpenSession)) return *f;
        auto sh = std::make_shared<Shell>();
        ap::ShellSessionSummary& s = sh->summary;
        s.mutable_handle()->set_id("sh-" + std::to_string(++st->made));
        s.set_image(req.image());
        s.set_image_digest("sha256:5f1a");
        *s.mutable_command() = req.command();
        s.set_privileged(req.privileged());
        s.set_opened_by_user_id(st->script.user);
        s.mutable_opened_at()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
        s.set_state(ap::SHELL_SESSION_STATE_STARTING);
        // No watcher can exist yet, so opening here sets the state but queues no frames.
        if (st->script.opened) st->openShell(*sh);
        st->shells.push_back(sh);
        *resp->mutable_handle() = s.handle();
        st->cv.notify_all();
        return grpc::Status::OK;
      });
  // Adds the live watchers to whatever watcher_count the summary already held, such as one given
  // to add().
  station.onUnary<ap::ListShellSessionsRequest, ap::ListShellSessionsResponse>(
      kListSessions, [st](const auto&, auto* resp, const CallInfo&) {
        std::lock_guard l(st->mu);
        if (auto f = st->failure(kListSessions)) return *f;
        for (const auto& sh : st->shells) {
          ap::ShellSessionSummary* s = resp->add_sessions();
          *s = sh->summary;
          s->set_watcher_count(sh->summary.watcher_count() +
                               static_cast<uint32_t>(sh->watchers.size()));
        }
        return grpc::Status::OK;
      });
  station.onServerStream<ap::WatchShellSessionRequest, ap::ShellServerMessage>(
      kWatchSession,
      [st](const auto& req, Writer<ap::ShellServerMessage>& w) { return st->watch(req, w); });
  station.onUnary<ap::SendShellInputRequest, ap::SendShellInputResponse>(
      kSendInput, [st](const auto& req, auto*, const CallInfo&) {
        // The delay runs before taking the lock, so it does not block other calls.
        if (st->script.inputDelay.count() > 0) std::this_thread::sleep_for(st->script.inputDelay);
        std::lock_guard l(st->mu);
        if (auto f = st->failure(kSendInput)) return *f;
        auto sh = st->find(req.handle().id());
        // A failed call is not recorded, but one for an unknown id is, with afterOpened false,
        // before it answers NOT_FOUND.
        st->inputs.push_back({req.handle().id(), req.data(), sh && sh->opened});
        st->cv.notify_all();
        if (!sh) return noShell(req.handle().id());
        st->typed(sh, req.data());
        st->cv.notify_all();
        return grpc::Status::OK;
      });
  station.onUnary<ap::ResizeShellSessionRequest, ap::ResizeShellSessionResponse>(
      kResize, [st](const auto& req, auto* resp, const CallInfo&) {
        // The request is recorded and announced before any hold, so waitResizes can count calls
        // that are still held; cv.wait releases mu meanwhile.
        std::unique_lock l(st->mu);
        st->resizes.push_back(req);
        st->cv.notify_all();
        if (st->script.holdResizes) {
          st->cv.wait(l, [&] { return st->resizesReleased || st->stopped; });
        }
        // The failure is checked after the hold, so a failure set while a call is held still
        // applies to it.
        if (auto f = st->failure(kResize)) return *f;
        auto sh = st->find(req.handle().id());
        if (!sh) return noShell(req.handle().id());
        *resp->mutable_negotiated_size() = req.size();
        if (st->script.followResize) {
          ap::ShellServerMessage m;
          *m.mutable_resize()->mutable_size() = req.size();
          State::push(*sh, m);
        }
        return grpc::Status::OK;
      });
  station.onUnary<ap::CloseShellSessionRequest, ap::CloseShellSessionResponse>(
      kCloseSession, [st](const auto& req, auto*, const CallInfo&) {
        std::lock_guard l(st->mu);
        st->closed.push_back(req.handle().id());
        if (auto f = st->failure(kCloseSession)) return *f;
        auto sh = st->find(req.handle().id());
        if (!sh) return noShell(req.handle().id());
        // A closed frame with exit code 137 and closed_by_request set.
        st->endShell(sh, 137, true);
        st->cv.notify_all();
        return grpc::Status::OK;
      });
}

// The handlers keep State alive through their own copies; stopped wakes the watch loops and any
// held Resize so that they return.
FakeShell::~FakeShell() {
  std::lock_guard l(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}

std::string FakeShell::add(ap::ShellSessionSummary summary) {
  std::lock_guard l(state_->mu);
  // Incremented even when the summary brings its own id, so a later generated id skips that
  // number.
  ++state_->made;
  if (summary.handle().id().empty()) {
    summary.mutable_handle()->set_id("sh-" + std::to_string(state_->made));
  }
  auto sh = std::make_shared<Shell>();
  sh->summary = std::move(summary);
  // Marked greeted, so its watchers get opened frames but no greeting.
  sh->opened = true;
  sh->greeted = true;
  state_->shells.push_back(sh);
  return sh->summary.handle().id();
}

void FakeShell::open() {
  std::lock_guard l(state_->mu);
  for (auto& sh : state_->shells) state_->openShell(*sh);
  state_->cv.notify_all();
}

void FakeShell::send(const ap::ShellServerMessage& frame) {
  std::lock_guard l(state_->mu);
  for (auto& sh : state_->shells) State::push(*sh, frame);
  state_->cv.notify_all();
}

void FakeShell::output(std::string data) { send(State::outputFrame(std::move(data))); }

void FakeShell::exit(int code) {
  std::lock_guard l(state_->mu);
  // Iterates over a copy, because endShell removes each shell from the list.
  for (auto shells = state_->shells; auto& sh : shells) state_->endShell(sh, code, false);
  state_->cv.notify_all();
}

// Each stream ends only after its queued frames are written; watchers that come later are not
// affected.
void FakeShell::endWatches(grpc::Status status) {
  std::lock_guard l(state_->mu);
  for (auto& sh : state_->shells) {
    for (auto& w : sh->watchers) w->ending = status;
  }
  state_->cv.notify_all();
}

void FakeShell::fail(const std::string& method, grpc::Status status) {
  std::lock_guard l(state_->mu);
  if (status.ok()) {
    state_->failures.erase(method);
  } else {
    state_->failures[method] = std::move(status);
  }
}

void FakeShell::releaseResizes() {
  std::lock_guard l(state_->mu);
  state_->resizesReleased = true;
  state_->cv.notify_all();
}

std::vector<ap::OpenShellSessionRequest> FakeShell::opens() const {
  std::lock_guard l(state_->mu);
  return state_->opens;
}

std::vector<FakeShell::Input> FakeShell::inputs() const {
  std::lock_guard l(state_->mu);
  return state_->inputs;
}

// Joins the data of a single snapshot taken under the lock.
std::string FakeShell::input() const {
  std::string out;
  for (const auto& in : inputs()) out += in.data;
  return out;
}

std::vector<ap::ResizeShellSessionRequest> FakeShell::resizes() const {
  std::lock_guard l(state_->mu);
  return state_->resizes;
}

std::vector<std::string> FakeShell::closed() const {
  std::lock_guard l(state_->mu);
  return state_->closed;
}

int FakeShell::watching() const {
  std::lock_guard l(state_->mu);
  return state_->watching;
}

int FakeShell::watches() const {
  std::lock_guard l(state_->mu);
  return state_->watches;
}

// pred runs under mu and is checked again on every notify.
bool FakeShell::waitFor(const std::function<bool(const std::vector<Input>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return pred(state_->inputs); });
}

bool FakeShell::waitForInput(const std::string& part, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Input>& inputs) {
        std::string all;
        for (const auto& in : inputs) all += in.data;
        return all.find(part) != std::string::npos;
      },
      timeout);
}

// An exact count, so it also waits for watch streams to end when more than n are open.
bool FakeShell::waitWatching(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->watching == n; });
}

bool FakeShell::waitResizes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->resizes.size() >= n; });
}

}  // namespace testkit
