// The runbook group's verbs and subgroups, each declared in the file that
// handles it.
#pragma once

#include <memory>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

using cmdline::Command;

std::unique_ptr<Command> newRunbookPushCommand();     // push.cpp
std::unique_ptr<Command> newRunbookRunCommand();      // run.cpp
std::unique_ptr<Command> newRunbookRunsCommand();     // runs.cpp
std::unique_ptr<Command> newRunbookListCommand();     // catalog.cpp
std::unique_ptr<Command> newRunbookShowCommand();     // catalog.cpp
std::unique_ptr<Command> newRunbookDeleteCommand();   // cleanup.cpp
std::unique_ptr<Command> newRunbookMergeCommand();    // cleanup.cpp
std::unique_ptr<Command> newRunbookLogsCommand();     // logs.cpp
std::unique_ptr<Command> newRunbookCancelCommand();   // logs.cpp
std::unique_ptr<Command> newRunbookFilesCommand();    // files.cpp
// The container image verbs under `runbook image` (image.cpp).
std::unique_ptr<Command> newRunbookImageCommand();
// The GitHub source verbs under `runbook source` (sourcefiles.cpp).
std::unique_ptr<Command> newRunbookSourceCommand();

}  // namespace tavrik
