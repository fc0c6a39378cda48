/*
 * Checks withoutKey on three kinds of error: a status error whose message quotes the key keeps its
 * status while every copy becomes "[key]"; an error that never shows the key, or an empty key,
 * comes back as the same error; and a plain error has its whole text masked.
 */
#include "cli/cmd/tavrik/wifi/psk.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik {
namespace {

TEST(WithoutKey, AKeyQuotedBackIsHidden) {
  const std::string key = "hunter22";
  const errs::Error quoted = errs::Wrap(
      "connect: ", errs::FromStatus(9, "wpa_supplicant: psk \"hunter22\" rejected (hunter22)"));
  const errs::Error hidden = withoutKey(quoted, key);
  EXPECT_EQ(hidden.text(),
            "connect: rpc error: code = FailedPrecondition desc = wpa_supplicant: psk \"[key]\" "
            "rejected ([key])");
  // Still a status error, so the user's line is chosen as before.
  ASSERT_TRUE(errs::FindStatus(hidden));
  EXPECT_EQ(errs::FindStatus(hidden)->message, "wpa_supplicant: psk \"[key]\" rejected ([key])");

  const errs::Error plain = errs::Wrap("connect: ", errs::FromStatus(5, "no network"));
  EXPECT_TRUE(withoutKey(plain, key).sameAs(plain));
  EXPECT_TRUE(withoutKey(plain, "").sameAs(plain));
  EXPECT_EQ(withoutKey(errs::New("x hunter22 y"), key).text(), "x [key] y");
}

}  // namespace
}  // namespace tavrik
