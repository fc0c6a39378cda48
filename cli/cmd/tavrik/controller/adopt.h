// controller adopt: find an unprovisioned controller on the LAN (DNS-SD) or
// take the host given, read its signed identity over plain gRPC, ask the
// cloud for an enrollment sealed to it, hand that over unchanged and wait
// for the cloud to see the controller connect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/zeroconf/zeroconf.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/adoption/v1/adoption_service.pb.h"

namespace tavrik {

class Clock;
class Env;

struct AdoptOptions {
  std::string hostname;
  std::string name;
};

inline constexpr char kAdoptServiceType[] = "_tavrik-adopt._tcp";
inline constexpr char kAdoptDomain[] = "local";
inline constexpr char kControllerPort[] = "7443";
// Everything after the cloud connection is open.
inline constexpr std::chrono::seconds kAdoptLimit{90};
inline constexpr std::chrono::seconds kBrowseTime{5};
inline constexpr std::chrono::seconds kConfirmWait{30};
inline constexpr std::chrono::seconds kStatusPoll{1};

using ResolverFactory = std::function<errs::Result<std::unique_ptr<zeroconf::Resolver>>()>;

// The controller's "host:port". A given host is used as it stands when it
// has a port, else with port 7443 (an IPv6 literal in brackets); a port
// outside 1 to 65535, or an empty one, is refused. Without
// one, browses DNS-SD for kBrowseTime on clock (less when ctx ends or the
// browser fails); entries of one instance name are one controller, and
// exactly one must answer.
errs::Result<std::string> resolveControllerTarget(const callctx::Context& ctx,
                                                  const std::string& hostname, Clock& clock,
                                                  const ResolverFactory& newResolver);

// The host to dial for a discovered controller: its first IPv4 address,
// else its first IPv6 address in brackets (zone kept), else its advertised
// name without one trailing dot.
std::string pickHost(const zeroconf::Entry& e);

// The bytes the controller signs: machine id, boot time as RFC 3339 UTC to
// the second (the epoch when unset), encryption key, signing key, with no
// separators. Empty when the boot time lies outside the years 1 to 9999.
std::string signedInfoMessage(const tavrik::adoption::v1::GetInfoResponse& info);

// Whether info_sig is a valid Ed25519 signature of signedInfoMessage by
// sign_pubkey (exactly 32 bytes). It shows only that the answer agrees with
// the key it carries.
bool verifyInfoSignature(const tavrik::adoption::v1::GetInfoResponse& info);

// SHA-256 of the signing key, lower-case hex: what the user compares with
// the device.
std::string signingKeyFingerprint(const std::string& signPubkey);

errs::Error runControllerAdopt(const AdoptOptions& o, Env& env);
// The same, browsing with the resolvers newResolver makes.
errs::Error adoptController(const AdoptOptions& o, Env& env, const ResolverFactory& newResolver);

}  // namespace tavrik
