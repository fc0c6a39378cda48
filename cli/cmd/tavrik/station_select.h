// Turning a --station reference or the active Station into the Station a
// command acts on.
#pragma once

#include <string>

#include "cli/cmd/tavrik/station_match.h"
#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cmdline/cmdline.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.grpc.pb.h"

namespace tavrik {

// Fetches the organisation's Station list and matches ref against it.
errs::Result<tavrik::v1::Controller> resolveStationRef(const callctx::Context& ctx,
                                                       tavrik::v1::AdminService::StubInterface& client,
                                                       const std::string& ref);
// The Station of a command: none with TAVRIK_ENDPOINT, else --station, else
// the active account's active Station.
errs::Result<stationTarget> resolveStationTarget(const cmdline::Command& cmd);

}  // namespace tavrik
