// The org group: every organization of the cloud, for system administrators.
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

struct OrgListOptions {};

std::unique_ptr<Command> newOrgListCommand() {
  return makeVerb<OrgListOptions>({
      .use = "list",
      .shortHelp = "List all organizations",
  });
}

struct OrgAddOptions {
  std::vector<std::string> args;
};

std::unique_ptr<Command> newOrgAddCommand() {
  return makeVerb<OrgAddOptions>({
      .use = "add <name>",
      .shortHelp = "Create a new organization",
      .args = cmdline::ExactArgs(1),
      .flags = [](FlagBinder& f, OrgAddOptions& o) { f.args(&o.args); },
  });
}

}  // namespace

std::unique_ptr<Command> newOrgCommand() {
  auto org = std::make_unique<Command>("org", "Manage organizations (system_admin only)");
  org->add(newOrgListCommand());
  org->add(newOrgAddCommand());
  return org;
}

}  // namespace tavrik
