#include "common/pkg/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace fd
