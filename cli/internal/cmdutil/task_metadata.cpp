#include "cli/internal/cmdutil/task_metadata.h"

#include <ostream>

#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

namespace {

// Node run ids are UUIDs. A far longer one is no id of ours, and would take
// every call's metadata past what the server accepts.
constexpr size_t kMaxTaskIDSize = 256;

}  // namespace

callctx::Context withTaskMetadata(const callctx::Context& ctx, std::ostream& err) {
  auto state = taskstate::Load(taskstate::taskStatePath());
  if (!state.ok()) {
    err << "warning: could not read the open task; this call is sent without its task ID: "
        << state.error().text() << "\n";
    return ctx;
  }
  const taskstate::Node* node = state->Innermost();
  if (node == nullptr || node->ID.empty()) return ctx;
  if (node->ID.size() > kMaxTaskIDSize) {
    err << "warning: the open task's ID is " << node->ID.size() << " bytes long, over the limit of "
        << kMaxTaskIDSize << "; this call is sent without it\n";
    return ctx;
  }
  auto tagged = ctx.withCheckedMetadata("x-tavrik-task-id", node->ID);
  if (!tagged) {
    err << "warning: the open task's ID " << tagged.error().text()
        << "; this call is sent without it\n";
    return ctx;
  }
  return *tagged;
}

}  // namespace tavrik
