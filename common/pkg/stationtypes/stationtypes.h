// Helpers for the shared Station types: how enum values read for users, the
// Station's own timestamp, and how Station failures map to call statuses.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/common.pb.h"

namespace stationtypes {

namespace ap = tavrik::appliance::v1;

// The full schema name of an enum value ("PROTOCOL_TYPE_GPIO"), or its
// decimal number when the schema does not name it.
std::string enumString(const google::protobuf::EnumDescriptor* e, int number);

// The value's word: its name without the enum's prefix ("TRANSPORT_TYPE_",
// "PIN_LEVEL_"), in lower case: "usb", "1wire", "push_pull", "unspecified".
// A number without a name gives its decimal digits.
std::string enumWord(const google::protobuf::EnumDescriptor* e, int number);

// As enumWord, but "-" for the value 0 and for an empty word.
std::string enumLabel(const google::protobuf::EnumDescriptor* e, int number);

template <class E>
std::string enumString(E value) {
  return enumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <class E>
std::string enumWord(E value) {
  return enumWord(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <class E>
std::string enumLabel(E value) {
  return enumLabel(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// How users see a transport and an interface kind: "usb", "gpio", "-".
inline std::string transportDisplay(ap::TransportType t) { return enumLabel(t); }
inline std::string protocolDisplay(ap::ProtocolType p) { return enumLabel(p); }

// A Station timestamp with nanos brought into 0..999999999, the overflow
// carried into the seconds.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};
Instant normalize(const ap::Timestamp& ts);

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// The point in time of a Station timestamp; an absent one (the default
// instance) is the start of 1970.
TimePoint toTimePoint(const ap::Timestamp& ts);
ap::Timestamp toStationTimestamp(TimePoint t);

// Whether a Station status message names the code, by its full value name
// (a plain substring search).
bool messageNames(std::string_view message, ap::ErrorCode code);

// The gRPC status code for a failure that a Station reports as a Status
// frame inside a stream: busy is aborted, a refused configuration an invalid
// argument, an unsupported interface unimplemented, anything else internal.
grpc::StatusCode frameStatusCode(ap::ErrorCode code);
// The frame as a status error carrying the frame's message. Such a frame is
// always an error, also with code 0.
errs::Error frameError(const ap::Status& frame);

// How a failed DHCP renewal is read.
enum class DhcpFailureKind {
  kTimeout,      // no DHCP server gave a lease in time
  kNotClient,    // the interface is not a DHCP client; see mode
  kUnsupported,  // the Station's version does not offer the call
  kRenewFailed,  // the Station's DHCP client failed
  kOther,        // an ordinary failure of the call
};

struct DhcpFailure {
  DhcpFailureKind kind = DhcpFailureKind::kOther;
  // For kNotClient: the mode the Station says the interface is in, or
  // "another" when the message does not say.
  std::string mode;
};

DhcpFailure classifyDhcpFailure(int statusCode, std::string_view message);
// Reads the first status of the chain; without one, the error's text with
// the code unknown.
DhcpFailure classifyDhcpFailure(const errs::Error& err);

}  // namespace stationtypes
