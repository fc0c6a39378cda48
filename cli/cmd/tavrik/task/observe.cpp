/*
 * Records observed values on the innermost node run, opening a "New task" run first when none is
 * open. Each value is classified as num, bool or text, and numeric values are judged against
 * limits taken from the flags or, where a flag is absent, from the plan node that matches the
 * run's key. A fail adds the value's name to the node's FailedObservations and a marginal sets its
 * Marginal flag, and doStop later reads both to decide the run's outcome. Each value yields one
 * observe record, and verdicts other than pass are also written to notice.
 */
#include "cli/cmd/tavrik/task/observe.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "cli/cmd/tavrik/task/nodes.h"
#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/runplan/runplan.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Decimal notation: an optional sign, digits with an optional fraction (or
// a fraction alone), an optional exponent. Nothing else, no blanks.
bool decimalNumber(const std::string& s) {
  // i is shared with the digits lambda, which advances it and returns how many digits it passed.
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on either side of the point count together, so "5." and ".5" are accepted while ".",
  // "+" and "-" alone are rejected.
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  // An exponent needs at least one digit: "1e" and "1e+" fail, and "1e+3" passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Any trailing character rejects the whole text, as in "1.5V", "0x10" or " 1", and so do "inf"
  // and "nan", which have no digits.
  return i == s.size();
}

}  // namespace

valueKind valueType(const std::string& text) {
  if (decimalNumber(text)) {
    // strtod reads the C locale's decimal point, which the program keeps.
    const double n = std::strtod(text.c_str(), nullptr);
    // A number that overflows, such as "1e999", reads as infinite and falls through to be treated
    // as text.
    if (std::isfinite(n)) return {"num", n};
  }
  // The number field is only meaningful for "num"; a bool leaves it 0.
  if (text == "true" || text == "false") return {"bool", 0};
  return {"text", 0};
}

errs::Result<std::vector<taskEvent>> doObserve(taskstate::State& state,
                                               const std::vector<kv>& values,
                                               std::chrono::system_clock::time_point now,
                                               std::ostream& notice, const observeOpts& opts) {
  // A unit or a limit flag applies to exactly one value, so several values are refused whenever
  // any of these flags is present.
  if (opts.perValue() && values.size() > 1) {
    return errs::New(
        "--unit and the limits apply to one value: record several values with limits from the "
        "plan");
  }
  std::vector<taskEvent> events;
  if (state.Innermost() == nullptr) {
    auto start = doStart(state, now, startArgs{.name = "New task"});
    if (!start) return start.error();
    events.push_back(std::move(*start));
    // The warning is attached to the run just opened, so it carries that run's ID.
    events.push_back(messageEvent(state.Innermost(), "warn",
                                  "Task data was logged, but no task was running. The system "
                                  "started a new task automatically."));
  }
  taskstate::Node& node = *state.Innermost();
  auto plan = statePlan(state);
  if (!plan) return plan.error();
  // The plan node is matched by the innermost run's key, which covers a run started automatically
  // as well.
  const runplan::Node* planned = *plan ? (*plan)->Find(node.Key) : nullptr;

  for (const kv& v : values) {
    const runplan::Observation* obs = planned ? planned->Observation(v.key) : nullptr;
    const valueKind kind = valueType(v.value);
    // The unit comes from the flag, then the plan's observation, else it stays empty and is
    // omitted from the record.
    const std::string unit = !opts.unit.empty() ? opts.unit : obs ? obs->Unit : "";
    auto orLimit = [&](const std::optional<double>& flag,
                       std::optional<double> runplan::Observation::*field) {
      // A flag that was given, even as 0, overrides the plan; the member pointer selects which of
      // the plan's four limits to use.
      return flag ? flag : obs ? obs->*field : std::nullopt;
    };
    std::string verdict = "unset";
    // Only numbers are judged; text, bools and --no-verdict leave the verdict "unset".
    if (!opts.noVerdict && kind.type == "num") {
      verdict = runplan::Judge(kind.number, orLimit(opts.min, &runplan::Observation::Lower),
                               orLimit(opts.max, &runplan::Observation::Upper),
                               orLimit(opts.marginalMin, &runplan::Observation::MarginalLower),
                               orLimit(opts.marginalMax, &runplan::Observation::MarginalUpper));
    }
    if (verdict == "fail") {
      // A pass given later to doStop is turned into a fail because of this entry.
      node.FailedObservations.push_back(v.key);
      notice << "tavrik task: " << v.key << "=" << v.value << " is outside its limits\n";
    } else if (verdict == "marginal") {
      // doStop reads this flag to mark a passing run as marginal.
      node.Marginal = true;
      notice << "tavrik task: " << v.key << "=" << v.value << " is outside its marginal limits\n";
    }

    taskEvent e;
    e.name = otelattrs::kEventObserve;
    e.level = verdict == "fail" ? "warn" : "info";
    e.body = otelattrs::TaskObserveBody(v.key, v.value, unit, verdict);
    e.taskID = node.ID;
    e.attrs[otelattrs::kObservationName] = v.key;
    e.attrs[otelattrs::kObservationValue] = v.value;
    e.attrs[otelattrs::kObservationType] = kind.type;
    e.attrs[otelattrs::kObservationVerdict] = verdict;
    if (!unit.empty()) e.attrs[otelattrs::kObservationUnit] = unit;
    // Only limits given on the command line travel; the plan's are known.
    if (opts.min) e.attrs[otelattrs::kObservationLower] = textfmt::formatFloatG(*opts.min);
    // The marginal limit flags change the verdict but are never sent as attributes; only the lower
    // and upper limits are.
    if (opts.max) e.attrs[otelattrs::kObservationUpper] = textfmt::formatFloatG(*opts.max);
    for (const auto& [coord, value] : opts.coords) {
      e.attrs[otelattrs::kObservationCoordsPrefix + coord] = value;
    }
    events.push_back(std::move(e));
  }
  // Every value counts, whatever its verdict; taskInfoLine reports this total for the innermost
  // run.
  node.DataCount += static_cast<int64_t>(values.size());
  return events;
}

}  // namespace tavrik
