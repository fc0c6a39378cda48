/*
 * Tests the inventory predicates on entries built by a helper that can leave the status or
 * interface message unset. Rows cover every state and a missing status for presence and listing. A
 * mixed inventory checks the name scan's filter and order, and software entries are set against
 * other kinds for image references.
 */
#include "cli/internal/peripheral/inventory.h"

#include <gtest/gtest.h>

#include <optional>

namespace peripheral {
namespace {

// An entry; a state or kind left out leaves its message absent.
ap::PeripheralEntry entry(const std::string& location, std::optional<ap::PeripheralState> state,
                          std::optional<ap::ProtocolType> kind,
                          const std::string& hardwareLocation = "") {
  ap::PeripheralEntry e;
  e.set_location(location);
  // Skipped when state is nullopt, so the entry has no status at all rather than an unspecified
  // one.
  if (state) e.mutable_status()->set_state(*state);
  if (kind) e.mutable_interface()->set_type(*kind);
  // Always set, even to empty, which imageRef treats as naming no image.
  e.set_hardware_location(hardwareLocation);
  return e;
}

// Presence and listing without missing entries must agree on every row.
TEST(Inventory, OnlyPresentEntriesAreListedUnlessMissingOnesAreAsked) {
  struct Case {
    std::string name;
    ap::PeripheralEntry e;
    bool present;
  };
  const Case cases[] = {
      {"present", entry("a", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_GPIO), true},
      {"absent", entry("a", ap::PERIPHERAL_STATE_ABSENT, ap::PROTOCOL_TYPE_GPIO), false},
      {"unused", entry("a", ap::PERIPHERAL_STATE_UNUSED, ap::PROTOCOL_TYPE_GPIO), false},
      {"unspecified", entry("a", ap::PERIPHERAL_STATE_UNSPECIFIED, ap::PROTOCOL_TYPE_GPIO), false},
      {"no status", entry("a", std::nullopt, ap::PROTOCOL_TYPE_GPIO), false},
      {"unknown state", entry("a", static_cast<ap::PeripheralState>(9), std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPresent(c.e), c.present);
    EXPECT_EQ(isListed(c.e, false), c.present);
    // With showMissing, every entry is listed whatever its state.
    EXPECT_TRUE(isListed(c.e, true));
  }
}

TEST(Inventory, NameScanReadsPresentEntriesOfItsKindInOrder) {
  // Two present GPIO entries sit apart, with an absent, a status-less and a kind-less entry
  // between them, so the scan must keep order and skip the rest.
  Entries entries;
  *entries.Add() = entry("dut_io.gpio0", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_GPIO);
  *entries.Add() = entry("relays.relay0", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_RELAY);
  *entries.Add() = entry("spare.gpio0", ap::PERIPHERAL_STATE_ABSENT, ap::PROTOCOL_TYPE_GPIO);
  *entries.Add() = entry("bare.gpio0", std::nullopt, ap::PROTOCOL_TYPE_GPIO);
  *entries.Add() = entry("nokind", ap::PERIPHERAL_STATE_PRESENT, std::nullopt);
  *entries.Add() = entry("aux.gpio1", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_GPIO);

  struct Case {
    ap::ProtocolType kind;
    std::vector<std::string> locations;
  };
  const Case cases[] = {
      {ap::PROTOCOL_TYPE_GPIO, {"dut_io.gpio0", "aux.gpio1"}},
      {ap::PROTOCOL_TYPE_RELAY, {"relays.relay0"}},
      {ap::PROTOCOL_TYPE_UART, {}},
      {ap::PROTOCOL_TYPE_UNSPECIFIED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> got;
    // Compared by location only, which is enough to check both filter and order.
    for (const auto& e : nameScanEntries(entries, c.kind)) got.push_back(e.location());
    EXPECT_EQ(got, c.locations);
  }
}

// An image needs the software kind; presence plays no part.
TEST(Inventory, OnlySoftwareEntriesWithAHardwareLocationNameAnImage) {
  struct Case {
    std::string name;
    ap::PeripheralEntry e;
    std::string image;
  };
  // The same reference is expected back unchanged, whether the entry is present or absent.
  const std::string ref = "registry.example/org/sensor:1.2";
  const Case cases[] = {
      {"software", entry("sim.sw0", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_SOFTWARE, ref),
       ref},
      {"software, absent too",
       entry("sim.sw0", ap::PERIPHERAL_STATE_ABSENT, ap::PROTOCOL_TYPE_SOFTWARE, ref), ref},
      {"software without a location",
       entry("sim.sw0", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_SOFTWARE), ""},
      {"another kind",
       entry("usb.uart0", ap::PERIPHERAL_STATE_PRESENT, ap::PROTOCOL_TYPE_UART, "/dev/ttyUSB0"),
       ""},
      {"no interface", entry("x", ap::PERIPHERAL_STATE_PRESENT, std::nullopt, ref), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imageRef(c.e), c.image);
  }
}

}  // namespace
}  // namespace peripheral
