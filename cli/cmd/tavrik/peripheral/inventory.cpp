/*
 * Builds the peripheral inventory table and the short labels shared with the info view.
 * printPeripheralTable turns each listed PeripheralEntry into a row of location, hardware address,
 * name, transport and status, using the label helpers. On a terminal of known width,
 * fitPeripheralRows then shortens HWADDR and NAME cells with an ellipsis so the rendered table
 * fits. Widths are counted in display cells through textfmt::displayWidth, and cuts fall on whole
 * UTF-8 characters through charLength and cutCell. The column order is fixed by kHeadings, and
 * kHwaddr and kName index into it.
 */
#include "cli/cmd/tavrik/peripheral/inventory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <ostream>

#include "cli/internal/peripheral/inventory.h"
#include "common/pkg/stationtypes/stationtypes.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

const std::vector<std::string> kHeadings = {"LOCATION", "HWADDR", "NAME", "TRANSPORT", "STATUS"};
// Indexes of the only two columns fitPeripheralRows may cut, in the order it tries them.
constexpr size_t kHwaddr = 1;
constexpr size_t kName = 2;

int cells(std::string_view s) { return static_cast<int>(textfmt::displayWidth(s)); }

// Length of the UTF-8 character at the start of s; 1 for a stray byte.
size_t charLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  // Lead bytes below 0xC0 (ASCII or a stray continuation byte) count as one byte. Bytes 0xC0–0xDF,
  // 0xE0–0xEF and 0xF0–0xF7 start sequences of 2, 3 and 4 bytes, and anything above counts as one.
  // For "…", the bytes E2 80 A6, the result is 3.
  const size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
  // A sequence cut off by the end of s, or one whose following bytes are not 10xxxxxx
  // continuations, falls back to 1. This way the loop in cutCell always advances.
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The longest leading part of text within room - 1 cells, and "…". Whole
// characters only: a wide character that would straddle the edge is left out.
std::string cutCell(std::string_view text, int room) {
  std::string out;
  int used = 0;
  while (!text.empty()) {
    const size_t n = charLength(text);
    const int w = cells(text.substr(0, n));
    // room counts the ellipsis, so the text may use room - 1 cells. With room 12 and ASCII text,
    // 11 characters are kept, giving 12 cells. With room 22 and two-cell characters, 10 are kept
    // (20 cells) because an eleventh would reach 22, so the result is 21 cells.
    if (used + w > room - 1) break;
    out.append(text.substr(0, n));
    used += w;
    text.remove_prefix(n);
  }
  // The ellipsis is always added; fitPeripheralRows calls this only for a cell wider than room.
  return out + "\u2026";
}

std::string hex4(uint32_t v) {
  std::array<char, 16> buf{};
  // "%04x" pads to at least four hex digits and never truncates: 0x403 gives "0403" and 0x10002
  // gives "10002". Sixteen bytes hold any 32-bit value and the terminator.
  std::snprintf(buf.data(), buf.size(), "%04x", v);
  return buf.data();
}

// PRESENT and UNUSED have their own words. Every other state, ABSENT and UNSPECIFIED included,
// reads "missing".
std::string statusWord(ap::PeripheralState state) {
  switch (state) {
    case ap::PERIPHERAL_STATE_PRESENT:
      return "present";
    case ap::PERIPHERAL_STATE_UNUSED:
      return "unused";
    default:
      return "missing";
  }
}

}  // namespace

std::string transportLabel(const ap::PeripheralDescriptor* descriptor) {
  // A null descriptor is treated as an unspecified transport, which the tests show labelled "-".
  return stationtypes::transportDisplay(descriptor ? descriptor->transport()
                                                   : ap::TRANSPORT_TYPE_UNSPECIFIED);
}

std::string protocolLabel(int type) {
  return stationtypes::enumLabel(ap::ProtocolType_descriptor(), type);
}

std::string descriptorAddress(const ap::PeripheralDescriptor* descriptor) {
  if (descriptor == nullptr) return "";
  // Only the detail that is set matters. USB gives vid and pid in hex plus an optional serial,
  // platform prefers device_path over device_name, and network always gives host:port (":0" when
  // both are empty). No detail gives "".
  switch (descriptor->detail_case()) {
    case ap::PeripheralDescriptor::kUsb: {
      const ap::UsbAddress& usb = descriptor->usb();
      std::string s = "usb:" + hex4(usb.vid()) + ":" + hex4(usb.pid());
      if (!usb.serial().empty()) s += ":" + usb.serial();
      return s;
    }
    case ap::PeripheralDescriptor::kPlatform: {
      const ap::PlatformAddress& p = descriptor->platform();
      return p.device_path().empty() ? p.device_name() : p.device_path();
    }
    case ap::PeripheralDescriptor::kNetwork:
      return descriptor->network().host() + ":" + std::to_string(descriptor->network().port());
    default:
      return "";
  }
}

std::string hardwareAddress(const ap::PeripheralEntry& entry) {
  std::string addr = descriptorAddress(entry.has_descriptor() ? &entry.descriptor_() : nullptr);
  // An empty descriptor address falls back to hardware_location, then to "-". This holds whether
  // there is no descriptor or only an empty platform detail.
  if (addr.empty()) addr = entry.hardware_location();
  return addr.empty() ? "-" : addr;
}

std::string peripheralDisplayLocation(const ap::PeripheralEntry& entry, int count) {
  const std::string& periph = entry.peripheral();
  const std::string& location = entry.location();
  const std::string prefix = periph + ".";
  // The prefix includes the dot, so "dut_iox.gpio0" does not match "dut_io". An empty peripheral
  // or a count above 1 keeps the full location. For example, dut_io with dut_io.gpio0 and count 1
  // gives "dut_io[.gpio0]".
  if (!periph.empty() && count <= 1 && location.starts_with(prefix)) {
    return periph + "[." + location.substr(prefix.size()) + "]";
  }
  return location;
}

std::vector<Row> fitPeripheralRows(const std::vector<Row>& rows, int width) {
  std::array<int, 5> natural{};
  for (size_t c = 0; c < natural.size(); ++c) natural[c] = cells(kHeadings[c]);
  for (const auto& row : rows) {
    for (size_t c = 0; c < natural.size() && c < row.size(); ++c) {
      natural[c] = std::max(natural[c], cells(row[c]));
    }
  }
  // natural holds each column's widest cell or heading. excess is how many cells the table, with
  // two cells of padding per column, exceeds width; it is negative when the table fits. For
  // example, widths 20, 30, 25, 9 and 7 make 101 cells, so excess is 21 for width 80.
  int excess = -width;
  for (int w : natural) excess += w + 2;

  std::map<size_t, int> cut;  // column -> new width
  for (size_t c : {kHwaddr, kName}) {
    if (excess <= 0) break;
    // Each column gives up to excess cells but not below the floor. HWADDR at 30 goes to max(30 -
    // 21, 12) = 12, leaving excess 3, and NAME at 25 then goes to 22, leaving 0. A column already
    // at or under the floor is not cut.
    const int fitted = std::max(natural[c] - excess, kPeripheralCutFloor);
    if (fitted < natural[c]) {
      cut[c] = fitted;
      excess -= natural[c] - fitted;
    }
  }
  // With nothing to cut, the rows come back unchanged. If both columns reach the floor, the table
  // can still be wider than width.
  if (cut.empty()) return rows;

  std::vector<Row> out = rows;
  for (auto& row : out) {
    for (const auto& [c, w] : cut) {
      // Only cells wider than the new width are cut, so short cells keep their text. A wide
      // character may leave the cut cell one cell under w.
      if (c < row.size() && cells(row[c]) > w) row[c] = cutCell(row[c], w);
    }
  }
  return out;
}

std::string renderPeripheralTable(const std::vector<Row>& rows) {
  return renderTableString(kHeadings, rows);
}

void printPeripheralTable(std::ostream& out, const TerminalInfo& term,
                          const PeripheralEntries& entries, bool showMissing,
                          const std::string& label) {
  // An empty inventory and a fully filtered one give different notices, so the user can tell them
  // apart.
  if (entries.empty()) {
    out << "No peripherals configured on " << terminalText(term, label) << ".\n";
    return;
  }
  // Over every entry, listed or not: a peripheral with one interface shows
  // that interface's location in its short form.
  std::map<std::string, int> perPeripheral;
  for (const auto& e : entries) ++perPeripheral[e.peripheral()];

  std::vector<Row> rows;
  for (const auto& e : entries) {
    // peripheral::isListed decides, from showMissing, which entries get a row.
    if (!peripheral::isListed(e, showMissing)) continue;
    const ap::PeripheralState state = e.status().state();
    // An unused interface shows "-" for its location instead of the short or full form.
    const std::string location = state == ap::PERIPHERAL_STATE_UNUSED
                                     ? "-"
                                     : peripheralDisplayLocation(e, perPeripheral[e.peripheral()]);
    // Device-supplied text goes through terminalText, while the transport and status labels come
    // from the helpers above.
    rows.push_back({terminalText(term, location), terminalText(term, hardwareAddress(e)),
                    e.name().empty() ? "(unnamed)" : terminalText(term, e.name()),
                    transportLabel(e.has_descriptor() ? &e.descriptor_() : nullptr),
                    statusWord(state)});
  }
  if (rows.empty()) {
    out << "No peripherals to display on " << terminalText(term, label) << ".\n";
    return;
  }
  // Fitting needs a known width, so a terminal reporting 0 and any non-terminal get the full
  // table.
  if (term.isTerminal && term.width > 0) rows = fitPeripheralRows(rows, term.width);
  out << renderPeripheralTable(rows) << "\n";
}

}  // namespace tavrik
