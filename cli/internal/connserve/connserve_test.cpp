#include "cli/internal/connserve/connserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/fresh_process.h"
#include "testing/loopback_tcp.h"
#include "testing/manual_clock.h"
#include "testing/quick_clock.h"

namespace connserve {
namespace {

using namespace std::chrono_literals;

// What the handlers of a test saw, shared with tasks that may outlive the
// server.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  bool waitFor(const std::string& e, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(
        lock, timeout, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// serveConnections on a thread of its own, on a listener of 127.0.0.1.
class Serving {
 public:
  Serving(Handler handler, Admit admit = {}, tavrik::Clock& clock = tavrik::systemClock(),
          ServeOptions options = {}) {
    auto l = TcpListener::listen("127.0.0.1", 0);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    port_ = (*l)->port();
    listener_ = l->get();
    auto [ctx, cancel] = callctx::Context().withCancel();
    cancel_ = cancel;
    thread_ =
        std::thread([this, ctx = ctx, l = std::move(*l), handler = std::move(handler),
                     admit = std::move(admit), &clock, options = std::move(options)]() mutable {
          result_ = serveConnections(ctx, std::move(l), admit, std::move(handler), clock, options);
          returned_ = true;
        });
  }
  // A test that fails early still ends the server.
  ~Serving() {
    cancel();
    (void)wait();
  }

  int port() const { return port_; }
  TcpListener* listener() const { return listener_; }
  void cancel() { cancel_(); }
  // The result, once it returned.
  errs::Error wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool returned() const { return returned_; }

 private:
  int port_ = 0;
  TcpListener* listener_ = nullptr;
  std::function<void()> cancel_ = [] {};
  std::thread thread_;
  errs::Error result_;
  std::atomic<bool> returned_{false};
};

TEST(ServeConnections, ServesEachConnectionOnItsOwnTaskUntilTheContextEnds) {
  auto seen = std::make_shared<Seen>();
  Serving s([seen](const callctx::Context& ctx, const std::shared_ptr<TcpConn>& conn) {
    char buf[16];
    auto n = conn->read(buf, sizeof buf);
    if (!n) return n.error();
    if (auto err = conn->write("hello " + std::string(buf, *n))) return err;
    ctx.waitFor(10s);
    seen->add("cancelled " + std::string(buf, *n));
    return errs::Error();
  });
  std::vector<std::unique_ptr<testkit::TcpClient>> clients;
  for (const char* name : {"a", "b", "c"}) {
    clients.push_back(testkit::TcpClient::connect(s.port()));
    ASSERT_NE(clients.back(), nullptr);
    clients.back()->send(name);
  }
  // All three are answered while every handler still runs.
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->read(7), std::string("hello ") + "abc"[i]);
  }
  EXPECT_FALSE(s.returned());
  s.cancel();
  EXPECT_FALSE(s.wait());
  for (const char* e : {"cancelled a", "cancelled b", "cancelled c"}) EXPECT_TRUE(seen->waitFor(e));
  // Each connection is closed once its handler is done.
  for (auto& c : clients) {
    EXPECT_EQ(c->readToEnd(), "");
    EXPECT_TRUE(c->ended());
  }
  EXPECT_EQ(testkit::TcpClient::connect(s.port()), nullptr);
}

TEST(ServeConnections, TheFirstHandlerErrorStopsEverything) {
  auto seen = std::make_shared<Seen>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Serving s([seen, count](const callctx::Context& ctx, const std::shared_ptr<TcpConn>&) {
    if (++*count == 1) {
      ctx.waitFor(10s);
      seen->add(ctx.done() ? "first saw the end" : "first timed out");
      return errs::New("a later error");
    }
    return errs::New("the second failed");
  });
  auto first = testkit::TcpClient::connect(s.port());
  ASSERT_NE(first, nullptr);
  while (count->load() < 1) std::this_thread::sleep_for(1ms);
  auto second = testkit::TcpClient::connect(s.port());
  ASSERT_NE(second, nullptr);
  errs::Error err = s.wait();
  EXPECT_EQ(err.text(), "the second failed");
  EXPECT_TRUE(seen->waitFor("first saw the end"));
  EXPECT_EQ(first->readToEnd(), "");
  EXPECT_EQ(testkit::TcpClient::connect(s.port()), nullptr);
}

TEST(ServeConnections, ARefusedConnectionIsClosedAtOnceAndTheLoopGoesOn) {
  auto seen = std::make_shared<Seen>();
  int admitted = 0;
  Admit admit = [&](TcpConn&) {
    // Every other connection, from the first, is refused.
    if (admitted++ % 2 == 0) return Admission{false, [seen] { seen->add("released refused"); }};
    const int n = admitted;
    return Admission{true, [seen, n] { seen->add("released " + std::to_string(n)); }};
  };
  Serving s(
      [seen](const callctx::Context&, const std::shared_ptr<TcpConn>& conn) {
        errs::Error err = conn->write("welcome");
        seen->add("served");
        return err;
      },
      admit);
  for (const char* want : {"", "welcome", "", "welcome"}) {
    auto c = testkit::TcpClient::connect(s.port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->readToEnd(), want);
    EXPECT_TRUE(c->ended());
  }
  ASSERT_TRUE(seen->waitFor("released 4"));
  s.cancel();
  EXPECT_FALSE(s.wait());
  // Each release follows its own handler; the refused are never released.
  const auto events = seen->all();
  ASSERT_EQ(events.size(), 4u);
  std::vector<size_t> served;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i] == "served") served.push_back(i);
  ASSERT_EQ(served.size(), 2u);
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_GT(at("released 2"), static_cast<long>(served[0]));
  EXPECT_GT(at("released 4"), static_cast<long>(served[1]));
}

TEST(ServeConnections, AHandlerThatIgnoresTheEndIsLeftBehindAfterTheDrain) {
  testkit::ManualClock clock;
  auto seen = std::make_shared<Seen>();
  // One handler waits on its socket, one on a gate only the test opens;
  // neither looks at the context.
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Serving s(
      [seen, gate, count](const callctx::Context&, const std::shared_ptr<TcpConn>& conn) {
        if (++*count == 1) {
          char buf[8];
          auto n = conn->read(buf, sizeof buf);
          seen->add(!n && errs::Is(n.error(), ClosedHere()) ? "reader woken" : "reader read");
          return errs::Error();
        }
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->opened.wait(lock, [&] { return gate->open; });
        seen->add("gated handler ended");
        return errs::Error();
      },
      [seen](TcpConn&) {
        return Admission{true, [seen] { seen->add("released"); }};
      },
      clock);
  auto reader = testkit::TcpClient::connect(s.port());
  ASSERT_NE(reader, nullptr);
  while (count->load() < 1) std::this_thread::sleep_for(1ms);
  auto gated = testkit::TcpClient::connect(s.port());
  ASSERT_NE(gated, nullptr);
  while (count->load() < 2) std::this_thread::sleep_for(1ms);

  s.cancel();
  // The drain's time is the clock's: with both handlers still running, the
  // call returns once the clock has moved on by kDrain, not before.
  ASSERT_TRUE(clock.waitForSleep(kDrain));
  EXPECT_FALSE(s.returned());
  clock.advance(kDrain);
  EXPECT_FALSE(s.wait());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{kDrain}));
  // The socket of each was shut down: the reader woke, both clients see the end.
  EXPECT_TRUE(seen->waitFor("reader woken"));
  EXPECT_EQ(reader->readToEnd(), "");
  EXPECT_EQ(gated->readToEnd(), "");
  EXPECT_TRUE(gated->ended());

  // The task left behind finishes later on state that is still there.
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_TRUE(seen->waitFor("gated handler ended"));
  std::unique_lock<std::mutex> lock(seen->mu);
  EXPECT_TRUE(seen->changed.wait_for(lock, 30s, [&] {
    return std::count(seen->events.begin(), seen->events.end(), "released") == 2;
  }));
}

TEST(ServeConnections, AContextEndedWithoutConnectionsIsNoError) {
  testkit::QuickClock clock;
  Serving s([](const callctx::Context&, const std::shared_ptr<TcpConn>&) { return errs::Error(); },
            {}, clock);
  s.cancel();
  EXPECT_FALSE(s.wait());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ServeConnections, AListenerThatFailsByItselfIsAnError) {
  Serving s([](const callctx::Context&, const std::shared_ptr<TcpConn>&) { return errs::Error(); });
  s.listener()->stop();
  EXPECT_EQ(s.wait().text(), "accept on 127.0.0.1:" + std::to_string(s.port()) +
                                 ": use of closed network connection");
}

// Greets what each read brings ("a" -> "hello a") until its client or the
// server ends.
errs::Error greetUntilTheEnd(const callctx::Context& ctx, const std::shared_ptr<TcpConn>& conn) {
  callctx::Registration end = ctx.onCancel([conn] { conn->shutdown(); });
  char buf[64];
  for (;;) {
    auto n = conn->read(buf, sizeof buf);
    if (!n || *n == 0) return errs::Error();
    if (auto err = conn->write("hello " + std::string(buf, *n))) return err;
  }
}

// A connection whose task gets no thread, or whose handler throws, goes
// alone, with the reason told; the loop and the other connections go on.
TEST(ServeConnections, AConnectionWhoseTaskFailsIsClosedAloneAndTheLoopGoesOn) {
  struct Case {
    std::string why;
    bool noThread = false;               // the second connection's task cannot start
    std::function<void()> throwIt = {};  // else its handler throws this
  };
  const Case cases[] = {
      {"cannot start a thread: resource temporarily unavailable", true},
      {"out of memory", false, [] { throw std::bad_alloc(); }},
      {"resource temporarily unavailable", false,
       [] { throw std::system_error(EAGAIN, std::generic_category()); }},
      {"the buffer is gone", false, [] { throw std::runtime_error("the buffer is gone"); }},
      {"an unknown failure", false, [] { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto seen = std::make_shared<Seen>();
    auto admitted = std::make_shared<std::atomic<int>>(0);
    Admit admit = [seen, admitted](TcpConn&) {
      const int n = ++*admitted;
      return Admission{true, [seen, n] { seen->add("released " + std::to_string(n)); }};
    };
    ServeOptions options;
    auto starts = std::make_shared<std::atomic<int>>(0);
    if (c.noThread) {
      options.startThread = [starts](std::function<void()> fn) -> errs::Result<Thread> {
        if (++*starts == 2) {
          return errs::New("cannot start a thread: resource temporarily unavailable");
        }
        return startThread(std::move(fn));
      };
    }
    options.taskFailed = [seen](const errs::Error& err) { seen->add("failed: " + err.text()); };
    // "!" first makes the handler throw.
    Serving s(
        [throwIt = c.throwIt](const callctx::Context& ctx, const std::shared_ptr<TcpConn>& conn) {
          char first = 0;
          auto n = conn->read(&first, 1);
          if (n && *n == 1 && first == '!' && throwIt) throwIt();
          return greetUntilTheEnd(ctx, conn);
        },
        admit, tavrik::systemClock(), options);

    auto kept = testkit::TcpClient::connect(s.port());
    ASSERT_NE(kept, nullptr);
    kept->send("-a");
    EXPECT_EQ(kept->read(7), "hello a");

    auto failing = testkit::TcpClient::connect(s.port());
    ASSERT_NE(failing, nullptr);
    failing->send("!");
    EXPECT_EQ(failing->readToEnd(), "");
    EXPECT_TRUE(failing->ended());
    EXPECT_TRUE(seen->waitFor("failed: " + c.why));
    // Its admission is given back, or a one-client tunnel would refuse
    // every later client.
    EXPECT_TRUE(seen->waitFor("released 2"));

    auto next = testkit::TcpClient::connect(s.port());
    ASSERT_NE(next, nullptr);
    next->send("-c");
    EXPECT_EQ(next->read(7), "hello c");
    // The connection served before goes on as it was.
    kept->send("b");
    EXPECT_EQ(kept->read(7), "hello b");
    EXPECT_FALSE(s.returned());

    s.cancel();
    EXPECT_FALSE(s.wait());
    EXPECT_EQ(kept->readToEnd(), "");
    EXPECT_EQ(next->readToEnd(), "");
  }
}

TEST(ServeConnections, AtTheBoundANewClientWaitsUntilAConnectionEnds) {
  auto admitted = std::make_shared<std::atomic<int>>(0);
  Admit admit = [admitted](TcpConn&) {
    ++*admitted;
    return Admission{};
  };
  auto told = std::make_shared<std::atomic<int>>(0);
  ServeOptions options;
  options.maxConnections = 2;
  options.atBound = [told, admitted] {
    // Said when the bound is reached, before anyone has to wait.
    EXPECT_EQ(admitted->load(), 2);
    ++*told;
  };
  Serving s(greetUntilTheEnd, admit, tavrik::systemClock(), options);
  const auto oneWaits = [&] {
    return testkit::eventually([&] { return testkit::waitingToBeAccepted(s.port()) == 1; });
  };
  std::vector<std::unique_ptr<testkit::TcpClient>> clients;
  for (const char* name : {"a", "b"}) {
    clients.push_back(testkit::TcpClient::connect(s.port()));
    ASSERT_NE(clients.back(), nullptr);
    clients.back()->send(name);
    EXPECT_EQ(clients.back()->read(7), std::string("hello ") + name);
  }
  // The loop says so once it is back from starting the second, before
  // anyone has to wait.
  EXPECT_TRUE(testkit::eventually([&] { return told->load() == 1; }));

  // The third is connected as far as the system goes, and stays in the
  // listen backlog: nothing takes it while two are served.
  auto third = testkit::TcpClient::connect(s.port());
  ASSERT_NE(third, nullptr);
  third->send("c");
  ASSERT_TRUE(oneWaits());
  EXPECT_EQ(admitted->load(), 2);

  // One ends: the third is taken and served.
  clients[0]->closeWrite();
  EXPECT_EQ(clients[0]->readToEnd(), "");
  EXPECT_EQ(third->read(7), "hello c");
  EXPECT_EQ(admitted->load(), 3);
  EXPECT_EQ(testkit::waitingToBeAccepted(s.port()), 0);

  // The end of the context also ends a loop that waits at the bound. The
  // bound reached a second time is not told again.
  auto fourth = testkit::TcpClient::connect(s.port());
  ASSERT_NE(fourth, nullptr);
  ASSERT_TRUE(oneWaits());
  s.cancel();
  EXPECT_FALSE(s.wait());
  EXPECT_EQ(admitted->load(), 3);
  EXPECT_EQ(fourth->readToEnd(), "");
  EXPECT_EQ(told->load(), 1);
}

// A tunnel at its bound holds thousands of these: each reserves its small
// stack, not the system's default.
TEST(StartThread, RunsOnAStackOfItsOwnSize) {
  size_t size = 0;
  auto t = startThread([&size] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t) << t.error().text();
  t->join();
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(size, kThreadStack);
}

TEST(StartThread, AnExceptionEndsItsThreadNotTheProcess) {
  auto t = startThread([] { throw std::runtime_error("lost"); });
  ASSERT_TRUE(t) << t.error().text();
  t->join();
  auto after = startThread([] {});
  ASSERT_TRUE(after) << after.error().text();
  after->join();
}

TEST(StartThread, ASystemWithoutRoomForAnotherThreadGivesAnErrorNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process when a thread gets no memory";
#endif
  testkit::expectInFreshProcess([]() -> std::string {
    // Room for a few more thread stacks at most.
    std::ifstream status("/proc/self/status");
    std::string line;
    long vmKiB = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stol(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vmKiB + 32 * 1024) * 1024;
    if (vmKiB == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return "cannot limit the address space";

    struct Gate {
      std::mutex mu;
      std::condition_variable opened;
      bool open = false;
    } gate;
    std::vector<Thread> started;
    errs::Error failed;
    for (int i = 0; i < 1000 && !failed; ++i) {
      auto t = startThread([&gate] {
        std::unique_lock<std::mutex> lock(gate.mu);
        gate.opened.wait(lock, [&] { return gate.open; });
      });
      if (t) {
        started.push_back(std::move(*t));
      } else {
        failed = t.error();
      }
    }
    {
      std::lock_guard<std::mutex> lock(gate.mu);
      gate.open = true;
    }
    gate.opened.notify_all();
    for (auto& t : started) t.join();
    if (!failed) return "every thread started";
    if (failed.text() != "cannot start a thread: resource temporarily unavailable") {
      return "the error is " + failed.text();
    }
    return "";
  });
}

}  // namespace
}  // namespace connserve
