/*
 * Implements the fake Station by registering default Open and Close handlers on the scripted gRPC
 * server when it is constructed. Those handlers and the test-facing accessors share one State, and
 * every access holds its mutex. Open numbers handles from the count of sessions so far, so failed
 * Opens use no number. Close logs every handle before it decides whether to fail. relayStation
 * adds a route to another scripted server that forwards calls carrying x-appliance-id to the
 * station over one plaintext channel.
 */
#include "testing/fakestation.h"

#include <map>
#include <mutex>

#include "tavrik/appliance/v1/peripheral.pb.h"

namespace testkit {

namespace ap = tavrik::appliance::v1;

// Each handler lambda captures its own copy of the shared_ptr, so State lives as long as whichever
// holds it longest, the station or a handler.
struct FakeStation::State {
  std::mutex mu;
  grpc::Status openFailure = grpc::Status::OK;
  // Checked only after openFailure, so a global failure takes precedence over these per-location
  // entries.
  std::map<std::string, grpc::Status> openFailureAt;
  grpc::Status closeFailure = grpc::Status::OK;
  std::vector<StationSession> sessions;
  std::vector<std::string> closed;
};

FakeStation::FakeStation() : state_(std::make_shared<State>()) {
  onUnary<ap::OpenRequest, ap::OpenResponse>(
      kOpen, [st = state_](const ap::OpenRequest& req, ap::OpenResponse* resp, const CallInfo&) {
        std::lock_guard<std::mutex> l(st->mu);
        if (!st->openFailure.ok()) return st->openFailure;
        if (auto it = st->openFailureAt.find(req.location()); it != st->openFailureAt.end()) {
          return it->second;
        }
        // The handle is "h" plus the count of sessions plus one. With two sessions recorded, the
        // next is "h3". Failures return above before push_back, so they never advance the count.
        StationSession s{req.location(), "h" + std::to_string(st->sessions.size() + 1)};
        st->sessions.push_back(s);
        resp->mutable_handle()->set_id(s.handle);
        resp->set_location(req.location());
        return grpc::Status::OK;
      });
  onUnary<ap::CloseRequest, ap::CloseResponse>(
      kClose, [st = state_](const ap::CloseRequest& req, ap::CloseResponse*, const CallInfo&) {
        std::lock_guard<std::mutex> l(st->mu);
        // The handle is recorded before the failure check, so failed Closes also appear in
        // closedHandles.
        st->closed.push_back(req.handle().id());
        if (!st->closeFailure.ok()) return st->closeFailure;
        // An unknown handle is still answered OK and marks nothing.
        for (auto& s : st->sessions)
          if (s.handle == req.handle().id()) s.closed = true;
        return grpc::Status::OK;
      });
}

// Stops serving in the derived destructor, before state_ and the base are torn down.
FakeStation::~FakeStation() { stopServing(); }

std::string FakeStation::address() const { return plainAddress(); }

void FakeStation::failOpen(grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->openFailure = std::move(status);
}

void FakeStation::failClose(grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->closeFailure = std::move(status);
}

void FakeStation::failOpenAt(const std::string& location, grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  // OK removes the entry instead of storing it. A stored OK would make the Open handler return OK
  // without creating a session.
  if (status.ok()) {
    state_->openFailureAt.erase(location);
  } else {
    state_->openFailureAt[location] = std::move(status);
  }
}

// A linear scan that returns the first session with this handle.
std::string FakeStation::locationOf(const std::string& handle) const {
  std::lock_guard<std::mutex> l(state_->mu);
  for (const auto& s : state_->sessions)
    if (s.handle == handle) return s.location;
  return "";
}

std::vector<StationSession> FakeStation::sessions() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->sessions;
}

std::vector<std::string> FakeStation::closedHandles() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->closed;
}

std::vector<std::string> FakeStation::openHandles() const {
  std::lock_guard<std::mutex> l(state_->mu);
  std::vector<std::string> out;
  for (const auto& s : state_->sessions)
    if (!s.closed) out.push_back(s.handle);
  return out;
}

void relayStation(ScriptedGrpcServer& cloud, const FakeStation& station,
                  const std::string& applianceId) {
  // A single channel is created when the relay is set up, and every relayed call shares it.
  RawHandler forward =
      forwardTo(grpc::CreateChannel(station.address(), grpc::InsecureChannelCredentials()));
  // Returning nullptr declines the call, leaving it to the cloud's own routes and scripts.
  cloud.addRoute([forward, applianceId](const CallInfo& call) -> RawHandler {
    if (!call.hasMeta("x-appliance-id")) return nullptr;
    // An empty applianceId accepts any value of the header.
    if (!applianceId.empty() && call.meta("x-appliance-id") != applianceId) return nullptr;
    return forward;
  });
}

}  // namespace testkit
