/*
 * Checks the printed text of each kind of link, lookups along a chain, sentinel identity, Result
 * and CodeName.
 */
#include "common/pkg/errs/errs.h"

#include <gtest/gtest.h>

namespace errs {
namespace {

TEST(Error, ChainTextAndLookups) {
  // Code 14 indexes the name Unavailable in CodeName's table.
  Error st = FromStatus(14, "appliance not connected");
  Error user = User("cannot reach it", st);
  Error wrapped = Wrap("GpioService.ReadPin(dut): ", user, " (retry)");

  EXPECT_EQ(st.text(), "rpc error: code = Unavailable desc = appliance not connected");
  EXPECT_EQ(user.text(), "cannot reach it");
  // The status below the user error does not show in the text, yet FindStatus still reaches it
  // through two links.
  EXPECT_EQ(wrapped.text(), "GpioService.ReadPin(dut): cannot reach it (retry)");
  EXPECT_TRUE(wrapped.unwrap().sameAs(user));

  auto firstUser = FirstUser(wrapped);
  ASSERT_TRUE(firstUser);
  EXPECT_TRUE(firstUser->sameAs(user));
  auto found = FindStatus(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->code, 14);
  EXPECT_EQ(found->message, "appliance not connected");

  EXPECT_FALSE(FindStatus(New("plain")));
  EXPECT_FALSE(FirstUser(New("plain")));
  // A default Error is no error: it tests false and has empty text.
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().text(), "");
}

TEST(Error, SentinelsMatchByIdentity) {
  Error cause = User("no answer", DeadlineExceeded());
  EXPECT_TRUE(Is(Wrap("open: ", cause), DeadlineExceeded()));
  EXPECT_FALSE(Is(cause, Canceled()));
  // Same text is not the same error.
  EXPECT_FALSE(Is(New("context deadline exceeded"), DeadlineExceeded()));
}

TEST(Result, HoldsValueOrError) {
  // Result converts implicitly from a value or an Error; error() gives an empty Error while a
  // value is held.
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  Result<int> bad = New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

TEST(CodeName, KnownAndUnknown) {
  EXPECT_EQ(CodeName(4), "DeadlineExceeded");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  EXPECT_EQ(CodeName(99), "Code(99)");
}

}  // namespace
}  // namespace errs
