// Node runs: declaring the plan, opening a node run, and the report of the
// open ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/record.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/runplan/runplan.h"
#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

// The plan the state holds, or none. A plan the file holds in another shape
// is an error.
errs::Result<std::optional<runplan::Plan>> statePlan(const taskstate::State& state);

// Replaces the plan, until a node run has closed; the plan record.
errs::Result<std::vector<taskEvent>> doPlan(taskstate::State& state, const std::string& text);

// The series of a node run: its key, then for each coordinate in byte order
// of the names a NUL byte, the name, "=" and the value.
std::string attemptSeries(const std::string& key, const std::map<std::string, std::string>& coords);

// What a start asks for; empty texts and a 0 attempt leave the choice to
// the plan and the state.
struct startArgs {
  std::string name;
  std::string key;
  std::string kind;
  std::string parent;  // key of an open node run
  int64_t attempt = 0;
  std::map<std::string, std::string> iter;
};

// Opens a node run on top of the open ones; its start record.
errs::Result<taskEvent> doStart(taskstate::State& state, std::chrono::system_clock::time_point now,
                                const startArgs& args);

// A duration as the open node runs' report gives it: to the nearest 100 ms
// from one second on, else to the nearest millisecond ("1.2s", "2m3.4s",
// "350ms", "0s").
std::string humanDuration(std::chrono::nanoseconds d);

// "No task in progress", or the open node runs from the outermost, how long
// the innermost has been open and how many values it holds.
std::string taskInfoLine(const taskstate::State& state, std::chrono::system_clock::time_point now);

}  // namespace tavrik
