/*
 * Closes node runs and ends the whole run, and maps the typed outcome words to stored ones with a
 * severity rank. doStop checks the options, takes the innermost run from the state, and turns a
 * pass into a fail when an observation or a child run failed. It emits any diagnosis or message
 * records and a stop record. It then stores the outcome by series in the parent's Children, or in
 * state.Top when the parent is no longer open, and freezes the plan. doEnd closes every open run
 * as aborted and then emits the run's own stop record. worst reduces a map of outcomes to its
 * highest-ranked result for both.
 */
#include "cli/cmd/tavrik/task/stop.h"

#include <ostream>
#include <sstream>

#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// typed is what --outcome accepts, canonical is what gets stored, and a higher rank is worse:
// error 6, fail 5, aborted 4, inconclusive 3, pass 2, skip 1.
struct outcomeWord {
  const char* typed;
  const char* canonical;
  int rank;
};

// Sorted by the typed word.
constexpr outcomeWord kOutcomes[] = {
    {"aborted", "aborted", 4},           {"error", "error", 6}, {"fail", "fail", 5},
    {"inconclusive", "inconclusive", 3}, {"pass", "pass", 2},   {"skipped", "skip", 1},
};

int rankOf(const std::string& canonical) {
  for (const auto& o : kOutcomes) {
    if (canonical == o.canonical) return o.rank;
  }
  // A result not in the table ranks 0, below skip.
  return 0;
}

}  // namespace

std::optional<std::string> canonicalOutcome(const std::string& typed) {
  for (const auto& o : kOutcomes) {
    // Only the typed words match, so "skipped" is accepted but "skip" is not.
    if (typed == o.typed) return std::string(o.canonical);
  }
  return std::nullopt;
}

std::string outcomeNames() {
  std::vector<std::string> names;
  for (const auto& o : kOutcomes) names.push_back(o.typed);
  return textfmt::join(names, ", ");
}

errs::Error unknownOutcome(const std::string& typed) {
  return errs::New("--outcome must be one of " + outcomeNames() + ", not " + textfmt::quote(typed));
}

worstOutcome worst(const std::map<std::string, taskstate::Outcome>& outcomes) {
  worstOutcome w;
  int rank = 0;
  for (const auto& [series, o] : outcomes) {
    // The first outcome is always taken, and later ones replace it only with a strictly higher
    // rank, so {a: fail, b: error} gives error. An empty map gives an empty result.
    if (const int r = rankOf(o.Result); w.result.empty() || r > rank) {
      rank = r;
      w.result = o.Result;
    }
    // Marginal is ORed over all outcomes, whatever their results.
    w.marginal = w.marginal || o.Marginal;
  }
  return w;
}

bool validCode(const std::string& code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

errs::Error badCode(const std::string& code) {
  return errs::New("diagnosis code " + textfmt::quote(code) +
                   " must be upper-case letters, digits and underscores");
}

errs::Error stopOpts::check() const {
  if (!source.empty()) {
    if (source != "unit" && source != "test" && source != "infrastructure" && source != "dut") {
      return errs::New("--source must be unit, test or infrastructure, not " +
                       textfmt::quote(source));
    }
    // --source is only accepted together with a fail or an error outcome.
    if (outcome != "fail" && outcome != "error") {
      return errs::New("--source applies only to a fail or an error");
    }
  }
  for (const std::string& code : codes) {
    if (!validCode(code)) return badCode(code);
  }
  return {};
}

std::vector<taskstate::Node*> openNodes(taskstate::State& state, bool all) {
  std::vector<taskstate::Node*> nodes;
  // The runs are listed innermost first; with all false only the innermost is returned, and none
  // when nothing is open.
  for (auto it = state.Open.rbegin(); it != state.Open.rend(); ++it) {
    nodes.push_back(&*it);
    if (!all) break;
  }
  return nodes;
}

errs::Result<std::vector<taskEvent>> doStop(taskstate::State& state, std::ostream& notice,
                                            const stopOpts& opts) {
  if (auto err = opts.check()) return err;
  if (opts.source == "dut")
    notice << "tavrik task: --source dut is deprecated, use --source unit\n";
  std::vector<taskEvent> events;
  // Stopping with nothing open is only a warning, and the state is left unchanged.
  if (state.Open.empty()) {
    events.push_back(messageEvent(
        nullptr, "warn",
        "Tried to stop a task with the '" + opts.outcome + "' result, but no task was running."));
    return events;
  }
  // The run being closed is taken out here, so the parent search below runs over the runs still
  // open.
  taskstate::Node node = state.Pop();

  std::string outcome = opts.outcome;
  std::string reason = opts.reason;
  // Only a pass is overridden; a failed observation is reported in preference to a failed child.
  if (outcome == "pass") {
    std::string why;
    if (!node.FailedObservations.empty()) {
      why = "observation " + textfmt::join(node.FailedObservations, ", ") + " failed";
    } else if (const std::string child = worst(node.Children).result;
               child == "fail" || child == "error") {
      // The result word plus "ed" gives "failed" or "errored".
      why = "a child node " + child + "ed";
    }
    if (!why.empty()) {
      notice << "tavrik task: " << textfmt::quote(node.Name) << " is recorded as failed: " << why
             << "\n";
      outcome = "fail";
      // A reason the user gave is kept; only a missing one is filled in.
      if (reason.empty()) reason = "Passed, but " + why;
    }
  }
  // Marginal only holds for a pass, and comes from the flag, the run's own observations or any
  // child.
  const bool marginal =
      outcome == "pass" && (opts.marginal || node.Marginal || worst(node.Children).marginal);

  for (const std::string& code : opts.codes) {
    // Each diagnosis code gets its own error message, with the reason or "Diagnosis CODE" as the
    // body.
    taskEvent m = messageEvent(&node, "error", reason.empty() ? "Diagnosis " + code : reason);
    m.attrs[otelattrs::kCode] = code;
    events.push_back(std::move(m));
  }
  // Without codes, only fail, error and skip get a message; pass, aborted and inconclusive rely on
  // the stop record alone.
  if (opts.codes.empty()) {
    if (outcome == "fail" || outcome == "error") {
      events.push_back(messageEvent(&node, "error", reason.empty() ? "Task failed" : reason));
    } else if (outcome == "skip") {
      events.push_back(messageEvent(&node, "info", reason.empty() ? "Task skipped" : reason));
    }
  }

  taskEvent stop;
  stop.name = otelattrs::kEventStop;
  stop.level = textfmt::asciiLower(otelattrs::TaskStopSeverity(outcome));
  stop.body = otelattrs::TaskStopBody(node.Name, outcome, reason);
  stop.taskID = node.ID;
  stop.attrs[otelattrs::kTaskName] = node.Name;
  stop.attrs[otelattrs::kTaskResult] = outcome;
  stop.attrs[otelattrs::kTaskMarginal] = marginal ? "true" : "false";
  if (!reason.empty()) stop.attrs[otelattrs::kTaskReason] = reason;
  if (!opts.source.empty()) {
    // The error source is written as "dut" for unit; a "dut" given directly passes through
    // unchanged.
    stop.attrs[otelattrs::kTaskErrorSource] = opts.source == "unit" ? "dut" : opts.source;
  }
  events.push_back(std::move(stop));

  // The last attempt of a series is the one that counts.
  std::map<std::string, taskstate::Outcome>* outcomes = &state.Top;
  // When the parent is no longer open, or there is none, the outcome goes to the run's top-level
  // outcomes.
  for (taskstate::Node& open : state.Open) {
    if (open.ID == node.Parent) {
      outcomes = &open.Children;
      break;
    }
  }
  (*outcomes)[node.Series] = taskstate::Outcome{outcome, marginal};
  // doPlan refuses any plan change from here on.
  state.PlanFixed = true;
  return events;
}

errs::Result<std::vector<taskEvent>> doEnd(taskstate::State& state, const std::string& outcome,
                                           const std::string& reason, bool marginal) {
  std::vector<taskEvent> events;
  // The notices from the forced stops are collected here and thrown away.
  std::ostringstream discarded;
  const stopOpts aborted{.outcome = "aborted", .reason = "The run ended with this node open"};
  // Each pass closes the current innermost run as aborted, which is never upgraded, until none is
  // left open.
  while (!state.Open.empty()) {
    auto closed = doStop(state, discarded, aborted);
    if (!closed) return closed.error();
    for (auto& e : *closed) events.push_back(std::move(e));
  }
  const worstOutcome top = worst(state.Top);
  std::string result = outcome;
  // An explicit outcome wins; otherwise the worst top-level outcome is used, or pass when nothing
  // was recorded.
  if (result.empty()) result = top.result.empty() ? "pass" : top.result;
  const bool isMarginal = result == "pass" && (marginal || top.marginal);

  taskEvent run;
  run.name = otelattrs::kEventStop;
  run.level = textfmt::asciiLower(otelattrs::TaskStopSeverity(result));
  run.body = "Run ended: " + result + (reason.empty() ? "" : ": " + reason);
  run.attrs[otelattrs::kTaskResult] = result;
  run.attrs[otelattrs::kTaskMarginal] = isMarginal ? "true" : "false";
  if (!reason.empty()) run.attrs[otelattrs::kTaskReason] = reason;
  events.push_back(std::move(run));
  return events;
}

}  // namespace tavrik
