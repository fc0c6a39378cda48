// Peripherals of a FakeStation: its inventory (ListPeripherals), GPIO
// interfaces and relay boards, each answering as a Station does for the
// location its session was opened at. A test describes the hardware and
// reads back what the calls did; a call of one kind can be made to fail
// with a status. For a reply no model gives, script the station directly:
// a later script of the same method replaces the model's.
//
//   testkit::FakeStation station;
//   testkit::FakeInventory inventory(station);
//   testkit::FakeGpio gpio(station);
//   inventory.add("dut_io.gpio0", ap::PROTOCOL_TYPE_GPIO);
//   gpio.add("dut_io.gpio0", {testkit::gpioPin(4, "pwrbtn")});
//   ... the client opens "dut_io.gpio0" and calls GpioService ...
//   EXPECT_EQ(gpio.pins("dut_io.gpio0")[0].level(), ap::PIN_LEVEL_HIGH);
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik/appliance/v1/gpio.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"
#include "tavrik/appliance/v1/relay.pb.h"
#include "testing/fakestation.h"

namespace testkit {

namespace ap = tavrik::appliance::v1;

// The Station's peripheral inventory, listed in the order added, whatever
// the request's filters (present and missing entries alike).
class FakeInventory {
 public:
  explicit FakeInventory(FakeStation& station);
  ~FakeInventory();

  void add(const std::string& location, ap::ProtocolType type,
           ap::PeripheralState state = ap::PERIPHERAL_STATE_PRESENT);
  void add(ap::PeripheralEntry entry);
  // ListPeripherals fails with status from now on (OK restores).
  void fail(grpc::Status status);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A pin as ListPins lists it; level is its current level.
ap::PinInfo gpioPin(uint32_t pin, const std::string& name,
                    ap::PinDirection direction = ap::PIN_DIRECTION_INPUT,
                    ap::PinLevel level = ap::PIN_LEVEL_LOW, bool configured = true);

// What a WatchStream sends after the current level of each watched pin.
struct WatchScript {
  std::vector<ap::GpioPinEvent> events;  // heartbeats among them as the test likes
  // Runs once every frame is sent (a test interrupts the client here).
  std::function<void()> sent;
  // Keep the stream open until the client cancels it; otherwise end it
  // with status.
  bool hold = true;
  grpc::Status status = grpc::Status::OK;
};

// GPIO interfaces. ReadPin and WritePin of a pin not listed fail
// NOT_FOUND; WritePin of a pin that is not an output fails
// FAILED_PRECONDITION; SetConfig replaces a pin's whole configuration.
class FakeGpio {
 public:
  explicit FakeGpio(FakeStation& station);
  ~FakeGpio();

  void add(const std::string& location, std::vector<ap::PinInfo> pins);
  // The pins of an interface as the calls left them.
  std::vector<ap::PinInfo> pins(const std::string& location) const;
  // The call of that name ("ReadPin", "WatchStream", ...) fails with status
  // on every interface from now on (OK restores).
  void fail(const std::string& call, grpc::Status status);
  void watch(WatchScript script);

  struct State;  // what the scripts share

 private:
  std::shared_ptr<State> state_;
};

// A relay channel; no state makes ReadChannels leave it out and
// ReadChannel answer without a state.
struct RelayChannel {
  uint32_t number = 0;
  std::string name;
  std::optional<bool> on = false;
};

// Relay boards. SetConfig renames the channels it names and answers with
// them; WriteChannel answers with the state it set.
class FakeRelay {
 public:
  explicit FakeRelay(FakeStation& station);
  ~FakeRelay();

  void add(const std::string& location, std::vector<RelayChannel> channels);
  std::vector<RelayChannel> channels(const std::string& location) const;
  void fail(const std::string& call, grpc::Status status);

  struct State;  // what the scripts share

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testkit
