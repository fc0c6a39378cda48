// The pins of one open GPIO interface as one ListPins reply gives them: a
// pin token turned into a pin number, and a pin number into its name.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/internal/peripheral/session.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/gpio.pb.h"

namespace periphargs {

namespace ap = tavrik::appliance::v1;

class pinIndex {
 public:
  pinIndex() = default;
  explicit pinIndex(google::protobuf::RepeatedPtrField<ap::PinInfo> pins);

  // Every pin of the reply, configured or not, in reply order.
  const google::protobuf::RepeatedPtrField<ap::PinInfo>& pins() const { return pins_; }

  // A number (parseUint32) is that pin, not checked against the listing;
  // else a name ignoring case (of two pins sharing a name, the later);
  // else "unknown pin %q — known pins: %s".
  errs::Result<uint32_t> resolve(std::string_view token) const;
  // The pin's name as listed ("" for none or an unlisted pin).
  const std::string& nameOf(uint32_t pin) const;
  // "name (n)", or "n" for a pin without a name; safe for a terminal.
  std::string label(uint32_t pin) const;
  // Whether a pin of that number is declared in the Station's configuration.
  bool configured(uint32_t pin) const { return configured_.count(pin) > 0; }
  // The names that are not empty, in reply order.
  std::vector<std::string> names() const;
  // Those names joined by ", ", safe for a terminal.
  std::string knownNames() const;

 private:
  google::protobuf::RepeatedPtrField<ap::PinInfo> pins_;
  std::unordered_map<std::string, uint32_t> nameToPin_;  // lower case
  std::unordered_map<uint32_t, std::string> pinToName_;
  std::set<uint32_t> configured_;
};

// One ListPins on the session; a failure is "GpioService.ListPins: %w".
errs::Result<pinIndex> loadPinIndex(const peripheral::PeripheralSession& session);

}  // namespace periphargs
