// Reaching a Station's peripherals: the connection and call context of
// Station calls (through the cloud, or straight at the controller named by
// TAVRIK_ENDPOINT) and the session opened on them.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/cmdutil/station_match.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

using peripheralSession = peripheral::PeripheralSession;

// A connection for Station calls and the context that tags them.
struct StationDial {
  std::shared_ptr<grpc::Channel> Conn;
  callctx::Context Ctx;
};

// With TAVRIK_ENDPOINT set: a plaintext connection to that controller and
// ctx tagged with the open task only. Otherwise the run's cloud connection
// and ctx with the open task, the credential and x-appliance-id of
// stationID. Warnings about the task state file go to env.err.
errs::Result<StationDial> peripheralDial(Env& env, const callctx::Context& ctx,
                                         const std::string& stationID);

// Opens the peripheral at location on the Station. ctx is the caller's
// (usually cancelled by Ctrl+C); the session's Close still reaches the
// Station after that. A failed Open names the Station when it is offline.
errs::Result<peripheralSession> openPeripheralSession(Env& env, const callctx::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& name,
                                                      const std::string& location);

// The peripheral a verb of a peripheral group works on: the group's
// --peripheral location and the Station of --station, else the active one
// (none under TAVRIK_ENDPOINT).
struct PeripheralAt {
  std::string location;
  stationTarget station;
};
// Fails with peripheralLocation's error, then resolveStationTarget's.
errs::Result<PeripheralAt> resolvePeripheral(Env& env, const PeripheralTarget& target);
// openPeripheralSession of it under the context that Ctrl+C and SIGTERM cancel.
errs::Result<peripheralSession> openPeripheralAt(Env& env, const PeripheralAt& at);

}  // namespace tavrik
