/*
 * A table test of argOrFlag. Each case gives positional arguments, an index, an optional flag
 * value and whether the value is required, then checks the returned string or the exact error
 * text.
 */
#include "cli/internal/cmdutil/value_args.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

TEST(ArgOrFlag, TakesOneOfArgumentAndFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t index;
    const char* flag;  // nullptr: not given
    bool required;
    const char* want;  // nullptr: an error
    const char* wantErr;
  };
  // The both-given check runs before required is looked at, so "both, the flag empty" fails even
  // with required false.
  const Case cases[] = {
      {"argument as typed", {" a b "}, 0, nullptr, true, " a b ", ""},
      {"flag", {}, 0, "console.tty0", true, "console.tty0", ""},
      {"flag given empty counts as given", {}, 0, "", true, "", ""},
      {"empty argument counts as present", {""}, 0, nullptr, true, "", ""},
      {"both",
       {"console.tty0"},
       0,
       "console.tty1",
       true,
       nullptr,
       "peripheral: give it as a positional argument or --peripheral, not both"},
      {"both, the flag empty",
       {"x"},
       0,
       "",
       false,
       nullptr,
       "peripheral: give it as a positional argument or --peripheral, not both"},
      {"neither, required",
       {},
       0,
       nullptr,
       true,
       nullptr,
       "peripheral is required (positional argument or --peripheral)"},
      {"neither, optional", {}, 0, nullptr, false, "", ""},
      {"argument at a later index", {"a", "b"}, 1, nullptr, true, "b", ""},
      {"index beyond the arguments", {"a"}, 1, "f", true, "f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null flag becomes an empty value with flagGiven false. This keeps a flag given as "" on
    // the command line distinct from no flag at all.
    auto got = argOrFlag(c.args, c.index, c.flag ? c.flag : "", c.flag != nullptr, "peripheral",
                         "peripheral", c.required);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
      // Both the conflict and the missing-value errors come from errs::New, so neither is marked
      // as a user error.
      EXPECT_FALSE(got.error().isUser());
    }
  }
}

}  // namespace
}  // namespace tavrik
