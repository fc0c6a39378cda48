// PortForwardService on a fake Station: each Forward call really dials the
// host and port of its open frame (loopback addresses only; any other host
// is answered with an error frame) and then carries the bytes and the
// half-close of each direction as a Station does. Tests script an answer
// per call (a refusal, another first frame, a stream that ends without
// close_write); what the client sent is in the server's call record.
//
//   testkit::FakeStation station;
//   testkit::FakePortForward forward(station);
//   forward.answer([](const auto& open, int call) {
//     testkit::ForwardAnswer a;
//     if (call == 1) a.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "tunnel not ready");
//     return a;
//   });
//   ... the tunnel's connections reach echo servers on 127.0.0.1 ...
//   auto frames = testkit::FakePortForward::frames(station.callsTo(kForward)[1]);
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/appliance/v1/portforward.pb.h"
#include "testing/grpcscript.h"

namespace testkit {

// How the fake Station answers one Forward call.
struct ForwardAnswer {
  // Not OK: the call ends with this status once the open frame is read
  // (the cloud's relay not ready, a refusal).
  grpc::Status status = grpc::Status::OK;
  // Sent as the first frame instead of dialling the target; the call then ends.
  std::optional<tavrik::appliance::v1::ForwardServerMessage> first;
  // When the target ends its output: a close_write frame (true), or the
  // end of the stream at once, without one (false).
  bool closeWrite = true;
  // Nothing is answered: the call lasts until the client goes, and then
  // ends CANCELLED (a Station whose dial does not come back).
  bool silent = false;
};

// The two ends of one Forward call, as the Station sees them.
class ForwardPeer {
 public:
  virtual ~ForwardPeer() = default;
  // The next client frame; false at the client's end or when the call is gone.
  virtual bool read(tavrik::appliance::v1::ForwardClientMessage* m) = 0;
  virtual bool write(const tavrik::appliance::v1::ForwardServerMessage& m) = 0;
  // Makes a waiting read, and every later one, return false.
  virtual void endReads() = 0;
  virtual bool cancelled() const = 0;
};

// A TCP connection to host:port, Nagle off, when host is a loopback address
// or "localhost": the descriptor; else -1 and the error text a Station would
// send.
int dialForwardTarget(const std::string& host, uint32_t port, std::string* err);
// The Station's first frames: opened for a dialled target, an error frame.
tavrik::appliance::v1::ForwardServerMessage openedFrame(int fd);
tavrik::appliance::v1::ForwardServerMessage forwardErrorFrame(const std::string& message);

using DecideForward = std::function<ForwardAnswer(const tavrik::appliance::v1::ForwardOpen& open)>;

// Serves one Forward call on peer: reads the open frame, answers as decide
// says for it (by default: dials the target on loopback, sends opened, then
// copies both ways, 32 KiB a frame, until both directions have ended or
// the client goes).
grpc::Status serveForward(ForwardPeer& peer, const DecideForward& decide);

class FakePortForward {
 public:
  static constexpr const char* kForward = "/tavrik.appliance.v1.PortForwardService/Forward";

  explicit FakePortForward(ScriptedGrpcServer& station);
  FakePortForward(const FakePortForward&) = delete;
  FakePortForward& operator=(const FakePortForward&) = delete;

  // Chooses the answer of each call by its open frame and its number (from 1).
  void answer(std::function<ForwardAnswer(const tavrik::appliance::v1::ForwardOpen& open, int call)>
                  decide);

  // The frames a recorded Forward call read from the client, in order.
  static std::vector<tavrik::appliance::v1::ForwardClientMessage> frames(const RecordedCall& call);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
