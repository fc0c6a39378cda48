/*
 * Reads a verb's value from either a positional argument or a flag. Each ...ArgOrFlag helper looks
 * at the positional slot first and refuses when the flag was also typed. Without a positional it
 * falls back to the flag, then to a required error or an empty value. The conflict and missing
 * messages come from notBoth and required, so all three helpers word them alike. parseUint32,
 * splitList, zipTargetsValues and timeoutMillis are the shared checks and conversions that the
 * helpers and verbs use.
 */
#include "cli/internal/periphargs/values.h"

#include "common/pkg/textfmt/textfmt.h"

namespace periphargs {

namespace {

// Returns text rather than an error so each caller wraps it; label "pins" and flag "pin" give
// "pins: give it as a positional argument or --pin, not both".
std::string notBoth(std::string_view label, std::string_view flag) {
  return std::string(label) + ": give it as a positional argument or --" + std::string(flag) +
         ", not both";
}

errs::Error required(std::string_view label, std::string_view flag) {
  return errs::New(std::string(label) + " is required (positional argument or --" +
                   std::string(flag) + ")");
}

}  // namespace

std::optional<uint32_t> parseUint32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Sixty-four bits leave room for one more digit: n is at most UINT32_MAX before it is
  // multiplied, so n*10+9 cannot wrap.
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so "4294967296" fails on its last digit and a run of nines stops
    // at the tenth.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

errs::Result<std::string> argOrFlag(const std::vector<std::string>& args, size_t index,
                                    const FlagValue<std::string>& flag, std::string_view label,
                                    bool isRequired) {
  if (index < args.size()) {
    // flag.set decides, not the flag's value, so an empty --flag= still clashes with a positional.
    if (flag.set) return errs::New(notBoth(label, flag.name));
    return args[index];
  }
  if (flag.set) return flag.value;
  if (isRequired) return required(label, flag.name);
  return std::string();
}

errs::Result<uint32_t> uintArgOrFlag(const std::vector<std::string>& args, size_t index,
                                     const FlagValue<uint64_t>& flag, std::string_view label,
                                     bool isRequired) {
  if (index < args.size()) {
    if (flag.set) return errs::New(notBoth(label, flag.name));
    auto n = parseUint32(args[index]);
    if (!n) {
      return errs::New(std::string(label) + ": " + textfmt::quote(args[index]) +
                       " is not a valid number");
    }
    return *n;
  }
  // The flag is a 32-bit one: the command line refused anything larger.
  if (flag.set) return static_cast<uint32_t>(flag.value);
  if (isRequired) return required(label, flag.name);
  return 0u;
}

errs::Result<std::vector<std::string>> listArgOrFlag(
    const std::vector<std::string>& args, size_t index,
    const FlagValue<std::vector<std::string>>& flag, std::string_view label) {
  if (index < args.size()) {
    if (flag.set) return errs::New(notBoth(label, flag.name));
    return splitList(args[index]);
  }
  if (flag.set) return flag.value;
  return std::vector<std::string>();
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : textfmt::split(text, ",")) {
    std::string_view item = textfmt::trimSpace(part);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

errs::Error zipTargetsValues(const std::vector<std::string>& targets,
                             const std::vector<std::string>& values) {
  if (targets.empty()) return errs::New("no targets given");
  if (targets.size() != values.size()) {
    return errs::New("got " + std::to_string(targets.size()) + " target(s) but " +
                     std::to_string(values.size()) + " value(s); give one value per target");
  }
  return {};
}

errs::Result<uint32_t> timeoutMillis(std::string_view flag, std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLongest{UINT32_MAX};
  const std::string given = "--" + std::string(flag) + " " + textfmt::formatDuration(d);
  // Checked before the under-a-millisecond case, so -1ns is reported as negative.
  if (d.count() < 0) return errs::New(given + " is negative: give a time-out of 0 or more");
  // Zero passes as the default; 500us fails here, while 1999us passes and is truncated to 1 by the
  // cast below.
  if (d.count() > 0 && d < milliseconds(1)) {
    return errs::New(given + " is under a millisecond: the Station counts whole milliseconds");
  }
  if (d > kLongest) {
    return errs::New(given + " is too long: the most is " + textfmt::formatDuration(kLongest));
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

}  // namespace periphargs
