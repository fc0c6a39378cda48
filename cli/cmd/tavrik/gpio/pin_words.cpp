/*
 * Turns the GPIO protobuf enum values into lower-case display words and turns the words users type
 * into enum values. Each *String function calls enumWord with its enum's descriptor, the prefix to
 * strip and the word for an unset value, looking the value up by number at run time. Each parser
 * lowercases its input, compares it with a fixed set of words, and on no match returns an
 * errs::Result error that quotes the word as typed.
 */
#include "cli/cmd/tavrik/gpio/pin_words.h"

#include <algorithm>
#include <initializer_list>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// The name of v in the enum without prefix, lower case; unset for 0, the
// digits for a number the enum does not name.
std::string enumWord(const google::protobuf::EnumDescriptor* d, int v, std::string_view prefix,
                     std::string_view unset) {
  // The zero value returns the unset word before any lookup, so a name like PIN_LEVEL_UNSPECIFIED
  // never prints. Level 0 gives "unknown" and edge 0 gives "unspecified".
  if (v == 0) return std::string(unset);
  const google::protobuf::EnumValueDescriptor* value = d->FindValueByNumber(v);
  // A number the enum does not name prints as its digits, so edge 9 gives "9".
  if (value == nullptr) return std::to_string(v);
  std::string_view name = value->name();
  // The prefix is stripped only when the name starts with it. DRIVE_STRENGTH_8MA becomes "8MA" and
  // then "8ma".
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return textfmt::asciiLower(name);
}

// Exact comparison, so callers must lowercase first. Each parser does so before calling.
bool isOneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string pinDirectionString(int v) {
  return enumWord(ap::PinDirection_descriptor(), v, "PIN_DIRECTION_", "-");
}
std::string pinGroupString(int v) {
  return enumWord(ap::PinGroup_descriptor(), v, "PIN_GROUP_", "-");
}
std::string activeLevelString(int v) {
  return enumWord(ap::ActiveLevel_descriptor(), v, "ACTIVE_LEVEL_", "-");
}
std::string driveModeString(int v) {
  return enumWord(ap::DriveMode_descriptor(), v, "DRIVE_MODE_", "-");
}
std::string driveStrengthString(int v) {
  return enumWord(ap::DriveStrength_descriptor(), v, "DRIVE_STRENGTH_", "-");
}
std::string slewRateString(int v) {
  return enumWord(ap::SlewRate_descriptor(), v, "SLEW_RATE_", "-");
}
std::string pinLevelString(int v) {
  return enumWord(ap::PinLevel_descriptor(), v, "PIN_LEVEL_", "unknown");
}
std::string edgeString(int v) {
  return enumWord(ap::EdgeType_descriptor(), v, "EDGE_TYPE_", "unspecified");
}

errs::Result<ap::PinLevel> parsePinLevel(std::string_view word) {
  const std::string w = textfmt::toLower(word);
  // "0" and "1" are also accepted, alongside the words in the error text.
  if (isOneOf(w, {"0", "low", "off", "false"})) return ap::PIN_LEVEL_LOW;
  if (isOneOf(w, {"1", "high", "on", "true"})) return ap::PIN_LEVEL_HIGH;
  // The error quotes the word as typed, not lowercased, so "maybe" appears just as the user gave
  // it.
  return errs::New("invalid pin value " + textfmt::quote(word) +
                   ": use high/low, on/off, or true/false");
}

errs::Result<ap::PinDirection> parsePinDirection(std::string_view word) {
  const std::string w = textfmt::toLower(word);
  if (isOneOf(w, {"in", "input"})) return ap::PIN_DIRECTION_INPUT;
  if (isOneOf(w, {"out", "output"})) return ap::PIN_DIRECTION_OUTPUT;
  return errs::New("invalid direction " + textfmt::quote(word) + ": use 'input' or 'output'");
}

errs::Result<ap::ActiveLevel> parseActiveLevel(std::string_view word) {
  const std::string w = textfmt::toLower(word);
  // Only the two words are accepted here, with no numerals or on/off forms.
  if (w == "high") return ap::ACTIVE_LEVEL_HIGH;
  if (w == "low") return ap::ACTIVE_LEVEL_LOW;
  return errs::New("invalid active level " + textfmt::quote(word) + ": use 'high' or 'low'");
}

errs::Result<ap::DriveMode> parsePinDriveMode(std::string_view word) {
  std::string w = textfmt::toLower(word);
  // Hyphens become underscores after lowercasing, so "Open-Drain" and "open-source" both match.
  std::replace(w.begin(), w.end(), '-', '_');
  if (w == "push_pull") return ap::DRIVE_MODE_PUSH_PULL;
  if (w == "open_drain") return ap::DRIVE_MODE_OPEN_DRAIN;
  if (w == "open_source") return ap::DRIVE_MODE_OPEN_SOURCE;
  return errs::New("invalid drive mode " + textfmt::quote(word) +
                   ": use 'push_pull', 'open_drain' or 'open_source'");
}

}  // namespace tavrik
