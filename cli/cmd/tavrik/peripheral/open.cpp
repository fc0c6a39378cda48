/*
 * Turns a failed openPeripheralSession for a named location into a one-line user error when the
 * Station reports that no such peripheral exists, and supplies the Station label that such
 * messages use.
 */
#include "cli/cmd/tavrik/peripheral/open.h"

#include <grpcpp/support/status_code_enum.h>

#include "cli/internal/cmdutil/errors.h"
#include "common/pkg/stationtypes/stationtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

std::string stationLabel(const stationTarget& station) {
  // Falls back to the fixed words only when Label() is empty.
  return station.Label().empty() ? "this station" : station.Label();
}

errs::Result<peripheralSession> openNamedPeripheral(Env& env, const callctx::Context& ctx,
                                                    const stationTarget& station,
                                                    const std::string& location) {
  auto session = openPeripheralSession(env, ctx, station.ID, station.Name, location);
  if (session) return session;
  errs::Error err = session.error();
  if (errs::FirstUser(err)) return err;  // an offline Station, a bad credential
  auto st = grpcStatus(err);
  // Either signal counts: a NOT_FOUND status, or a message that stationtypes::messageNames matches
  // to ERROR_CODE_PERIPHERAL_NOT_FOUND. The original error is kept as the cause, the location is
  // quoted, and the label is made terminal-safe.
  if (st && (st->code == grpc::StatusCode::NOT_FOUND ||
             stationtypes::messageNames(st->message,
                                        tavrik::appliance::v1::ERROR_CODE_PERIPHERAL_NOT_FOUND))) {
    return errs::User("no peripheral " + textfmt::quote(location) + " on " +
                          textfmt::terminalSafe(stationLabel(station)) +
                          ": run 'tavrik peripheral list' to see its peripherals",
                      err);
  }
  // Any other failure goes back unchanged.
  return err;
}

}  // namespace tavrik
