/*
 * Maps a failed UartService call to the error the user sees. A gRPC code plus a telling substring
 * in its message picks a user error that keeps err as its cause; any other failure is wrapped with
 * the call name and handed to stationOpError. It also holds fixed errors that callers compare by
 * identity.
 */
#include "cli/cmd/tavrik/uart/uart_errors.h"

#include <grpcpp/support/status_code_enum.h>

#include "cli/internal/cmdutil/errors.h"

namespace tavrik {

namespace {

// A plain substring test, so "ERROR_CODE_PERIPHERAL_BUSY: held by a tunnel" still matches
// PERIPHERAL_BUSY.
bool holds(const std::string& message, const char* part) {
  return message.find(part) != std::string::npos;
}

}  // namespace

errs::Error uartRPCError(const std::string& call, const errs::Error& err,
                         const stationTarget& station, const std::string& operation) {
  if (auto st = grpcStatus(err)) {
    switch (st->code) {
      case grpc::StatusCode::UNIMPLEMENTED:
        // A message with the "uart: " prefix means the peripheral refused; without it the Station
        // itself lacks the method (e.g. "unknown method SendBreak").
        if (holds(st->message, "uart: ")) {
          return errs::User("this peripheral does not support " + operation, err);
        }
        return errs::User(
            "the Station does not know how to " + operation + ": it may need an update", err);
      case grpc::StatusCode::ABORTED:
        if (holds(st->message, "PERIPHERAL_BUSY")) {
          return errs::User("cannot " + operation +
                                ": another session on this UART (a tunnel, a console, or a "
                                "runbook) is using it; close that session first",
                            err);
        }
        // ABORTED without the busy marker falls through to the generic path below.
        break;
      case grpc::StatusCode::INTERNAL:
        if (holds(st->message, "no byte source") || holds(st->message, "no byte sink")) {
          return errs::User("cannot " + operation +
                                ": this port has no tty interface, which the Station needs to "
                                "send and read data",
                            err);
        }
        break;
      default:
        break;
    }
  }
  // Only unmatched failures get the "UartService.<call>: " prefix, which is why --debug shows it
  // for those alone.
  return stationOpError(errs::Wrap("UartService." + call + ": ", err), station.ID, station.Name,
                        operation);
}

const errs::Error& errUartTimedOut() {
  // A function-local static makes every call return the same object, which errs::Is relies on; C++
  // makes its first initialisation thread-safe.
  static const errs::Error err = errs::New("uart: timed out");
  return err;
}

const errs::Error& errUartShortWrite() {
  static const errs::Error err = errs::New("uart: short write");
  return err;
}

const errs::Error& errUartNoAnswer() {
  static const errs::Error err = errs::User(
      "cannot open the UART: the Station did not answer; it may run an older release that cannot "
      "stream a UART, so update it",
      errs::DeadlineExceeded());
  return err;
}

}  // namespace tavrik
