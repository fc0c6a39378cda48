// The runbook group's subgroups, each in a file of its own.
#pragma once

#include <memory>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

using cmdline::Command;

// The container image verbs under `runbook image`.
std::unique_ptr<Command> newRunbookImageCommand();
// The GitHub source verbs under `runbook source`.
std::unique_ptr<Command> newRunbookSourceCommand();

}  // namespace tavrik
