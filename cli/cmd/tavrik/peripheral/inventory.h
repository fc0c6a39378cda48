// The peripheral table of `peripheral list` and `refresh`, fitted to the
// terminal, and the labels of transports, kinds and hardware addresses that
// `peripheral info` shows too.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/fitted_table.h"
#include "tavrik/appliance/v1/peripheral.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

using PeripheralEntries = google::protobuf::RepeatedPtrField<ap::PeripheralEntry>;

// The narrowest a cut column gets, in cells ("…" included).
inline constexpr int kPeripheralCutFloor = 12;

// "usb", "platform", "network", "pci", "uart"; "-" for none or unspecified.
std::string transportLabel(const ap::PeripheralDescriptor* descriptor);
// "gpio", "1wire", ...; "-" for unspecified.
std::string protocolLabel(int type);
// usb:0403:6014[:serial], a platform device path or name, host:port; "" for none.
std::string descriptorAddress(const ap::PeripheralDescriptor* descriptor);
// descriptorAddress, else the entry's hardware location, else "-".
std::string hardwareAddress(const ap::PeripheralEntry& entry);
// "dut_io[.gpio0]" for the one interface of its peripheral; the location
// unchanged otherwise. count is how many entries carry the entry's peripheral.
std::string peripheralDisplayLocation(const ap::PeripheralEntry& entry, int count);

// Rows of LOCATION, HWADDR, NAME, TRANSPORT, STATUS whose HWADDR cells, then
// NAME cells, are cut with "…" until the table fits width cells, never
// below kPeripheralCutFloor. Other columns and the headings stay whole.
std::vector<Row> fitPeripheralRows(const std::vector<Row>& rows, int width);
std::string renderPeripheralTable(const std::vector<Row>& rows);

// The table of the listed entries, or a one-line notice when there is none.
// Outside text is escaped and the table fitted when out is a terminal.
// label names the Station in the notices.
void printPeripheralTable(std::ostream& out, const TerminalInfo& term,
                          const PeripheralEntries& entries, bool showMissing,
                          const std::string& label);

}  // namespace tavrik
