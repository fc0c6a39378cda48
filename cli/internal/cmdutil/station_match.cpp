/*
 * Matches a user's station reference against a list of Controller records, either by a whole name
 * ignoring case or by the start of an id, and turns zero or several matches into error text.
 */
#include "cli/internal/cmdutil/station_match.h"

#include "common/pkg/cloudtypes/cloudtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

errs::Result<tavrik::v1::Controller> matchStationRef(
    const google::protobuf::RepeatedPtrField<tavrik::v1::Controller>& stations,
    std::string_view ref) {
  // The reference is lowered once, before the loop; an empty ref is a prefix of every id, so it
  // matches every station.
  const std::string loweredRef = textfmt::toLower(ref);
  std::vector<const tavrik::v1::Controller*> matches;
  for (const auto& c : stations) {
    // A name must match whole; an id may be given by its first characters.
    if (textfmt::equalFold(c.name(), ref) ||
        textfmt::toLower(c.controller_id()).starts_with(loweredRef)) {
      matches.push_back(&c);
    }
  }
  // Each station is pushed at most once, so a station whose name and id both match counts as a
  // single match.
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    return errs::New("station " + textfmt::quote(ref) +
                     " not found — run 'tavrik station list' to see available stations");
  }
  std::vector<std::string> lines;
  for (const auto* c : matches) {
    lines.push_back("  " + textfmt::terminalSafe(cloudtypes::stationDisplayName(*c)) + "  (" +
                    textfmt::terminalSafe(c->controller_id()) + ")");
  }
  return errs::New("station " + textfmt::quote(ref) + " is ambiguous — matches " +
                   std::to_string(matches.size()) + " stations:\n" + textfmt::join(lines, "\n") +
                   "\nspecify a more precise name or full ID");
}

}  // namespace tavrik
