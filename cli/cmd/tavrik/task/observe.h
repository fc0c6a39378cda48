// Observations and data: values recorded on the innermost node run, each
// judged against its limits from the flags or the plan.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/record.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

struct observeOpts {
  std::string unit;
  // Each present only when its flag was given, also as 0.
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> marginalMin;
  std::optional<double> marginalMax;
  std::map<std::string, std::string> coords;
  bool noVerdict = false;

  // A unit or a limit: these apply to one value only.
  bool perValue() const { return !unit.empty() || min || max || marginalMin || marginalMax; }
};

// "num" for a finite number in decimal notation (optional sign, fraction
// and exponent), "bool" for exactly true or false, else "text". number is
// set for "num".
struct valueKind {
  std::string type;
  double number = 0;
};
valueKind valueType(const std::string& text);

// Records the values on the innermost node run, starting "New task" when
// none is open. Verdicts other than pass are noted on notice.
errs::Result<std::vector<taskEvent>> doObserve(taskstate::State& state,
                                               const std::vector<kv>& values,
                                               std::chrono::system_clock::time_point now,
                                               std::ostream& notice, const observeOpts& opts);

}  // namespace tavrik
