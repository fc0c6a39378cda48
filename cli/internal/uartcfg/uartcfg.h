// A UART's control side as the command line gives it and as it is shown:
// the DTR and RTS values and timed line sequences, the line settings that
// flags name (baud, data bits, parity, stop bits) and their words, and the
// text and JSON views of a port's settings and modem lines. Used by the
// uart verbs and by the UART tunnel for its starting state.
//
//   auto dtr = uartcfg::lineFlag("dtr", o.dtr, o.dtrGiven);       // --dtr off
//   auto steps = uartcfg::parseLineSequence("dtr=1,rts=1:10ms,rts=0");
//   auto cfg = uartcfg::buildUartConfig(o.config);                 // --baud 115200
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/uart.pb.h"

namespace uartcfg {

namespace ap = tavrik::appliance::v1;

// d as a count of milliseconds when it is zero or more, a whole number of
// milliseconds and at most 4294967295 of them; none otherwise.
std::optional<uint32_t> wholeMilliseconds(std::chrono::nanoseconds d);

// A line value, ignoring case: 1, on, high, true or asserted is true; 0,
// off, low, false or released is false; else "%q is not on or off".
errs::Result<bool> parseLineValue(std::string_view text);

// A --dtr or --rts flag (name without dashes): none when not given, else
// its value, failing as "--<name>: " and parseLineValue's error.
errs::Result<std::optional<bool>> lineFlag(std::string_view name, std::string_view value,
                                           bool given);

// A --seq text: steps separated by ",", each one or more "dtr=<v>" or
// "rts=<v>" joined by "+", then an optional ":<duration>" held before the
// next step; blanks around every part ignored. The first fault ends it,
// named with its step. The Station's own limits (64 steps, 30 s of holds)
// are left to the Station.
errs::Result<std::vector<ap::UartLineStep>> parseLineSequence(std::string_view text);

// The line-setting flags of a verb and which of them the command line gave.
struct ConfigFlags {
  uint64_t baud = 0;
  bool baudGiven = false;
  uint64_t dataBits = 0;
  bool dataBitsGiven = false;
  std::string parity;
  bool parityGiven = false;
  std::string stopBits;
  bool stopBitsGiven = false;
};

// The settings the flags give, all others zero (which a Station reads as
// "keep"); flow control is never set.
struct BuiltConfig {
  ap::UartConfig config;
  bool given = false;  // any of the flags was given
};
// Checks the given flags in the order baud, data bits, parity, stop bits;
// the first fault ends it.
errs::Result<BuiltConfig> buildUartConfig(const ConfigFlags& flags);

// "none", "even", "odd", "unspecified"; an unknown number as its digits.
std::string parityWord(int parity);
// "1", "1.5", "2"; anything else "unspecified".
std::string stopBitsWord(int stopBits);
// "none", "hardware", "software", "unspecified"; an unknown number as its digits.
std::string flowControlWord(int flowControl);

// The settings as a SETTING/VALUE table, or as a JSON object with the keys
// baud_rate, data_bits, parity, stop_bits and flow_control.
errs::Error printUartConfig(std::ostream& out, const ap::UartConfig& config, bool json);
// The six lines as a LINE/DIRECTION/STATE table, or as a JSON object with
// the keys dtr, rts, cts, dsr, ri and dcd; an absent output reads released.
errs::Error printUartLines(std::ostream& out, const ap::UartModemLines& lines, bool json);

}  // namespace uartcfg
