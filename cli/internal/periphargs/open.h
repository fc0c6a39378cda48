// The one peripheral a verb of a group such as stepper or wifi works on,
// named by the group's --peripheral (or the word after the group's name).
//
//   auto session = periphargs::openLocation(env, o.target);
//   if (!session) return session.error();
#pragma once

#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {
class Env;
}  // namespace tavrik

namespace periphargs {

// Opens --peripheral on the Station of --station, else the active one
// (none under TAVRIK_ENDPOINT), under the context that Ctrl+C and SIGTERM
// cancel. No --peripheral fails first, before the Station is looked up;
// the Station's and the session's errors come back unchanged.
errs::Result<peripheral::PeripheralSession> openLocation(tavrik::Env& env,
                                                         const tavrik::PeripheralTarget& target);

}  // namespace periphargs
