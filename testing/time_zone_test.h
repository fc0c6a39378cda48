// A test fixture that sets the local time zone (TZ) and restores it after the test.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "testing/scoped_env.h"

namespace testkit {

class TimeZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    env_.reset();
    tzset();
  }
  void zone(const char* tz) {
    if (!env_) env_ = std::make_unique<ScopedEnv>();
    env_->set("TZ", tz);
    tzset();
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testkit
