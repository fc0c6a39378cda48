/*
 * Builds task records and runs the verb cycle shared by every recording verb. updateTask runs the
 * verb's step inside taskstate::Update. If the state belongs to another TAVRIK_RUN_ID, it is reset
 * first. After the step succeeds, stamp numbers each record from state.Next. The records are sent
 * by flushEvents only once the update has returned without error.
 */
#include "cli/cmd/tavrik/task/record.h"

#include <uuid/uuid.h>

#include "cli/cmd/tavrik/task/emit.h"
#include "cli/internal/cmdutil/env.h"
#include "common/pkg/otelattrs/otelattrs.h"

namespace tavrik {

const logLevel& levelSeverity(std::string_view level) {
  for (const logLevel& l : logLevels) {
    if (l.name == level) return l;
  }
  // Index 1 is the info row, so an unknown level name is sent as info.
  return logLevels[1];
}

taskEvent messageEvent(const taskstate::Node* node, std::string level, std::string body) {
  taskEvent e;
  e.name = otelattrs::kEventMessage;
  e.level = std::move(level);
  e.body = std::move(body);
  if (node != nullptr) e.taskID = node->ID;
  return e;
}

std::string newUUID() {
  uuid_t id;
  ::uuid_generate_random(id);
  // The 36-character text form needs a 37th byte for the terminating NUL.
  char text[37];
  ::uuid_unparse_lower(id, text);
  return text;
}

errs::Error stamp(taskstate::State& state, const std::string& runID,
                  std::vector<taskEvent>& events) {
  for (taskEvent& e : events) {
    // Next is called once per record, so the records get consecutive counts in their list order; a
    // failure stops stamping and fails the whole update.
    auto next = state.Next();
    if (!next) return next.error();
    e.attrs[otelattrs::kEventID] = newUUID();
    e.attrs[otelattrs::kEmitterID] = next->first;
    e.attrs[otelattrs::kEventCount] = std::to_string(next->second);
    if (!runID.empty()) e.attrs[otelattrs::kRunID] = runID;
  }
  return {};
}

errs::Error updateTask(Env& env, const taskStep& step) {
  const std::string runID = Env::var("TAVRIK_RUN_ID");
  std::vector<taskEvent> events;
  errs::Error failed =
      taskstate::Update(taskstate::taskStatePath(), [&](taskstate::State& state) -> errs::Error {
        // A run ID that differs, including a change between empty and set, discards the state of
        // the earlier run before the step sees it.
        if (state.RunID != runID) {
          state = taskstate::State{};
          state.RunID = runID;
        }
        auto made = step(state);
        if (!made) return made.error();
        if (auto err = stamp(state, runID, *made)) return err;
        // The records are taken only after both the step and stamp succeed, so a failed update
        // leaves nothing to send.
        events = std::move(*made);
        return {};
      });
  if (failed) return failed;
  // Sending happens after the lock is released and the file is written, so a send failure does not
  // undo the state change.
  return flushEvents(env, events);
}

}  // namespace tavrik
