/*
 * Turns the watch flags into a stream request and renders each activity event as one text line or
 * one JSON object. buildWatchRequest checks the format, the payload mode, the direction, the
 * --no-data/--no-events pair and then --since, in that order, and fills no request field until all
 * of them pass. A text line is built by appendActivityLine from four columns in turn: a local
 * clock from instant and appendClock, the padded peripheral name, the tag from activityTag, and
 * the detail from appendDetail, which uses the body if there is one and otherwise hands the
 * payload to appendPayload. Colours come from one static ActivityStyles table and are applied
 * through appendStyled only when the ActivityLook asks for them; the same look carries the clock
 * cache that successive lines share. activityJSONLine writes its keys by hand in a fixed order and
 * leaves most empty values out.
 */
#include "cli/cmd/tavrik/peripheral/activity.h"

#include <time.h>

#include "cli/internal/timeparse/timeparse.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// Used by both timestamp conversions to split a nanosecond count and to bring a nanos field into
// 0..999999999.
constexpr int64_t kNanosPerSecond = 1000000000;
// Stripped from the front of event_name to form the JSON "action". A name without this prefix is
// kept whole.
constexpr std::string_view kEventPrefix = "tavrik.peripheral.";
// U+2026 marks a cut payload. It is three bytes in UTF-8, so it can follow bytes that are cut off
// by maxBytes.
constexpr std::string_view kEllipsis = "\u2026";

// A foreground colour of the 256-colour palette, optionally bold.
struct TextStyle {
  int colour;
  bool bold;
};

// Styles of the activity lines.
struct ActivityStyles {
  TextStyle time;
  TextStyle peripheral;  // the peripheral's name
  TextStyle inbound;     // the tags "IN" and "RX"
  TextStyle outbound;    // the tags "TX" and "OUT"
  TextStyle error;       // the tag "ERR"
  TextStyle event;       // the tag "EVT"
};

// This is a function-local static, so it is built once on the first call and every line then
// shares it. appendActivityLine only asks for it when the look has colour set.
const ActivityStyles& activityStyles() {
  static const ActivityStyles styles = {
      .time = {245, false},
      .peripheral = {111, false},
      .inbound = {77, false},
      .outbound = {214, false},
      .error = {203, true},
      .event = {245, false},
  };
  return styles;
}

// seconds and nanos of a timestamp with nanos brought into 0..999999999.
std::pair<int64_t, int32_t> instant(const google::protobuf::Timestamp& t) {
  // C++ division truncates toward zero, so out-of-range nanos need a fix-up. For example, seconds
  // 10 and nanos -1500000000 give 10 + (-1) = 9 with nanos -500000000; the negative branch then
  // yields 8 and 500000000, which is 8.5 s.
  int64_t seconds = t.seconds() + t.nanos() / kNanosPerSecond;
  int64_t nanos = t.nanos() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<int32_t>(nanos)};
}

// Does the same normalisation for points before the epoch. For example, -1500000000 ns gives
// seconds -1 and nanos -500000000, which becomes seconds -2 and nanos 500000000, that is -1.5 s.
google::protobuf::Timestamp timestampOf(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

// Accepts only printable ASCII plus tab, newline and CR. Any byte of 0x7F or above fails,
// including UTF-8 lead bytes, so auto mode shows such payloads as hex. An empty payload passes,
// but appendPayload returns before it gets here.
bool quotable(std::string_view payload) {
  for (unsigned char c : payload) {
    if (c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A null style writes the text bare. Otherwise the text is wrapped in a 256-colour foreground
// sequence (bold adds "1;") and followed by a reset, so no colour leaks into the next column.
void appendStyled(std::string& out, std::string_view text, const TextStyle* style) {
  if (style == nullptr) {
    out += text;
    return;
  }
  out += style->bold ? "\x1b[1;38;5;" : "\x1b[38;5;";
  out += std::to_string(style->colour);
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

// "OP" and "DAT" get no style and are written plain even when colour is on.
const TextStyle* tagStyle(std::string_view tag) {
  const ActivityStyles& s = activityStyles();
  if (tag == "TX" || tag == "OUT") return &s.outbound;
  if (tag == "IN" || tag == "RX") return &s.inbound;
  if (tag == "ERR") return &s.error;
  if (tag == "EVT") return &s.event;
  return nullptr;
}

// The default case also covers enum values that this switch does not name.
std::string kindWord(v1::ActivityKind kind) {
  switch (kind) {
    case v1::ACTIVITY_KIND_OPERATION:
      return "operation";
    case v1::ACTIVITY_KIND_DATA:
      return "data";
    case v1::ACTIVITY_KIND_LIFECYCLE:
      return "lifecycle";
    default:
      return "unspecified";
  }
}

// Writes lowercase pairs with sep between them: "\x9f\x00" gives "9f00" with an empty sep and "9f
// 00" with " ". The reserve call allows one separator more than is needed.
void appendHex(std::string& out, std::string_view bytes, std::string_view sep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * (2 + sep.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += sep;
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

// "hh:mm:ss.mmm" in local time; look keeps the last second's "hh:mm:ss".
void appendClock(std::string& out, int64_t seconds, int32_t nanos, const ActivityLook& look) {
  // The hh:mm:ss text is recomputed only when the second differs from the cached one. clockSecond
  // starts at INT64_MIN, so the first call always formats. The eight characters carry no
  // terminator and are appended with sizeof.
  if (seconds != look.clockSecond) {
    const auto t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char* text = look.clockText;
    // Expects values 0..99. Hours, minutes and seconds from localtime_r all fit in that range.
    auto twoDigits = [&](int at, int v) {
      text[at] = static_cast<char>('0' + v / 10);
      text[at + 1] = static_cast<char>('0' + v % 10);
    };
    twoDigits(0, tm.tm_hour);
    text[2] = ':';
    twoDigits(3, tm.tm_min);
    text[5] = ':';
    twoDigits(6, tm.tm_sec);
    look.clockSecond = seconds;
  }
  out.append(look.clockText, sizeof look.clockText);
  out += '.';
  // The caller must pass nanos already in 0..999999999, as instant returns them, so that millis is
  // 0..999 and gives three digits. For example, 456789000 gives 456, truncated rather than
  // rounded.
  const int millis = nanos / 1000000;
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
}

// Cuts only when maxBytes is positive and smaller than the payload. The positive check comes
// first, so the unsigned cast never sees a negative value, and 0 or less shows everything.
void appendPayload(std::string& out, std::string_view payload, PayloadMode mode, int64_t maxBytes) {
  if (payload.empty()) return;
  const bool cut = maxBytes > 0 && static_cast<uint64_t>(maxBytes) < payload.size();
  const bool quoted =
      mode == PayloadMode::kText || (mode == PayloadMode::kAuto && quotable(payload));
  if (quoted) {
    // A cut ends at a character boundary, so no character is shown half.
    std::string_view shown =
        cut ? textfmt::prefixBytes(payload, static_cast<size_t>(maxBytes)) : payload;
    out += textfmt::quote(shown);
    if (cut) {
      // Drops the closing quote that quote ends with, so the ellipsis lands inside the quotes and
      // the quote is then written again.
      out.pop_back();
      out += kEllipsis;
      out += '"';
    }
    return;
  }
  // The hex path cuts at the exact byte count, because pairs cannot split a character. Its
  // ellipsis follows a space.
  appendHex(out, cut ? payload.substr(0, static_cast<size_t>(maxBytes)) : payload, " ");
  if (cut) {
    out += ' ';
    out += kEllipsis;
  }
}

// A body always wins, and any payload is then ignored. Only the body is escaped, because the
// payload comes out either quoted or as hex. The size suffix reports payload_bytes, the full size,
// so a cut payload still shows its whole count, and an empty payload gives "  (0B)".
void appendDetail(std::string& out, const v1::PeripheralActivityEvent& e, PayloadMode mode,
                  int64_t maxBytes, bool escape) {
  if (!e.body().empty()) {
    out += escape ? textfmt::terminalSafe(e.body()) : e.body();
    return;
  }
  appendPayload(out, e.payload(), mode, maxBytes);
  out += "  (";
  out += std::to_string(e.payload_bytes());
  out += "B)";
}

}  // namespace

// Matches exact lower case only, so "HEX" is refused, unlike the direction values.
errs::Result<PayloadMode> parsePayloadMode(const std::string& value) {
  if (value == "auto") return PayloadMode::kAuto;
  if (value == "hex") return PayloadMode::kHex;
  if (value == "text") return PayloadMode::kText;
  return errs::New("invalid --payload " + textfmt::quote(value) +
                   ": expected \"auto\", \"hex\" or \"text\"");
}

// The value is lowercased first, so "TX" is accepted. Empty and "both" map to the proto default,
// which leaves the request field unset.
errs::Result<v1::ActivityDirection> parseActivityDirection(const std::string& value) {
  const std::string v = textfmt::asciiLower(value);
  if (v.empty() || v == "both") return v1::ACTIVITY_DIRECTION_UNSPECIFIED;
  if (v == "tx") return v1::ACTIVITY_DIRECTION_TX;
  if (v == "rx") return v1::ACTIVITY_DIRECTION_RX;
  return errs::New("invalid --direction " + textfmt::quote(value) +
                   ": expected \"tx\", \"rx\" or \"both\"");
}

// mode is parsed only to refuse a bad value, and its result is dropped. maxBytes and the station
// never reach the request, so payload cutting happens in this client.
errs::Result<v1::WatchPeripheralActivityRequest> buildWatchRequest(
    const WatchOptions& o, std::chrono::system_clock::time_point now) {
  if (o.format != "text" && o.format != "json") {
    return errs::New("invalid --format " + textfmt::quote(o.format) +
                     ": expected \"text\" or \"json\"");
  }
  if (auto mode = parsePayloadMode(o.payload); !mode) return mode.error();
  auto direction = parseActivityDirection(o.direction);
  if (!direction) return direction.error();
  if (o.noData && o.noEvents) {
    return errs::New("--no-data and --no-events cannot be combined: nothing would be shown");
  }
  v1::WatchPeripheralActivityRequest req;
  if (!o.since.empty()) {
    // Relative forms such as "15m" resolve against now, so a caller that passes a fixed now gets
    // reproducible seconds.
    auto since = timeparse::Parse(o.since, now);
    if (!since) return errs::Wrap("invalid --since: ", since.error());
    *req.mutable_since() = timestampOf(*since);
  }
  for (const auto& p : o.peripherals) req.add_peripheral_locations(p);
  for (const auto& p : o.protocols) req.add_protocols(p);
  // Empty strings and false flags equal the proto3 defaults, so options left at their defaults
  // produce an empty request.
  req.set_session_id(o.session);
  req.set_direction(*direction);
  req.set_exclude_data(o.noData);
  req.set_exclude_events(o.noEvents);
  return req;
}

// The first rule that matches wins. An error is found by a severity compared without case or by a
// result that is exactly "error". A gpio event with a body and a direction gives IN or OUT
// whatever its kind. A lifecycle event gives EVT. Any other kind that is not DATA, including
// unspecified and unknown values, gives OP. Data is then tagged by its direction.
std::string activityTag(const v1::PeripheralActivityEvent& e) {
  if (textfmt::equalFold(e.severity(), "error") || e.result() == "error") return "ERR";
  if (e.protocol() == "gpio" && !e.body().empty() &&
      e.direction() != v1::ACTIVITY_DIRECTION_UNSPECIFIED) {
    return e.direction() == v1::ACTIVITY_DIRECTION_RX ? "IN" : "OUT";
  }
  if (e.kind() == v1::ACTIVITY_KIND_LIFECYCLE) return "EVT";
  if (e.kind() != v1::ACTIVITY_KIND_DATA) return "OP";
  switch (e.direction()) {
    case v1::ACTIVITY_DIRECTION_TX:
      return "TX";
    case v1::ACTIVITY_DIRECTION_RX:
      return "RX";
    default:
      return "DAT";
  }
}

std::string renderPayload(std::string_view payload, PayloadMode mode, int64_t maxBytes) {
  std::string out;
  appendPayload(out, payload, mode, maxBytes);
  return out;
}

std::string activityDetail(const v1::PeripheralActivityEvent& e, PayloadMode mode, int64_t maxBytes,
                           bool escape) {
  std::string out;
  appendDetail(out, e, mode, maxBytes, escape);
  return out;
}

void appendActivityLine(std::string& out, const v1::PeripheralActivityEvent& e, PayloadMode mode,
                        int64_t maxBytes, const ActivityLook& look) {
  // A null styles pointer means plain output; every later step checks it and does not read
  // look.colour again.
  const ActivityStyles* styles = look.colour ? &activityStyles() : nullptr;
  const auto [seconds, nanos] = instant(e.timestamp());
  if (styles != nullptr) {
    std::string clock;
    // The styled clock is built into its own string first, because appendStyled needs the whole
    // text in order to wrap it.
    appendClock(clock, seconds, nanos, look);
    appendStyled(out, clock, &styles->time);
  } else {
    appendClock(out, seconds, nanos, look);
  }
  out += "  ";

  // The name padded to 12 columns, or followed by one space when longer;
  // written in place unless a channel, escaping or a style changes it.
  std::string_view name = e.peripheral_name();
  if (name.empty()) name = "-";
  std::string built;
  // built is copied only when a channel or escaping changes the name. Otherwise name stays a view
  // of the event's field. built lives to the end of the function, so the view into it stays valid.
  if (!e.channel().empty() || look.escape) {
    built = name;
    if (!e.channel().empty()) {
      built += '/';
      built += e.channel();
    }
    if (look.escape) built = textfmt::terminalSafe(built);
    name = built;
  }
  // Padding uses display columns rather than bytes. For example, "dut_flash" is 9 columns and gets
  // 3 spaces, while "lab_power_supply" is 16 columns and gets 1.
  const size_t width = textfmt::displayWidth(name);
  const size_t pad = width >= 12 ? 1 : 12 - width;
  if (styles != nullptr) {
    std::string padded(name);
    padded.append(pad, ' ');
    appendStyled(out, padded, &styles->peripheral);
  } else {
    out += name;
    out.append(pad, ' ');
  }

  const std::string tag = activityTag(e);
  // The tag is padded to 4 inside the styled text, so "TX" becomes "TX  " and "ERR" becomes "ERR
  // ", and the colour covers the padding.
  const std::string tagColumn = textfmt::padRight(tag, 4);
  appendStyled(out, tagColumn, styles != nullptr ? tagStyle(tag) : nullptr);
  appendDetail(out, e, mode, maxBytes, look.escape);
}

std::string formatActivityLine(const v1::PeripheralActivityEvent& e, PayloadMode mode,
                               int64_t maxBytes, const ActivityLook& look) {
  std::string line;
  appendActivityLine(line, e, mode, maxBytes, look);
  return line;
}

std::string activityJSONLine(const v1::PeripheralActivityEvent& e) {
  std::string out = "{";
  // A comma goes before every key except the first, which is detected while out still holds only
  // "{".
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    textfmt::appendJSONString(out, v, textfmt::JSONEscape::kHTML);
  };
  auto optional = [&](std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  };
  const auto [seconds, nanos] = instant(e.timestamp());
  // time, peripheral_name, peripheral_location and kind are always written; the other keys are
  // left out when they are empty or unset.
  text("time", textfmt::formatRFC3339Nano(seconds, nanos, true));
  text("peripheral_name", e.peripheral_name());
  // Scripts read this shape: the location repeats the name, action, args and
  // message come from the event name and body, never from the event's own
  // peripheral_location, action, args or message.
  text("peripheral_location", e.peripheral_name());
  optional("protocol", e.protocol());
  text("kind", kindWord(e.kind()));
  optional("severity", e.severity());
  optional("session_id", e.session_id());
  // The direction key appears only for TX or RX. An unspecified direction leaves it out.
  if (e.direction() == v1::ACTIVITY_DIRECTION_TX) text("direction", "tx");
  if (e.direction() == v1::ACTIVITY_DIRECTION_RX) text("direction", "rx");
  // The payload is written as hex with no separators and is never cut. payload_bytes is written on
  // its own whenever it is non-zero, even without a payload.
  if (!e.payload().empty()) {
    key("payload_hex");
    out += '"';
    appendHex(out, e.payload(), "");
    out += '"';
  }
  if (e.payload_bytes() != 0) {
    key("payload_bytes");
    out += std::to_string(e.payload_bytes());
  }
  if (e.truncated()) {
    key("truncated");
    out += "true";
  }
  std::string_view action = e.event_name();
  if (action.starts_with(kEventPrefix)) action.remove_prefix(kEventPrefix.size());
  optional("action", action);
  // args, message and body all repeat the body, as the comment above requires.
  optional("args", e.body());
  optional("result", e.result());
  optional("message", e.body());
  optional("body", e.body());
  optional("event_name", e.event_name());
  optional("channel", e.channel());
  optional("device_location", e.device_location());
  optional("device_vendor_id", e.device_vendor_id());
  optional("device_product_id", e.device_product_id());
  optional("device_serial", e.device_serial());
  optional("error_code", e.error_code());
  optional("span_id", e.span_id());
  out += '}';
  return out;
}

}  // namespace tavrik
