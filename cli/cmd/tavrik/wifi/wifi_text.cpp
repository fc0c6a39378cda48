/*
 * Turns the Station's wifi replies into terminal text: five-column rows for the scan table,
 * one-line rate and power-save words, the association lines after a connect, and the nine-line
 * link view. Every signal value goes through dbm and every string that comes from the Station goes
 * through safe, so rounding and escaping are the same across all of them. printWifiLink builds on
 * formatWifiRate, chainSuffix and formatPowerSave; printWifiConnect only prints.
 */
#include "cli/cmd/tavrik/wifi/wifi_text.h"

#include <chrono>
#include <ostream>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Rounds to whole dBm with no decimals, for example -61.4 gives "-61 dBm" and -47.5 gives "-48
// dBm".
std::string dbm(double v) { return textfmt::formatFixed(v, 0) + " dBm"; }

// Escapes control characters so a Station-supplied name cannot drive the terminal; the tests show
// ESC becoming the text "\x1b" and a tab becoming "\t".
std::string safe(const std::string& s) { return textfmt::terminalSafe(s); }

}  // namespace

std::vector<Row> wifiScanRows(
    const google::protobuf::RepeatedPtrField<ap::WifiScanResult>& results) {
  std::vector<Row> rows;
  for (const ap::WifiScanResult& r : results) {
    // Networks with no SSID (hidden ones) get no row at all, so the row count can be smaller than
    // the result count.
    if (r.ssid().empty()) continue;
    // The column order here is the table's column order: SSID, BSSID, channel as a plain integer,
    // signal, security.
    rows.push_back({safe(r.ssid()), safe(r.bssid()), std::to_string(r.channel()),
                    dbm(r.signal_dbm()), safe(r.security())});
  }
  return rows;
}

std::string chainSuffix(const google::protobuf::RepeatedField<double>& perChain) {
  // With no per-chain values the Signal line ends right after the overall dBm value.
  if (perChain.empty()) return "";
  std::string s = " [";
  for (int i = 0; i < perChain.size(); ++i) {
    if (i > 0) s += ", ";
    // Each chain is rounded to whole dBm like the main value, so -50.4 and -51 give " [-50, -51]".
    s += textfmt::formatFixed(perChain[i], 0);
  }
  return s + "]";
}

std::string formatWifiRate(const ap::WifiRate* rate) {
  // A zero rate counts as no rate, so every other field is ignored; a VHT rate with MCS 9 at 0
  // MBit/s still prints "unknown".
  if (rate == nullptr || rate->mbps() == 0) return "unknown";
  // One decimal place, so 54 prints as "54.0 MBit/s" and 144.4 as "144.4 MBit/s".
  std::string s = textfmt::formatFixed(rate->mbps(), 1) + " MBit/s";
  const std::string mcs = std::to_string(rate->mcs_index());
  const std::string width = std::to_string(rate->bandwidth_mhz()) + "MHz";
  // Only HT, VHT and HE add an MCS and a width; legacy, unspecified and unknown families print
  // just the speed and, when set, the guard interval.
  switch (rate->family()) {
    case ap::WIFI_RATE_FAMILY_HT:
      // HT never prints an NSS, even when one is set: 72.2 at MCS 7, 20 MHz, NSS 1 gives "72.2
      // MBit/s MCS 7 20MHz".
      s += " MCS " + mcs + " " + width;
      break;
    case ap::WIFI_RATE_FAMILY_VHT:
    case ap::WIFI_RATE_FAMILY_HE: {
      // VHT and HE share one layout and differ only in the prefix on the MCS and NSS labels.
      const std::string name = rate->family() == ap::WIFI_RATE_FAMILY_VHT ? "VHT" : "HE";
      s += " " + name + "-MCS " + mcs + " " + width + " " + name + "-NSS " +
           std::to_string(rate->nss());
      break;
    }
    default:
      break;
  }
  // The guard interval is added for any family whenever it is non-zero, after any MCS part.
  if (rate->guard_interval_ns() != 0) {
    s += " GI " + std::to_string(rate->guard_interval_ns()) + "ns";
  }
  return s;
}

std::string formatPowerSave(ap::WifiPowerSave mode) {
  switch (mode) {
    case ap::WIFI_POWER_SAVE_ON:
      return "on";
    case ap::WIFI_POWER_SAVE_OFF:
      return "off";
    // Unspecified values and values outside the enum, such as a cast 9, all print "unknown".
    default:
      return "unknown";
  }
}

void printWifiConnect(std::ostream& out, const std::string& ssid,
                      const ap::WifiConnectResponse& reply) {
  // The SSID is the one the user typed, not one from the reply, and it is quoted; embedded double
  // quotes come out escaped.
  out << "Associated with " << textfmt::quote(ssid);
  // Without a BSSID the signal is dropped as well, so the line reads only "Associated with
  // "<ssid>".".
  if (!reply.bssid().empty()) {
    out << " (" << safe(reply.bssid()) << ", " << dbm(reply.signal_dbm()) << ")";
  }
  out << ".\n";
  // Reading network() on an unset field yields the default message, so whether the address line
  // appears is decided by the has_network check below.
  const ap::NetworkInterfaceStatus& n = reply.network();
  // An interface with only a subnet and no IP address gets no address line.
  if (reply.has_network() && !n.ip_address().empty()) {
    // The subnet carries the prefix length too; the bare address stands in
    // for one the Station left out.
    out << "Address " << safe(n.subnet().empty() ? n.ip_address() : n.subnet()) << " on "
        << safe(n.interface_name()) << ".\n";
  }
}

void printWifiLink(std::ostream& out, const ap::GetWifiLinkStatsResponse& reply) {
  // A reply that is not connected prints one line, whatever stats it carries.
  if (!reply.connected()) {
    out << "Not associated.\n";
    return;
  }
  // Connected but without stats gets its own line rather than nine lines of zeros.
  if (!reply.has_stats()) {
    out << "Associated; the Station sent no link statistics.\n";
    return;
  }
  const ap::WifiLinkStats& s = reply.stats();
  // Turns an absent rate submessage into a null pointer, so formatWifiRate prints "unknown" for it
  // instead of formatting the default message.
  auto rate = [](bool has, const ap::WifiRate& r) { return formatWifiRate(has ? &r : nullptr); };
  // Byte and packet counters print as raw integers; the connected time goes through
  // formatDuration, so 3661 seconds gives "1h1m1s".
  out << "SSID      " << safe(s.ssid()) << " (" << safe(s.bssid()) << ")\n"
      << "Frequency " << s.frequency_mhz() << " MHz\n"
      << "Signal    " << dbm(s.signal_dbm()) << chainSuffix(s.signal_dbm_per_chain()) << "\n"
      << "TX rate   " << rate(s.has_tx_rate(), s.tx_rate()) << "\n"
      << "RX rate   " << rate(s.has_rx_rate(), s.rx_rate()) << "\n"
      << "TX        " << s.tx_bytes() << " bytes, " << s.tx_packets() << " packets, "
      << s.tx_retries() << " retries, " << s.tx_failed() << " failed\n"
      << "RX        " << s.rx_bytes() << " bytes, " << s.rx_packets() << " packets, "
      << s.rx_drop_misc() << " dropped\n"
      << "Connected " << textfmt::formatDuration(std::chrono::seconds(s.connected_time_seconds()))
      << "\n"
      << "Pwr save  " << formatPowerSave(s.power_save()) << "\n";
}

}  // namespace tavrik
