/*
 * Resolves the --peripheral location, then the Station, then opens a session under env's
 * signal-cancelled context, returning the first failure unchanged.
 */
#include "cli/internal/periphargs/open.h"

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_select.h"

namespace periphargs {

errs::Result<peripheral::PeripheralSession> openLocation(tavrik::Env& env,
                                                         const tavrik::PeripheralTarget& target) {
  // The location comes first so a missing --peripheral fails before any Station lookup.
  auto location = tavrik::peripheralLocation(target.peripheral, env);
  if (!location) return location.error();
  auto station = tavrik::resolveStationTarget(env, target.station);
  if (!station) return station.error();
  return tavrik::openPeripheralSession(env, env.signals(), station->ID, station->Name, *location);
}

}  // namespace periphargs
