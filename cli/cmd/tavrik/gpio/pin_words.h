// The words of GPIO values: how pin settings and levels print, and which
// words the verbs take for them.
#pragma once

#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/gpio.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// A setting's word: the value's name without its prefix, in lower case
// ("output", "push_pull", "2ma"); "-" when unset (0); a number without a
// name as its decimal digits.
std::string pinDirectionString(int v);
std::string pinGroupString(int v);
std::string activeLevelString(int v);
std::string driveModeString(int v);
std::string driveStrengthString(int v);
std::string slewRateString(int v);
// "high" or "low"; a level the Station left unset is "unknown", a number
// without a name its decimal digits. Never a guess of "low".
std::string pinLevelString(int v);
// "unspecified" (a pin's current level), "rising", "falling", "both"; a
// number without a name as its decimal digits.
std::string edgeString(int v);

// The words the verbs take, in any case.
errs::Result<ap::PinLevel> parsePinLevel(std::string_view word);
errs::Result<ap::PinDirection> parsePinDirection(std::string_view word);
errs::Result<ap::ActiveLevel> parseActiveLevel(std::string_view word);
// "push_pull", "open_drain", "open_source", with "-" read as "_".
errs::Result<ap::DriveMode> parsePinDriveMode(std::string_view word);

}  // namespace tavrik
