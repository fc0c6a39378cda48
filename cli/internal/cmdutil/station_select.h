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

}  // namespace tavrik
