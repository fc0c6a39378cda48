/*
 * Keeps the node runs of a task in the task state: decoding and replacing the stored plan, opening
 * a node run, and the one-line report of the runs still open. doStart reads the plan through
 * statePlan to fill in a missing name or kind, and uses attemptSeries as the key into
 * state.Attempts to number the attempt. It then appends the node run to state.Open, whose last
 * element taskInfoLine reports as the innermost. doPlan and doStart only change the state and
 * return records; they do not send them. doPlan refuses once state.PlanFixed is set, which closing
 * a node run does.
 */
#include "cli/cmd/tavrik/task/nodes.h"

#include <algorithm>

#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Rounds half away from zero to a multiple of m.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // m must be positive. The C++ remainder has the sign of d, so for d = 1249ms and m = 100ms, r =
  // 49ms and 98ms < 100ms gives 1200ms, while 1250ms ties and goes up to 1300ms.
  auto r = d % m;
  // A negative d gives a negative r, so it is flipped to measure the distance towards zero.
  if (d < std::chrono::nanoseconds(0)) {
    r = -r;
    // For -1400us with m = 1ms, r becomes 400us and 800us < 1ms gives -1000us; a tie such as
    // -1250ms with 100ms goes to -1300ms, away from zero.
    return r + r < m ? d + r : d - m + r;
  }
  return r + r < m ? d - r : d + m - r;
}

}  // namespace

errs::Result<std::optional<runplan::Plan>> statePlan(const taskstate::State& state) {
  // An absent plan and a JSON null both mean no plan and are not an error.
  if (!state.Plan || state.Plan->is_null()) return std::optional<runplan::Plan>();
  auto plan = runplan::fromJSON(*state.Plan);
  if (!plan) return errs::Wrap("the task state's plan: ", plan.error());
  return std::optional<runplan::Plan>(std::move(*plan));
}

errs::Result<std::vector<taskEvent>> doPlan(taskstate::State& state, const std::string& text) {
  // Records already closed were judged against the current plan, so it is frozen from the first
  // close on.
  if (state.PlanFixed) return errs::New("the plan cannot change once a node run has closed");
  auto canonical = runplan::Canonicalize(text);
  if (!canonical) return canonical.error();
  // The canonical form is stored, and the record's body and digest also use the canonical text
  // rather than the input as given.
  state.Plan = runplan::toJSON(canonical->plan);
  taskEvent e;
  e.name = otelattrs::kEventPlan;
  e.level = "info";
  e.body = canonical->text;
  e.attrs[otelattrs::kPlanDigest] = runplan::Digest(canonical->text);
  return std::vector<taskEvent>{std::move(e)};
}

std::string attemptSeries(const std::string& key,
                          const std::map<std::string, std::string>& coords) {
  std::string series = key;
  // std::map iterates in key order, so the series does not depend on the order in which the
  // coordinates were given: "vbat" with slot=a and rail=3v3 gives "vbat\0rail=3v3\0slot=a".
  for (const auto& [name, value] : coords) {
    series += '\0';
    series += name + "=" + value;
  }
  return series;
}

errs::Result<taskEvent> doStart(taskstate::State& state, std::chrono::system_clock::time_point now,
                                const startArgs& args) {
  std::string key = args.key;
  if (key.empty()) {
    if (args.name.empty()) return errs::New("start needs a name, or --key");
    key = otelattrs::NodeKey(args.name);
    // A name with no usable characters yields an empty key, which would merge unrelated runs, so
    // an explicit key is required instead.
    if (key.empty()) {
      return errs::New("the name " + textfmt::quote(args.name) +
                       " has no letter or digit to make a key from: give --key");
    }
  }
  std::string name = args.name;
  std::string kind = args.kind;
  auto plan = statePlan(state);
  if (!plan) return plan.error();
  // The plan only fills in what the arguments left empty; a name or kind that is given always
  // wins.
  if (*plan) {
    if (const runplan::Node* planned = (*plan)->Find(key)) {
      if (name.empty()) name = planned->Name;
      if (kind.empty()) kind = planned->Kind;
    }
  }
  if (name.empty()) name = key;
  if (kind.empty()) kind = "task";

  const std::string series = attemptSeries(key, args.iter);
  int64_t attempt = args.attempt;
  // With no explicit attempt, the next one after the highest seen for this series is used: a
  // recorded 2 gives 3, and none gives 1.
  if (attempt == 0) {
    auto it = state.Attempts.find(series);
    attempt = it == state.Attempts.end() ? 1 : it->second + 1;
  }
  if (attempt < 1) {
    return errs::New("--attempt must be 1 or more, not " + std::to_string(attempt));
  }

  std::string parentID;
  if (!args.parent.empty()) {
    // The search runs from the innermost outward, so the nearest open run with that key becomes
    // the parent when keys repeat.
    auto it = std::find_if(state.Open.rbegin(), state.Open.rend(),
                           [&](const taskstate::Node& n) { return n.Key == args.parent; });
    if (it == state.Open.rend()) {
      return errs::New("no open node run has key " + textfmt::quote(args.parent));
    }
    parentID = it->ID;
  } else if (const taskstate::Node* innermost = state.Innermost()) {
    parentID = innermost->ID;
  }

  // operator[] inserts 0 for a new series. max keeps an explicit lower attempt from lowering the
  // counter: with 3 recorded, --attempt 2 leaves 3. This runs after every error return, so a
  // failed start never changes Attempts.
  int64_t& highest = state.Attempts[series];
  highest = std::max(highest, attempt);

  taskstate::Node node;
  node.ID = newUUID();
  node.Parent = parentID;
  node.Key = key;
  node.Series = series;
  node.Kind = kind;
  node.Name = name;
  node.StartedAt = taskstate::Time::at(now);

  taskEvent e;
  e.name = otelattrs::kEventStart;
  e.level = "info";
  e.body = otelattrs::TaskStartBody(name);
  e.taskID = node.ID;
  e.attrs[otelattrs::kTaskName] = name;
  e.attrs[otelattrs::kTaskNode] = key;
  e.attrs[otelattrs::kTaskKind] = kind;
  e.attrs[otelattrs::kTaskAttempt] = std::to_string(attempt);
  if (!parentID.empty()) e.attrs[otelattrs::kTaskParent] = parentID;
  for (const auto& [coord, value] : args.iter) {
    // Each iteration coordinate travels as its own attribute under the iteration prefix.
    e.attrs[otelattrs::kTaskIterationPrefix + coord] = value;
  }
  // Appending makes the new run the last element of Open, which later starts and taskInfoLine
  // treat as the innermost.
  state.Open.push_back(std::move(node));
  return e;
}

std::string humanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  // The precision switches at one second: 999499us rounds to 999ms, and 1249ms rounds to 1.2s.
  return textfmt::formatDuration(d >= 1s ? roundTo(d, 100ms) : roundTo(d, 1ms));
}

std::string taskInfoLine(const taskstate::State& state, std::chrono::system_clock::time_point now) {
  if (state.Open.empty()) return "No task in progress";
  std::vector<std::string> names;
  for (const auto& n : state.Open) names.push_back(n.Name);
  const taskstate::Node& innermost = state.Open.back();
  // The elapsed time and the datapoint count are both those of the innermost run only, although
  // every open run's name is listed.
  const auto open =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - innermost.StartedAt.point());
  return "Task in progress: " + textfmt::join(names, " > ") + " (started " + humanDuration(open) +
         " ago, " + std::to_string(innermost.DataCount) + " datapoint(s))";
}

}  // namespace tavrik
