// The org group: every organization of the cloud, for system administrators.
#include "cli/cmd/tavrik/commands.h"

namespace tavrik {

namespace {

std::unique_ptr<Command> newOrgListCommand() { return newVerb("list", "List all organizations"); }

std::unique_ptr<Command> newOrgAddCommand() {
  return newVerb("add <name>", "Create a new organization", "", cmdline::ExactArgs(1));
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
