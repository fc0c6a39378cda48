// The task state file: the tree of node runs that the task commands of one
// run record, shared between their processes as a small JSON file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace taskstate {

// A wall-clock time together with the zone offset it was taken in, so that
// it is written back with the offset it was read with.
struct Time {
  // Seconds since 1970-01-01 UTC; the default is 0001-01-01T00:00:00Z.
  int64_t seconds = -62135596800;
  int32_t nanos = 0;   // 0..999999999
  int32_t offset = 0;  // seconds east of UTC

  // The current time in the local zone.
  static Time now();
  // The given instant in the local zone.
  static Time at(std::chrono::system_clock::time_point tp);
  // The instant, for durations.
  std::chrono::system_clock::time_point point() const;

  bool operator==(const Time&) const = default;
};

// The record of a closed node run.
struct Outcome {
  std::string Result;
  bool Marginal = false;

  bool operator==(const Outcome&) const = default;
};

// A monitor started in a node run.
struct Monitor {
  std::string ID;
  std::string Unit;
  std::optional<double> Lower;  // unset differs from 0
  std::optional<double> Upper;

  bool operator==(const Monitor&) const = default;
};

// A Station timestamp: seconds and nanoseconds since 1970 UTC.
struct StationTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// A stopped monitor's series, as far as it is read here.
struct MonitorSeries {
  uint32_t count = 0;
  std::optional<StationTime> first;
  std::optional<StationTime> last;
  double min = 0;
  double max = 0;
  std::string verdict;
};

// A stopped monitor's series turned into an observation record.
struct SeriesRecord {
  std::string Body;
  std::map<std::string, std::string> Attrs;
  bool Failed = false;
};

// One open node run.
struct Node {
  std::string ID;
  std::string Parent;
  std::string Key;
  std::string Series;
  std::string Kind;
  std::string Name;
  Time StartedAt;
  int64_t DataCount = 0;
  std::vector<std::string> FailedObservations;
  bool Marginal = false;
  std::map<std::string, Outcome> Children;
  std::map<std::string, Monitor> Monitors;

  // Turns the series of the stopped monitor name into an observation record
  // and marks this node run by its verdict. series may be null: no samples.
  SeriesRecord RecordSeries(const std::string& name, const Monitor& monitor,
                            const MonitorSeries* series);

  bool operator==(const Node&) const = default;
};

struct State {
  std::string RunID;
  std::string EmitterID;
  int64_t Count = 0;
  std::vector<Node> Open;  // outermost first
  std::map<std::string, int64_t> Attempts;
  // The run plan, kept whole and written back as it was read.
  std::optional<nlohmann::ordered_json> Plan;
  bool PlanFixed = false;
  std::map<std::string, Outcome> Top;

  // The innermost open node run, or null. Points into Open.
  Node* Innermost();
  // Removes the innermost open node run and returns it; Open must not be empty.
  Node Pop();
  // Numbers the next event: the emitter id (made on first use) and the count.
  // Fails, changing nothing, once the count is at the 64-bit limit.
  errs::Result<std::pair<std::string, int64_t>> Next();

  bool operator==(const State&) const = default;
};

// TAVRIK_TASK_STATE when set, else tavrik-task.json in the temporary directory.
std::string taskStatePath();

// The state for reading; a missing or empty file is an empty state.
errs::Result<State> Load(const std::string& path);

// Reads, changes and rewrites the file under its lock. When change fails the
// file is left as it was and change's error is returned.
errs::Error Update(const std::string& path, const std::function<errs::Error(State&)>& change);

}  // namespace taskstate
