/*
 * Fakes for the station's peripheral inventory, GPIO and relay services, scripted on a
 * FakeStation. Each fake keeps its data in a State behind a shared_ptr that the handlers capture,
 * guarded by one mutex that handlers and public methods both take. GPIO and relay calls first
 * return any failure scripted for the call name, then resolve the request's handle to the location
 * the station gives for it and run against the pins or channels stored there. The GPIO watch
 * stream copies what it needs under the lock and writes its frames after releasing it.
 */
#include "testing/fake_peripherals.h"

#include <map>
#include <mutex>

namespace testkit {

namespace {

constexpr char kGpio[] = "/tavrik.appliance.v1.GpioService/";
constexpr char kRelay[] = "/tavrik.appliance.v1.RelayService/";

grpc::Status peripheralStatus(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// Failures scripted by call name.
class Failures {
 public:
  // An OK status clears the call's failure; any other status replaces the one stored for it.
  void set(const std::string& call, grpc::Status st) {
    if (st.ok()) {
      byCall_.erase(call);
    } else {
      byCall_[call] = std::move(st);
    }
  }
  // The pointer is into the map and stays valid only until the next set for that call. Callers use
  // it while holding their State's mutex.
  const grpc::Status* find(const std::string& call) const {
    auto it = byCall_.find(call);
    return it == byCall_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, grpc::Status> byCall_;
};

}  // namespace

// ---- inventory

struct FakeInventory::State {
  std::mutex mu;
  std::vector<ap::PeripheralEntry> entries;
  // A single failure covers ListPeripherals; it stays until fail is called again with OK.
  grpc::Status failure = grpc::Status::OK;
};

FakeInventory::FakeInventory(FakeStation& station) : state_(std::make_shared<State>()) {
  station.onUnary<ap::ListPeripheralsRequest, ap::ListPeripheralsResponse>(
      "/tavrik.appliance.v1.PeripheralService/ListPeripherals",
      [st = state_](const ap::ListPeripheralsRequest&, ap::ListPeripheralsResponse* resp,
                    const CallInfo&) {
        std::lock_guard<std::mutex> l(st->mu);
        if (!st->failure.ok()) return st->failure;
        // Entries are listed in the order they were added, duplicates included.
        for (const auto& e : st->entries) *resp->add_peripherals() = e;
        return grpc::Status::OK;
      });
}

FakeInventory::~FakeInventory() = default;

void FakeInventory::add(const std::string& location, ap::ProtocolType type,
                        ap::PeripheralState state) {
  ap::PeripheralEntry e;
  e.set_location(location);
  e.mutable_interface()->set_type(type);
  e.mutable_status()->set_state(state);
  // Builds a minimal entry holding only location, interface type and state.
  add(std::move(e));
}

void FakeInventory::add(ap::PeripheralEntry entry) {
  std::lock_guard<std::mutex> l(state_->mu);
  // Appends without checking the location, so adding the same location twice lists it twice.
  state_->entries.push_back(std::move(entry));
}

void FakeInventory::fail(grpc::Status status) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->failure = std::move(status);
}

// ---- GPIO

ap::PinInfo gpioPin(uint32_t pin, const std::string& name, ap::PinDirection direction,
                    ap::PinLevel level, bool configured) {
  ap::PinInfo p;
  p.set_pin(pin);
  p.set_name(name);
  p.set_level(level);
  p.set_configured(configured);
  // The config carries the same pin number; the direction is stored only in the config.
  p.mutable_config()->set_pin(pin);
  p.mutable_config()->set_direction(direction);
  return p;
}

struct FakeGpio::State {
  std::mutex mu;
  const FakeStation* station = nullptr;
  // Pins per location, searched in vector order; any handler may change them.
  std::map<std::string, std::vector<ap::PinInfo>> interfaces;
  Failures failures;
  // Copied by each WatchStream when it starts, so a later watch() affects only streams opened
  // after it.
  WatchScript watch;

  // The pins of the session's interface, or the status of a call that
  // cannot reach one. Holds mu.
  std::vector<ap::PinInfo>* pinsOf(const ap::PeripheralHandle& handle, grpc::Status* st) {
    // A location with no pins added gets the INVALID_HANDLE status below.
    auto it = interfaces.find(station->locationOf(handle.id()));
    if (it == interfaces.end()) {
      *st = peripheralStatus(grpc::StatusCode::INVALID_ARGUMENT,
                             "ERROR_CODE_INVALID_HANDLE: no GPIO interface is open on the handle");
      return nullptr;
    }
    return &it->second;
  }
  // Linear search that returns the first pin with the number, so a duplicate number is never
  // reached.
  static ap::PinInfo* find(std::vector<ap::PinInfo>& pins, uint32_t pin) {
    for (auto& p : pins)
      if (p.pin() == pin) return &p;
    return nullptr;
  }
};

namespace {

grpc::Status pinNotFound(uint32_t pin) {
  return peripheralStatus(grpc::StatusCode::NOT_FOUND,
                          "ERROR_CODE_PIN_NOT_FOUND: no pin " + std::to_string(pin));
}

// Scripts one unary GpioService call with the interface's pins in hand.
template <class Req, class Resp>
void onGpio(FakeStation& station, const std::shared_ptr<FakeGpio::State>& st,
            const std::string& call,
            std::function<grpc::Status(std::vector<ap::PinInfo>&, const Req&, Resp*)> fn) {
  station.onUnary<Req, Resp>(kGpio + call,
                             [st, call, fn](const Req& req, Resp* resp, const CallInfo&) {
                               std::lock_guard<std::mutex> l(st->mu);
                               // As with the motion fakes, the scripted failure wins over handle
                               // resolution, and it is not consumed.
                               if (const grpc::Status* failure = st->failures.find(call))
                                 return *failure;
                               grpc::Status bad;
                               auto* pins = st->pinsOf(req.handle(), &bad);
                               if (pins == nullptr) return bad;
                               return fn(*pins, req, resp);
                             });
}

}  // namespace

FakeGpio::FakeGpio(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  using Pins = std::vector<ap::PinInfo>;
  onGpio<ap::GpioListPinsRequest, ap::GpioListPinsResponse>(
      station, state_, "ListPins", [](Pins& pins, const auto&, auto* resp) {
        for (const auto& p : pins) *resp->add_pins() = p;
        return grpc::Status::OK;
      });
  onGpio<ap::GpioReadPinRequest, ap::GpioReadPinResponse>(
      station, state_, "ReadPin", [](Pins& pins, const auto& req, auto* resp) {
        ap::PinInfo* p = State::find(pins, req.pin());
        if (p == nullptr) return pinNotFound(req.pin());
        resp->set_level(p->level());
        return grpc::Status::OK;
      });
  onGpio<ap::GpioReadPinsRequest, ap::GpioReadPinsResponse>(
      station, state_, "ReadPins", [](Pins& pins, const auto&, auto* resp) {
        for (const auto& p : pins) {
          ap::PinValue* v = resp->add_pin_states();
          v->set_pin(p.pin());
          v->set_level(p.level());
        }
        return grpc::Status::OK;
      });
  onGpio<ap::GpioGetConfigRequest, ap::GpioGetConfigResponse>(
      station, state_, "GetConfig", [](Pins& pins, const auto& req, auto* resp) {
        // Unknown pins and pins without a config are skipped without error, so the reply can hold
        // fewer entries than were asked.
        for (uint32_t pin : req.pin_ids()) {
          ap::PinInfo* p = State::find(pins, pin);
          if (p != nullptr && p->has_config()) *resp->add_pins() = p->config();
        }
        return grpc::Status::OK;
      });
  onGpio<ap::GpioSetConfigRequest, ap::GpioSetConfigResponse>(
      station, state_, "SetConfig", [](Pins& pins, const auto& req, auto* resp) {
        for (const ap::PinConfig& c : req.pins()) {
          ap::PinInfo* p = State::find(pins, c.pin());
          // Pins are updated in request order, so a failure on an unknown pin leaves the earlier
          // ones already changed. The configured flag is not touched.
          if (p == nullptr) return pinNotFound(c.pin());
          *p->mutable_config() = c;
          *resp->add_updated_pins() = c;
        }
        return grpc::Status::OK;
      });
  onGpio<ap::GpioWritePinRequest, ap::GpioWritePinResponse>(
      station, state_, "WritePin", [](Pins& pins, const auto& req, auto*) {
        ap::PinInfo* p = State::find(pins, req.pin());
        if (p == nullptr) return pinNotFound(req.pin());
        // The direction comes from the stored config, so a pin must carry an OUTPUT config before
        // it can be written.
        if (p->config().direction() != ap::PIN_DIRECTION_OUTPUT) {
          return peripheralStatus(
              grpc::StatusCode::FAILED_PRECONDITION,
              "ERROR_CODE_INVALID_CONFIG: pin " + std::to_string(req.pin()) + " is not an output");
        }
        p->set_level(req.level());
        return grpc::Status::OK;
      });
  station.onServerStream<ap::GpioWatchStreamRequest, ap::GpioPinEvent>(
      std::string(kGpio) + "WatchStream",
      [st = state_](const ap::GpioWatchStreamRequest& req, Writer<ap::GpioPinEvent>& w) {
        std::vector<ap::GpioPinEvent> frames;
        WatchScript script;
        {
          std::lock_guard<std::mutex> l(st->mu);
          if (const grpc::Status* failure = st->failures.find("WatchStream")) return *failure;
          grpc::Status bad;
          auto* pins = st->pinsOf(req.handle(), &bad);
          if (pins == nullptr) return bad;
          // The current level of each watched pin first, with no edge.
          auto current = [&](const ap::PinInfo& p) {
            ap::GpioPinEvent& e = frames.emplace_back();
            e.set_pin(p.pin());
            e.set_level(p.level());
          };
          // With no pins requested, every configured pin is reported. Otherwise the requested pins
          // are reported in request order, and unknown ones are skipped.
          if (req.pins().empty()) {
            for (const auto& p : *pins)
              if (p.configured()) current(p);
          } else {
            for (const auto& watched : req.pins()) {
              if (const ap::PinInfo* p = State::find(*pins, watched.pin())) current(*p);
            }
          }
          // Copying the script means the sent callback and the hold run without the lock.
          script = st->watch;
        }
        frames.insert(frames.end(), script.events.begin(), script.events.end());
        for (const auto& f : frames) {
          // A failed write ends the stream as CANCELLED, and the rest of the frames and the sent
          // callback are skipped.
          if (!w.write(f)) return grpc::Status::CANCELLED;
        }
        // sent runs only after every frame has been written.
        if (script.sent) script.sent();
        if (!script.hold) return script.status;
        // A held stream sleeps in hour-long waits until sleepFor returns false, then ends as
        // CANCELLED.
        while (w.sleepFor(std::chrono::hours(1))) {
        }
        return grpc::Status::CANCELLED;
      });
}

FakeGpio::~FakeGpio() = default;

void FakeGpio::add(const std::string& location, std::vector<ap::PinInfo> pins) {
  std::lock_guard<std::mutex> l(state_->mu);
  // A second add at the same location replaces the earlier pins.
  state_->interfaces[location] = std::move(pins);
}

std::vector<ap::PinInfo> FakeGpio::pins(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->interfaces.find(location);
  // An unknown location yields an empty list.
  return it == state_->interfaces.end() ? std::vector<ap::PinInfo>() : it->second;
}

void FakeGpio::fail(const std::string& call, grpc::Status st) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->failures.set(call, std::move(st));
}

void FakeGpio::watch(WatchScript script) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->watch = std::move(script);
}

// ---- relays

struct FakeRelay::State {
  std::mutex mu;
  const FakeStation* station = nullptr;
  // Channels per location, searched by channel number.
  std::map<std::string, std::vector<RelayChannel>> boards;
  Failures failures;

  std::vector<RelayChannel>* channelsOf(const ap::PeripheralHandle& handle, grpc::Status* st) {
    // A location with no board added gets the INVALID_HANDLE status below.
    auto it = boards.find(station->locationOf(handle.id()));
    if (it == boards.end()) {
      *st = peripheralStatus(grpc::StatusCode::INVALID_ARGUMENT,
                             "ERROR_CODE_INVALID_HANDLE: no relay board is open on the handle");
      return nullptr;
    }
    return &it->second;
  }
  // Returns the first channel with the number.
  static RelayChannel* find(std::vector<RelayChannel>& channels, uint32_t number) {
    for (auto& c : channels)
      if (c.number == number) return &c;
    return nullptr;
  }
};

namespace {

grpc::Status channelNotFound(uint32_t number) {
  return peripheralStatus(grpc::StatusCode::NOT_FOUND,
                          "ERROR_CODE_CHANNEL_NOT_FOUND: no channel " + std::to_string(number));
}

template <class Req, class Resp>
void onRelay(FakeStation& station, const std::shared_ptr<FakeRelay::State>& st,
             const std::string& call,
             std::function<grpc::Status(std::vector<RelayChannel>&, const Req&, Resp*)> fn) {
  station.onUnary<Req, Resp>(kRelay + call,
                             [st, call, fn](const Req& req, Resp* resp, const CallInfo&) {
                               std::lock_guard<std::mutex> l(st->mu);
                               if (const grpc::Status* failure = st->failures.find(call))
                                 return *failure;
                               grpc::Status bad;
                               auto* channels = st->channelsOf(req.handle(), &bad);
                               if (channels == nullptr) return bad;
                               return fn(*channels, req, resp);
                             });
}

}  // namespace

FakeRelay::FakeRelay(FakeStation& station) : state_(std::make_shared<State>()) {
  state_->station = &station;
  using Channels = std::vector<RelayChannel>;
  onRelay<ap::RelayListChannelsRequest, ap::RelayListChannelsResponse>(
      station, state_, "ListChannels", [](Channels& channels, const auto&, auto* resp) {
        for (const auto& c : channels) {
          ap::ChannelInfo* info = resp->add_channels();
          info->set_number(c.number);
          info->set_name(c.name);
        }
        return grpc::Status::OK;
      });
  onRelay<ap::RelayReadChannelsRequest, ap::RelayReadChannelsResponse>(
      station, state_, "ReadChannels", [](Channels& channels, const auto&, auto* resp) {
        for (const auto& c : channels) {
          // Channels whose `on` holds no value are left out of the reply, so it can list fewer
          // channels than ListChannels.
          if (!c.on) continue;
          ap::ChannelState* s = resp->add_states();
          s->set_number(c.number);
          s->set_enabled(*c.on);
        }
        return grpc::Status::OK;
      });
  onRelay<ap::RelayReadChannelRequest, ap::RelayReadChannelResponse>(
      station, state_, "ReadChannel", [](Channels& channels, const auto& req, auto* resp) {
        RelayChannel* c = State::find(channels, req.channel_number());
        if (c == nullptr) return channelNotFound(req.channel_number());
        // A known channel with no value in `on` answers OK with no state set.
        if (c->on) {
          resp->mutable_state()->set_number(c->number);
          resp->mutable_state()->set_enabled(*c->on);
        }
        return grpc::Status::OK;
      });
  onRelay<ap::RelayWriteChannelRequest, ap::RelayWriteChannelResponse>(
      station, state_, "WriteChannel", [](Channels& channels, const auto& req, auto* resp) {
        RelayChannel* c = State::find(channels, req.state().number());
        if (c == nullptr) return channelNotFound(req.state().number());
        // The enabled value is stored and the request's state is echoed back unchanged.
        c->on = req.state().enabled();
        *resp->mutable_state() = req.state();
        return grpc::Status::OK;
      });
  onRelay<ap::RelaySetConfigRequest, ap::RelaySetConfigResponse>(
      station, state_, "SetConfig", [](Channels& channels, const auto& req, auto* resp) {
        // Names are applied in request order, so an unknown number leaves the earlier renames in
        // place.
        for (const ap::ChannelInfo& info : req.channels()) {
          RelayChannel* c = State::find(channels, info.number());
          if (c == nullptr) return channelNotFound(info.number());
          c->name = info.name();
          *resp->add_channels() = info;
        }
        return grpc::Status::OK;
      });
}

FakeRelay::~FakeRelay() = default;

void FakeRelay::add(const std::string& location, std::vector<RelayChannel> channels) {
  std::lock_guard<std::mutex> l(state_->mu);
  // A second add at the same location replaces the earlier board.
  state_->boards[location] = std::move(channels);
}

std::vector<RelayChannel> FakeRelay::channels(const std::string& location) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->boards.find(location);
  // An unknown location yields an empty list.
  return it == state_->boards.end() ? std::vector<RelayChannel>() : it->second;
}

void FakeRelay::fail(const std::string& call, grpc::Status st) {
  std::lock_guard<std::mutex> l(state_->mu);
  // An OK status clears the failure for that call name.
  state_->failures.set(call, std::move(st));
}

}  // namespace testkit
