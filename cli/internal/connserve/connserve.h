// The local TCP accept loop of the tunnels: one task per connection, the
// first error a handler reports stops everything, and open connections get
// a short time to finish when it stops. It knows nothing of Stations.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "cli/internal/connserve/tcp.h"
#include "common/pkg/errs/errs.h"

namespace connserve {

// How long open connections get to finish once the server stops.
inline constexpr std::chrono::seconds kDrain{2};

// What the admission hook decides for a new connection: whether it is
// served, and what to run once its handler has finished (not run for a
// refused one).
struct Admission {
  bool admitted = true;
  std::function<void()> release;
};
using Admit = std::function<Admission(TcpConn& conn)>;

// The work of one connection, on a task of its own, with the server's
// context: it ends its work when that context ends. A returned error stops
// the whole server; a handler that wants to outlive a failed connection
// reports it itself and returns none. A handler that ignores the context
// is left behind after the drain, so it must own everything it touches
// (shared pointers, copies), never the caller's locals.
using Handler =
    std::function<errs::Error(const callctx::Context& ctx, const std::shared_ptr<TcpConn>& conn)>;

// The stack of a connection's thread. Connection work copies through
// buffers on the heap and calls gRPC, which needs a few dozen KiB; the
// system's default (often 8 MiB of address space each) would let a tunnel
// of a thousand connections, three threads each, reserve 24 GiB.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kThreadStack = 4 << 20;  // the sanitizer's frames are larger
#else
inline constexpr size_t kThreadStack = 512 << 10;
#endif

// A thread started by startThread: joined or detached as a std::thread is,
// and, like one, it must be neither when it goes.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend errs::Result<Thread> startThread(std::function<void()> fn);
  explicit Thread(pthread_t id) : id_(id), joinable_(true) {}
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts fn on a thread of its own with a stack of kThreadStack; when the
// system has none to give (too many threads, no address space left for a
// stack) the error "cannot start a thread: <reason>" instead of an
// exception. An exception fn lets out ends its thread, not the process.
errs::Result<Thread> startThread(std::function<void()> fn);
// How connection work is started: startThread, or a test's stand-in.
using StartThread = std::function<errs::Result<Thread>(std::function<void()> fn)>;

// What a caller may add to the plain accept loop.
struct ServeOptions {
  // Connections served at once at most, 0 for no bound. At the bound the
  // loop accepts nothing more: a new client waits in the listen backlog
  // until a connection ends.
  size_t maxConnections = 0;
  // Told, on the accept loop, the first time the bound is reached; not
  // again for the rest of the serving.
  std::function<void()> atBound;
  // Told why a connection's task could not start, or why its handler
  // ended by an exception ("out of memory"); that connection is closed (and
  // its admission released) and the loop goes on.
  std::function<void(const errs::Error& err)> taskFailed;
  StartThread startThread = connserve::startThread;
};

// Serves listener until ctx ends, a handler fails or accepting fails, then
// stops accepting and waits for the open connections up to kDrain (timed
// on clock); those still open then are shut down (their blocked reads and
// writes return) and left to end by themselves. Returns the first handler
// error, "accept on <address>: <cause>" when the listener failed by
// itself, else none (an ended ctx is no error). admit may be empty.
[[nodiscard]] errs::Error serveConnections(const callctx::Context& ctx,
                                           std::unique_ptr<TcpListener> listener,
                                           const Admit& admit, Handler handler,
                                           tavrik::Clock& clock = tavrik::systemClock(),
                                           const ServeOptions& options = {});

}  // namespace connserve
