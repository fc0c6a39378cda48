// What the station group shares with its own files and with the
// controller group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

using cmdline::Args;
using cmdline::Command;

class Env;

// The label verbs under `station label`.
std::unique_ptr<Command> newStationLabelCommand();

// The flags of the Station listings (`station list`, `controller list`).
struct StationListOptions {
  std::vector<std::string> labels;
  std::string format;
};
// The Station listing: its own use line and help, the listing's flags and handler.
std::unique_ptr<Command> newStationListingCommand(std::string shortHelp, std::string longHelp);
errs::Error runStationList(const StationListOptions& o, Env& env);

// Adds cmd to group and its deprecated copy to bench.
void addWithBenchCopy(Command& group, Command& bench, std::unique_ptr<Command> cmd);

}  // namespace tavrik
