// Lookup tables that several command groups read. Each is built on first
// use and never changed afterwards.
#pragma once

#include <re2/re2.h>

#include <map>
#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik {

// Report words of `report` to ReportKind values; "bench-failures" is the
// retired spelling of "station-failures".
const std::map<std::string, int>& reportKinds();

// Reference words of the unit commands to UnitReference values; "none" is
// the unset value, which clears the mark.
const std::map<std::string, int>& unitReferenceWords();

// Outcome words the task verbs accept to the result they store.
const std::map<std::string, std::string>& outcomeByName();

// Stored results to their rank; the worst outcome ranks highest.
const std::map<std::string, int>& outcomeRank();

// What a diagnosis code (--code of the task verbs) must match.
const RE2& diagnosisCodePattern();

// Finds the mode an interface is in when a Station refuses a DHCP renewal;
// the first group is the mode.
const RE2& interfaceModePattern();

// A foreground colour of the 256-colour palette, optionally bold.
struct TextStyle {
  int colour;
  bool bold;
};

// Styles of the activity lines of `peripheral watch`.
struct ActivityStyles {
  TextStyle time;
  TextStyle peripheral;  // the peripheral's name
  TextStyle inbound;     // the tags "IN" and "RX"
  TextStyle outbound;    // the tags "TX" and "OUT"
  TextStyle error;       // the tag "ERR"
  TextStyle event;       // the tag "EVT"
};
const ActivityStyles& activityStyles();

// What the UART commands return when a UART stream does not open in time.
// Always the same error value, so errs::Is finds it.
const errs::Error& errUartNoAnswer();

}  // namespace tavrik
