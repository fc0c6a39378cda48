// What a failed UartService call tells the user, for every uart verb and
// the tunnel's stream.
#pragma once

#include <string>

#include "cli/internal/cmdutil/station_match.h"
#include "common/pkg/errs/errs.h"

namespace tavrik {

// The error to report for a failed call (its name, such as "Send"), where
// operation says what was tried ("send data"): a user error for a UART
// that cannot do it, a Station that does not know the call, a UART held by
// another session or a port without a TTY, each with err as its cause;
// else "UartService.<call>: " and err, named offline when the Station is.
errs::Error uartRPCError(const std::string& call, const errs::Error& err,
                         const stationTarget& station, const std::string& operation);

// The causes of the data verbs' user errors, for callers that test the
// chain (errs::Is): nothing or no match came within the time-out, and the
// Station wrote fewer bytes than asked.
const errs::Error& errUartTimedOut();
const errs::Error& errUartShortWrite();

// What the UART commands return when a UART stream does not open in time.
// Always the same error value, so errs::Is finds it.
const errs::Error& errUartNoAnswer();

}  // namespace tavrik
