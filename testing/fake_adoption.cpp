/*
 * Wraps an OpenSSL EVP_PKEY as an Ed25519 signing key, builds the bytes a controller signs, and
 * scripts the adoption controller's two calls. The constructor fills in a fixed identity, signs it
 * with key_ through signInfo and stores it in a shared State. The GetInfo and ApplyEnrollment
 * handlers capture that State and read it under its mutex, so setInfo, failGetInfo and failApply
 * change what later calls answer.
 */
#include "testing/fake_adoption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

namespace testkit {

namespace {

// key_ is type-erased to shared_ptr<void>, so it is cast back here for every OpenSSL call; copies
// of an Ed25519Key share one EVP_PKEY.
EVP_PKEY* pkeyOf(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

std::shared_ptr<void> own(EVP_PKEY* key) {
  // A null key from OpenSSL fails the test but is still wrapped and returned, so the caller always
  // gets a pointer; the deleter frees the key when the last copy goes.
  if (key == nullptr) ADD_FAILURE() << "fake controller: cannot make an Ed25519 key";
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// gRPC's own metadata; anything else came from the client.
bool grpcOwn(const std::string& key) {
  // rfind(prefix, 0) == 0 tests for a prefix: "grpc-accept-encoding" and ":authority" count as
  // gRPC's own, while "authorization" does not.
  return key == "user-agent" || key.rfind("grpc-", 0) == 0 || key.rfind(":", 0) == 0;
}

void expectNoClientMetadata(const CallInfo& call) {
  // Each client key is reported separately and the test goes on; the handler still answers the
  // call.
  for (const auto& [key, value] : call.metadata) {
    if (!grpcOwn(key)) {
      ADD_FAILURE() << "fake controller: " << call.method << " carried metadata " << key
                    << " (the controller connection must carry none)";
    }
  }
}

}  // namespace

Ed25519Key Ed25519Key::generate() {
  Ed25519Key k;
  k.key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return k;
}

// The seed is used as the raw private key and its length is passed as given, so a seed that is not
// 32 bytes makes OpenSSL return null, which own reports.
Ed25519Key Ed25519Key::fromSeed(std::string_view seed) {
  Ed25519Key k;
  k.key_ = own(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  return k;
}

std::string Ed25519Key::publicKey() const {
  // len goes in as the buffer size and comes back as the bytes written, and the string is cut to
  // it.
  std::string out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkeyOf(key_), reinterpret_cast<unsigned char*>(out.data()),
                                  &len) != 1) {
    ADD_FAILURE() << "fake controller: no public key";
  }
  out.resize(len);
  return out;
}

std::string Ed25519Key::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Pure Ed25519 signs the whole message in one step, so the digest is null and EVP_DigestSign is
  // used rather than an update/final sequence.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkeyOf(key_)) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ADD_FAILURE() << "fake controller: cannot sign";
  }
  sig.resize(len);
  return sig;
}

std::string controllerSignedBytes(const adoption::GetInfoResponse& info) {
  // An unset boot_time counts as 0, so the text is the epoch's; nanos, such as the constructor's
  // 250000000, never reach the signed bytes.
  const time_t boot = info.has_boot_time() ? static_cast<time_t>(info.boot_time().seconds()) : 0;
  std::tm tm{};
  gmtime_r(&boot, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The parts are joined with no separators, and the two keys are raw bytes, not text.
  return info.machine_id() + text + info.enc_pubkey() + info.sign_pubkey();
}

FakeAdoptionController::FakeAdoptionController(Ed25519Key key)
    : key_(std::move(key)), state_(std::make_shared<State>()) {
  adoption::GetInfoResponse info;
  info.set_machine_id("mach-7f3a");
  auto* hw = info.mutable_hardware_info();
  hw->set_model("TVK-1000");
  hw->add_mac_addresses("02:00:00:00:00:01");
  hw->add_mac_addresses("02:00:00:00:00:02");
  hw->set_cpu_cores(4);
  // 4 << 30 bytes is 4 GiB.
  hw->set_memory_bytes(uint64_t{4} << 30);
  hw->set_nic_count(2);
  // The encryption key is random for each instance and no private half is kept.
  info.set_enc_pubkey(randomBytes(32));
  info.set_sign_pubkey(key_.publicKey());
  info.set_image_version("2026.01.0");
  info.mutable_boot_time()->set_seconds(1767225000);
  info.mutable_boot_time()->set_nanos(250000000);
  // Signing comes last, after every signed field is set; key_ is already initialised because it
  // precedes state_ in the initialiser list.
  state_->info = signInfo(info);

  onUnary<adoption::GetInfoRequest, adoption::GetInfoResponse>(
      kGetInfo, [st = state_](const adoption::GetInfoRequest&, adoption::GetInfoResponse* resp,
                              const CallInfo& call) {
        expectNoClientMetadata(call);
        std::lock_guard<std::mutex> l(st->mu);
        // A failure set by failGetInfo is answered in place of the identity until OK is set again.
        if (!st->infoFailure.ok()) return st->infoFailure;
        *resp = st->info;
        return grpc::Status::OK;
      });
  onUnary<adoption::ApplyEnrollmentRequest, adoption::ApplyEnrollmentResponse>(
      kApply, [st = state_](const adoption::ApplyEnrollmentRequest&,
                            adoption::ApplyEnrollmentResponse* resp, const CallInfo& call) {
        expectNoClientMetadata(call);
        std::lock_guard<std::mutex> l(st->mu);
        if (!st->applyFailure.ok()) return st->applyFailure;
        // The request is not read: every successful ApplyEnrollment answers these same ids.
        resp->set_controller_id("st-new");
        resp->set_org_id("org-1");
        return grpc::Status::OK;
      });
}

FakeAdoptionController::~FakeAdoptionController() { stopServing(); }

adoption::GetInfoResponse FakeAdoptionController::info() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->info;
}

// Stored as given, not re-signed, so a changed identity keeps its old info_sig unless signInfo is
// used.
void FakeAdoptionController::setInfo(adoption::GetInfoResponse info) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->info = std::move(info);
}

adoption::GetInfoResponse FakeAdoptionController::signInfo(adoption::GetInfoResponse info) const {
  // info_sig is not among the signed bytes, so signing an already signed copy just replaces the
  // signature.
  info.set_info_sig(key_.sign(controllerSignedBytes(info)));
  return info;
}

void FakeAdoptionController::failGetInfo(grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->infoFailure = std::move(status);
}

void FakeAdoptionController::failApply(grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->applyFailure = std::move(status);
}

}  // namespace testkit
