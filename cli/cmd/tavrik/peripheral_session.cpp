/*
 * Opens a peripheral session on a station and picks the connection to use. If `TAVRIK_ENDPOINT` is
 * set and non-empty, it dials that controller directly and sends only the task metadata. Otherwise
 * it uses the API connection and adds the auth token and the station id as `x-appliance-id`.
 * `openPeripheralSession` dials first and then opens the location. If opening fails, the error is
 * wrapped with the station id and name.
 */
#include "cli/cmd/tavrik/peripheral_session.h"

#include <cstdlib>
#include <utility>

#include "cli/cmd/tavrik/connection.h"
#include "cli/cmd/tavrik/errors.h"
#include "cli/cmd/tavrik/task_metadata.h"

namespace tavrik {

errs::Result<StationDial> peripheralDial(const callctx::Context& ctx, const std::string& stationID,
                                         std::ostream& err) {
  // An empty value counts as unset, so the API path is taken.
  if (const char* endpoint = std::getenv("TAVRIK_ENDPOINT"); endpoint && *endpoint) {
    auto conn = peripheral::dialController(endpoint);
    if (!conn) return conn.error();
    return StationDial{*conn, withTaskMetadata(ctx, err)};
  }
  auto conn = requireAPIConn();
  if (!conn) return conn.error();
  // The task id first; authCtx keeps it.
  callctx::Context call = authCtx(withTaskMetadata(ctx, err), conn->token);
  // On this path `stationID` is sent as metadata; the direct path above ignores it.
  return StationDial{conn->channel, call.withMetadata("x-appliance-id", stationID)};
}

errs::Result<peripheralSession> openPeripheralSession(const callctx::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& name,
                                                      const std::string& location,
                                                      std::ostream& err) {
  auto dial = peripheralDial(ctx, id, err);
  if (!dial) return dial.error();
  auto session = peripheral::open(std::move(dial->Conn), dial->Ctx, location);
  // Only open failures get the station context; dial errors are returned unchanged.
  if (!session) return stationOpError(session.error(), id, name, "open the peripheral");
  return session;
}

}  // namespace tavrik
