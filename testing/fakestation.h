// An in-process fake of a Station's controller: a plaintext gRPC server on
// 127.0.0.1, as a controller reached through TAVRIK_ENDPOINT is, scripted as
// ScriptedGrpcServer is. PeripheralService Open and Close answer as every
// Station does until a test scripts them otherwise; every other Station
// call is scripted by method name or ends UNIMPLEMENTED.
//
//   testkit::FakeStation station;
//   station.onUnary<GpioListPinsRequest, GpioListPinsResponse>(
//       "/tavrik.appliance.v1.GpioService/ListPins",
//       [](const auto& req, auto* resp, const testkit::CallInfo&) { ... });
//   ... the client dials station.address(), or through the cloud:
//   testkit::FakeCloud cloud;
//   testkit::relayStation(cloud, station);
//   ... calls to cloud.address() carrying x-appliance-id reach the station ...
//   EXPECT_TRUE(station.openHandles().empty());
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/grpcscript.h"

namespace testkit {

// A peripheral session as the fake Station saw it.
struct StationSession {
  std::string location;  // of the Open request
  std::string handle;    // the id it was given
  bool closed = false;   // a Close of the handle succeeded
};

class FakeStation : public ScriptedGrpcServer {
 public:
  static constexpr const char* kOpen = "/tavrik.appliance.v1.PeripheralService/Open";
  static constexpr const char* kClose = "/tavrik.appliance.v1.PeripheralService/Close";

  // Starts serving at once; a set-up failure aborts the test program.
  FakeStation();
  ~FakeStation() override;

  // "127.0.0.1:<port>", plaintext.
  std::string address() const;

  // Open gives each successful call a fresh handle, "h1", "h2", ...; after
  // failOpen it fails with that status and opens nothing (OK restores).
  void failOpen(grpc::Status status);
  // As failOpen for the one location (a busy or broken interface).
  void failOpenAt(const std::string& location, grpc::Status status);
  // Close records the handle and accepts it; after failClose it fails with
  // that status and leaves the session open (OK restores).
  void failClose(grpc::Status status);

  // The sessions Open gave out, in order.
  std::vector<StationSession> sessions() const;
  // The handle ids of every Close request, failed ones too, in order.
  std::vector<std::string> closedHandles() const;
  // The handles given out and not closed.
  std::vector<std::string> openHandles() const;
  // The location a handle was opened at; "" for a handle never given out.
  std::string locationOf(const std::string& handle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Makes cloud relay Station calls as the real cloud does: every call of any
// kind carrying x-appliance-id (only those naming applianceId, when given)
// goes to station with its metadata and deadline, ahead of the cloud's own
// scripts; other calls keep the cloud's own behaviour. The station may stop
// before the cloud: relayed calls then fail UNAVAILABLE.
void relayStation(ScriptedGrpcServer& cloud, const FakeStation& station,
                  const std::string& applianceId = "");

}  // namespace testkit
