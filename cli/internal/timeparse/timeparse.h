// Time arguments of commands: words, durations back from now, RFC 3339
// instants and local dates with or without the time of day.
#pragma once

#include <chrono>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace timeparse {

using TimePoint = std::chrono::system_clock::time_point;

// Reads a time argument relative to the current instant:
//   now, today, yesterday (any case)       the instant; local midnights
//   90s, 1.5h, -1h                         now minus the duration
//   2026-11-01T10:00:00.5+01:00            that instant
//   2026-11-01 10:00:00, 2026-11-01        local date and time; local midnight
errs::Result<TimePoint> Parse(std::string_view text);
// As above with the current instant given.
errs::Result<TimePoint> Parse(std::string_view text, TimePoint now);

// A --since value: a duration back from now that is not negative ("24h",
// "1h30m", "0s"), or an RFC 3339 instant ("2026-11-01T00:00:00.5+02:00").
// Nothing else: no words, no local dates, no days.
errs::Result<TimePoint> ParseSince(std::string_view text, TimePoint now);

// The error of a time the clock cannot hold (before 1678 or after 2261):
// "time out of range: %q".
const errs::Error& ErrOutOfRange();

}  // namespace timeparse
