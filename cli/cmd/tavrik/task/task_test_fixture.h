// What the task group's in-process tests share: the group under a root, a
// task state file in a temporary folder, a loopback log collector and the
// records each run sent to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "common/pkg/taskstate/taskstate.h"
#include "testing/cli_env.h"
#include "testing/fake_collector.h"
#include "testing/process.h"
#include "testing/time_zone_test.h"

namespace tavrik::tasktest {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
using testkit::CollectedRecord;

inline void addTaskGroup(cmdline::Command& root) { root.add(newTaskCommand()); }

// A record as the tables write it: event name, severity and body.
inline std::string line(const CollectedRecord& r) {
  return r.eventName + " " + r.severityText + " " + r.body;
}

inline Lines lines(const std::vector<CollectedRecord>& records) {
  Lines out;
  for (const auto& r : records) out.push_back(line(r));
  return out;
}

class TaskTest : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    path_ = dir_.path() + "/task.json";
    cli_.vars().set("TAVRIK_TASK_STATE", path_);
    cli_.vars().set("TAVRIK_OTLP_ENDPOINT", collector_.endpoint());
    for (const char* name :
         {"TAVRIK_RUN_ID", "TAVRIK_SESSION_ID", "TAVRIK_RUN_TOKEN", "OTEL_RESOURCE_ATTRIBUTES"}) {
      cli_.vars().unset(name);
    }
  }

  testkit::CliResult run(const Args& args) {
    seen_ = collector_.records().size();
    return cli_.run(addTaskGroup, args);
  }

  // Runs a verb that must succeed without a word on standard error.
  void ok(const Args& args) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << ": " << r.err;
    ASSERT_EQ(r.err, "") << testing::PrintToString(args);
  }

  // The records the last run sent.
  std::vector<CollectedRecord> sent() const {
    auto all = collector_.records();
    return std::vector<CollectedRecord>(all.begin() + static_cast<long>(seen_), all.end());
  }

  taskstate::State state() const {
    auto s = taskstate::Load(path_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : taskstate::State{};
  }

  std::string fileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A new run: no task state file.
  void reset() {
    std::remove(path_.c_str());
    std::remove((path_ + ".lock").c_str());
  }

  // From now on no collector answers: the verbs print their records.
  void offline() { cli_.vars().set("TAVRIK_OTLP_ENDPOINT", refusing_.endpoint()); }

  // A file in the test's folder.
  std::string file(const std::string& name, const std::string& content) {
    const std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  testing_support::TempDir dir_;
  testkit::FakeCollector collector_;
  testkit::RefusingPort refusing_;
  testkit::CliEnv cli_;
  std::string path_;
  size_t seen_ = 0;
};

}  // namespace tavrik::tasktest
