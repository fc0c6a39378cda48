#include "cli/internal/cmdutil/task_metadata.h"

#include <ostream>

#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

callctx::Context withTaskMetadata(const callctx::Context& ctx, std::ostream& err) {
  auto state = taskstate::Load(taskstate::taskStatePath());
  if (!state.ok()) {
    err << "warning: could not read the open task; this call is sent without its task ID: "
        << state.error().text() << "\n";
    return ctx;
  }
  const taskstate::Node* node = state->Innermost();
  if (node == nullptr || node->ID.empty()) return ctx;
  auto tagged = ctx.withCheckedMetadata("x-tavrik-task-id", node->ID);
  if (!tagged) {
    err << "warning: the open task's ID " << tagged.error().text()
        << "; this call is sent without it\n";
    return ctx;
  }
  return *tagged;
}

}  // namespace tavrik
