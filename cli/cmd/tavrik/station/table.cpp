/*
 * Builds the Station table as a heading list and one row per Station, then fits it to a target
 * width and writes it with its colours reduced to the terminal's level. Station names,
 * reservations and units are cleaned with terminalSafe before they reach a cell.
 */
#include "cli/cmd/tavrik/station/table.h"

#include <ostream>

#include "common/pkg/textfmt/textfmt.h"
#include "common/pkg/cloudtypes/cloudtypes.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {

std::string styledLabelName(const tavrik::v1::StationLabel& label) {
  return colouredText(textfmt::terminalSafe(label.name()), label.color());
}

std::string styledLabelNames(const StationLabels& labels) {
  std::vector<std::string> names;
  for (const auto& l : labels) names.push_back(styledLabelName(l));
  return textfmt::join(names, ", ");
}

// ---- The Station table

std::vector<std::string> stationTableHeaders(const std::string& activeID) {
  std::vector<std::string> h;
  // Only a non-empty activeID adds the unnamed marker column, so headings and rows built with the
  // same activeID keep the same column count.
  if (!activeID.empty()) h.emplace_back();
  for (const char* name : {"STATION", "STATUS", "RESERVATION", "UNIT", "PERIPHERALS", "LABELS"}) {
    h.emplace_back(name);
  }
  return h;
}

std::vector<Row> stationTableRows(const Stations& stations, const std::string& activeID) {
  std::vector<Row> rows;
  for (const auto& c : stations) {
    Row row;
    if (!activeID.empty()) row.push_back(c.controller_id() == activeID ? "*" : "");
    row.push_back(textfmt::terminalSafe(cloudtypes::stationDisplayName(c)));
    row.push_back(c.connected() ? "connected" : "disconnected");
    row.push_back(textfmt::terminalSafe(cloudtypes::reservationLabel(c)));
    row.push_back(textfmt::terminalSafe(c.unit_display_name()));
    row.push_back(std::to_string(c.peripheral_count()));
    // No terminalSafe pass here, because styledLabelName already cleans each name before colouring
    // it.
    row.push_back(styledLabelNames(c.station_labels()));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string renderStationTable(const Stations& stations, const std::string& activeID, int target) {
  return renderFittedTable(stationTableHeaders(activeID), stationTableRows(stations, activeID),
                           target);
}

void printStationTable(const Stations& stations, const std::string& activeID, std::ostream& out,
                       const TerminalInfo& term) {
  if (stations.empty()) {
    out << "No stations connected.\n";
    return;
  }
  // Output that is not a terminal gets 0, which renders natural widths. A terminal that reports
  // width 0 gets natural widths too.
  int target = term.isTerminal ? term.width : 0;
  writeColourAware(out, renderStationTable(stations, activeID, target) + "\n", term.colourShown());
}

}  // namespace tavrik
