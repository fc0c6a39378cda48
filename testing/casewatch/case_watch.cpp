// Linked into every test program: a case that runs longer than its limit
// (TAVRIK_CASE_TIMEOUT seconds, else 120) is named on standard error and
// the program aborts, so a hang points at its case and not at the shard.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds, a fraction allowed.
std::chrono::milliseconds caseLimit() {
  const char* text = std::getenv("TAVRIK_CASE_TIMEOUT");
  char* end = nullptr;
  const double secs = text != nullptr ? std::strtod(text, &end) : 0;
  // Unset, empty, trailing text, zero, negative, NaN or more than a day all fall back to 120
  // seconds.
  if (text == nullptr || end == text || *end != '\0' || !(secs > 0) || secs > 86400) {
    return std::chrono::seconds(120);
  }
  // For example, "1.5" gives 1500 ms.
  return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

// OnTestStart arms a deadline and starts the watcher thread on the first case; OnTestEnd disarms
// it; OnTestProgramEnd stops the watcher and joins it. Every field is read and written under mu_,
// and each change is signalled on changed_.
class CaseWatch final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = Clock::now() + limit_;
    running_ = true;
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    changed_.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    changed_.notify_all();
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      changed_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (!running_) {
        changed_.wait(lock);
        continue;
      }
      // Any notify wakes the wait early and loops, so a new case's deadline is picked up. The
      // program aborts only on a real timeout while a case still runs past its current deadline,
      // which excludes spurious wakeups and a case that ends right at its limit.
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && running_ && !done_ &&
          Clock::now() >= deadline_) {
        std::fprintf(stderr, "\n[ TIMEOUT  ] %s has run for more than %g s; stopping\n",
                     name_.c_str(), static_cast<double>(limit_.count()) / 1000);
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::milliseconds limit_ = caseLimit();
  std::mutex mu_;
  std::condition_variable changed_;
  std::thread watcher_;
  std::string name_;
  Clock::time_point deadline_;
  bool running_ = false;
  bool done_ = false;
};

// Runs during static initialization, before main, and gtest takes ownership of the listener.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new CaseWatch);
  return true;
}();

}  // namespace
