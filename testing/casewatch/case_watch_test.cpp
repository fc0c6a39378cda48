/*
 * Checks that the per-case limit set through TAVRIK_CASE_TIMEOUT stops a hanging case and names
 * it, by rerunning this same binary with only the disabled hanging case selected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "testing/process.h"

namespace {

// Run only by the case below, in a program of its own.
TEST(CaseWatch, DISABLED_Hangs) {
  // Nothing ever sets this promise, so the wait blocks until the case watcher stops the program.
  std::promise<void> never;
  never.get_future().wait();
}

TEST(CaseWatch, NamesTheCaseThatRunsPastItsLimit) {
  testing_support::ProcessOptions options;
  options.env = {{"TAVRIK_CASE_TIMEOUT", "0.2"}};
  options.timeout = std::chrono::seconds(20);
  const auto r = testing_support::runProcess(
      "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=CaseWatch.DISABLED_Hangs"},
      options);
  // The outer limit only guards the parent: the child should stop itself well before it.
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("[ TIMEOUT  ] CaseWatch.DISABLED_Hangs has run for more than 0.2 s; stopping"),
            std::string::npos)
      << r.err;
}

}  // namespace
