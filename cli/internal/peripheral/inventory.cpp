/*
 * Inventory predicates over PeripheralEntry messages. An entry counts as present when its status
 * state equals PRESENT, and the listing and name-scan filters build on that. imageRef reads the
 * hardware location of software entries only.
 */
#include "cli/internal/peripheral/inventory.h"

namespace peripheral {

bool isPresent(const ap::PeripheralEntry& entry) {
  return entry.status().state() == ap::PERIPHERAL_STATE_PRESENT;
}

bool isListed(const ap::PeripheralEntry& entry, bool showMissing) {
  return showMissing || isPresent(entry);
}

std::vector<ap::PeripheralEntry> nameScanEntries(const Entries& entries, ap::ProtocolType kind) {
  std::vector<ap::PeripheralEntry> out;
  // Without this guard, entries that lack an interface (kind 0) would match.
  if (kind == ap::PROTOCOL_TYPE_UNSPECIFIED) return out;
  for (const auto& e : entries)
    if (isPresent(e) && e.interface().type() == kind) out.push_back(e);
  return out;
}

std::string imageRef(const ap::PeripheralEntry& entry) {
  if (entry.interface().type() != ap::PROTOCOL_TYPE_SOFTWARE) return "";
  return entry.hardware_location();
}

}  // namespace peripheral
