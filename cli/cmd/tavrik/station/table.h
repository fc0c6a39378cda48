// The Station table of `station list` and `controller list`.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/fitted_table.h"

namespace tavrik::v1 {
class Controller;
class StationLabel;
}  // namespace tavrik::v1

namespace tavrik {

using Stations = google::protobuf::RepeatedPtrField<tavrik::v1::Controller>;
using StationLabels = google::protobuf::RepeatedPtrField<tavrik::v1::StationLabel>;

// The label's name with its colour as foreground colour (see colouredText).
std::string styledLabelName(const tavrik::v1::StationLabel& label);
// styledLabelName of each, joined by ", ".
std::string styledLabelNames(const StationLabels& labels);

// ---- The Station table

// The headings and rows of the Station table; a leading marker column with
// an empty heading when activeID is not empty.
std::vector<std::string> stationTableHeaders(const std::string& activeID);
std::vector<Row> stationTableRows(const Stations& stations, const std::string& activeID);

// The Station table fitted to width (natural widths for 0 or less).
std::string renderStationTable(const Stations& stations, const std::string& activeID, int width);

// "No stations connected." for none, else the table fitted to the terminal
// (natural widths when term is not a terminal) and a line break, its
// colours reduced to term's level.
void printStationTable(const Stations& stations, const std::string& activeID, std::ostream& out,
                       const TerminalInfo& term);

}  // namespace tavrik
