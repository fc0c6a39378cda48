/*
 * Turns command-line flags into UART settings and modem-line steps, and prints settings and line
 * states as a table or as JSON. buildUartConfig checks each flag that was given and sets only
 * those fields. parseLineSequence splits a "--seq" text on commas into steps; parseStep reads each
 * one as "+"-joined dtr/rts assignments and an optional ":hold". parseLineValue reads on/off words
 * for both steps and lineFlag, and wholeMilliseconds checks holds. The *Word functions name the
 * enum values for both printers.
 */
#include "cli/internal/uartcfg/uartcfg.h"

#include <nlohmann/json.hpp>

#include "cli/internal/cmdutil/output.h"
#include "common/pkg/textfmt/textfmt.h"

namespace uartcfg {

namespace {

using std::chrono::milliseconds;

errs::Error stepError(std::string_view step, const std::string& what) {
  // Every step error names the flag and the quoted step, so the failing step is found within a
  // long sequence.
  return errs::New("--seq: step " + textfmt::quote(step) + ": " + what);
}

// One step of a sequence, already trimmed and not empty.
errs::Result<ap::UartLineStep> parseStep(std::string_view step) {
  std::string_view assignments = step;
  std::string_view hold;
  // Only the first colon splits the step. "dtr=on+rts=off:10ms" gives dtr on, rts off and a 10 ms
  // hold. Without a colon, or with nothing after it, no hold is set.
  if (const size_t colon = step.find(':'); colon != std::string_view::npos) {
    assignments = step.substr(0, colon);
    hold = textfmt::trimSpace(step.substr(colon + 1));
  }
  ap::UartLineStep out;
  for (const std::string& raw : textfmt::split(assignments, "+")) {
    const std::string_view assignment = textfmt::trimSpace(raw);
    const size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) {
      return stepError(step, "want dtr=<on|off> or rts=<on|off>");
    }
    auto level = parseLineValue(textfmt::trimSpace(assignment.substr(eq + 1)));
    if (!level) return stepError(step, level.error().text());
    const std::string_view name = textfmt::trimSpace(assignment.substr(0, eq));
    // Line names are compared lower-cased. A line named twice keeps the last value, since its
    // setter runs again.
    const std::string line = textfmt::toLower(name);
    if (line == "dtr") {
      out.set_dtr(*level);
    } else if (line == "rts") {
      out.set_rts(*level);
    } else {
      return stepError(step, "unknown line " + textfmt::quote(name) + " (want dtr or rts)");
    }
  }
  if (!hold.empty()) {
    auto d = textfmt::parseDuration(hold);
    // A parse failure and a duration that is not whole milliseconds give the same error; "1.5ms"
    // and "-5ms" are both rejected.
    auto ms = d ? wholeMilliseconds(*d) : std::nullopt;
    if (!ms) {
      return stepError(step, "hold " + textfmt::quote(hold) +
                                 " must be a whole number of milliseconds, such as 10ms");
    }
    out.set_hold_ms(*ms);
  }
  return out;
}

}  // namespace

std::optional<uint32_t> wholeMilliseconds(std::chrono::nanoseconds d) {
  // A negative value or a remainder below one millisecond gives nullopt: 1500us fails, 2000us
  // gives 2, and 0 gives 0. Counts above UINT32_MAX milliseconds are rejected so the cast cannot
  // wrap.
  if (d.count() < 0 || d % milliseconds(1) != std::chrono::nanoseconds(0)) return std::nullopt;
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  if (ms > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(ms);
}

errs::Result<bool> parseLineValue(std::string_view text) {
  const std::string v = textfmt::toLower(text);
  // Values are matched lower-cased, so "ON" and "High" are accepted; the error quotes the text as
  // it was given.
  if (v == "1" || v == "on" || v == "high" || v == "true" || v == "asserted") return true;
  if (v == "0" || v == "off" || v == "low" || v == "false" || v == "released") return false;
  return errs::New(textfmt::quote(text) + " is not on or off");
}

errs::Result<std::optional<bool>> lineFlag(std::string_view name, std::string_view value,
                                           bool given) {
  // A flag that was not given yields an empty optional and its value is not parsed. A bad value
  // gets "--<name>: " in front of the error.
  if (!given) return std::optional<bool>();
  auto level = parseLineValue(value);
  if (!level) return errs::Wrap("--" + std::string(name) + ": ", level.error());
  return std::optional<bool>(*level);
}

errs::Result<std::vector<ap::UartLineStep>> parseLineSequence(std::string_view text) {
  std::vector<ap::UartLineStep> steps;
  for (const std::string& piece : textfmt::split(text, ",")) {
    const std::string_view step = textfmt::trimSpace(piece);
    // A blank piece, as in "dtr=on,,rts=on", is an error. The first failing step ends the parse,
    // and no steps are returned.
    if (step.empty()) return errs::New("--seq: empty step in " + textfmt::quote(text));
    auto parsed = parseStep(step);
    if (!parsed) return parsed.error();
    steps.push_back(std::move(*parsed));
  }
  return steps;
}

errs::Result<BuiltConfig> buildUartConfig(const ConfigFlags& flags) {
  BuiltConfig out;
  ap::UartConfig& c = out.config;
  // Fields whose flags were not given stay unset. Baud 0 and data bits outside 5..8 are rejected.
  if (flags.baudGiven) {
    if (flags.baud == 0) return errs::New("--baud must be greater than 0");
    c.set_baud_rate(static_cast<uint32_t>(flags.baud));
  }
  if (flags.dataBitsGiven) {
    if (flags.dataBits < 5 || flags.dataBits > 8) {
      return errs::New("--data-bits must be 5, 6, 7, or 8");
    }
    c.set_data_bits(static_cast<uint32_t>(flags.dataBits));
  }
  if (flags.parityGiven) {
    // Parity is matched lower-cased; the stop-bits strings must match exactly.
    const std::string p = textfmt::toLower(flags.parity);
    if (p == "none") {
      c.set_parity(ap::UART_PARITY_NONE);
    } else if (p == "even") {
      c.set_parity(ap::UART_PARITY_EVEN);
    } else if (p == "odd") {
      c.set_parity(ap::UART_PARITY_ODD);
    } else {
      return errs::New("--parity " + textfmt::quote(flags.parity) + ": want none, even, or odd");
    }
  }
  if (flags.stopBitsGiven) {
    if (flags.stopBits == "1") {
      c.set_stop_bits(ap::UART_STOP_BITS_ONE);
    } else if (flags.stopBits == "1.5") {
      c.set_stop_bits(ap::UART_STOP_BITS_ONE_POINT_FIVE);
    } else if (flags.stopBits == "2") {
      c.set_stop_bits(ap::UART_STOP_BITS_TWO);
    } else {
      return errs::New("--stop-bits " + textfmt::quote(flags.stopBits) + ": want 1, 1.5, or 2");
    }
  }
  // Computed only after every given flag has passed its check.
  out.given = flags.baudGiven || flags.dataBitsGiven || flags.parityGiven || flags.stopBitsGiven;
  return out;
}

std::string parityWord(int parity) {
  // Unknown parity and flow-control values print as their numbers. Any stop-bits value not listed,
  // unspecified included, prints as "unspecified".
  switch (parity) {
    case ap::UART_PARITY_UNSPECIFIED:
      return "unspecified";
    case ap::UART_PARITY_NONE:
      return "none";
    case ap::UART_PARITY_EVEN:
      return "even";
    case ap::UART_PARITY_ODD:
      return "odd";
    default:
      return std::to_string(parity);
  }
}

std::string stopBitsWord(int stopBits) {
  switch (stopBits) {
    case ap::UART_STOP_BITS_ONE:
      return "1";
    case ap::UART_STOP_BITS_ONE_POINT_FIVE:
      return "1.5";
    case ap::UART_STOP_BITS_TWO:
      return "2";
    default:
      return "unspecified";
  }
}

std::string flowControlWord(int flowControl) {
  switch (flowControl) {
    case ap::UART_FLOW_CONTROL_UNSPECIFIED:
      return "unspecified";
    case ap::UART_FLOW_CONTROL_NONE:
      return "none";
    case ap::UART_FLOW_CONTROL_HARDWARE:
      return "hardware";
    case ap::UART_FLOW_CONTROL_SOFTWARE:
      return "software";
    default:
      return std::to_string(flowControl);
  }
}

errs::Error printUartConfig(std::ostream& out, const ap::UartConfig& config, bool json) {
  if (json) {
    // ordered_json keeps the keys in insertion order, so the JSON fields match the order of the
    // table rows.
    nlohmann::ordered_json j;
    j["baud_rate"] = config.baud_rate();
    j["data_bits"] = config.data_bits();
    j["parity"] = parityWord(config.parity());
    j["stop_bits"] = stopBitsWord(config.stop_bits());
    j["flow_control"] = flowControlWord(config.flow_control());
    return tavrik::writeJSONValue(out, j);
  }
  tavrik::renderTable({"SETTING", "VALUE"},
                      {{"baud", std::to_string(config.baud_rate())},
                       {"data bits", std::to_string(config.data_bits())},
                       {"parity", parityWord(config.parity())},
                       {"stop bits", stopBitsWord(config.stop_bits())},
                       {"flow control", flowControlWord(config.flow_control())}},
                      out);
  return {};
}

errs::Error printUartLines(std::ostream& out, const ap::UartModemLines& lines, bool json) {
  // An output the answer leaves out reads as released.
  const bool dtr = lines.has_dtr() && lines.dtr();
  const bool rts = lines.has_rts() && lines.rts();
  if (json) {
    nlohmann::ordered_json j;
    j["dtr"] = dtr;
    j["rts"] = rts;
    j["cts"] = lines.cts();
    j["dsr"] = lines.dsr();
    j["ri"] = lines.ri();
    j["dcd"] = lines.dcd();
    return tavrik::writeJSONValue(out, j);
  }
  // These are the words parseLineValue accepts, so a printed state can be given back as a value.
  auto state = [](bool on) { return on ? "asserted" : "released"; };
  tavrik::renderTable({"LINE", "DIRECTION", "STATE"},
                      {{"DTR", "output", state(dtr)},
                       {"RTS", "output", state(rts)},
                       {"CTS", "input", state(lines.cts())},
                       {"DSR", "input", state(lines.dsr())},
                       {"RI", "input", state(lines.ri())},
                       {"DCD", "input", state(lines.dcd())}},
                      out);
  return {};
}

}  // namespace uartcfg
