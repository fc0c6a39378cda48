// The command tree: one factory per top-level command group. Each group's
// file (station.cpp, gpio.cpp, ...) defines its factory and its handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

using cmdline::Args;
using cmdline::Command;

// Builds the whole tree: the root with --debug and every group.
std::unique_ptr<Command> buildRootCommand();

// Top-level groups, in the order the root adds them.
std::unique_ptr<Command> newConnectCommand();
std::unique_ptr<Command> newTunnelCommand();
std::unique_ptr<Command> newShellCommand();
std::unique_ptr<Command> newAuthCommand();
// The controller and station steps add deprecated copies to bench.
std::unique_ptr<Command> newControllerCommand(Command& bench);
std::unique_ptr<Command> newStationCommand(Command& bench);
std::unique_ptr<Command> newPeripheralCommand();
std::unique_ptr<Command> newSessionCommand();
std::unique_ptr<Command> newDataCommand();
std::unique_ptr<Command> newTaskCommand();
std::unique_ptr<Command> newRunbookCommand();
std::unique_ptr<Command> newSecretsCommand();
std::unique_ptr<Command> newRoleCommand();
std::unique_ptr<Command> newPartCommand();
std::unique_ptr<Command> newUnitCommand();
std::unique_ptr<Command> newUserCommand();
std::unique_ptr<Command> newOrgCommand();
std::unique_ptr<Command> newUartCommand();
std::unique_ptr<Command> newSpiCommand();
std::unique_ptr<Command> newI2cCommand();
std::unique_ptr<Command> newGpioCommand();
std::unique_ptr<Command> newRelayCommand();
std::unique_ptr<Command> newWifiCommand();
std::unique_ptr<Command> newNetworkCommand();
std::unique_ptr<Command> newStepperCommand();
std::unique_ptr<Command> newRestCommand();
std::unique_ptr<Command> newSoftwareCommand();
std::unique_ptr<Command> newReportCommand();

// Pieces shared between group files.
std::unique_ptr<Command> newStationLabelCommand();
// --label and --format of the Station listings.
void addStationListFlags(Command& cmd);
// The handler of controller list (the Station listing, shared with station list).
errs::Error runControllerList(Command& cmd, const Args& args);
// Adds cmd to group and its deprecated copy to bench.
void addWithBenchCopy(Command& group, Command& bench, std::unique_ptr<Command> cmd);
std::unique_ptr<Command> newRunbookImageCommand();
std::unique_ptr<Command> newRunbookSourceCommand();
std::unique_ptr<Command> newTaskMonitorCommand();
// The long help of a task message-level command.
std::string logCmdLong(const std::string& level);
// The part protocol words in enum order ("gpio", "uart", ...).
std::vector<std::string> partProtocolTokens();

// A deprecated copy of cmd whose note points to path ("tavrik station use").
std::unique_ptr<Command> deprecatedAlias(Command& cmd, const std::string& path);

// Handler of verbs whose behaviour is not built yet: fails with
// "<command path>: not built yet".
errs::Error notBuiltYet(Command& cmd, const Args& args);
// A command whose handler is notBuiltYet; an empty rule leaves the
// framework's default. newVerbWithFormat adds the --format flag as well.
std::unique_ptr<Command> newVerb(std::string use, std::string shortHelp, std::string longHelp = {},
                                 cmdline::ArgsRule rule = {});
std::unique_ptr<Command> newVerbWithFormat(std::string use, std::string shortHelp,
                                           std::string longHelp = {}, cmdline::ArgsRule rule = {});

// Adds the persistent --peripheral/-p flag and the peripheral-group mark.
void addPeripheralFlag(Command& group, const std::string& exampleLocation);
// The --peripheral value a verb sees; empty fails.
errs::Result<std::string> peripheralLocation(const Command& verb);

// Whether the active account's role is "system_admin" (reveals `org` and `auth org`).
bool activeAccountIsSystemAdmin();

}  // namespace tavrik
