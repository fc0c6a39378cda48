// Task records, their identity attributes, and the verb cycle every
// recording task verb runs: one read-modify-write of the task state file
// around the verb's step, then the records sent.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

class Env;

// One record before it is sent.
struct taskEvent {
  std::string name;   // event name, tavrik.task.*
  std::string level;  // a name of logLevels
  std::string body;
  std::string taskID;  // empty for records of the run itself
  std::map<std::string, std::string> attrs;
  // User data of a message, sent as tavrik.task.data.<key>.
  std::map<std::string, std::string> pairs;

  bool operator==(const taskEvent&) const = default;
};

struct logLevel {
  std::string_view name;
  int severity;  // OTLP severity number
  std::string_view text;
};

// The levels, lowest first.
inline constexpr logLevel logLevels[] = {
    {"debug", 5, "DEBUG"}, {"info", 9, "INFO"}, {"warn", 13, "WARN"}, {"error", 17, "ERROR"}};

// The level's row of logLevels; info's for a name not in it.
const logLevel& levelSeverity(std::string_view level);

// A message record of the node run (none: of the run).
taskEvent messageEvent(const taskstate::Node* node, std::string level, std::string body);

// A new random UUID, version 4, in its 36-character form.
std::string newUUID();

// Adds the identity attributes to each record in order: a new event id, the
// state's emitter id, the record's number (the state's count raised by one)
// and the run id when there is one.
[[nodiscard]] errs::Error stamp(taskstate::State& state, const std::string& runID,
                                std::vector<taskEvent>& events);

// A verb's step: changes the state and gives the records to send.
using taskStep = std::function<errs::Result<std::vector<taskEvent>>(taskstate::State&)>;

// The verb cycle: under the state file's lock, a state of another run
// (TAVRIK_RUN_ID) is dropped, the step runs and its records are stamped;
// the file is rewritten only when all of that succeeds. Then the records
// are sent (flushEvents). A failing step leaves the file as it was and sends
// nothing; a failure to send comes after the file was rewritten.
[[nodiscard]] errs::Error updateTask(Env& env, const taskStep& step);

}  // namespace tavrik
