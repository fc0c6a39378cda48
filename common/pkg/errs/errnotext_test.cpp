/*
 * Checks both wordings of errno texts, the PathError format built on them, and that unknown
 * numbers give each thread its own text.
 */
#include "common/pkg/errs/errnotext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace errs {
namespace {

TEST(ErrnoText, LowersTheFirstLetterUnlessAnAcronymStarts) {
  struct Case {
    int err;
    const char* want;
    const char* system;
  };
  // The glibc-only rows cover a leading acronym kept, a text starting with no letter left alone,
  // and a number the system does not know.
  const Case cases[] = {
      {ENOENT, "no such file or directory", "No such file or directory"},
      {EIO, "input/output error", "Input/output error"},
      {EACCES, "permission denied", "Permission denied"},
      {EISDIR, "is a directory", "Is a directory"},
#ifdef __GLIBC__
      {EDOTDOT, "RFS specific error", "RFS specific error"},  // a leading acronym stays
      {ELIBSCN, ".lib section in a.out corrupted", ".lib section in a.out corrupted"},
      {4242, "unknown error 4242", "Unknown error 4242"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.err), c.want) << "errno " << c.err;
    EXPECT_EQ(SystemText(c.err), c.system) << "errno " << c.err;
  }
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).text(), "open /x/y: no such file or directory");
}

// Texts of unknown numbers are built per call: threads asking at once each
// get their own number's.
TEST(ErrnoText, EachThreadGetsItsOwnText) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread asks 2000 times for its own unknown number and keeps the first text that
        // differs from the one it expects; every got entry must stay empty.
        std::string text = SystemText(5000 + t);
        if (text != "Unknown error " + std::to_string(5000 + t)) {
          got[t] = text;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], "") << "thread " << t;
}

}  // namespace
}  // namespace errs
