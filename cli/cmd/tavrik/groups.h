// The command groups under the root, one folder each (station/, gpio/, ...);
// each folder defines its factory.
#pragma once

#include <memory>

#include "cli/internal/cmdline/cmdline.h"

namespace tavrik {

using cmdline::Command;

std::unique_ptr<Command> newConnectCommand();
std::unique_ptr<Command> newTunnelCommand();
std::unique_ptr<Command> newShellCommand();
std::unique_ptr<Command> newAuthCommand();
// The controller and station groups add deprecated copies of some verbs to bench.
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

}  // namespace tavrik
