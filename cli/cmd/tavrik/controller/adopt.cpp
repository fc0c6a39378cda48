/*
 * Adopts a new controller over the LAN. adoptController finds the controller from --hostname or by
 * an mDNS browse, asks it for its signed identity and checks the Ed25519 signature. It then
 * requests an enrollment from the cloud for that identity, hands the sealed payload to the
 * controller unchanged, and polls the cloud until the adoption is confirmed. One context limited
 * to kAdoptLimit bounds every step, and the confirmation wait is cut to the same deadline.
 * Discovered collects browse results arriving from another thread.
 */
#include "cli/cmd/tavrik/controller/adopt.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "cli/internal/cliauth/address.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "cli/internal/peripheral/session.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/adoption/v1/adoption_service.grpc.pb.h"

namespace tavrik {

using namespace std::chrono_literals;

namespace {

// These match the gRPC status codes PERMISSION_DENIED and UNAUTHENTICATED and are compared with
// the code that grpcStatus reports.
constexpr int kPermissionDenied = 7;
constexpr int kUnauthenticated = 16;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the times a Timestamp holds.
constexpr int64_t kMinTimestamp = -62135596800;
constexpr int64_t kMaxTimestamp = 253402300799;
// Ed25519 raw public keys are 32 bytes long and its signatures 64.
constexpr size_t kSignKeySize = 32;
constexpr size_t kSignatureSize = 64;

// What a browse found, fed from the browser's thread. Entries of one
// instance name are one controller seen on several interfaces or over IPv4
// and IPv6: their addresses are merged, in order of arrival.
class Discovered {
 public:
  void add(zeroconf::Entry e) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const zeroconf::Entry& x) { return x.instance == e.instance; });
    if (it == entries_.end()) {
      entries_.push_back(std::move(e));
      return;
    }
    appendNew(it->ipv4, e.ipv4);
    appendNew(it->ipv6, e.ipv6);
  }
  // Only the first failure is kept; later ones are dropped.
  void fail(errs::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  // Returns a copy so that the caller reads it without holding the lock.
  std::vector<zeroconf::Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  errs::Error failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  // Addresses already present are skipped, which keeps the order of first arrival.
  static void appendNew(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& a : from) {
      if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
    }
  }

  mutable std::mutex mu_;
  std::vector<zeroconf::Entry> entries_;
  errs::Error failure_;
};

std::string targetOf(const zeroconf::Entry& e) {
  return pickHost(e) + ":" + std::to_string(e.port);
}

errs::Result<std::string> discoverController(const callctx::Context& ctx, Clock& clock,
                                             const ResolverFactory& newResolver) {
  auto resolver = newResolver();
  if (!resolver) return errs::Wrap("zeroconf resolver: ", resolver.error());
  Discovered found;
  // The browse ends after kBrowseTime, or early when the browser fails.
  auto [browseCtx, stopBrowse] = ctx.withCancel();
  // The failure callback stops the browse early through its own copy of the cancel function, so
  // the wait below ends at once.
  auto browse = (*resolver)->browse(
      kAdoptServiceType, kAdoptDomain, [&found](zeroconf::Entry e) { found.add(std::move(e)); },
      [&found, stop = stopBrowse](errs::Error err) {
        found.fail(std::move(err));
        stop();
      });
  if (!browse) return errs::Wrap("zeroconf browse: ", browse.error());
  (void)clock.sleep(kBrowseTime, browseCtx);
  browse->reset();  // no entry arrives after this

  // A browse cut short may have missed a second controller.
  if (errs::Error err = found.failure()) return errs::Wrap("zeroconf browse: ", err);
  // An outer cancellation or timeout is reported even when entries have arrived.
  if (errs::Error err = ctx.err()) return errs::Wrap("zeroconf browse: ", err);

  const std::vector<zeroconf::Entry> entries = found.entries();
  if (entries.empty()) {
    return errs::New(
        "no TAVRIK controllers discovered on LAN; pass --hostname to target one directly");
  }
  if (entries.size() == 1) return targetOf(entries[0]);
  std::string text = "multiple controllers discovered; specify one with --hostname:";
  for (const auto& e : entries) {
    // Names and addresses come from the network, so each passes through terminalSafe before it
    // enters the error text.
    text += "\n  " + textfmt::terminalSafe(e.hostName) + " (" + textfmt::terminalSafe(targetOf(e)) +
            ")";
  }
  return errs::New(text);
}

}  // namespace

errs::Result<std::string> resolveControllerTarget(const callctx::Context& ctx,
                                                  const std::string& hostname, Clock& clock,
                                                  const ResolverFactory& newResolver) {
  if (!hostname.empty()) {
    // A given hostname skips discovery. checkControllerPort vets it first, and DialAddress
    // receives kControllerPort as the port.
    if (errs::Error err = peripheral::checkControllerPort(hostname)) {
      return errs::Wrap("invalid --hostname " + textfmt::quote(hostname) + ": ", err);
    }
    return cliauth::DialAddress(hostname, kControllerPort);
  }
  return discoverController(ctx, clock, newResolver);
}

std::string pickHost(const zeroconf::Entry& e) {
  // IPv4 is preferred, then IPv6 in brackets so that a port can follow, then the hostname without
  // its trailing dot: "ctl.local." becomes "ctl.local".
  if (!e.ipv4.empty()) return e.ipv4.front();
  if (!e.ipv6.empty()) return "[" + e.ipv6.front() + "]";
  std::string host = e.hostName;
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string signedInfoMessage(const adoption::v1::GetInfoResponse& info) {
  // A missing boot_time counts as 0 seconds. A time outside what a Timestamp holds gives "", which
  // verifyInfoSignature treats as a failed check.
  const int64_t boot = info.has_boot_time() ? info.boot_time().seconds() : 0;
  if (boot < kMinTimestamp || boot > kMaxTimestamp) return "";
  // The signed message is the fields joined with no separators: the machine id, the boot time as
  // RFC 3339, then the encryption key and the signing key.
  return info.machine_id() + textfmt::formatRFC3339(boot, true) + info.enc_pubkey() +
         info.sign_pubkey();
}

bool verifyInfoSignature(const adoption::v1::GetInfoResponse& info) {
  const std::string& key = info.sign_pubkey();
  const std::string& sig = info.info_sig();
  // Wrong lengths fail before OpenSSL sees the key.
  if (key.size() != kSignKeySize || sig.size() != kSignatureSize) return false;
  const std::string message = signedInfoMessage(info);
  if (message.empty()) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md) return false;
  // Pure Ed25519: no digest, no context.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 in OpenSSL needs the one-shot EVP_DigestVerify rather than update calls. Only a result
  // of 1 counts as valid, because errors return other values.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string signingKeyFingerprint(const std::string& signPubkey) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The fingerprint is SHA-256 over the raw key bytes, printed as 64 lowercase hex digits.
  SHA256(reinterpret_cast<const unsigned char*>(signPubkey.data()), signPubkey.size(), digest);
  return textfmt::lowerHex({reinterpret_cast<const char*>(digest), sizeof digest});
}

namespace {

bool refusesCaller(const errs::Error& err) {
  auto st = grpcStatus(err);
  return st && (st->code == kUnauthenticated || st->code == kPermissionDenied);
}

// Polls the adoption's status until the cloud confirms it, every
// kStatusPoll, until waitEnd on env's clock or ctx ends. Not confirmed in
// time is no failure: the enrollment is delivered and the controller may
// still dial in. An expired adoption and a caller the cloud refuses are.
errs::Error awaitConfirmation(Env& env, const callctx::Context& ctx, const std::string& adoptionID,
                              std::chrono::system_clock::time_point waitEnd) {
  // The stub is built once. Each poll gets its own authorized context whose timeout is the time
  // left, so no call runs past waitEnd.
  auto stub = env.cloud().stub<adoption::v1::CloudAdoptionService::Stub>();
  if (!stub) return stub.error();
  adoption::v1::GetAdoptionStatusRequest req;
  req.set_adoption_id(adoptionID);
  for (;;) {
    auto remaining = waitEnd - env.clock.now();
    if (remaining <= 0s) break;
    auto callCtx = env.cloud().authorize(ctx.withTimeout(remaining));
    if (!callCtx) return callCtx.error();
    adoption::v1::GetAdoptionStatusResponse resp;
    errs::Error err = callctx::call(*callCtx, [&](grpc::ClientContext* c) {
      return (*stub)->GetAdoptionStatus(c, req, &resp);
    });
    // A failed call other than a refusal is retried at the next poll. So is any status other than
    // confirmed or expired.
    if (!err && resp.status() == adoption::v1::GetAdoptionStatusResponse::STATUS_CONFIRMED) {
      env.out << "Confirmed: appliance_id=" << textfmt::terminalSafe(resp.controller_id())
              << " hardware_fingerprint=" << textfmt::terminalSafe(resp.hardware_fingerprint())
              << "\n";
      return {};
    }
    if (!err && resp.status() == adoption::v1::GetAdoptionStatusResponse::STATUS_EXPIRED) {
      return errs::User("adoption " + textfmt::terminalSafe(adoptionID) +
                        " expired before the controller confirmed it; run 'tavrik controller "
                        "adopt' again");
    }
    if (err && refusesCaller(err)) return errs::Wrap("cloud GetAdoptionStatus: ", err);
    remaining = waitEnd - env.clock.now();
    if (remaining <= 0s) break;
    // The sleep is cut to the time left. A true result from sleep ends the polling and falls
    // through to the delivered message.
    if (env.clock.sleep(std::min<std::chrono::nanoseconds>(kStatusPoll, remaining), ctx)) break;
  }
  env.out << "Enrollment delivered, but controller has not yet dialled cloud over mTLS — check "
             "status with `tavrik controller list`.\n";
  return {};
}

}  // namespace

// Runs the adoption with the real zeroconf resolver; adoptController takes the factory as a
// parameter, so another resolver can be supplied.
errs::Error runControllerAdopt(const AdoptOptions& o, Env& env) {
  return adoptController(o, env, zeroconf::newResolver);
}

errs::Error adoptController(const AdoptOptions& o, Env& env, const ResolverFactory& newResolver) {
  // The name is checked and the cloud client opened before discovery or any call to the
  // controller.
  if (o.name.empty()) return errs::New("--name is required");
  if (errs::Error err = env.cloud().open()) return err;

  // The controller's calls carry no metadata: the context holds only the
  // limit and cancellation, never the cloud's credentials or a task id.
  const callctx::Context ctx = env.signals().withTimeout(kAdoptLimit);
  // limitEnd is the deadline of ctx taken on env's clock, so the confirmation wait can be capped
  // to it.
  const auto limitEnd = env.clock.now() + kAdoptLimit;

  auto target = resolveControllerTarget(ctx, o.hostname, env.clock, newResolver);
  if (!target) return target.error();
  env.out << "Connecting to controller at " << textfmt::terminalSafe(*target) << "\n";
  env.out.flush();

  auto conn = peripheral::dialController(*target);
  if (!conn) return conn.error();
  auto controller = adoption::v1::ApplianceAdoptionService::NewStub(*conn);

  adoption::v1::GetInfoResponse info;
  // A failed GetInfo ends the adoption. Its answer is used only after the signature check below
  // passes.
  if (errs::Error err = callctx::call(ctx, [&](grpc::ClientContext* c) {
        return controller->GetInfo(c, adoption::v1::GetInfoRequest(), &info);
      })) {
    return errs::Wrap("controller GetInfo: ", err);
  }
  if (!verifyInfoSignature(info)) {
    return errs::New(
        "controller GetInfo: info_sig consistency check failed (response may have been tampered "
        "with on LAN)");
  }
  env.out << "Discovered controller: machine_id=" << textfmt::terminalSafe(info.machine_id())
          << " model=" << textfmt::quote(info.hardware_info().model()) << "\n";
  // The signature binds the answer to its own key only: the user checks the
  // key against the device.
  env.out << "Signing key SHA-256: " << signingKeyFingerprint(info.sign_pubkey())
          << " (compare it with the fingerprint the controller shows)\n";
  env.out.flush();

  auto cloud = env.cloud().stub<adoption::v1::CloudAdoptionService::Stub>();
  if (!cloud) return cloud.error();
  // Only the cloud call is authorized. cloudCtx derives from ctx, so the same limit and
  // cancellation apply to it.
  auto cloudCtx = env.cloud().authorize(ctx);
  if (!cloudCtx) return cloudCtx.error();
  adoption::v1::RequestEnrollmentRequest enrollReq;
  enrollReq.set_machine_id(info.machine_id());
  enrollReq.set_enc_pubkey(info.enc_pubkey());
  enrollReq.set_sign_pubkey(info.sign_pubkey());
  // hardware_info is copied only when present, so an absent field stays absent in the request.
  if (info.has_hardware_info()) *enrollReq.mutable_hardware_info() = info.hardware_info();
  enrollReq.set_friendly_name(o.name);
  adoption::v1::RequestEnrollmentResponse enrollment;
  if (errs::Error err = callctx::call(*cloudCtx, [&](grpc::ClientContext* c) {
        return (*cloud)->RequestEnrollment(c, enrollReq, &enrollment);
      })) {
    return errs::Wrap("cloud RequestEnrollment: ", err);
  }
  env.out << "Cloud issued enrollment payload (adoption_id="
          << textfmt::terminalSafe(enrollment.adoption_id()) << ")\n";
  env.out.flush();

  // Sealed from the cloud to the controller: passed on byte for byte, never
  // opened or printed.
  adoption::v1::ApplyEnrollmentRequest applyReq;
  applyReq.set_ciphertext(enrollment.ciphertext());
  applyReq.set_encapsulated_key(enrollment.encapsulated_key());
  applyReq.set_aad(enrollment.aad());
  applyReq.set_adoption_id(enrollment.adoption_id());
  adoption::v1::ApplyEnrollmentResponse applied;
  if (errs::Error err = callctx::call(ctx, [&](grpc::ClientContext* c) {
        return controller->ApplyEnrollment(c, applyReq, &applied);
      })) {
    return errs::Wrap("controller ApplyEnrollment: ", err);
  }
  env.out << "Controller applied enrollment: appliance_id="
          << textfmt::terminalSafe(applied.controller_id())
          << " org_id=" << textfmt::terminalSafe(applied.org_id()) << "\n";
  env.out.flush();

  // The confirmation wait runs kConfirmWait from now, cut to limitEnd, so the whole command stays
  // within kAdoptLimit.
  return awaitConfirmation(env, ctx, enrollment.adoption_id(),
                           std::min(env.clock.now() + kConfirmWait, limitEnd));
}

}  // namespace tavrik
