/*
 * Picks one value from a positional slot or its flag. Both together fail, and neither gives an
 * error or an empty string.
 */
#include "cli/internal/cmdutil/value_args.h"

namespace tavrik {

errs::Result<std::string> argOrFlag(const std::vector<std::string>& args, size_t index,
                                    const std::string& flagValue, bool flagGiven,
                                    const std::string& flag, const std::string& label,
                                    bool required) {
  // An index past the end means there is no positional value. For example, index 1 with args {"a"}
  // falls through to the flag.
  if (index < args.size()) {
    if (flagGiven) {
      return errs::New(label + ": give it as a positional argument or --" + flag + ", not both");
    }
    return args[index];
  }
  if (flagGiven) return flagValue;
  if (required) return errs::New(label + " is required (positional argument or --" + flag + ")");
  return std::string();
}

}  // namespace tavrik
