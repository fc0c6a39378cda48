// The org group: every organization of the cloud, for system administrators.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

std::unique_ptr<Command> newOrgListCommand() {
  auto cmd = std::make_unique<Command>("list", "List all organizations");
  cmd->run = notBuiltYet;
  return cmd;
}

std::unique_ptr<Command> newOrgAddCommand() {
  auto cmd = std::make_unique<Command>("add <name>", "Create a new organization");
  cmd->args = cmdline::ExactArgs(1);
  cmd->run = notBuiltYet;
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newOrgCommand() {
  auto org = std::make_unique<Command>("org", "Manage organizations (system_admin only)");
  org->hidden = !activeAccountIsSystemAdmin();
  org->add(newOrgListCommand());
  org->add(newOrgAddCommand());
  return org;
}

}  // namespace tavrik
