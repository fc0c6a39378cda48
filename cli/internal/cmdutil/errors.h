// Turning a failure into the one line the user sees.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// The failure of a run that ends with an exit status of its own and has
// nothing to say (a followed runbook run's exit code): the handler sets
// env.failureStatus and returns it, and the root prints no line.
const errs::Error& quietExit();

// Prints "tavrik: <line>" and, with debug, "tavrik: debug: <detail>".
void reportError(std::ostream& w, const errs::Error& err, bool debug);
// The line's text without the prefix; empty for no error.
std::string friendlyError(const errs::Error& err);
// The whole text with the first user error's message replaced by its cause's text.
std::string underlyingText(const errs::Error& err);
// TAVRIK_DEBUG other than "", "0" or "false" (any case).
bool debugFromEnvironment();
std::optional<errs::Status> grpcStatus(const errs::Error& err);
bool isStationOffline(const errs::Error& err);
// "cannot <operation> — the station %q is offline" for an offline Station.
errs::Error stationOpError(const errs::Error& err, const std::string& id, const std::string& name,
                           const std::string& operation);

}  // namespace tavrik
