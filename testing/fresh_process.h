// Checks that must run as the first thing a newly started process does, such
// as a lookup that works only once some earlier code has set state up.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testkit {

// Runs check in a new copy of this test program, started from the beginning:
// gtest's "threadsafe" death-test style executes the program again and runs
// only the current test, skipping the other checks made through here. So call
// it before the test touches the state in question. check returns what went
// wrong ("" for nothing); the test fails with that text.
template <class Check>
void expectInFreshProcess(Check check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = check();
        std::fputs(problem.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace testkit
