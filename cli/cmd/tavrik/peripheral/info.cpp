/*
 * Renders a peripheral's GetConfig reply, and optionally its network interface status, either as
 * aligned "Label: value" lines followed by a DHCP lease table, or as one JSON object.
 * printPeripheralInfo writes the interface lines and then passes the status pointer to
 * printNetworkInterfaceStatus. That function prints nothing for a null pointer, so callers pass
 * null for kinds that have no network state. Text that comes from the device goes through
 * terminalText with the caller's TerminalInfo, while labels and numbers are written as they are.
 * Optional lines are left out when their value is empty or zero.
 */
#include "cli/cmd/tavrik/peripheral/info.h"

#include <ostream>

#include "cli/cmd/tavrik/peripheral/inventory.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/output_proto.h"
#include "cli/internal/logfollow/logfollow.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Joins the escaped items with ", ", and an empty list gives "". The separator depends on whether
// anything has been written yet, so it goes between items and never before the first.
std::string joined(const TerminalInfo& term,
                   const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + terminalText(term, item);
  return out;
}

// The kinds whose channel number means something to a user.
bool hasChannel(int type) {
  // Only these four kinds get a Channel line in printPeripheralInfo; for any other kind the
  // channel field is not shown at all.
  switch (type) {
    case ap::PROTOCOL_TYPE_SPI:
    case ap::PROTOCOL_TYPE_I2C:
    case ap::PROTOCOL_TYPE_GPIO:
    case ap::PROTOCOL_TYPE_UART:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Ethernet and WiFi only. runPeripheralInfo asks NetworkService for a status just for these kinds.
bool hasNetworkStatus(int protocolType) {
  return protocolType == ap::PROTOCOL_TYPE_ETHERNET || protocolType == ap::PROTOCOL_TYPE_WIFI;
}

void infoLine(std::ostream& out, const std::string& label, const std::string& value) {
  // Every label used in this file is at most 15 characters with its colon ("Bridge members:").
  // Padding to 16 and adding one blank therefore puts each value in the same column.
  out << textfmt::padRight(label + ":", 16) << " " << value << "\n";
}

void printPeripheralInfo(std::ostream& out, const TerminalInfo& term,
                         const ap::PeripheralGetConfigResponse& config,
                         const ap::NetworkInterfaceStatus* network) {
  const ap::Interface& iface = config.interface();
  // descriptor stays null when the reply has none. transportLabel and descriptorAddress both
  // accept null, so the Transport line always prints and the Hardware line drops out.
  const ap::PeripheralDescriptor* descriptor =
      config.has_descriptor() ? &config.descriptor_() : nullptr;
  infoLine(out, "Location", terminalText(term, config.location()));
  if (!config.config().name().empty())
    infoLine(out, "Name", terminalText(term, config.config().name()));
  infoLine(out, "Protocol", protocolLabel(iface.type()));
  if (hasChannel(iface.type())) infoLine(out, "Channel", std::to_string(iface.channel()));
  infoLine(out, "Transport", transportLabel(descriptor));
  if (std::string addr = descriptorAddress(descriptor); !addr.empty()) {
    infoLine(out, "Hardware", terminalText(term, addr));
  }
  // A max clock of 0 is treated as unset and omitted.
  if (iface.max_freq_hz() != 0)
    infoLine(out, "Max clock", std::to_string(iface.max_freq_hz()) + " Hz");
  if (!iface.features().empty()) infoLine(out, "Features", joined(term, iface.features()));
  // Called last so the network block follows the interface lines; a null network adds nothing.
  printNetworkInterfaceStatus(out, term, network);
}

void printNetworkInterfaceStatus(std::ostream& out, const TerminalInfo& term,
                                 const ap::NetworkInterfaceStatus* network) {
  // A null status is the normal case for non-network kinds, not an error.
  if (network == nullptr) return;
  const ap::NetworkInterfaceStatus& n = *network;
  // optional drops a line whose value is empty. The Interface and Link lines below are always
  // printed.
  auto optional = [&](const char* label, const std::string& value) {
    if (!value.empty()) infoLine(out, label, terminalText(term, value));
  };
  out << "--- network ---\n";
  // The same name field is labelled Bridge or Interface depending on is_bridge.
  infoLine(out, n.is_bridge() ? "Bridge" : "Interface", terminalText(term, n.interface_name()));
  optional("MAC", n.mac_address());
  infoLine(out, "Link", n.link_up() ? "up" : "down");
  optional("Mode", n.mode());
  optional("Address", n.ip_address());
  optional("Subnet", n.subnet());
  optional("Gateway", n.gateway());
  if (!n.dns_servers().empty()) infoLine(out, "DNS servers", joined(term, n.dns_servers()));
  // A route table of 0 is taken as no table and omitted.
  if (n.route_table() != 0) infoLine(out, "Route table", std::to_string(n.route_table()));
  if (n.nat_masq_enabled()) infoLine(out, "NAT", "masquerade");
  if (!n.bridge_members().empty())
    infoLine(out, "Bridge members", joined(term, n.bridge_members()));

  // The lease section, heading included, appears only when at least one lease exists.
  if (n.leases().empty()) return;
  out << "--- dhcp leases ---\n";
  std::vector<Row> rows;
  for (const auto& lease : n.leases()) {
    // An empty hostname shows as "-", and a lease without expires_at passes null to formatTS.
    rows.push_back({terminalText(term, lease.mac_address()), terminalText(term, lease.ip_address()),
                    lease.hostname().empty() ? "-" : terminalText(term, lease.hostname()),
                    formatTS(lease.has_expires_at() ? &lease.expires_at() : nullptr)});
  }
  renderTable({"MAC", "IP", "HOSTNAME", "EXPIRES"}, rows, out);
}

errs::Error printPeripheralInfoJSON(std::ostream& out,
                                    const ap::PeripheralGetConfigResponse& config,
                                    const ap::NetworkInterfaceStatus* network) {
  // Each message is converted separately and spliced into the outer object as raw text. A failed
  // conversion returns its error before anything is written to out.
  auto peripheral = protoJSONLine(config);
  if (!peripheral) return peripheral.error();
  std::string json = "{\"peripheral\":" + *peripheral;
  if (network != nullptr) {
    auto status = protoJSONLine(*network);
    if (!status) return status.error();
    json += ",\"network\":" + *status;
  }
  json += "}";
  return writeJSONValue(out, RawJSON{std::move(json)});
}

}  // namespace tavrik
