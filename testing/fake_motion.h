// Stepper axes and WiFi radios of a FakeStation, answering as a Station
// does for the location its session was opened at. Their state moves
// between polls: a move covers `stride` microsteps at each GetState, a
// reference search stays in progress for `homingPolls` STATUS calls, and a
// radio is associated from a good Connect until Disconnect. A test
// describes the hardware, runs the verbs and reads back what the calls did;
// a call of one kind can be made to fail with a status. For a reply no model
// gives, script the station directly: a later script of the same method
// replaces the model's.
//
//   testkit::FakeStation station;
//   testkit::FakeStepper stepper(station);
//   stepper.add("axis0", {.config = testkit::stepperGeometry(200, 16)});
//   ... the client opens "axis0", calls MoveTo and polls GetState ...
//   EXPECT_EQ(stepper.axis("axis0").position, 1600);
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/appliance/v1/network.pb.h"
#include "tavrik/appliance/v1/stepper.pb.h"
#include "testing/fakestation.h"

namespace testkit {

namespace ap = tavrik::appliance::v1;

// A driver's configuration with the given geometry and modest parameters.
ap::StepperGetConfigResponse stepperGeometry(uint32_t stepsPerRev, uint32_t microstepResolution);

// One axis as its driver reports it.
struct StepperAxis {
  ap::StepperGetConfigResponse config;
  int32_t position = 0;
  int32_t target = 0;
  int32_t velocity = 0;
  bool moving = false;
  bool rotating = false;  // moving without a target, until Stop
  bool stalled = false;
  // Microsteps a move or rotation covers between two GetState calls.
  int32_t stride = 400;
  // The GetState call (counted from 1 within a move) at which the motor
  // stalls where it is; 0: never.
  int stallAtPoll = 0;
  int polls = 0;  // GetState calls of the current move
  // STATUS calls for which a started reference search stays in progress;
  // at its end the axis stands at 0.
  int homingPolls = 2;
  bool homing = false;
  int homingLeft = 0;
};

class FakeStepper {
 public:
  explicit FakeStepper(FakeStation& station);
  ~FakeStepper();

  void add(const std::string& location, StepperAxis axis);
  // The axis as the calls left it.
  StepperAxis axis(const std::string& location) const;
  // The call of that name ("GetState", "MoveTo", ...) fails with status
  // from now on (OK restores).
  void fail(const std::string& call, grpc::Status status);

  struct State;  // what the scripts share

 private:
  std::shared_ptr<State> state_;
};

// An access point within the radio's range.
struct AccessPoint {
  ap::WifiScanResult heard;  // as Scan lists it
  std::string psk;           // "" for an open network
};

// An access point heard with the usual fields filled.
AccessPoint accessPoint(const std::string& ssid, const std::string& bssid, double signalDbm,
                        const std::string& psk = "");

// A radio in client-station mode. Scan lists the access points in range;
// Connect joins the one with the SSID when the key matches (else fails
// with ERROR_CODE_WIFI_ASSOC_FAILED) and answers with the interface
// "wlan0" addressed at 192.168.4.23/24; GetWifiLinkStats reports the
// joined access point on top of `link` (rates and counters).
struct WifiRadio {
  std::vector<AccessPoint> inRange;
  ap::WifiLinkStats link;
  std::optional<std::string> joined;  // the SSID associated with
};

class FakeWifi {
 public:
  explicit FakeWifi(FakeStation& station);
  ~FakeWifi();

  void add(const std::string& location, WifiRadio radio);
  WifiRadio radio(const std::string& location) const;
  void fail(const std::string& call, grpc::Status status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
