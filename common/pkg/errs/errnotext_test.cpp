#include "common/pkg/errs/errnotext.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace errs {
namespace {

TEST(ErrnoText, LowersTheFirstLetterUnlessAnAcronymStarts) {
  struct Case {
    int err;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
#ifdef __GLIBC__
      {EDOTDOT, "RFS specific error"},               // a leading acronym stays
      {ELIBSCN, ".lib section in a.out corrupted"},  // no letter to lower
      {4242, "unknown error 4242"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << "errno " << c.err;
}

}  // namespace
}  // namespace errs
