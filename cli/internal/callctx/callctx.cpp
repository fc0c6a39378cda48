/*
 * Contexts are values copied by every with* call, while cancellation lives in CancelState objects
 * that each withCancel creates and every descendant copy points to. Cancelling a state therefore
 * cancels every context that holds it. onCancel leaves callbacks in each state until cancel() runs
 * them or a Registration's destructor removes them. applyTo ties a gRPC call to this, and
 * signalContext turns SIGINT and SIGTERM into a cancel through a pipe and a reader thread.
 */
#include "cli/internal/callctx/callctx.h"

#include <grpcpp/client_context.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace callctx {

class CancelState {
 public:
  // Runs the callbacks one at a time outside the lock; remove() waits for
  // one that is running, so what it touches outlives the call.
  void cancel() {
    std::unique_lock<std::mutex> lock(mu_);
    // A second cancel returns here, which makes the function from withCancel idempotent.
    if (cancelled_) return;
    cancelled_ = true;
    // Wakes waitUntil before any callback runs, so waiters are not held up by slow callbacks.
    cv_.notify_all();
    while (!fns_.empty()) {
      auto it = fns_.begin();
      // Recorded before unlocking, so a concurrent remove() of this id waits instead of returning
      // while the callback still runs.
      running_ = it->first;
      std::function<void()> fn = std::move(it->second);
      fns_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  // Returns 0 when already cancelled (fn not kept).
  uint64_t add(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return 0;
    // Ids start at 1, leaving 0 free to mean that fn was not kept.
    uint64_t id = ++next_;
    fns_.emplace(id, std::move(fn));
    return id;
  }
  void remove(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    fns_.erase(id);
    // Blocks only when cancel() is running this very callback; otherwise the erase above is all
    // that is needed.
    cv_.wait(lock, [&] { return running_ != id; });
  }
  // Waits until cancelled or the time point; true when cancelled.
  bool waitUntil(Clock::time_point t) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, t, [&] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_ = 0;
  uint64_t running_ = 0;  // the callback cancel() is running, or 0
  std::map<uint64_t, std::function<void()>> fns_;
};

// The weak pointers do not keep a state alive; if the state is gone, there is nothing left to
// remove.
Registration::~Registration() {
  for (auto& [weak, id] : ids_) {
    if (auto state = weak.lock()) state->remove(id);
  }
}

Context Context::withMetadata(const std::string& key, const std::string& value) const {
  Context c = *this;
  c.metadata_.emplace_back(key, value);
  return c;
}

errs::Result<Context> Context::withCheckedMetadata(const std::string& key,
                                                   const std::string& value) const {
  constexpr std::string_view kBinary = "-bin";
  // Any key ending in `-bin`, e.g. `x-key-bin`, skips the value check.
  bool binary = key.size() >= kBinary.size() &&
                std::string_view(key).substr(key.size() - kBinary.size()) == kBinary;
  if (!binary) {
    if (errs::Error err = checkMetadataValue(value)) return err;
  }
  return withMetadata(key, value);
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  // A negative d gives a deadline already past, so the context is done at once.
  return withDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // Keeps the earlier deadline: with 5 s left, withTimeout(1h) still ends at the 5 s mark.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  // The child holds its parent's states plus the new one; calling the new cancel leaves the parent
  // untouched.
  c.cancels_.push_back(state);
  return {c, [state] { state->cancel(); }};
}

bool Context::cancelled() const {
  return std::any_of(cancels_.begin(), cancels_.end(),
                     [](const auto& s) { return s->cancelled(); });
}

bool Context::done() const { return static_cast<bool>(err()); }

errs::Error Context::err() const {
  // Cancellation is checked first, so a context both cancelled and past its deadline reports
  // Canceled.
  if (cancelled()) return errs::Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return errs::DeadlineExceeded();
  return {};
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  // Clamped to the deadline, so a wait reaching it returns true.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (cancels_.empty()) {
    std::this_thread::sleep_until(until);
    return done();
  }
  // Wake on any cancel state: poll the others in short slices.
  if (cancels_.size() == 1) {
    cancels_[0]->waitUntil(until);
    return done();
  }
  // With several states, waits on the last one in slices of at most 20 ms and polls all of them. A
  // cancel of another state is seen within about one slice.
  while (Clock::now() < until && !cancelled()) {
    auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(20));
    cancels_.back()->waitUntil(slice);
  }
  return done();
}

Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  if (cancels_.empty()) return reg;
  // Run at most once, whichever state fires first.
  auto once = std::make_shared<std::once_flag>();
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  // The same wrapper goes to every state; call_once keeps fn to one run even when a parent and a
  // child are both cancelled.
  auto run = [once, shared] { std::call_once(*once, [&] { (*shared)(); }); };
  for (const auto& state : cancels_) {
    uint64_t id = state->add(run);
    if (id == 0) {
      // The state is already cancelled, so fn runs now; later states' runs become no-ops.
      run();
      continue;
    }
    reg.ids_.emplace_back(state, id);
  }
  return reg;
}

Registration Context::applyTo(grpc::ClientContext& call) const {
  for (const auto& [k, v] : metadata_) call.AddMetadata(k, v);
  if (deadline_) {
    // The remaining steady-clock time is moved onto the system clock that set_deadline takes; an
    // expired deadline gives a time already past.
    auto left = *deadline_ - Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // Holds call by reference, so the registration must be destroyed before call is, as the call
  // template does.
  return onCancel([&call] { call.TryCancel(); });
}

errs::Error checkMetadataValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) continue;
    // Line breaks are reported before other control bytes; DEL (0x7F) also counts as a control
    // character.
    if (c == '\n' || c == '\r') return errs::New("holds a line break");
    if (c < 0x80) return errs::New("holds a control character");
    return errs::New("holds a non-ASCII byte");
  }
  return {};
}

errs::Error statusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return errs::FromStatus(static_cast<int>(status.error_code()), status.error_message());
}

namespace {

// The signal handler only writes one byte to this pipe; the reader thread does the cancelling
// outside signal context.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  ssize_t n = ::write(g_signalPipe[1], &c, 1);
  (void)n;
}

}  // namespace

Context signalContext() {
  static std::once_flag once;
  static Context ctx;
  std::call_once(once, [] {
    auto [c, cancel] = Context().withCancel();
    ctx = c;
    // When pipe fails, ctx is still returned but no handler is installed, so no signal cancels it.
    if (pipe(g_signalPipe) != 0) return;
    std::thread([cancel = cancel] {
      char c;
      // Retries while read fails; the first byte or end of file leads to the cancel.
      while (::read(g_signalPipe[0], &c, 1) < 0) {
      }
      cancel();
    }).detach();
    // The handlers go in after the reader thread has started.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
  return ctx;
}

}  // namespace callctx
