// What the task group's files share, and what its tests read.
#pragma once

#include <memory>
#include <string>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

using cmdline::Command;

// The monitor verbs under `task monitor`.
std::unique_ptr<Command> newTaskMonitorCommand();

// The long help of a task message-level command.
std::string logCmdLong(const std::string& level);

}  // namespace tavrik
