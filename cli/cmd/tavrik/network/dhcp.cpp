/*
 * Wraps the NetworkService.RenewDhcpLease call used by `network renew`. renewDhcpLease copies the
 * session's base request, sets the action and the time-out, and bounds the call with
 * renewDeadline. On failure, dhcpRenewError sorts the error through
 * stationtypes::classifyDhcpFailure into one user message, or a generic station error. On success,
 * printDhcpRenew writes the lease and the gateway and DNS lines as text.
 */
#include "cli/cmd/tavrik/network/dhcp.h"

#include <ostream>

#include "cli/internal/cmdutil/errors.h"
#include "common/pkg/stationtypes/stationtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace ap = tavrik::appliance::v1;

// A positive time-out is used as given, otherwise kStationDhcpTimeout. kRenewGrace is added so the
// call outlives the Station's own wait. For example, 0 gives 30s+15s=45s and 10s gives 25s.
std::chrono::nanoseconds renewDeadline(std::chrono::nanoseconds timeout) {
  return (timeout.count() > 0 ? timeout : kStationDhcpTimeout) + kRenewGrace;
}

errs::Result<ap::RenewDhcpLeaseResponse> renewDhcpLease(const callctx::Context& ctx,
                                                        ap::NetworkService::StubInterface& stub,
                                                        const ap::RenewDhcpLeaseRequest& base,
                                                        bool keepLease,
                                                        std::chrono::nanoseconds timeout) {
  // Copies base so that the session's prefilled fields stay. Only the action and the time-out are
  // set here.
  ap::RenewDhcpLeaseRequest req = base;
  req.set_action(keepLease ? ap::DHCP_LEASE_ACTION_RENEW : ap::DHCP_LEASE_ACTION_REBIND);
  // The time-out is truncated to whole milliseconds, and 0 stays 0 for the Station's default.
  // runNetworkRenew caps --timeout at UINT32_MAX ms, so this cast does not wrap.
  req.set_timeout_ms(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  ap::RenewDhcpLeaseResponse resp;
  // The gRPC deadline is the DHCP time-out plus the grace, not the time-out alone.
  const callctx::Context call = ctx.withTimeout(renewDeadline(timeout));
  if (auto err = callctx::call(
          call, [&](grpc::ClientContext* c) { return stub.RenewDhcpLease(c, req, &resp); })) {
    return err;
  }
  return resp;
}

errs::Error dhcpRenewError(const errs::Error& err, const std::string& stationID,
                           const std::string& stationName) {
  const stationtypes::DhcpFailure failure = stationtypes::classifyDhcpFailure(err);
  // Each known kind becomes a user error that keeps err as its cause. kOther breaks out to the
  // generic station error below.
  switch (failure.kind) {
    case stationtypes::DhcpFailureKind::kTimeout:
      return errs::User(
          "no DHCP server gave the interface a lease in time: check that the unit is on and "
          "serving DHCP, or raise --timeout",
          err);
    case stationtypes::DhcpFailureKind::kNotClient:
      // failure.mode comes from the error, so it is passed through terminalSafe before being
      // printed.
      return errs::User("cannot renew the DHCP lease: the interface is in " +
                            textfmt::terminalSafe(failure.mode) +
                            " mode, and only a dhcp-client interface takes a lease",
                        err);
    case stationtypes::DhcpFailureKind::kUnsupported:
      return errs::User(
          "this Controller's version doesn't support renewing a DHCP lease; update it", err);
    case stationtypes::DhcpFailureKind::kRenewFailed:
      return errs::User(
          "the Station could not renew the DHCP lease: its Peripheral status has the reason", err);
    case stationtypes::DhcpFailureKind::kOther:
      break;
  }
  // Reached only for unclassified failures. The station ID and name let stationOpError name the
  // station in its message.
  return stationOpError(errs::Wrap("NetworkService.RenewDhcpLease: ", err), stationID, stationName,
                        "renew the DHCP lease");
}

void printDhcpRenew(std::ostream& out, const TerminalInfo& term,
                    const ap::RenewDhcpLeaseResponse& reply) {
  const ap::NetworkInterfaceStatus& n = reply.network();
  // The subnet carries the prefix length too, so it is the better answer.
  const std::string address = terminalText(term, n.subnet().empty() ? n.ip_address() : n.subnet());
  const std::string iface = terminalText(term, n.interface_name());
  const std::string& previous = reply.previous_ip_address();
  if (previous.empty()) {
    out << "Leased " << address << " on " << iface << ".\n";
  } else if (previous == n.ip_address()) {
    out << "Renewed " << address << " on " << iface << ", unchanged.\n";
  } else {
    out << "Leased " << address << " on " << iface << ", replacing " << terminalText(term, previous)
        << ".\n";
  }
  // The gateway and DNS lines are printed only when the reply has them.
  if (!n.gateway().empty()) out << "Gateway  " << terminalText(term, n.gateway()) << "\n";
  if (!n.dns_servers().empty()) {
    std::string dns;
    for (const auto& s : n.dns_servers()) dns += (dns.empty() ? "" : ", ") + terminalText(term, s);
    out << "DNS      " << dns << "\n";
  }
}

}  // namespace tavrik
