// A value that a command takes either as a positional argument at a fixed
// place or as a flag, not both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// The positional argument at index when there is one (as typed), else the
// flag's value when flagGiven (set on the command line, even to ""), else ""
// or, when required, "<label> is required (positional argument or --<flag>)".
// Both given: "<label>: give it as a positional argument or --<flag>, not both".
errs::Result<std::string> argOrFlag(const std::vector<std::string>& args, size_t index,
                                    const std::string& flagValue, bool flagGiven,
                                    const std::string& flag, const std::string& label,
                                    bool required);

}  // namespace tavrik
