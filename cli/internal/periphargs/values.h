// Values that a peripheral verb takes either as a positional argument at a
// fixed place or as a named flag (never both), and the pairing of a list of
// targets with a list of values. Every failure is a plain error whose text
// the user reads as it stands.
//
//   auto pins = periphargs::listArgOrFlag(o.args, 0, {"pin", o.pins, o.pinGiven}, "pins");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace periphargs {

// What the command line gave for one flag: its name (without dashes), its
// parsed value, and whether the user typed it (an empty value counts).
template <class T>
struct FlagValue {
  std::string_view name;
  const T& value;
  bool set = false;
};

// text as an unsigned decimal number of at most 32 bits: digits only (no
// sign, blank or base prefix), leading zeros allowed. None for anything else.
std::optional<uint32_t> parseUint32(std::string_view text);

// The positional argument at index exactly as typed, else the flag's value,
// else "" (or, when required, "<label> is required (positional argument or
// --<flag>)"). Both given: "<label>: give it as a positional argument or
// --<flag>, not both".
errs::Result<std::string> argOrFlag(const std::vector<std::string>& args, size_t index,
                                    const FlagValue<std::string>& flag, std::string_view label,
                                    bool required);

// As argOrFlag for a number: the positional text read by parseUint32 (else
// "<label>: %q is not a valid number"), or the number the flag parsed; 0
// when neither is given and none is required.
errs::Result<uint32_t> uintArgOrFlag(const std::vector<std::string>& args, size_t index,
                                     const FlagValue<uint64_t>& flag, std::string_view label,
                                     bool required);

// As argOrFlag for a list: splitList of the positional text, or the flag's
// values as the command line collected them (neither trimmed nor
// filtered); empty when neither is given.
errs::Result<std::vector<std::string>> listArgOrFlag(
    const std::vector<std::string>& args, size_t index,
    const FlagValue<std::vector<std::string>>& flag, std::string_view label);

// The items between commas, each trimmed of white space, empty ones dropped.
std::vector<std::string> splitList(std::string_view text);

// None when there are targets and one value per target; else "no targets
// given" or "got %d target(s) but %d value(s); give one value per target".
errs::Error zipTargetsValues(const std::vector<std::string>& targets,
                             const std::vector<std::string>& values);

// A time-out flag for a request's uint32 milliseconds field: whole
// milliseconds, truncated toward zero; 0 stays 0 (the Station's default).
// A negative duration, a positive one under 1ms (it would read as 0) and
// one past 4294967295ms fail with a line naming the flag, rather than
// wrapping or turning into the default.
errs::Result<uint32_t> timeoutMillis(std::string_view flag, std::chrono::nanoseconds d);

}  // namespace periphargs
