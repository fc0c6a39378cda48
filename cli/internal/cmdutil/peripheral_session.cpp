/*
 * Chooses how Station peripheral calls travel and opens a session on that path. With
 * TAVRIK_ENDPOINT set, the controller is dialed directly and the context only carries the open
 * task. Otherwise the cloud credential is opened first, and the tagged context is then authorized
 * and given the Station id. resolvePeripheral collects location and Station from the flags, and
 * openPeripheralAt opens it under env.signals().
 */
#include "cli/internal/cmdutil/peripheral_session.h"

#include <cstdlib>
#include <utility>

#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/cmdutil/station_select.h"
#include "cli/internal/cmdutil/task_metadata.h"

namespace tavrik {

errs::Result<StationDial> peripheralDial(Env& env, const callctx::Context& ctx,
                                         const std::string& stationID) {
  if (const std::string endpoint = Env::var("TAVRIK_ENDPOINT"); !endpoint.empty()) {
    auto conn = peripheral::dialController(endpoint);
    if (!conn) return conn.error();
    return StationDial{*conn, withTaskMetadata(ctx, env.err)};
  }
  // A credential that fails is reported before the task state file is read.
  if (auto err = env.cloud().open()) return err;
  // The task id first; authorize keeps it.
  auto call = env.cloud().authorize(withTaskMetadata(ctx, env.err));
  if (!call) return call.error();
  // A Station id that can't travel as a header value (one holding a line break, say) fails here,
  // before any call, and tells the user to choose the Station again.
  auto tagged = call->withCheckedMetadata("x-appliance-id", stationID);
  if (!tagged) {
    return errs::User("the Station id " + tagged.error().text() +
                      ": choose the Station again with 'tavrik station use'");
  }
  return StationDial{env.cloud().channel(), *tagged};
}

errs::Result<peripheralSession> openPeripheralSession(Env& env, const callctx::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& name,
                                                      const std::string& location) {
  auto dial = peripheralDial(env, ctx, id);
  if (!dial) return dial.error();
  auto session = peripheral::open(std::move(dial->Conn), dial->Ctx, location);
  // Only Open's failure passes through stationOpError with the id and name, so an offline Station
  // can be named; dial errors come back as they are.
  if (!session) return stationOpError(session.error(), id, name, "open the peripheral");
  return session;
}

errs::Result<PeripheralAt> resolvePeripheral(Env& env, const PeripheralTarget& target) {
  auto location = peripheralLocation(target.peripheral, env);
  if (!location) return location.error();
  auto station = resolveStationTarget(env, target.station);
  if (!station) return station.error();
  return PeripheralAt{std::move(*location), std::move(*station)};
}

errs::Result<peripheralSession> openPeripheralAt(Env& env, const PeripheralAt& at) {
  return openPeripheralSession(env, env.signals(), at.station.ID, at.station.Name, at.location);
}

}  // namespace tavrik
