// A Station as the peripheral verbs reach it, for in-process tests: a
// FakeStation with its inventory, GPIO and relay models behind a fake
// cloud that relays Station calls, and a run environment whose active
// account "acct" has the Station "lab-3" (id "st-1") selected. direct()
// reaches the controller straight instead (TAVRIK_ENDPOINT).
//
//   testkit::StationBench bench;
//   bench.inventory.add("dut_io.gpio0", ap::PROTOCOL_TYPE_GPIO);
//   bench.gpio.add("dut_io.gpio0", {testkit::gpioPin(4, "pwrbtn")});
//   auto r = bench.run(testkit::addGroup<tavrik::newGpioCommand>, {"gpio", "read", "pwrbtn"});
//   EXPECT_EQ(r.calls, (Calls{R"(Open location: "dut_io.gpio0")", ...}));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/cli_env.h"
#include "testing/fake_peripherals.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"

namespace testkit {

// A run and the Station calls it made, as callText writes them, with the
// session handles numbered from "h1" within the run.
struct BenchRun : CliResult {
  std::vector<std::string> calls;
};

class StationBench {
 public:
  static constexpr char kStationID[] = "st-1";
  static constexpr char kStationName[] = "lab-3";
  static constexpr char kAccount[] = "acct";

  StationBench();
  ~StationBench();
  StationBench(const StationBench&) = delete;
  StationBench& operator=(const StationBench&) = delete;

  // The run environment of the next runs.
  CliEnv& cli() { return *cli_; }
  // A new run environment with a new configuration directory, set up as
  // at the start (an interrupted one stays interrupted).
  CliEnv& fresh();
  // From now on the verbs reach the controller straight, as inside a
  // runbook: TAVRIK_ENDPOINT set and no API key; the account stays, and
  // with it a name cache that such runs must leave alone.
  void direct();

  // The file of the name cache of a group for the account and Station.
  std::string nameCacheFile(const std::string& group) const;

  BenchRun run(const AddGroups& groups, const std::vector<std::string>& args);

  FakeCloud cloud;
  FakeStation station;
  FakeInventory inventory{station};
  FakeGpio gpio{station};
  FakeRelay relay{station};

 private:
  std::optional<CliEnv> cli_;
};

}  // namespace testkit
