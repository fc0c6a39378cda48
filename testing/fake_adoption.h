// An unprovisioned controller waiting for adoption: a FakeStation that
// answers ApplianceAdoptionService with an identity signed by an Ed25519
// key made at test time, and fails the test when a call reaches it with
// metadata of the client's own (credentials, a task id: anything beyond
// gRPC's).
//
//   testkit::FakeAdoptionController controller;
//   ... tavrik controller adopt --hostname controller.address() --name lab-7 ...
//   auto applied = controller.callsTo(testkit::FakeAdoptionController::kApply);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavrik/adoption/v1/adoption_service.pb.h"
#include "testing/fakestation.h"

namespace testkit {

namespace adoption = tavrik::adoption::v1;

// An Ed25519 key pair (RFC 8032: pure, no context).
class Ed25519Key {
 public:
  // A fresh key, or the one of a 32-byte seed.
  static Ed25519Key generate();
  static Ed25519Key fromSeed(std::string_view seed);
  std::string publicKey() const;                     // 32 bytes
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// The bytes a controller signs, built as the controller builds them:
// machine id, boot time as "YYYY-MM-DDTHH:MM:SSZ" (UTC, seconds; the epoch
// when unset), encryption key, signing key.
std::string controllerSignedBytes(const adoption::GetInfoResponse& info);

class FakeAdoptionController : public FakeStation {
 public:
  static constexpr const char* kGetInfo = "/tavrik.adoption.v1.ApplianceAdoptionService/GetInfo";
  static constexpr const char* kApply =
      "/tavrik.adoption.v1.ApplianceAdoptionService/ApplyEnrollment";

  // A controller "mach-7f3a", model "TVK-1000", signing with key (a fresh
  // one by default); GetInfo answers its identity signed, ApplyEnrollment
  // makes it Station "st-new" of "org-1".
  explicit FakeAdoptionController(Ed25519Key key = Ed25519Key::generate());
  ~FakeAdoptionController() override;

  const Ed25519Key& key() const { return key_; }
  // What GetInfo answers (signed as it stands: change it, then sign it with
  // signInfo or set info_sig yourself).
  adoption::GetInfoResponse info() const;
  void setInfo(adoption::GetInfoResponse info);
  adoption::GetInfoResponse signInfo(adoption::GetInfoResponse info) const;
  // GetInfo or ApplyEnrollment fails with status from now on (OK restores).
  void failGetInfo(grpc::Status status);
  void failApply(grpc::Status status);

 private:
  struct State {
    std::mutex mu;
    adoption::GetInfoResponse info;
    grpc::Status infoFailure = grpc::Status::OK;
    grpc::Status applyFailure = grpc::Status::OK;
  };
  Ed25519Key key_;
  std::shared_ptr<State> state_;
};

}  // namespace testkit
