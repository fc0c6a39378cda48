// The runbook group: push, run, list and manage runbooks and their runs.
// Each verb is declared beside its handler.
#include "cli/cmd/tavrik/runbook/runbook.h"

#include "cli/cmd/tavrik/groups.h"

namespace tavrik {

std::unique_ptr<Command> newRunbookCommand() {
  auto group = std::make_unique<Command>("runbook", "Push, run and manage runbooks");
  group->add(newRunbookPushCommand());
  group->add(newRunbookRunCommand());
  group->add(newRunbookRunsCommand());
  group->add(newRunbookListCommand());
  group->add(newRunbookShowCommand());
  group->add(newRunbookDeleteCommand());
  group->add(newRunbookLogsCommand());
  group->add(newRunbookCancelCommand());
  group->add(newRunbookFilesCommand());
  group->add(newRunbookImageCommand());
  group->add(newRunbookMergeCommand());
  group->add(newRunbookSourceCommand());
  return group;
}

}  // namespace tavrik
