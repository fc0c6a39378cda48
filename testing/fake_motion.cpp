/*
 * Fakes for a FakeStation's StepperService and NetworkService WiFi calls, each keeping devices
 * keyed by location in one shared state. Each constructor scripts every call on the station with a
 * handler that holds the state through a shared_ptr, takes its mutex, returns any failure scripted
 * for that call name, finds the device at the location the station gives for the request's handle
 * id, and then runs the call's own logic. Stepper motion only advances inside GetState, so a test
 * drives a move by polling, and add, axis, radio and fail read or change the same guarded maps
 * between calls.
 */
#include "testing/fake_motion.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace testkit {

namespace {

constexpr char kStepper[] = "/tavrik.appliance.v1.StepperService/";
constexpr char kNetwork[] = "/tavrik.appliance.v1.NetworkService/";

grpc::Status motionStatus(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// Every config rejection from these models carries the ERROR_CODE_INVALID_CONFIG prefix ahead of
// the detail.
grpc::Status invalid(const std::string& what) {
  return motionStatus(grpc::StatusCode::INVALID_ARGUMENT, "ERROR_CODE_INVALID_CONFIG: " + what);
}

// What the models of one kind share: their devices by location, and the
// failures scripted by call name.
template <class Device>
struct Devices {
  // Guards byLocation and failures; both the scripted handlers and the public add, axis and fail
  // methods take it.
  std::mutex mu;
  // Set by the owning fake's constructor, so that station must outlive every call that reaches
  // these handlers.
  const FakeStation* station = nullptr;
  std::map<std::string, Device> byLocation;
  // A present entry makes that call return its status on every call until fail is given OK.
  std::map<std::string, grpc::Status> failures;

  // The device the session's handle was opened at, or the status of a
  // call that reaches none. Holds mu.
  Device* of(const ap::PeripheralHandle& handle, const char* kind, grpc::Status* st) {
    // A handle whose location holds no device of this kind, including one the station does not
    // know, gets the INVALID_HANDLE status below.
    auto it = byLocation.find(station->locationOf(handle.id()));
    if (it == byLocation.end()) {
      *st = motionStatus(
          grpc::StatusCode::INVALID_ARGUMENT,
          std::string("ERROR_CODE_INVALID_HANDLE: no ") + kind + " is open on the handle");
      return nullptr;
    }
    return &it->second;
  }
};

// Scripts one unary call of a service with the device in hand.
template <class Device, class Req, class Resp>
void onDevice(FakeStation& station, const std::shared_ptr<Devices<Device>>& st,
              const std::string& service, const char* kind, const std::string& call,
              std::function<grpc::Status(Device&, const Req&, Resp*)> fn) {
  // The handler captures the shared_ptr, so the state stays alive for as long as the station holds
  // the handler.
  station.onUnary<Req, Resp>(service + call,
                             [st, kind, call, fn](const Req& req, Resp* resp, const CallInfo&) {
                               std::lock_guard<std::mutex> l(st->mu);
                               // The scripted failure is checked before the handle is resolved, so
                               // it is returned even for a handle no device is open on. The entry
                               // is not consumed.
                               if (auto f = st->failures.find(call); f != st->failures.end())
                                 return f->second;
                               grpc::Status bad;
                               Device* d = st->of(req.handle(), kind, &bad);
                               if (d == nullptr) return bad;
                               return fn(*d, req, resp);
                             });
}

template <class Req, class Resp>
void onStepper(FakeStation& station, const std::shared_ptr<Devices<StepperAxis>>& st,
               const std::string& call,
               std::function<grpc::Status(StepperAxis&, const Req&, Resp*)> fn) {
  onDevice<StepperAxis, Req, Resp>(station, st, kStepper, "stepper", call, std::move(fn));
}

template <class Req, class Resp>
void onRadio(FakeStation& station, const std::shared_ptr<Devices<WifiRadio>>& st,
             const std::string& call,
             std::function<grpc::Status(WifiRadio&, const Req&, Resp*)> fn) {
  onDevice<WifiRadio, Req, Resp>(station, st, kNetwork, "WiFi radio", call, std::move(fn));
}

// The bit test accepts powers of two: 16 & 15 is 0 and passes, 24 & 23 is 16 and fails. Zero is
// excluded first because 0 & (0 - 1) is also 0.
bool validMicrosteps(uint32_t v) { return v != 0 && v <= 256 && (v & (v - 1)) == 0; }

// One GetState's worth of motion.
void advance(StepperAxis& a) {
  // An axis at rest neither moves nor counts a poll, so polls only counts GetState calls made
  // during a move.
  if (!a.moving) return;
  if (a.rotating) {
    // Rotation steps `stride` in the sign of the velocity and saturates at the int32 limits
    // instead of wrapping. It never counts polls or stalls and keeps its velocity until Stop.
    const int64_t next = int64_t{a.position} + (a.velocity < 0 ? -a.stride : a.stride);
    a.position = static_cast<int32_t>(std::clamp<int64_t>(next, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max()));
    return;
  }
  ++a.polls;
  const int64_t left = int64_t{a.target} - a.position;
  // Example with stride 400, position 0 and target 1000: the polls give 400, 800 and then 1000,
  // where the move ends with velocity 0. The reported velocity is the step taken at that poll.
  const int64_t step = std::clamp<int64_t>(left, -a.stride, a.stride);
  a.position = static_cast<int32_t>(a.position + step);
  a.velocity = static_cast<int32_t>(step);
  // With stallAtPoll 2 in that example, the second poll sets stalled and stops the move at 800,
  // short of the target.
  if (a.stallAtPoll > 0 && a.polls >= a.stallAtPoll) a.stalled = true;
  if (a.stalled || a.position == a.target) {
    a.moving = false;
    a.velocity = 0;
  }
}

}  // namespace

// Only the geometry comes from the arguments; velocity, acceleration and both currents are fixed.
ap::StepperGetConfigResponse stepperGeometry(uint32_t stepsPerRev, uint32_t microstepResolution) {
  ap::StepperGetConfigResponse c;
  c.set_max_velocity(51200);
  c.set_max_acceleration(1000);
  c.set_run_current(128);
  c.set_standby_current(8);
  c.set_microstep_resolution(microstepResolution);
  c.set_steps_per_rev(stepsPerRev);
  return c;
}

// ---- steppers

struct FakeStepper::State : Devices<StepperAxis> {};

FakeStepper::FakeStepper(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  // The upcast lets the onStepper template deduce Devices<StepperAxis> from the derived State.
  const std::shared_ptr<Devices<StepperAxis>> st = state_;
  onStepper<ap::StepperGetConfigRequest, ap::StepperGetConfigResponse>(
      station, st, "GetConfig", [](StepperAxis& a, const auto&, auto* resp) {
        *resp = a.config;
        return grpc::Status::OK;
      });
  onStepper<ap::StepperSetConfigRequest, ap::StepperSetConfigResponse>(
      station, st, "SetConfig", [](StepperAxis& a, const auto& req, auto*) {
        // Validation runs before any field is written, so a rejected request leaves the whole
        // config unchanged.
        if (req.has_microstep_resolution() && !validMicrosteps(req.microstep_resolution())) {
          return invalid("microstep_resolution must be a power of two from 1 to 256");
        }
        ap::StepperGetConfigResponse& c = a.config;
        // Only fields present in the request change. steps_per_rev has no setter here.
        if (req.has_max_velocity()) c.set_max_velocity(req.max_velocity());
        if (req.has_max_acceleration()) c.set_max_acceleration(req.max_acceleration());
        if (req.has_run_current()) c.set_run_current(req.run_current());
        if (req.has_standby_current()) c.set_standby_current(req.standby_current());
        if (req.has_microstep_resolution()) {
          c.set_microstep_resolution(req.microstep_resolution());
        }
        return grpc::Status::OK;
      });
  onStepper<ap::StepperRotateRequest, ap::StepperRotateResponse>(
      station, st, "Rotate", [](StepperAxis& a, const auto& req, auto*) {
        if (req.direction() == ap::STEPPER_DIRECTION_UNSPECIFIED) return invalid("no direction");
        a.moving = true;
        a.rotating = true;
        a.stalled = false;
        // Capping at INT32_MAX keeps the negation for LEFT from overflowing. Any direction other
        // than LEFT and UNSPECIFIED turns positive.
        const auto v = static_cast<int32_t>(std::min<uint32_t>(req.velocity(), INT32_MAX));
        // Target is left as it was, because rotation ignores it until Stop.
        a.velocity = req.direction() == ap::STEPPER_DIRECTION_LEFT ? -v : v;
        return grpc::Status::OK;
      });
  onStepper<ap::StepperStopRequest, ap::StepperStopResponse>(
      station, st, "Stop", [](StepperAxis& a, const auto&, auto*) {
        a.moving = false;
        a.rotating = false;
        a.velocity = 0;
        // Pinning the target to the current position makes the next GetState report
        // target_reached.
        a.target = a.position;
        return grpc::Status::OK;
      });
  onStepper<ap::StepperMoveToRequest, ap::StepperMoveToResponse>(
      station, st, "MoveTo", [](StepperAxis& a, const auto& req, auto* resp) {
        // Summing in int64 lets the range check catch a relative move past the int32 limits.
        // Example: position 500 with relative 1100 gives target 1600.
        const int64_t to = req.relative() ? int64_t{a.position} + req.position() : req.position();
        if (to < std::numeric_limits<int32_t>::min() || to > std::numeric_limits<int32_t>::max()) {
          return motionStatus(
              grpc::StatusCode::OUT_OF_RANGE,
              "ERROR_CODE_INVALID_CONFIG: target " + std::to_string(to) + " is out of range");
        }
        a.target = static_cast<int32_t>(to);
        // A target equal to the current position completes at once, with no polls needed.
        a.moving = a.target != a.position;
        a.rotating = false;
        a.stalled = false;
        // Resetting polls makes stallAtPoll count from the first GetState of this move.
        a.polls = 0;
        resp->set_target_position(a.target);
        return grpc::Status::OK;
      });
  onStepper<ap::StepperSetActualPositionRequest, ap::StepperSetActualPositionResponse>(
      station, st, "SetActualPosition", [](StepperAxis& a, const auto& req, auto*) {
        a.position = req.position();
        // During a move the target is kept, so the move continues from the redefined position.
        if (!a.moving) a.target = a.position;
        return grpc::Status::OK;
      });
  onStepper<ap::StepperReferenceSearchRequest, ap::StepperReferenceSearchResponse>(
      station, st, "ReferenceSearch", [](StepperAxis& a, const auto& req, auto* resp) {
        switch (req.command()) {
          case ap::STEPPER_REF_SEARCH_START:
            a.homing = true;
            // START restarts the countdown even if a search is already running.
            a.homingLeft = a.homingPolls;
            resp->set_in_progress(true);
            return grpc::Status::OK;
          case ap::STEPPER_REF_SEARCH_STOP:
            a.homing = false;
            return grpc::Status::OK;
          case ap::STEPPER_REF_SEARCH_STATUS:
            // With homingPolls 2, the first two STATUS calls count down to 0 and report in
            // progress. The third ends the search, zeroes position and target, and reports false.
            // STATUS with no search running changes nothing.
            if (a.homing && a.homingLeft > 0) {
              --a.homingLeft;
            } else if (a.homing) {
              a.homing = false;
              a.position = 0;
              a.target = 0;
            }
            resp->set_in_progress(a.homing);
            return grpc::Status::OK;
          default:
            return invalid("no reference search command");
        }
      });
  onStepper<ap::StepperGetStateRequest, ap::StepperGetStateResponse>(
      station, st, "GetState", [](StepperAxis& a, const auto&, auto* resp) {
        // Each GetState advances motion before reporting, so the reply shows the position after
        // this poll.
        advance(a);
        resp->set_actual_position(a.position);
        resp->set_target_position(a.target);
        resp->set_actual_velocity(a.velocity);
        resp->set_moving(a.moving);
        resp->set_target_reached(!a.moving && a.position == a.target);
        resp->set_stalled(a.stalled);
        return grpc::Status::OK;
      });
}

FakeStepper::~FakeStepper() = default;

void FakeStepper::add(const std::string& location, StepperAxis axis) {
  std::lock_guard<std::mutex> l(state_->mu);
  // A second add at the same location replaces the earlier axis.
  state_->byLocation[location] = std::move(axis);
}

StepperAxis FakeStepper::axis(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->byLocation.find(location);
  // An unknown location yields a default-constructed axis rather than an error.
  return it == state_->byLocation.end() ? StepperAxis() : it->second;
}

void FakeStepper::fail(const std::string& call, grpc::Status st) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (st.ok()) {
    state_->failures.erase(call);
  } else {
    state_->failures[call] = std::move(st);
  }
}

// ---- WiFi radios

AccessPoint accessPoint(const std::string& ssid, const std::string& bssid, double signalDbm,
                        const std::string& psk) {
  AccessPoint a;
  a.heard.set_ssid(ssid);
  a.heard.set_bssid(bssid);
  a.heard.set_frequency_mhz(2437);
  a.heard.set_channel(6);
  a.heard.set_signal_dbm(signalDbm);
  // Security is judged only by whether a key is given; every access point built here sits on 2437
  // MHz, channel 6.
  a.heard.set_security(psk.empty() ? "open" : "WPA2-PSK");
  if (!psk.empty()) {
    a.heard.add_key_mgmt("WPA-PSK");
    a.heard.add_pairwise_ciphers("CCMP");
  }
  a.psk = psk;
  return a;
}

struct FakeWifi::State : Devices<WifiRadio> {};

FakeWifi::FakeWifi(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  const std::shared_ptr<Devices<WifiRadio>> st = state_;
  // Returns the first access point with the SSID, so a later duplicate is never joined. The
  // pointer is into inRange and is used while mu is held.
  auto find = [](WifiRadio& r, const std::string& ssid) -> const AccessPoint* {
    for (const auto& a : r.inRange)
      if (a.heard.ssid() == ssid) return &a;
    return nullptr;
  };
  onRadio<ap::WifiScanRequest, ap::WifiScanResponse>(station, st, "Scan",
                                                     [](WifiRadio& r, const auto&, auto* resp) {
                                                       // Every access point in range is listed, in inRange
                                                       // order.
                                                       for (const auto& a : r.inRange)
                                                         *resp->add_results() = a.heard;
                                                       return grpc::Status::OK;
                                                     });
  onRadio<ap::WifiConnectRequest, ap::WifiConnectResponse>(
      station, st, "Connect", [find](WifiRadio& r, const auto& req, auto* resp) {
        const AccessPoint* a = find(r, req.ssid());
        if (a == nullptr) {
          return motionStatus(
              grpc::StatusCode::NOT_FOUND,
              "ERROR_CODE_WIFI_ASSOC_FAILED: no network " + req.ssid() + " in range");
        }
        // The keys are compared exactly, so joining an open network needs an empty psk in the
        // request.
        if (a->psk != req.psk()) {
          return motionStatus(grpc::StatusCode::FAILED_PRECONDITION,
                              "ERROR_CODE_WIFI_ASSOC_FAILED: the access point refused the key");
        }
        // A second Connect replaces the joined SSID without a Disconnect.
        r.joined = req.ssid();
        ap::NetworkInterfaceStatus* n = resp->mutable_network();
        n->set_interface_name("wlan0");
        n->set_mac_address("02:00:00:00:00:01");
        n->set_link_up(true);
        n->set_mode("wifi-sta");
        n->set_ip_address("192.168.4.23");
        n->set_subnet("192.168.4.23/24");
        n->set_gateway("192.168.4.1");
        resp->set_bssid(a->heard.bssid());
        resp->set_signal_dbm(a->heard.signal_dbm());
        return grpc::Status::OK;
      });
  onRadio<ap::WifiDisconnectRequest, ap::WifiDisconnectResponse>(
      station, st, "Disconnect", [](WifiRadio& r, const auto&, auto* resp) {
        // Always OK; was_connected tells whether any SSID was joined.
        resp->set_was_connected(r.joined.has_value());
        r.joined.reset();
        return grpc::Status::OK;
      });
  onRadio<ap::GetWifiLinkStatsRequest, ap::GetWifiLinkStatsResponse>(
      station, st, "GetWifiLinkStats", [find](WifiRadio& r, const auto&, auto* resp) {
        // If nothing is joined, or the joined SSID has left inRange, the reply is OK with
        // `connected` unset and no stats.
        const AccessPoint* a = r.joined ? find(r, *r.joined) : nullptr;
        if (a == nullptr) return grpc::Status::OK;
        resp->set_connected(true);
        ap::WifiLinkStats* s = resp->mutable_stats();
        *s = r.link;
        s->set_ssid(a->heard.ssid());
        s->set_bssid(a->heard.bssid());
        s->set_frequency_mhz(a->heard.frequency_mhz());
        s->set_signal_dbm(a->heard.signal_dbm());
        return grpc::Status::OK;
      });
}

FakeWifi::~FakeWifi() = default;

void FakeWifi::add(const std::string& location, WifiRadio radio) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->byLocation[location] = std::move(radio);
}

WifiRadio FakeWifi::radio(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->byLocation.find(location);
  // An unknown location yields an empty radio.
  return it == state_->byLocation.end() ? WifiRadio() : it->second;
}

void FakeWifi::fail(const std::string& call, grpc::Status st) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (st.ok()) {
    state_->failures.erase(call);
  } else {
    state_->failures[call] = std::move(st);
  }
}

}  // namespace testkit
