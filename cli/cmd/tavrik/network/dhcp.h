// `network renew`: the DHCP renewal call with its deadline, how its
// failures read, and its text result.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cmdutil/fitted_table.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/network.grpc.pb.h"

namespace tavrik {

// How long past the DHCP time-out the call may take: the Station answers
// once the lease is held and routed.
inline constexpr std::chrono::seconds kRenewGrace{15};
// The Station's own time-out when none is given.
inline constexpr std::chrono::seconds kStationDhcpTimeout{30};

// The call's deadline for a DHCP time-out (0: the Station's).
std::chrono::nanoseconds renewDeadline(std::chrono::nanoseconds timeout);

// RENEW with keepLease, else REBIND; timeout_ms in whole milliseconds.
errs::Result<tavrik::appliance::v1::RenewDhcpLeaseResponse> renewDhcpLease(
    const callctx::Context& ctx, tavrik::appliance::v1::NetworkService::StubInterface& stub,
    const tavrik::appliance::v1::RenewDhcpLeaseRequest& base, bool keepLease,
    std::chrono::nanoseconds timeout);

// The one line a failed renewal reads as; an offline Station names station.
errs::Error dhcpRenewError(const errs::Error& err, const std::string& stationID,
                           const std::string& stationName);

// "Leased 10.0.0.7/24 on eth1." and the gateway and DNS lines.
void printDhcpRenew(std::ostream& out, const TerminalInfo& term,
                    const tavrik::appliance::v1::RenewDhcpLeaseResponse& reply);

}  // namespace tavrik
