// Opening the peripheral a user named on the command line.
#pragma once

#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cmdutil/peripheral_session.h"
#include "cli/internal/cmdutil/station_match.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// How messages name the Station: its name, else its id, else "this station"
// (inside a run, where no Station is resolved).
std::string stationLabel(const stationTarget& station);

// openPeripheralSession at location; a Station that has no peripheral there
// says so in one line that points to `peripheral list`.
errs::Result<peripheralSession> openNamedPeripheral(Env& env, const callctx::Context& ctx,
                                                    const stationTarget& station,
                                                    const std::string& location);

}  // namespace tavrik
