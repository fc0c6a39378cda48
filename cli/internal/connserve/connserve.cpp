#include "cli/internal/connserve/connserve.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include "common/pkg/errs/errnotext.h"

namespace connserve {

namespace {

// Shared by the accept loop and every connection task, so a task left
// behind after the drain still finds it.
struct Server {
  explicit Server(Handler h) : handler(std::move(h)) {}

  const Handler handler;
  std::mutex mu;
  std::condition_variable changed;
  size_t running = 0;
  std::set<std::shared_ptr<TcpConn>> open;
  errs::Error first;
  std::function<void()> cancel;

  // A connection's task is over (or never started).
  void done(const std::shared_ptr<TcpConn>& conn) {
    std::lock_guard<std::mutex> lock(mu);
    open.erase(conn);
    --running;
    changed.notify_all();
  }

  // The first call records err and stops the server; later calls do nothing.
  void fail(errs::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (first) return;
      first = std::move(err);
    }
    cancel();
  }
};

// Why a connection's work ended by an exception, in the program's words.
std::string thrownText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      return errs::ErrnoText(e.code().value());
    }
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an unknown failure";
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable_) std::terminate();
  id_ = other.id_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(id_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(id_);
}

errs::Result<Thread> startThread(std::function<void()> fn) {
  auto work = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t id;
  const int rc = ::pthread_create(
      &id, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        // Out of this C callback an exception would end the process: it
        // ends this thread alone.
        try {
          (*run)();
        } catch (...) {
        }
        return nullptr;
      },
      work.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return errs::New("cannot start a thread: " + errs::ErrnoText(rc));
  (void)work.release();  // the thread owns it now
  return Thread(id);
}

errs::Error serveConnections(const callctx::Context& ctx, std::unique_ptr<TcpListener> listener,
                             const Admit& admit, Handler handler, tavrik::Clock& clock,
                             const ServeOptions& options) {
  auto [serverCtx, cancel] = ctx.withCancel();
  auto server = std::make_shared<Server>(std::move(handler));
  server->cancel = cancel;
  errs::Error acceptErr;
  {
    // The end of the server's context closes the listener, which ends the
    // loop, and wakes a loop that waits for a free slot.
    TcpListener* l = listener.get();
    callctx::Registration watch = serverCtx.onCancel([l, server] {
      l->stop();
      std::lock_guard<std::mutex> lock(server->mu);
      server->changed.notify_all();
    });
    bool boundReached = false;
    for (;;) {
      if (options.maxConnections > 0) {
        bool tell = false;
        {
          std::lock_guard<std::mutex> lock(server->mu);
          tell = !boundReached && server->running >= options.maxConnections && !serverCtx.done();
        }
        if (tell) {
          boundReached = true;
          if (options.atBound) options.atBound();
        }
        // At the bound, new clients wait in the listen backlog.
        std::unique_lock<std::mutex> lock(server->mu);
        server->changed.wait(lock, [&, &sctx = serverCtx] {
          return server->running < options.maxConnections || sctx.done();
        });
      }
      auto conn = listener->accept();
      if (!conn) {
        acceptErr = conn.error();
        break;
      }
      Admission admission;
      if (admit) {
        admission = admit(**conn);
        if (!admission.admitted) {
          (*conn)->shutdown();
          continue;
        }
      }
      {
        std::lock_guard<std::mutex> lock(server->mu);
        ++server->running;
        server->open.insert(*conn);
      }
      auto task = options.startThread(
          [server, serverCtx = serverCtx, conn = *conn, release = admission.release,
           failed = options.taskFailed] {
            errs::Error err;
            try {
              err = server->handler(serverCtx, conn);
            } catch (...) {
              // This connection alone goes, as one whose task cannot start.
              if (failed) failed(errs::New(thrownText(std::current_exception())));
            }
            if (err) server->fail(std::move(err));
            conn->shutdown();
            if (release) release();
            server->done(conn);
          });
      if (task) {
        task->detach();
        continue;
      }
      // This connection alone goes; the others, and the loop, go on.
      (*conn)->shutdown();
      if (admission.release) admission.release();
      server->done(*conn);
      if (options.taskFailed) options.taskFailed(task.error());
    }
  }
  listener->stop();
  if (!serverCtx.done()) {
    server->fail(errs::Wrap("accept on " + listener->address() + ": ", acceptErr));
  }

  // Drain: the open connections, or kDrain, whichever ends first.
  std::unique_lock<std::mutex> lock(server->mu);
  if (server->running > 0) {
    auto [timerCtx, stopTimer] = callctx::Context().withCancel();
    bool timedOut = false;
    auto timer = options.startThread([&, timerCtx = timerCtx] {
      if (clock.sleep(kDrain, timerCtx)) return;
      std::lock_guard<std::mutex> l(server->mu);
      timedOut = true;
      server->changed.notify_all();
    });
    // Without a timer there is no drain: the connections are ended now.
    if (timer) {
      server->changed.wait(lock, [&] { return server->running == 0 || timedOut; });
      lock.unlock();
      stopTimer();
      timer->join();
      lock.lock();
    }
    // Whatever still runs is left behind, woken from its socket first.
    for (const auto& conn : server->open) conn->shutdown();
  }
  errs::Error first = server->first;
  lock.unlock();
  cancel();
  return first;
}

}  // namespace connserve
