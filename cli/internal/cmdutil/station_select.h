// Turning a --station reference or the active Station into the Station a
// command acts on.
#pragma once

#include <string>

#include "cli/internal/cmdutil/station_match.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

class CloudSession;
class Env;

// Reads every page of the organisation's Station list and matches ref against it.
errs::Result<tavrik::v1::Controller> resolveStationRef(CloudSession& cloud, const std::string& ref);
// The Station of a command: none with TAVRIK_ENDPOINT, else the one the
// --station value names, else the active account's active Station.
errs::Result<stationTarget> resolveStationTarget(Env& env, const std::string& stationFlag);
// The active Station of a command without --station. Fails with the user
// error "no station selected: ..." whose cause says why there is none: no
// active account, none selected, an unreadable selection, or TAVRIK_ENDPOINT
// set (inside a run no Station is resolved).
errs::Result<stationTarget> requireSelectedStation(Env& env);

}  // namespace tavrik
