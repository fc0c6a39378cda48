// The text forms of the wifi verbs: the scan table, the association lines
// and the link view. Texts from the Station are escaped for the terminal.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/internal/cmdutil/output.h"
#include "tavrik/appliance/v1/network.pb.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// One row a network: SSID, BSSID, channel, signal ("-61 dBm"), security;
// hidden networks (no SSID) are left out.
std::vector<Row> wifiScanRows(
    const google::protobuf::RepeatedPtrField<ap::WifiScanResult>& results);

// " [-50, -51]" for two antenna chains; "" for none.
std::string chainSuffix(const google::protobuf::RepeatedField<double>& perChain);

// "866.7 MBit/s VHT-MCS 9 80MHz VHT-NSS 2 GI 400ns"; "unknown" for no rate
// (none, or 0 MBit/s).
std::string formatWifiRate(const ap::WifiRate* rate);

// "on", "off" or "unknown".
std::string formatPowerSave(ap::WifiPowerSave mode);

// `connect`: the association line with the SSID as typed, and the address
// line when the radio got one.
void printWifiConnect(std::ostream& out, const std::string& ssid,
                      const ap::WifiConnectResponse& reply);

// `link`: "Not associated.", or nine labelled lines of the association.
void printWifiLink(std::ostream& out, const ap::GetWifiLinkStatsResponse& reply);

}  // namespace tavrik
