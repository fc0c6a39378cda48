// Tagging Station calls with the node run that is open in the task state file.
#pragma once

#include <iosfwd>

#include "cli/internal/callctx/callctx.h"

namespace tavrik {

// The context with x-tavrik-task-id set to the innermost open node run of
// the task state file, when one is open. A file that cannot be read, or an
// id no header can carry or longer than 256 bytes, is reported on err and
// the context is returned unchanged.
callctx::Context withTaskMetadata(const callctx::Context& ctx, std::ostream& err);

}  // namespace tavrik
