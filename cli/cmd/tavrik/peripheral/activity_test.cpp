/*
 * Tests the request builder and every renderer in activity.h against exact expected strings.
 * Request cases use a fixed now, so a relative --since resolves to fixed seconds. Line cases run
 * under a pinned time zone through the TimeZoneTest fixture, so the local clock column is
 * reproducible. Most cases are table-driven: a lambda changes a defaults() WatchOptions or a blank
 * event, and the case name, or its index, is streamed into the failure message. The JSON cases pin
 * the whole key order and the escaping, because the output is compared byte for byte.
 */
#include "cli/cmd/tavrik/peripheral/activity.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;

// Subtracting 15m gives 1767225600 - 900 = 1767224700, the since seconds expected in the Fields
// test.
const auto kNow = std::chrono::system_clock::time_point(1767225600s);  // 2026-01-01T00:00:00Z

// These match the --direction, --payload and --max-bytes defaults of the watch verb, plus text
// format, so every option passes validation and each case changes only what it tests.
WatchOptions defaults() {
  WatchOptions o;
  o.direction = "both";
  o.payload = "auto";
  o.maxBytes = 64;
  o.format = "text";
  return o;
}

// Each case breaks one option. The last case breaks two and expects the one that is checked first.
TEST(BuildWatchRequest, RefusalsInTheOrderTheyAreChecked) {
  struct Case {
    std::string name;
    std::function<void(WatchOptions&)> set;
    std::string err;
  };
  const Case cases[] = {
      {"format in upper case", [](auto& o) { o.format = "JSON"; },
       R"(invalid --format "JSON": expected "text" or "json")"},
      {"payload in upper case", [](auto& o) { o.payload = "HEX"; },
       R"(invalid --payload "HEX": expected "auto", "hex" or "text")"},
      {"direction", [](auto& o) { o.direction = "Up"; },
       R"(invalid --direction "Up": expected "tx", "rx" or "both")"},
      {"nothing left to show",
       [](auto& o) {
         // Each flag is valid alone; only the pair is refused.
         o.noData = true;
         o.noEvents = true;
       },
       "--no-data and --no-events cannot be combined: nothing would be shown"},
      {"since", [](auto& o) { o.since = "last tuesday"; },
       R"(invalid --since: unrecognized time format: "last tuesday")"},
      {"the format is named first",
       [](auto& o) {
         // Together with the refused pair, this shows that the format check runs before the pair
         // check.
         o.format = "xml";
         o.noData = o.noEvents = true;
       },
       R"(invalid --format "xml": expected "text" or "json")"},
  };
  // Every case starts from fresh defaults, so no change carries over into the next case.
  for (const auto& c : cases) {
    WatchOptions o = defaults();
    c.set(o);
    auto req = buildWatchRequest(o, kNow);
    ASSERT_FALSE(req.ok()) << c.name;
    EXPECT_EQ(req.error().text(), c.err) << c.name;
  }
}

// The direction "TX" passes in upper case because it is lowercased, unlike the payload and the
// format. maxBytes of 8 leaves no trace in the request. exclude_data stays false and so is absent
// from the debug string.
TEST(BuildWatchRequest, Fields) {
  WatchOptions o = defaults();
  o.peripherals = {"dut_control", "radio.wifi0"};
  o.protocols = {"spi", "gpio"};
  o.session = "s-1";
  o.direction = "TX";
  o.since = "15m";
  o.noEvents = true;
  o.maxBytes = 8;
  auto req = buildWatchRequest(o, kNow);
  ASSERT_TRUE(req.ok()) << req.error().text();
  EXPECT_EQ(req->ShortDebugString(),
            "since { seconds: 1767224700 } peripheral_locations: \"dut_control\" "
            "peripheral_locations: \"radio.wifi0\" protocols: \"spi\" protocols: \"gpio\" "
            "session_id: \"s-1\" direction: ACTIVITY_DIRECTION_TX exclude_events: true");

  // Defaults alone set no field, so the debug string is empty.
  auto plain = buildWatchRequest(defaults(), kNow);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ShortDebugString(), "") << "no since, no payload cap: the client cuts";
  WatchOptions rx = defaults();
  // An empty direction is accepted like "both".
  rx.direction = "";
  EXPECT_EQ(buildWatchRequest(rx, kNow)->direction(), v1::ACTIVITY_DIRECTION_UNSPECIFIED);
  rx.direction = "rx";
  EXPECT_EQ(buildWatchRequest(rx, kNow)->direction(), v1::ACTIVITY_DIRECTION_RX);
}

// Builds a blank event and lets the case's lambda fill in only the fields it needs.
v1::PeripheralActivityEvent event(std::function<void(v1::PeripheralActivityEvent&)> set) {
  v1::PeripheralActivityEvent e;
  set(e);
  return e;
}

// The cases follow the rule order in activityTag, and each one sets just enough to reach its rule
// or to miss an earlier one.
TEST(ActivityTag, FirstRuleThatMatches) {
  struct Case {
    std::string want;
    std::function<void(v1::PeripheralActivityEvent&)> set;
  };
  const Case cases[] = {
      {"ERR",
       [](auto& e) {
         // The severity is compared without case, and it beats a TX data event.
         e.set_severity("Error");
         e.set_kind(v1::ACTIVITY_KIND_DATA);
         e.set_direction(v1::ACTIVITY_DIRECTION_TX);
       }},
      {"ERR",
       [](auto& e) {
         // A result of "error" beats the lifecycle kind. The next case shows that the result is
         // compared exactly, so "Error" falls through to OP.
         e.set_result("error");
         e.set_kind(v1::ACTIVITY_KIND_LIFECYCLE);
       }},
      {"OP", [](auto& e) { e.set_result("Error"); }},
      {"IN",
       [](auto& e) {
         // This gives IN even though the kind is left unspecified: the gpio rule is checked before
         // the kind rules.
         e.set_protocol("gpio");
         e.set_body("pin 3 high");
         e.set_direction(v1::ACTIVITY_DIRECTION_RX);
       }},
      {"OUT",
       [](auto& e) {
         e.set_protocol("gpio");
         e.set_body("pin 3 low");
         e.set_direction(v1::ACTIVITY_DIRECTION_TX);
         e.set_kind(v1::ACTIVITY_KIND_DATA);
       }},
      {"OP",
       [](auto& e) {
         // Without a body the gpio rule is skipped, and an unspecified kind gives OP.
         e.set_protocol("gpio");
         e.set_direction(v1::ACTIVITY_DIRECTION_RX);
       }},
      {"EVT", [](auto& e) { e.set_kind(v1::ACTIVITY_KIND_LIFECYCLE); }},
      {"OP", [](auto& e) { e.set_kind(v1::ACTIVITY_KIND_OPERATION); }},
      {"OP", [](auto& e) { e.set_kind(static_cast<v1::ActivityKind>(9)); }},
      {"TX",
       [](auto& e) {
         e.set_kind(v1::ACTIVITY_KIND_DATA);
         e.set_direction(v1::ACTIVITY_DIRECTION_TX);
       }},
      {"RX",
       [](auto& e) {
         e.set_kind(v1::ACTIVITY_KIND_DATA);
         e.set_direction(v1::ACTIVITY_DIRECTION_RX);
       }},
      {"DAT", [](auto& e) { e.set_kind(v1::ACTIVITY_KIND_DATA); }},
  };
  // The cases have no names, so the index labels a failure.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(activityTag(event(cases[i].set)), cases[i].want) << "case " << i;
  }
}

// The first case shows that an empty payload gives an empty string, even in hex mode.
TEST(RenderPayload, QuotedOrHexAndCutAtTheMaximum) {
  // The same ellipsis the renderer appends to a cut payload.
  const std::string e = "\u2026";
  std::string binary;
  // Bytes 0..99 include control bytes, so auto mode has to pick hex.
  for (int i = 0; i < 100; ++i) binary += static_cast<char>(i);
  std::string hex64;
  // Builds the first 64 pairs, "00 01 ... 3f", the most that a maxBytes of 64 lets through.
  for (int i = 0; i < 64; ++i) {
    static const char* d = "0123456789abcdef";
    hex64 += (i ? " " : "") + std::string{d[i >> 4], d[i & 15]};
  }
  struct Case {
    std::string name;
    std::string payload;
    PayloadMode mode;
    int64_t max;
    std::string want;
  };
  // In the two cut cases, "ab" followed by a three-byte character is 5 bytes. With a max of 4 the
  // character does not fit and only "ab" is kept. With a trailing "!" and a max of 5, the
  // character fits exactly before the cut.
  const Case cases[] = {
      {"empty", "", PayloadMode::kHex, 64, ""},
      {"printable, auto", "AT+GMR\r\n", PayloadMode::kAuto, 64, R"("AT+GMR\r\n")"},
      {"printable, hex", "AT", PayloadMode::kHex, 64, "41 54"},
      {"70 printable bytes: 64 shown, then … inside the quotes", std::string(70, 'a'),
       PayloadMode::kAuto, 64, "\"" + std::string(64, 'a') + e + "\""},
      {"exactly the maximum is not cut", std::string(64, 'a'), PayloadMode::kAuto, 64,
       "\"" + std::string(64, 'a') + "\""},
      {"100 binary bytes: 64 pairs, then …", binary, PayloadMode::kAuto, 64, hex64 + " " + e},
      {"max 0 never cuts", std::string(70, 'a'), PayloadMode::kAuto, 0,
       "\"" + std::string(70, 'a') + "\""},
      {"a negative max never cuts", "abcdef", PayloadMode::kHex, -1, "61 62 63 64 65 66"},
      {"one NUL among printable bytes: hex in auto", std::string("ab\0c", 4), PayloadMode::kAuto,
       64, "61 62 00 63"},
      {"one NUL: quoted in text", std::string("ab\0c", 4), PayloadMode::kText, 64, R"("ab\x00c")"},
      {"text mode escapes what a terminal would act on", "\x1b[2J\x7f\xff", PayloadMode::kText, 64,
       R"("\x1b[2J\x7f\xff")"},
      {"UTF-8 is not printable ASCII: hex in auto", "\xc3\xa9", PayloadMode::kAuto, 64, "c3 a9"},
      {"a cut never splits a character", "ab\xe2\x82\xac", PayloadMode::kText, 4,
       "\"ab" + e + "\""},
      {"a cut at a character boundary keeps it", "ab\xe2\x82\xac!", PayloadMode::kText, 5,
       "\"ab\xe2\x82\xac" + e + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderPayload(c.payload, c.mode, c.max), c.want) << c.name;
  }
}

// The zone is pinned so the local clock column is fixed. Under it, the expected lines show UTC
// 01:02:03 as 02:02:03.
class ActivityLine : public testkit::TimeZoneTest {
 protected:
  void SetUp() override { zone("Europe/Berlin"); }
};

// 3723 s is 1 h 2 m 3 s past kNow's seconds. Its nanos of 456789000 are shown as .456.
v1::PeripheralActivityEvent spiEvent() {
  return event([](auto& e) {
    e.mutable_timestamp()->set_seconds(1767225600 + 3723);  // 01:02:03 UTC
    e.mutable_timestamp()->set_nanos(456789000);
    e.set_peripheral_name("dut_flash");
    e.set_protocol("spi");
    e.set_kind(v1::ACTIVITY_KIND_DATA);
    e.set_direction(v1::ACTIVITY_DIRECTION_TX);
    e.set_payload(std::string("\x9f\x00\x00", 3));
    e.set_payload_bytes(3);
  });
}

// Every line uses a default look, so there is no escaping and no colour.
TEST_F(ActivityLine, Columns) {
  struct Case {
    std::string name;
    v1::PeripheralActivityEvent e;
    std::string want;
  };
  const Case cases[] = {
      {"local time to the millisecond, name padded to 12, tag to 4", spiEvent(),
       "02:02:03.456  dut_flash   TX  9f 00 00  (3B)"},
      {"a body is the detail, a channel joins the name", event([](auto& e) {
         e.set_peripheral_name("dut_io");
         e.set_channel("3");
         e.set_protocol("gpio");
         e.set_direction(v1::ACTIVITY_DIRECTION_RX);
         e.set_body("pin 3 rose");
         // The payload is ignored because the body is the detail.
         e.set_payload("x");
       }),
       "01:00:00.000  dut_io/3    IN  pin 3 rose"},
      {"a long name is followed by one blank", event([](auto& e) {
         e.set_peripheral_name("lab_power_supply");
         e.set_kind(v1::ACTIVITY_KIND_LIFECYCLE);
         e.set_body("opened");
       }),
       "01:00:00.000  lab_power_supply EVT opened"},
      {"no name, no body, no payload",
       event([](auto& e) { e.set_kind(v1::ACTIVITY_KIND_OPERATION); }),
       "01:00:00.000  -           OP    (0B)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatActivityLine(c.e, PayloadMode::kAuto, 64, {}), c.want) << c.name;
  }
}

// The times step back, from 3723 to 3599, and then jump to another hour. This shows that the cache
// is keyed on the exact second rather than assuming time only moves forward. The second entry
// reuses the cached 02:02:03.
TEST_F(ActivityLine, OneLookForAWholeStream) {
  // The watch keeps one look for its run: each line still shows its own
  // second, back and forth and across the hour.
  const std::pair<int64_t, int32_t> times[] = {
      {3723, 456789000}, {3723, 999000000}, {3599, 0}, {3723, 1000000}, {7200, 5000000}};
  ActivityLook look;
  std::string out;
  for (const auto& [seconds, nanos] : times) {
    auto e = spiEvent();
    e.mutable_timestamp()->set_seconds(1767225600 + seconds);
    e.mutable_timestamp()->set_nanos(nanos);
    appendActivityLine(out, e, PayloadMode::kAuto, 64, look);
    out += '\n';
  }
  EXPECT_EQ(out,
            "02:02:03.456  dut_flash   TX  9f 00 00  (3B)\n"
            "02:02:03.999  dut_flash   TX  9f 00 00  (3B)\n"
            "01:59:59.000  dut_flash   TX  9f 00 00  (3B)\n"
            "02:02:03.001  dut_flash   TX  9f 00 00  (3B)\n"
            "03:00:00.005  dut_flash   TX  9f 00 00  (3B)\n");
}

// {false, true} leaves escaping off and turns colour on. The padding of the name and of the tag
// sits inside their colour sequences.
TEST_F(ActivityLine, Colours) {
  const std::string off = "\x1b[0m";
  EXPECT_EQ(formatActivityLine(spiEvent(), PayloadMode::kAuto, 64, {false, true}),
            "\x1b[38;5;245m02:02:03.456" + off + "  \x1b[38;5;111mdut_flash   " + off +
                "\x1b[38;5;214mTX  " + off + "9f 00 00  (3B)");
  auto err = spiEvent();
  err.set_severity("error");
  // ERR is bold. The match position equals the length of the clock and name columns, so the tag
  // comes straight after the name.
  EXPECT_EQ(formatActivityLine(err, PayloadMode::kAuto, 64, {false, true})
                .find("\x1b[1;38;5;203mERR " + off),
            std::string("\x1b[38;5;245m02:02:03.456" + off + "  \x1b[38;5;111mdut_flash   " + off)
                .size());
  auto op = spiEvent();
  op.set_kind(v1::ACTIVITY_KIND_OPERATION);
  // A reset directly followed by "OP" shows that no style was opened for the tag.
  EXPECT_NE(formatActivityLine(op, PayloadMode::kAuto, 64, {false, true}).find(off + "OP  9f"),
            std::string::npos)
      << "OP has no style";
}

// Escaping happens before padding: the escaped name is 11 columns, so it gets one blank.
TEST_F(ActivityLine, DeviceTextIsEscapedForATerminal) {
  auto e = event([](auto& e) {
    e.set_peripheral_name("tty\x1b[31m");
    e.set_body("\x1b]52;c;cGF3bmVk\a done\r");
  });
  EXPECT_EQ(formatActivityLine(e, PayloadMode::kAuto, 64, {true, false}),
            "01:00:00.000  tty\\x1b[31m OP  \\x1b]52;c;cGF3bmVk\\a done\\r");
  // Unescaped, the sequence counts as no columns, so "tty" is padded by 9.
  EXPECT_EQ(formatActivityLine(e, PayloadMode::kAuto, 64, {false, false}),
            "01:00:00.000  tty\x1b[31m         OP  \x1b]52;c;cGF3bmVk\a done\r")
      << "a file or pipe gets the bytes (a sequence takes no column)";
}

// The expected strings also fix which empty values drop their keys and which are kept.
TEST(ActivityJSON, KeysInOrderEmptiesLeftOutHTMLEscaped) {
  struct Case {
    std::string name;
    v1::PeripheralActivityEvent e;
    std::string want;
  };
  const Case cases[] = {
      {"an empty event keeps the keys that are always written", v1::PeripheralActivityEvent(),
       R"({"time":"1970-01-01T00:00:00Z","peripheral_name":"","peripheral_location":"","kind":"unspecified"})"},
      {"a transfer: the action from the event name; args and message from the body",
       event([](auto& e) {
         e.mutable_timestamp()->set_seconds(1767225600);
         e.mutable_timestamp()->set_nanos(120000000);
         e.set_peripheral_name("dut_flash");
         e.set_protocol("spi");
         e.set_kind(v1::ACTIVITY_KIND_OPERATION);
         e.set_severity("info");
         e.set_session_id("s-1");
         e.set_direction(v1::ACTIVITY_DIRECTION_RX);
         e.set_payload(std::string("\x9f\x00", 2));
         // payload_bytes is reported as set, 300, although only 2 payload bytes are present.
         e.set_payload_bytes(300);
         e.set_truncated(true);
         e.set_event_name("tavrik.peripheral.spi.transfer");
         e.set_body("read <id> & status");
         e.set_result("ok");
         e.set_channel("0");
         e.set_span_id("ab12");
       }),
       R"({"time":"2026-01-01T00:00:00.12Z","peripheral_name":"dut_flash",)"
       R"("peripheral_location":"dut_flash","protocol":"spi","kind":"operation",)"
       R"("severity":"info","session_id":"s-1","direction":"rx","payload_hex":"9f00",)"
       R"("payload_bytes":300,"truncated":true,"action":"spi.transfer",)"
       R"("args":"read \u003cid\u003e \u0026 status","result":"ok",)"
       R"("message":"read \u003cid\u003e \u0026 status","body":"read \u003cid\u003e \u0026 status",)"
       R"("event_name":"tavrik.peripheral.spi.transfer","channel":"0","span_id":"ab12"})"},
      {"the event's own location, action, args and message are not used", event([](auto& e) {
         e.set_peripheral_name("dut_control");
         // The JSON location repeats peripheral_name instead of this field.
         e.set_peripheral_location("dut_control.gpio0");
         e.set_kind(v1::ACTIVITY_KIND_LIFECYCLE);
         e.set_action("open");
         e.set_args("edge=both");
         e.set_message("opened 4 pins");
         e.set_body("dut_control opened");
         e.set_event_name("tavrik.peripheral.gpio.open");
         e.set_device_location("1-1.4");
         e.set_device_vendor_id("0403");
         e.set_device_product_id("6014");
         e.set_device_serial("FT1");
         e.set_error_code("E_NONE");
       }),
       R"({"time":"1970-01-01T00:00:00Z","peripheral_name":"dut_control",)"
       R"("peripheral_location":"dut_control","kind":"lifecycle","action":"gpio.open",)"
       R"("args":"dut_control opened","message":"dut_control opened","body":"dut_control opened",)"
       R"("event_name":"tavrik.peripheral.gpio.open","device_location":"1-1.4",)"
       R"("device_vendor_id":"0403","device_product_id":"6014","device_serial":"FT1",)"
       R"("error_code":"E_NONE"})"},
      {"without an event name or body, the event's own action, args and message leave their "
       "keys out",
       event([](auto& e) {
         e.set_peripheral_name("psu");
         e.set_peripheral_location("usb:1-2");
         e.set_kind(v1::ACTIVITY_KIND_OPERATION);
         e.set_action("set_voltage");
         e.set_args("3.3");
         e.set_message("voltage set");
         // Without an event name or body, the event's own action, args and message yield no keys
         // at all.
         e.set_result("ok");
       }),
       R"({"time":"1970-01-01T00:00:00Z","peripheral_name":"psu","peripheral_location":"psu",)"
       R"("kind":"operation","result":"ok"})"},
      {"an event name from elsewhere is the action whole; bytes that are not UTF-8",
       event([](auto& e) {
         e.set_peripheral_name("p\xff");
         e.set_kind(v1::ACTIVITY_KIND_DATA);
         e.set_direction(v1::ACTIVITY_DIRECTION_TX);
         // The name lacks the stripped prefix, so "action" repeats it whole.
         e.set_event_name("vendor.probe");
       }),
       R"({"time":"1970-01-01T00:00:00Z","peripheral_name":"p\ufffd",)"
       R"("peripheral_location":"p\ufffd","kind":"data","direction":"tx",)"
       R"("action":"vendor.probe","event_name":"vendor.probe"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(activityJSONLine(c.e), c.want) << c.name;
}

}  // namespace
}  // namespace tavrik
