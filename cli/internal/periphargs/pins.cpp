/*
 * Builds a pinIndex from one ListPins reply: the constructor fills a lower-cased name-to-pin map,
 * a pin-to-name map and a set of configured pins, and resolve, nameOf, label and configured answer
 * from those maps, while names walks the kept reply.
 */
#include "cli/internal/periphargs/pins.h"

#include "cli/internal/periphargs/values.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/appliance/v1/gpio.grpc.pb.h"

namespace periphargs {

pinIndex::pinIndex(google::protobuf::RepeatedPtrField<ap::PinInfo> pins) : pins_(std::move(pins)) {
  for (const ap::PinInfo& p : pins_) {
    // A later pin overwrites an earlier one with the same lower-cased name, so with PwrBtn on 4
    // and pwrbtn on 6, "PWRBTN" resolves to 6.
    if (!p.name().empty()) nameToPin_[textfmt::toLower(p.name())] = p.pin();
    // Unnamed pins are stored with "", which nameOf and label treat like an unlisted pin.
    pinToName_[p.pin()] = p.name();
    if (p.configured()) configured_.insert(p.pin());
  }
}

errs::Result<uint32_t> pinIndex::resolve(std::string_view token) const {
  // Numbers are tried before names, so a pin named "7" resolves to pin 7, not to that pin.
  if (auto n = parseUint32(token)) return *n;
  if (auto it = nameToPin_.find(textfmt::toLower(token)); it != nameToPin_.end()) {
    return it->second;
  }
  return errs::New("unknown pin " + textfmt::quote(token) + " — known pins: " + knownNames());
}

const std::string& pinIndex::nameOf(uint32_t pin) const {
  // Static so the returned reference stays valid for pins with no entry.
  static const std::string kNone;
  auto it = pinToName_.find(pin);
  return it == pinToName_.end() ? kNone : it->second;
}

std::string pinIndex::label(uint32_t pin) const {
  const std::string& name = nameOf(pin);
  if (name.empty()) return std::to_string(pin);
  return textfmt::terminalSafe(name) + " (" + std::to_string(pin) + ")";
}

std::vector<std::string> pinIndex::names() const {
  std::vector<std::string> out;
  for (const ap::PinInfo& p : pins_)
    if (!p.name().empty()) out.push_back(p.name());
  return out;
}

std::string pinIndex::knownNames() const {
  return textfmt::terminalSafe(textfmt::join(names(), ", "));
}

errs::Result<pinIndex> loadPinIndex(const peripheral::PeripheralSession& session) {
  ap::GpioListPinsResponse resp;
  if (auto err = session.call(&ap::GpioService::Stub::ListPins,
                              session.request<ap::GpioListPinsRequest>(), &resp)) {
    return errs::Wrap("GpioService.ListPins: ", err);
  }
  return pinIndex(std::move(*resp.mutable_pins()));
}

}  // namespace periphargs
