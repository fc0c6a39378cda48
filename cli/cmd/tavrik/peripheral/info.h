// The views of `peripheral info`: labelled lines with the network state and
// DHCP leases of an Ethernet or WiFi interface, or one JSON object.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/internal/cmdutil/fitted_table.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/network.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"

namespace tavrik {

// Whether an interface of this kind has a network status to show.
bool hasNetworkStatus(int protocolType);

// "Label:" padded to 16 characters, a blank and the value, one line.
void infoLine(std::ostream& out, const std::string& label, const std::string& value);

// The lines of the interface, then those of its network status when there
// is one. Outside text is escaped when term is a terminal.
void printPeripheralInfo(std::ostream& out, const TerminalInfo& term,
                         const tavrik::appliance::v1::PeripheralGetConfigResponse& config,
                         const tavrik::appliance::v1::NetworkInterfaceStatus* network);
// "--- network ---" and its lines, and the leases; nothing for no status.
void printNetworkInterfaceStatus(std::ostream& out, const TerminalInfo& term,
                                 const tavrik::appliance::v1::NetworkInterfaceStatus* network);
// {"peripheral": <reply>, "network": <status>} in the protocol's JSON
// mapping with defaults, indented; no "network" key without a status.
errs::Error printPeripheralInfoJSON(
    std::ostream& out, const tavrik::appliance::v1::PeripheralGetConfigResponse& config,
    const tavrik::appliance::v1::NetworkInterfaceStatus* network);

}  // namespace tavrik
