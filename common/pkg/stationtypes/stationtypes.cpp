/*
 * Helpers for the shared Station types. Enum values are read through protobuf descriptors into
 * full names, lower-case words without the enum's prefix, and labels. Station timestamps are
 * normalized with floor division so nanos land in 0..999999999, then converted to and from a
 * nanosecond clock that saturates at its ends. Station error codes and status messages map to gRPC
 * codes and to DHCP failure kinds.
 */
#include "common/pkg/stationtypes/stationtypes.h"

#include <re2/re2.h>

#include <limits>

#include "common/pkg/textfmt/textfmt.h"

namespace stationtypes {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The prefix that every value name of the enum carries: the name of its
// zero value less "UNSPECIFIED", else the enum's own name in upper snake
// case ("PinLevel" gives "PIN_LEVEL_").
std::string valuePrefix(const google::protobuf::EnumDescriptor* e) {
  // A zero value ending in UNSPECIFIED gives the prefix directly: TRANSPORT_TYPE_UNSPECIFIED gives
  // TRANSPORT_TYPE_.
  const google::protobuf::EnumValueDescriptor* zero = e->FindValueByNumber(0);
  constexpr std::string_view kUnspecified = "UNSPECIFIED";
  if (zero != nullptr && zero->name().ends_with(kUnspecified)) {
    return zero->name().substr(0, zero->name().size() - kUnspecified.size());
  }
  std::string out;
  const std::string& name = e->name();
  // An underscore goes before a capital only when the character before it is not a capital, so a
  // run of capitals stays together: HTTPCode gives HTTPCODE_. Digits and other characters pass
  // through unchanged.
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && !(name[i - 1] >= 'A' && name[i - 1] <= 'Z')) out += '_';
    out += upper ? c : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out + "_";
}

// Rounds toward negative infinity where C++ division truncates toward zero: floorDiv(-1,
// 1000000000) is -1, not 0. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string enumString(const google::protobuf::EnumDescriptor* e, int number) {
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

std::string enumWord(const google::protobuf::EnumDescriptor* e, int number) {
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (v == nullptr) return std::to_string(number);
  std::string_view name = v->name();
  const std::string prefix = valuePrefix(e);
  // A name without the prefix is kept whole and only lowered.
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return textfmt::asciiLower(name);
}

std::string enumLabel(const google::protobuf::EnumDescriptor* e, int number) {
  // Zero gives "-" without reading the descriptor, whatever the zero value is named.
  if (number == 0) return "-";
  std::string word = enumWord(e, number);
  return word.empty() ? "-" : word;
}

Instant normalize(const ap::Timestamp& ts) {
  // With seconds 10 and nanos -1, carry is -1, which gives nanos 999999999 and seconds 9. Adding
  // the carry clamps at the int64 limits instead of overflowing.
  const int64_t carry = floorDiv(ts.nanos(), kNanosPerSecond);
  Instant out;
  out.nanos = static_cast<int32_t>(ts.nanos() - carry * kNanosPerSecond);
  const int64_t seconds = ts.seconds();
  if (carry > 0 && seconds > std::numeric_limits<int64_t>::max() - carry) {
    out.seconds = std::numeric_limits<int64_t>::max();
  } else if (carry < 0 && seconds < std::numeric_limits<int64_t>::min() - carry) {
    out.seconds = std::numeric_limits<int64_t>::min();
  } else {
    out.seconds = seconds + carry;
  }
  return out;
}

TimePoint toTimePoint(const ap::Timestamp& ts) {
  const Instant in = normalize(ts);
  // Beyond about 292 years from 1970 the nanosecond clock saturates.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  // Checking the seconds first keeps seconds * 1e9 + nanos within int64: below kMaxSeconds the
  // product stays under the maximum by more than a second.
  if (in.seconds >= kMaxSeconds) return TimePoint::max();
  if (in.seconds <= -kMaxSeconds) return TimePoint::min();
  return TimePoint(std::chrono::nanoseconds(in.seconds * kNanosPerSecond + in.nanos));
}

ap::Timestamp toStationTimestamp(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  // Floor division keeps nanos non-negative before 1970: -1 ns gives seconds -1 and nanos
  // 999999999.
  const int64_t seconds = floorDiv(ns, kNanosPerSecond);
  ap::Timestamp out;
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(ns - seconds * kNanosPerSecond));
  return out;
}

bool messageNames(std::string_view message, ap::ErrorCode code) {
  // Case-sensitive, so a lower-case or shortened name (DHCP_TIMEOUT without ERROR_CODE_) does not
  // match.
  return message.find(enumString(code)) != std::string_view::npos;
}

grpc::StatusCode frameStatusCode(ap::ErrorCode code) {
  switch (code) {
    case ap::ERROR_CODE_PERIPHERAL_BUSY:
      return grpc::StatusCode::ABORTED;
    case ap::ERROR_CODE_INVALID_CONFIG:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case ap::ERROR_CODE_INTERFACE_NOT_SUPPORTED:
      return grpc::StatusCode::UNIMPLEMENTED;
    default:
      return grpc::StatusCode::INTERNAL;
  }
}

errs::Error frameError(const ap::Status& frame) {
  return errs::FromStatus(frameStatusCode(frame.code()), frame.message());
}

// The order decides the result. Timeout and not-client need both their status code and the value
// name, UNIMPLEMENTED wins whatever the message says, and renew-failed is matched by name alone
// under any other code. So INTERNAL with the timeout name is kOther, and a message naming both
// timeout and renew-failed under DEADLINE_EXCEEDED is kTimeout.
DhcpFailure classifyDhcpFailure(int statusCode, std::string_view message) {
  if (statusCode == grpc::StatusCode::DEADLINE_EXCEEDED &&
      messageNames(message, ap::ERROR_CODE_DHCP_TIMEOUT)) {
    return {DhcpFailureKind::kTimeout, {}};
  }
  if (statusCode == grpc::StatusCode::FAILED_PRECONDITION &&
      messageNames(message, ap::ERROR_CODE_DHCP_NOT_CLIENT)) {
    // \S+ needs at least one character, so "interface is in  mode" does not match and the mode
    // falls back to "another".
    static const RE2 kMode(R"(interface is in (\S+) mode)");
    std::string mode;
    if (!RE2::PartialMatch(message, kMode, &mode)) mode = "another";
    return {DhcpFailureKind::kNotClient, mode};
  }
  if (statusCode == grpc::StatusCode::UNIMPLEMENTED) return {DhcpFailureKind::kUnsupported, {}};
  if (messageNames(message, ap::ERROR_CODE_DHCP_RENEW_FAILED)) {
    return {DhcpFailureKind::kRenewFailed, {}};
  }
  return {DhcpFailureKind::kOther, {}};
}

DhcpFailure classifyDhcpFailure(const errs::Error& err) {
  // Uses the first status found along the wrapped chain, so a wrapping prefix on the text does not
  // hide the code.
  if (std::optional<errs::Status> st = errs::FindStatus(err)) {
    return classifyDhcpFailure(st->code, st->message);
  }
  return classifyDhcpFailure(grpc::StatusCode::UNKNOWN, err.text());
}

}  // namespace stationtypes
