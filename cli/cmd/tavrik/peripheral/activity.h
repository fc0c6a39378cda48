// `peripheral watch`: its flags turned into the stream request, and each
// activity event as a text line (coloured on a terminal) or a JSON line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"
#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {

struct WatchOptions {
  std::string station;
  std::vector<std::string> peripherals;
  std::vector<std::string> protocols;
  std::string session;
  std::string direction;
  std::string since;
  bool noData = false;
  bool noEvents = false;
  std::string payload;
  int64_t maxBytes = 0;
  std::string format;
};

enum class PayloadMode { kAuto, kHex, kText };

errs::Result<PayloadMode> parsePayloadMode(const std::string& value);
// tx, rx, both or empty, any case.
errs::Result<tavrik::v1::ActivityDirection> parseActivityDirection(const std::string& value);

// Checks the flags in the order a user reads them and builds the request
// without its Station: every refusal comes before any call. now anchors a
// relative --since.
errs::Result<tavrik::v1::WatchPeripheralActivityRequest> buildWatchRequest(
    const WatchOptions& o, std::chrono::system_clock::time_point now);

// How a text line is written.
struct ActivityLook {
  bool escape = false;  // outside text escaped, as a terminal needs
  bool colour = false;  // times, names and tags styled
  // The last second turned into local "hh:mm:ss": a stream's events share
  // their seconds, so a watch looks the local time up once per second.
  mutable int64_t clockSecond = INT64_MIN;
  mutable char clockText[8] = {};
};

// "ERR", "IN", "OUT", "EVT", "OP", "TX", "RX" or "DAT".
std::string activityTag(const tavrik::v1::PeripheralActivityEvent& e);
// The payload quoted or as hex pairs, at most maxBytes of it (none cut for
// 0 or less); a quoted cut never splits a UTF-8 character.
std::string renderPayload(std::string_view payload, PayloadMode mode, int64_t maxBytes);
// The body, else the payload and its full size.
std::string activityDetail(const tavrik::v1::PeripheralActivityEvent& e, PayloadMode mode,
                           int64_t maxBytes, bool escape);
// "hh:mm:ss.mmm  name        TAG detail", without a line break.
std::string formatActivityLine(const tavrik::v1::PeripheralActivityEvent& e, PayloadMode mode,
                               int64_t maxBytes, const ActivityLook& look);
// The same line appended to out.
void appendActivityLine(std::string& out, const tavrik::v1::PeripheralActivityEvent& e,
                        PayloadMode mode, int64_t maxBytes, const ActivityLook& look);
// One compact JSON object without a line break, <, > and & escaped.
std::string activityJSONLine(const tavrik::v1::PeripheralActivityEvent& e);

}  // namespace tavrik
