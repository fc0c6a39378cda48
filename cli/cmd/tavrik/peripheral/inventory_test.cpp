/*
 * Unit tests for the inventory helpers: column fitting checked against worked widths, the
 * location, address, transport and protocol labels, and whole printed tables with their notices.
 * tableWidth recomputes a table's width independently of fitPeripheralRows, so each fitted result
 * can be checked in cells. rowsOfWidths builds two rows, the first with chosen widths. printed
 * drives printPeripheralTable into a string under a given TerminalInfo, which decides both
 * escaping and fitting.
 */
#include "cli/cmd/tavrik/peripheral/inventory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {
namespace {

// Used for multi-byte characters, which std::string(n, c) cannot repeat.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

int tableWidth(const std::vector<Row>& rows) {
  // These are the heading widths of LOCATION, HWADDR, NAME, TRANSPORT and STATUS, and each column
  // adds two cells of padding as in fitPeripheralRows. Every row passed in must have five cells.
  std::vector<int> w = {8, 6, 4, 9, 6};  // the headings
  for (const auto& r : rows) {
    for (size_t c = 0; c < w.size(); ++c) {
      w[c] = std::max(w[c], static_cast<int>(textfmt::displayWidth(r[c])));
    }
  }
  int sum = 0;
  for (int x : w) sum += x + 2;
  return sum;
}

// Rows whose columns have the given natural widths (each at least its heading).
std::vector<Row> rowsOfWidths(size_t location, size_t hwaddr, size_t name) {
  return {{std::string(location, 'l'), std::string(hwaddr, 'h'), std::string(name, 'n'),
           "transport", "present"},
          {"short", "10.0.0.5:502", "dut", "usb", "missing"}};
}

TEST(FitPeripheralRows, CutsHardwareAddressesFirstThenNames) {
  // The worked example: 20 + 30 + 25 + 9 + 7 and padding make 101 cells.
  auto rows = rowsOfWidths(20, 30, 25);
  // ASSERT stops the test if the starting width is off, since every expectation below depends on
  // the 21 cells of excess at width 80.
  ASSERT_EQ(tableWidth(rows), 101);
  auto fitted = fitPeripheralRows(rows, 80);
  // An excess of 21 takes HWADDR from 30 to max(9, 12) = 12, leaving 3.
  EXPECT_EQ(fitted[0][1], std::string(11, 'h') + "\u2026") << "HWADDR down to the floor of 12";
  // NAME goes from 25 to 22 cells: 21 characters and the ellipsis.
  EXPECT_EQ(fitted[0][2], std::string(21, 'n') + "\u2026") << "NAME takes the last 3";
  EXPECT_EQ(fitted[0][0], rows[0][0]) << "LOCATION is never cut";
  // The second row's cells are no wider than the new widths, 12 against 12 and 3 against 22, so it
  // is untouched.
  EXPECT_EQ(fitted[1], rows[1]) << "cells within the new widths keep their text";
  EXPECT_EQ(tableWidth(fitted), 80);
}

TEST(FitPeripheralRows, Widths) {
  struct Case {
    std::string name;
    size_t location, hwaddr, name_;
    int width;
    std::string wantHw;    // cut HWADDR of the first row, "" when whole
    std::string wantName;  // likewise
    int wantWidth;
  };
  const std::string e = "\u2026";
  // At width 100 the excess is 1, so HWADDR becomes 29 cells. With LOCATION 40 the table is 121
  // wide, and after HWADDR and NAME drop to 12 it is 121 - 18 - 13 = 90. With HWADDR 12 and NAME
  // 10, both at or under the floor, nothing moves and the width stays 108. With hwaddr 10 the
  // second row still makes HWADDR 12, so only NAME is cut from 30 to 12, giving 128 - 18 = 110.
  const Case cases[] = {
      {"fits: nothing cut", 20, 30, 25, 101, "", "", 101},
      {"one cell too wide: HWADDR gives it", 20, 30, 25, 100, std::string(28, 'h') + e, "", 100},
      {"both at the floor, still too wide", 40, 30, 25, 40, std::string(11, 'h') + e,
       std::string(11, 'n') + e, 90},
      {"columns of 12 or less are left alone", 60, 12, 10, 60, "", "", 108},
      {"a narrow HWADDR leaves the cut to NAME", 60, 10, 30, 100, "", std::string(11, 'n') + e,
       110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rowsOfWidths(c.location, c.hwaddr, c.name_);
    auto fitted = fitPeripheralRows(rows, c.width);
    // An empty want means the cell must come back unchanged.
    EXPECT_EQ(fitted[0][1], c.wantHw.empty() ? rows[0][1] : c.wantHw);
    EXPECT_EQ(fitted[0][2], c.wantName.empty() ? rows[0][2] : c.wantName);
    EXPECT_EQ(tableWidth(fitted), c.wantWidth);
  }
}

TEST(FitPeripheralRows, WideCharactersCountTwoCellsAndAreNeverSplit) {
  // 15 characters of two cells each: 30 cells of NAME.
  const std::string wide = repeat("\u6e2c", 15);
  // The HWADDR cell "-" keeps that column at its heading width of 6, under the floor, so only NAME
  // can be cut.
  std::vector<Row> rows = {{"dut_io[.gpio0]", "-", wide, "usb", "present"}};
  // Natural: 14 + 6 + 30 + 9 + 7 + 10 = 76; 8 cells too wide for 68.
  auto fitted = fitPeripheralRows(rows, 68);
  // NAME becomes 22 cells: ten wide characters (20 cells) fit beside "…";
  // an eleventh would need 23.
  EXPECT_EQ(fitted[0][2], repeat("\u6e2c", 10) + "\u2026");
  // The cell ends at 21 cells, not 22, because one cell is left unused rather than split a
  // character.
  EXPECT_EQ(textfmt::displayWidth(fitted[0][2]), 21u);
  // 76 - 30 + 21 = 67, one under the target of 68.
  EXPECT_EQ(tableWidth(fitted), 67) << "a wide character never straddles the edge";
}

TEST(PeripheralLabels, DisplayLocation) {
  struct Case {
    std::string peripheral, location;
    int count;
    std::string want;
  };
  // The short form needs count 1 and a location that starts with the peripheral name plus a dot. A
  // location equal to the name, a longer name sharing the prefix, and an empty peripheral all keep
  // the location as it is.
  const Case cases[] = {
      {"dut_io", "dut_io.gpio0", 1, "dut_io[.gpio0]"},
      {"dut_io", "dut_io.gpio0", 2, "dut_io.gpio0"},
      {"dut_io", "other.gpio0", 1, "other.gpio0"},
      {"dut_io", "dut_io", 1, "dut_io"},
      {"dut_io", "dut_iox.gpio0", 1, "dut_iox.gpio0"},
      {"", ".gpio0", 1, ".gpio0"},
  };
  for (const auto& c : cases) {
    ap::PeripheralEntry e;
    e.set_peripheral(c.peripheral);
    e.set_location(c.location);
    EXPECT_EQ(peripheralDisplayLocation(e, c.count), c.want) << c.location << " x" << c.count;
  }
}

TEST(PeripheralLabels, DescriptorAndHardwareAddress) {
  struct Case {
    std::string name;
    std::function<void(ap::PeripheralEntry&)> set;
    std::string address;  // descriptorAddress
    std::string hwaddr;   // hardwareAddress
  };
  // Each case sets up an entry through set and checks descriptorAddress and the hardwareAddress
  // fallback together.
  const Case cases[] = {
      {"no descriptor, no location", [](auto&) {}, "", "-"},
      {"no descriptor: the hardware location",
       [](auto& e) { e.set_hardware_location("ghcr.io/acme/probe:1"); }, "",
       "ghcr.io/acme/probe:1"},
      {"usb without serial",
       [](auto& e) {
         e.mutable_descriptor()->mutable_usb()->set_vid(0x403);
         e.mutable_descriptor()->mutable_usb()->set_pid(0x6014);
         // usb_path does not appear in the address; only vid, pid and serial do.
         e.mutable_descriptor()->mutable_usb()->set_usb_path("1-1.2");
       },
       "usb:0403:6014", "usb:0403:6014"},
      {"usb with serial, wide ids",
       [](auto& e) {
         e.mutable_descriptor()->mutable_usb()->set_vid(0x1d6b);
         // A pid above 0xffff prints in full, with five digits.
         e.mutable_descriptor()->mutable_usb()->set_pid(0x10002);
         e.mutable_descriptor()->mutable_usb()->set_serial("FT1234");
       },
       "usb:1d6b:10002:FT1234", "usb:1d6b:10002:FT1234"},
      {"platform path before name",
       [](auto& e) {
         e.mutable_descriptor()->mutable_platform()->set_device_path("/dev/gpiochip0");
         e.mutable_descriptor()->mutable_platform()->set_device_name("gpiochip0");
       },
       "/dev/gpiochip0", "/dev/gpiochip0"},
      {"platform name alone",
       [](auto& e) { e.mutable_descriptor()->mutable_platform()->set_device_name("spidev0.0"); },
       "spidev0.0", "spidev0.0"},
      {"empty platform address falls back",
       [](auto& e) {
         // mutable_platform creates an empty platform detail. The descriptor then exists but its
         // address is empty, so hardwareAddress falls back to the hardware location.
         e.mutable_descriptor()->mutable_platform();
         e.set_hardware_location("pci 0000:01");
       },
       "", "pci 0000:01"},
      {"network",
       [](auto& e) {
         e.mutable_descriptor()->mutable_network()->set_host("10.0.0.5");
         e.mutable_descriptor()->mutable_network()->set_port(502);
       },
       "10.0.0.5:502", "10.0.0.5:502"},
      {"empty network address still shows",
       [](auto& e) { e.mutable_descriptor()->mutable_network(); }, ":0", ":0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ap::PeripheralEntry e;
    c.set(e);
    EXPECT_EQ(descriptorAddress(e.has_descriptor() ? &e.descriptor_() : nullptr), c.address);
    EXPECT_EQ(hardwareAddress(e), c.hwaddr);
  }
}

TEST(PeripheralLabels, TransportAndProtocol) {
  ap::PeripheralDescriptor d;
  EXPECT_EQ(transportLabel(nullptr), "-");
  // A default descriptor has an unspecified transport, which labels as "-", the same as no
  // descriptor at all.
  EXPECT_EQ(transportLabel(&d), "-");
  d.set_transport(ap::TRANSPORT_TYPE_PCI);
  EXPECT_EQ(transportLabel(&d), "pci");
  // Values outside the enum print as their number, for transports and protocols alike.
  d.set_transport(static_cast<ap::TransportType>(42));
  EXPECT_EQ(transportLabel(&d), "42");
  EXPECT_EQ(protocolLabel(ap::PROTOCOL_TYPE_1WIRE), "1wire");
  EXPECT_EQ(protocolLabel(ap::PROTOCOL_TYPE_UNSPECIFIED), "-");
  EXPECT_EQ(protocolLabel(99), "99");
}

ap::PeripheralEntry inventoryEntry(const std::string& peripheral, const std::string& location,
                          const std::string& name, ap::PeripheralState state) {
  ap::PeripheralEntry e;
  e.set_peripheral(peripheral);
  e.set_location(location);
  e.set_name(name);
  // UNSPECIFIED leaves status unset, so the test can check that such an entry prints like a
  // missing one.
  if (state != ap::PERIPHERAL_STATE_UNSPECIFIED) e.mutable_status()->set_state(state);
  return e;
}

std::string printed(const PeripheralEntries& entries, bool showMissing, const TerminalInfo& term,
                    const std::string& label = "lab-3") {
  std::ostringstream out;
  printPeripheralTable(out, term, entries, showMissing, label);
  return out.str();
}

TEST(PrintPeripheralTable, RowsStatusesAndNotices) {
  // radio has two entries, so its locations stay in full, while dut_io and psu each have one and
  // get the short form. The unused radio.eth0 shows "-" as its location, and psu's unspecified
  // state reads missing.
  PeripheralEntries entries;
  *entries.Add() = inventoryEntry("dut_io", "dut_io.gpio0", "", ap::PERIPHERAL_STATE_PRESENT);
  *entries.Add() = inventoryEntry("radio", "radio.wifi0", "wifi", ap::PERIPHERAL_STATE_ABSENT);
  *entries.Add() = inventoryEntry("radio", "radio.eth0", "lan", ap::PERIPHERAL_STATE_UNUSED);
  *entries.Add() = inventoryEntry("psu", "psu.relay0", "power", ap::PERIPHERAL_STATE_UNSPECIFIED);
  // Only this entry gets a descriptor, so it alone has a hardware address and a transport.
  entries[0].mutable_descriptor()->set_transport(ap::TRANSPORT_TYPE_USB);
  entries[0].mutable_descriptor()->mutable_usb()->set_vid(0x403);
  entries[0].mutable_descriptor()->mutable_usb()->set_pid(0x6014);

  // An empty TerminalInfo is not a terminal, so nothing is escaped or fitted.
  EXPECT_EQ(printed(entries, true, {}),
            " LOCATION        HWADDR         NAME       TRANSPORT  STATUS  \n"
            "──────────────────────────────────────────────────────────────\n"
            " dut_io[.gpio0]  usb:0403:6014  (unnamed)  usb        present \n"
            " radio.wifi0     -              wifi       -          missing \n"
            " -               -              lan        -          unused  \n"
            " psu[.relay0]    -              power      -          missing \n");
  // With showMissing false, only the present entry is listed.
  EXPECT_EQ(printed(entries, false, {}),
            " LOCATION        HWADDR         NAME       TRANSPORT  STATUS  \n"
            "──────────────────────────────────────────────────────────────\n"
            " dut_io[.gpio0]  usb:0403:6014  (unnamed)  usb        present \n");

  PeripheralEntries missingOnly;
  *missingOnly.Add() = inventoryEntry("radio", "radio.wifi0", "wifi", ap::PERIPHERAL_STATE_ABSENT);
  // Entries exist but none are listed, so the notice says "to display" rather than "configured".
  EXPECT_EQ(printed(missingOnly, false, {}), "No peripherals to display on lab-3.\n");
  EXPECT_EQ(printed({}, true, {}, "this station"), "No peripherals configured on this station.\n");
}

TEST(PrintPeripheralTable, DeviceTextIsEscapedOnATerminalOnly) {
  PeripheralEntries entries;
  *entries.Add() = inventoryEntry("p", "p.tty0", "evil\x1b]0;title\a", ap::PERIPHERAL_STATE_PRESENT);
  // With width 0 the output is escaped as on a terminal but not fitted.
  TerminalInfo terminal{true, 0, ColourLevel::None};
  // The control bytes in the name appear as backslash escapes on a terminal and as raw bytes
  // otherwise.
  EXPECT_NE(printed(entries, true, terminal).find(" evil\\x1b]0;title\\a "), std::string::npos);
  EXPECT_NE(printed(entries, true, {}).find(" evil\x1b]0;title\a"), std::string::npos)
      << "a file gets the bytes";
}

TEST(PrintPeripheralTable, FittedOnlyOnATerminalWhoseWidthIsKnown) {
  PeripheralEntries entries;
  *entries.Add() = inventoryEntry("a", "a.tty0", std::string(40, 'n'), ap::PERIPHERAL_STATE_PRESENT);
  // A 40-cell name and a 40-cell hardware location make the table far wider than 60, so any cut
  // shows up as an ellipsis.
  entries[0].set_hardware_location(std::string(40, 'h'));
  // Only a terminal with width 60 cuts; width 0 or a non-terminal prints the table whole.
  for (const auto& [term, cut] :
       std::vector<std::pair<TerminalInfo, bool>>{{{true, 60, ColourLevel::None}, true},
                                                  {{true, 0, ColourLevel::None}, false},
                                                  {{false, 60, ColourLevel::None}, false}}) {
    const std::string out = printed(entries, true, term);
    EXPECT_EQ(out.find("\u2026") != std::string::npos, cut)
        << term.isTerminal << " " << term.width << "\n"
        << out;
  }
}

}  // namespace
}  // namespace tavrik
