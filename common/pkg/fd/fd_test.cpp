#include "common/pkg/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace fd {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors: the ends of a pipe.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
};

TEST(Fd, MoveHandsTheDescriptorOnAndItClosesOnce) {
  Pipe p;
  ASSERT_TRUE(isOpen(p.r) && isOpen(p.w));
  {
    Fd kept;
    {
      Fd first(p.r);
      Fd second(std::move(first));
      EXPECT_FALSE(first.valid());
      EXPECT_EQ(first.get(), -1);
      kept = std::move(second);
      EXPECT_FALSE(second.valid());
      Fd& same = kept;
      kept = std::move(same);  // a move onto itself keeps it
    }
    EXPECT_TRUE(isOpen(p.r)) << "an emptied source closed what it handed on";
    EXPECT_EQ(kept.get(), p.r);

    kept = Fd(p.w);  // the one held before is closed
    EXPECT_FALSE(isOpen(p.r));
    EXPECT_TRUE(isOpen(p.w));
  }
  EXPECT_FALSE(isOpen(p.w));
}

TEST(Fd, ReleaseResetAndClose) {
  Pipe p;
  Fd f(p.r);
  EXPECT_EQ(f.release(), p.r);
  EXPECT_FALSE(f.valid());
  EXPECT_TRUE(isOpen(p.r));

  f.reset(p.r);
  EXPECT_EQ(f.get(), p.r);
  f.reset();
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_FALSE(f.valid());

  Fd w(p.w);
  EXPECT_EQ(w.close(), 0);
  EXPECT_FALSE(w.valid());
  EXPECT_FALSE(isOpen(p.w));
  EXPECT_EQ(w.close(), 0);  // none held

  Fd stale(p.w);  // already closed: close's own failure comes back
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

// A pipe far larger than its buffer, read slowly while a timer interrupts
// the writer: short and interrupted writes go on where they stopped.
TEST(WriteAll, ShortAndInterruptedWritesGoOn) {
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  Pipe p;
  Fd r(p.r), w(p.w);
  std::string got;
  // The timer's signals go to the writer alone: the reader starts with them
  // blocked. The kernel gives a signal for the process to another thread
  // while the writer still has one to handle.
  sigset_t alarm, kept;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &kept), 0);
  std::thread reader([&] {
    char buf[4096];
    for (int i = 0;; ++i) {
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(::pthread_sigmask(SIG_SETMASK, &kept, nullptr), 0);
  // Without SA_RESTART a signal ends a blocked write early.
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 500}, {0, 500}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  const int err = writeAll(w.get(), data);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  w.reset();
  reader.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived out of order or twice";
}

TEST(WriteAll, TheFailingWritesErrno) {
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  struct Case {
    const char* name;
    int fd;
    std::string data;
    int want;
  };
  Pipe closedReader, gone;
  Fd(closedReader.r).reset();
  Fd(gone.w).reset();
  Fd keepA(closedReader.w), keepB(gone.r);
  const Case cases[] = {
      {"no reader", closedReader.w, "x", EPIPE},
      {"closed descriptor", gone.w, "x", EBADF},
      {"read end", gone.r, "x", EBADF},
      {"nothing to write", -1, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeAll(c.fd, c.data), c.want) << c.name;
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace fd
