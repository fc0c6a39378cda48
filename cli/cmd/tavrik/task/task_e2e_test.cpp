// What only the built program shows: exit statuses, verbs of one run in
// processes of their own serialised by the state file's lock, and a state
// file that cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/taskstate/taskstate.h"
#include "tavrik/appliance/v1/run_report.pb.h"
#include "testing/fake_collector.h"
#include "testing/fakestation.h"
#include "testing/process.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::runProcess;

// Each test runs the built binary in a temporary directory used as HOME and config directory, with
// the task state at task.json, run ID run-7 and the fake collector as the OTLP endpoint.
class TaskProgram : public ::testing::Test {
 protected:
  // Entries in extra replace the defaults of the same key, e.g. pointing TAVRIK_OTLP_ENDPOINT at
  // the refusing port.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = {{"HOME", dir_.path()},
                                            {"TAVRIK_CONFIG_DIR", dir_.path() + "/config"},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"TZ", "UTC"},
                                            {"TAVRIK_TASK_STATE", statePath()},
                                            {"TAVRIK_RUN_ID", "run-7"},
                                            {"TAVRIK_OTLP_ENDPOINT", collector_.endpoint()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  ProcessResult tavrik(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions opts;
    opts.env = env(extra);
    return runProcess(TAVRIK_BINARY, args, opts);
  }
  std::string statePath() const { return dir_.path() + "/task.json"; }
  // Reads the raw bytes so a test can prove that a failed verb left the file unchanged.
  std::string stateText() const {
    std::ifstream in(statePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing_support::TempDir dir_;
  testkit::FakeCollector collector_;
  // An endpoint that refuses connections, so verbs print their records instead of delivering them.
  testkit::RefusingPort refusing_;
};

// The cases share one state file and run in order: fail before any start only warns with status 0,
// start Flash opens the node that observe and end then use, and a failed limit still exits 0.
// Nothing reaches the collector.
TEST_F(TaskProgram, ExitStatuses) {
  const std::map<std::string, std::string> offline = {
      {"TAVRIK_OTLP_ENDPOINT", refusing_.endpoint()}};
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"task", "info"}, "No task in progress\n", "", 0},
      {{"task", "start"}, "", "tavrik: start needs a name, or --key\n", 1},
      {{"task", "fail"},
       "",
       "[warn] Tried to stop a task with the 'fail' result, but no task was running.\n",
       0},
      {{"task", "start", "Flash"}, "Started task \"Flash\"\n", "", 0},
      {{"task", "observe", "v=9", "--max", "1"},
       "",
       "tavrik task: v=9 is outside its limits\nObserved v=9 (fail)\n",
       0},
      {{"task", "attach", "/nonexistent/scope.png"},
       "",
       "tavrik: open /nonexistent/scope.png: no such file or directory\n",
       1},
      {{"task", "monitor", "start", "m", "--software", "meter"},
       "",
       "tavrik: monitor runs only inside a runbook: TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN are not "
       "set\n",
       1},
      {{"task", "end"},
       "Task \"Flash\" aborted: The run ended with this node open\nRun ended: aborted\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tavrik(c.args, offline);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(collector_.requests(), 0u);
}

TEST_F(TaskProgram, APlanFromAnInputThatNeverEndsIsRefused) {
  ProcessOptions opts;
  opts.env = env();
  // /dev/zero never ends, so only the bound stops the read; $0 carries the binary's path into the
  // shell command.
  auto r = runProcess("/bin/sh", {"-c", "exec \"$0\" task plan --stdin </dev/zero", TAVRIK_BINARY},
                      opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: read the plan: standard input is longer than 4 MiB\n");
  EXPECT_EQ(collector_.requests(), 0u);
}

// Sixteen processes each record one value at once; the lock on the state file must serialise them,
// so that exactly one opens "New task" and every value lands in it.
TEST_F(TaskProgram, ConcurrentVerbsOfOneRunLoseNothing) {
  constexpr int kProcesses = 16;
  std::vector<ProcessResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] {
      results[i] = tavrik({"task", "data", "p" + std::to_string(i) + "=1"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto state = taskstate::Load(statePath());
  ASSERT_TRUE(state.ok()) << state.error().text();
  // One process started "New task"; every value landed in it.
  ASSERT_EQ(state->Open.size(), 1u);
  EXPECT_EQ(state->Open[0].Name, "New task");
  EXPECT_EQ(state->Open[0].DataCount, kProcesses);
  // Count covers every event numbered in the run; the rest of the test checks that each one was
  // either received by the collector or printed.
  EXPECT_EQ(state->Count, kProcesses + 2);

  // A probe that a loaded machine holds past its 400 ms prints the record
  // instead: one line each, never lost.
  const auto records = collector_.records();
  std::set<std::string> values;
  int starts = 0;
  size_t printed = 0;
  for (const auto& r : results) {
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line); ++printed) {
      if (line.rfind("Started task", 0) == 0) ++starts;
      // "Observed " is 9 characters, so this takes the key, e.g. "Observed p3=1" gives "p3".
      if (line.rfind("Observed ", 0) == 0) values.insert(line.substr(9, line.find('=') - 9));
    }
  }
  // Delivered plus printed records must add up to the count, so none is lost or doubled.
  ASSERT_EQ(records.size() + printed, static_cast<size_t>(kProcesses + 2));
  std::set<int> counts;
  for (const auto& r : records) {
    counts.insert(std::stoi(r.attr("tavrik.event.count")));
    EXPECT_EQ(r.attr("tavrik.emitter.id"), state->EmitterID);
    EXPECT_EQ(r.attr("tavrik.run.id"), "run-7");
    EXPECT_EQ(r.attr("tavrik.task.id"), state->Open[0].ID);
    if (r.eventName == "tavrik.task.start") ++starts;
    if (r.eventName == "tavrik.task.observe") values.insert(r.attr("tavrik.observation.name"));
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcesses));
  // No two delivered records share a count; when nothing was printed, the counts run from 1 to
  // kProcesses + 2.
  EXPECT_EQ(counts.size(), records.size());
  if (printed == 0) {
    EXPECT_EQ(*counts.begin(), 1);
    EXPECT_EQ(*counts.rbegin(), kProcesses + 2);
  }
}

// The Station starts monitor m-9, but the verb cannot save it: with ulimit -f 0 the state write
// fails, and ignoring XFSZ turns the signal into a write error the binary reports. The verb must
// then stop m-9 again with the run token and leave the state file unchanged.
TEST_F(TaskProgram, AMonitorTheStateCannotKeepIsStoppedAgain) {
  testkit::FakeStation station;
  station.onUnary<ap::StartMonitorRequest, ap::Monitor>(
      "/tavrik.appliance.v1.RunReportService/StartMonitor",
      [](const ap::StartMonitorRequest&, ap::Monitor* resp, const testkit::CallInfo&) {
        resp->set_id("m-9");
        return grpc::Status::OK;
      });
  station.onUnary<ap::StopMonitorRequest, ap::MonitorSeries>(
      "/tavrik.appliance.v1.RunReportService/StopMonitor",
      [](const ap::StopMonitorRequest&, ap::MonitorSeries*, const testkit::CallInfo&) {
        return grpc::Status::OK;
      });
  const std::map<std::string, std::string> runbook = {{"TAVRIK_ENDPOINT", station.address()},
                                                      {"TAVRIK_RUN_TOKEN", "tok"}};
  ASSERT_EQ(tavrik({"task", "start", "Step"}, runbook).exitCode, 0);
  const std::string before = stateText();

  // No file may grow past 0 bytes: the state cannot be rewritten.
  ProcessOptions opts;
  opts.env = env(runbook);
  // exec keeps the file-size limit and the ignored XFSZ for the binary, which receives the shell's
  // arguments as "$@".
  auto r = runProcess("/bin/sh",
                      {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", TAVRIK_BINARY, "task",
                       "monitor", "start", "vbus", "--software", "meter"},
                      opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("tavrik: taskstate: write: write " + statePath() + ".tmp-", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("file too large"), std::string::npos) << r.err;
  EXPECT_EQ(stateText(), before);
  ASSERT_EQ(station.callsTo("/tavrik.appliance.v1.RunReportService/StartMonitor").size(), 1u);
  const auto stops = station.callsTo("/tavrik.appliance.v1.RunReportService/StopMonitor");
  // Exactly one StopMonitor call, for the monitor that was just started.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].request<ap::StopMonitorRequest>().id(), "m-9");
  EXPECT_EQ(stops[0].info.meta("x-tavrik-run-token"), "tok");
}

}  // namespace
}  // namespace tavrik
