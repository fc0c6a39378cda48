/*
 * Tests for stationtypes. Table cases pin the name, word and label of enum values from several
 * generated schemas, including unnamed numbers and an enum without a zero value. Timestamps with
 * out-of-range nanos must normalize, convert to a TimePoint and back to the same pair, and
 * saturate at the clock's ends. Status frames must map to gRPC codes, and DHCP failures must
 * classify by code and value name. A last test runs each enum helper in a fresh process.
 */
#include "common/pkg/stationtypes/stationtypes.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/adoption/v1/adoption_service.pb.h"
#include "tavrik/appliance/v1/gpio.pb.h"
#include "tavrik/appliance/v1/uart.pb.h"
#include "testing/fresh_process.h"

namespace stationtypes {
namespace {

namespace pb = google::protobuf;

// Numbers the schema does not name (7, 16, -1, and 5 for ErrorCode) fall back to decimal digits in
// all three forms, and the label turns only the value 0 into a dash. Words may start with a digit
// once the prefix is gone: 1wire, 2ma.
TEST(EnumDisplayTest, NamesWordsAndLabels) {
  struct Case {
    const pb::EnumDescriptor* e;
    int number;
    std::string name;
    std::string word;
    std::string label;
  };
  const std::vector<Case> cases = {
      {ap::TransportType_descriptor(), 1, "TRANSPORT_TYPE_USB", "usb", "usb"},
      {ap::TransportType_descriptor(), 0, "TRANSPORT_TYPE_UNSPECIFIED", "unspecified", "-"},
      {ap::TransportType_descriptor(), 7, "7", "7", "7"},
      {ap::ProtocolType_descriptor(), 8, "PROTOCOL_TYPE_1WIRE", "1wire", "1wire"},
      {ap::ProtocolType_descriptor(), 0, "PROTOCOL_TYPE_UNSPECIFIED", "unspecified", "-"},
      {ap::ProtocolType_descriptor(), 16, "16", "16", "16"},
      {ap::ProtocolType_descriptor(), -1, "-1", "-1", "-1"},
      {ap::ErrorCode_descriptor(), 5, "5", "5", "5"},
      {ap::ErrorCode_descriptor(), 47, "ERROR_CODE_DHCP_NOT_CLIENT", "dhcp_not_client",
       "dhcp_not_client"},
      {ap::DriveMode_descriptor(), 1, "DRIVE_MODE_PUSH_PULL", "push_pull", "push_pull"},
      {ap::DriveStrength_descriptor(), 1, "DRIVE_STRENGTH_2MA", "2ma", "2ma"},
      {ap::EdgeType_descriptor(), 0, "EDGE_TYPE_UNSPECIFIED", "unspecified", "-"},
      {ap::UartStopBits_descriptor(), 2, "UART_STOP_BITS_ONE_POINT_FIVE", "one_point_five",
       "one_point_five"},
      {tavrik::adoption::v1::GetAdoptionStatusResponse_Status_descriptor(), 2, "STATUS_CONFIRMED",
       "confirmed", "confirmed"},
      // No zero value: the prefix comes from the enum's own name.
      {pb::FieldDescriptorProto_Type_descriptor(), 1, "TYPE_DOUBLE", "double", "double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->full_name() + " " + std::to_string(c.number));
    EXPECT_EQ(enumString(c.e, c.number), c.name);
    EXPECT_EQ(enumWord(c.e, c.number), c.word);
    EXPECT_EQ(enumLabel(c.e, c.number), c.label);
  }

  // The typed overloads find the descriptor from the enum type itself.
  EXPECT_EQ(transportDisplay(ap::TRANSPORT_TYPE_PCI), "pci");
  EXPECT_EQ(transportDisplay(ap::TRANSPORT_TYPE_UNSPECIFIED), "-");
  EXPECT_EQ(protocolDisplay(ap::PROTOCOL_TYPE_SOFTWARE), "software");
  EXPECT_EQ(protocolDisplay(static_cast<ap::ProtocolType>(99)), "99");
  EXPECT_EQ(enumWord(ap::PIN_LEVEL_HIGH), "high");
  EXPECT_EQ(enumString(ap::ERROR_CODE_DHCP_TIMEOUT), "ERROR_CODE_DHCP_TIMEOUT");
}

// Sets nanos as given, including values outside one second, so normalize gets inputs it must
// correct.
ap::Timestamp stamp(int64_t seconds, int32_t nanos) {
  ap::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

TEST(StationTimestampTest, NanosCarryIntoSeconds) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int64_t wantSeconds;
    int32_t wantNanos;
  };
  // Worked cases: 5 s with -2000000000 ns carries -2 into 3 s and 0 ns. -1 s with 500000000 ns is
  // already normal, since only the nanos must be non-negative.
  const std::vector<Case> cases = {
      {0, 0, 0, 0},           {0, 1500000000, 1, 500000000},
      {10, -1, 9, 999999999}, {-1, 500000000, -1, 500000000},
      {5, -2000000000, 3, 0}, {1700000000, 999999999, 1700000000, 999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanos) + "ns");
    const ap::Timestamp ts = stamp(c.seconds, c.nanos);
    const Instant in = normalize(ts);
    EXPECT_EQ(in.seconds, c.wantSeconds);
    EXPECT_EQ(in.nanos, c.wantNanos);
    const TimePoint t = toTimePoint(ts);
    // The same pair must also come back unchanged through toStationTimestamp.
    EXPECT_EQ(t.time_since_epoch().count(), c.wantSeconds * 1000000000 + c.wantNanos);
    const ap::Timestamp back = toStationTimestamp(t);
    EXPECT_EQ(back.seconds(), c.wantSeconds);
    EXPECT_EQ(back.nanos(), c.wantNanos);
  }

  // An absent timestamp reads as the start of 1970.
  ap::GpioReadPinResponse reply;
  // The default sampled_at instance has seconds and nanos of zero.
  EXPECT_EQ(toTimePoint(reply.sampled_at()), TimePoint{});

  const Instant in = normalize(stamp(0, 1500000000));
  // The fraction is written without trailing zeros: 1 s and 500000000 ns give 01.5Z.
  EXPECT_EQ(textfmt::formatRFC3339Nano(in.seconds, in.nanos, true), "1970-01-01T00:00:01.5Z");

  // Carrying -1 ns into the minimum seconds would go below int64, so normalize clamps and
  // toTimePoint saturates to min.
  EXPECT_EQ(toTimePoint(stamp(std::numeric_limits<int64_t>::max(), 999999999)), TimePoint::max());
  EXPECT_EQ(toTimePoint(stamp(std::numeric_limits<int64_t>::min(), -1)), TimePoint::min());
}

// Every code outside the three mapped ones becomes INTERNAL, including unspecified and the unnamed
// 77, and the frame's message is kept verbatim.
TEST(FrameErrorTest, StatusFrameBecomesCallStatus) {
  struct Case {
    int code;
    grpc::StatusCode want;
  };
  const std::vector<Case> cases = {
      {ap::ERROR_CODE_PERIPHERAL_BUSY, grpc::StatusCode::ABORTED},
      {ap::ERROR_CODE_INVALID_CONFIG, grpc::StatusCode::INVALID_ARGUMENT},
      {ap::ERROR_CODE_INTERFACE_NOT_SUPPORTED, grpc::StatusCode::UNIMPLEMENTED},
      {ap::ERROR_CODE_UNSPECIFIED, grpc::StatusCode::INTERNAL},
      {ap::ERROR_CODE_READ_FAILED, grpc::StatusCode::INTERNAL},
      {ap::ERROR_CODE_INVALID_MODE, grpc::StatusCode::INTERNAL},
      {77, grpc::StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ap::Status frame;
    frame.set_code(static_cast<ap::ErrorCode>(c.code));
    frame.set_message("uart: port busy");
    EXPECT_EQ(frameStatusCode(frame.code()), c.want);
    const errs::Error err = frameError(frame);
    ASSERT_TRUE(err);
    const std::optional<errs::Status> st = errs::FindStatus(err);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.want);
    EXPECT_EQ(st->message, "uart: port busy");
  }
  // An empty frame is still a failure.
  EXPECT_TRUE(frameError(ap::Status()));
}

// The cases trace the check order in classifyDhcpFailure. A shortened or lower-case name never
// matches, and a not-client message under UNAVAILABLE is kOther. The mode is taken from anywhere
// in the message, even before the code name, as in wifi-sta.
TEST(DhcpFailureTest, ClassifiesByCodeAndValueName) {
  using K = DhcpFailureKind;
  struct Case {
    grpc::StatusCode code;
    std::string message;
    K kind;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {grpc::DEADLINE_EXCEEDED, "dhcp: ERROR_CODE_DHCP_TIMEOUT: no offer", K::kTimeout, ""},
      {grpc::DEADLINE_EXCEEDED, "dhcp: DHCP_TIMEOUT", K::kOther, ""},
      {grpc::DEADLINE_EXCEEDED, "ERROR_CODE_DHCP_RENEW_FAILED", K::kRenewFailed, ""},
      {grpc::DEADLINE_EXCEEDED, "ERROR_CODE_DHCP_TIMEOUT ERROR_CODE_DHCP_RENEW_FAILED", K::kTimeout,
       ""},
      {grpc::DEADLINE_EXCEEDED, "context deadline exceeded", K::kOther, ""},
      {grpc::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT: interface is in static mode",
       K::kNotClient, "static"},
      {grpc::FAILED_PRECONDITION, "interface is in wifi-sta mode (ERROR_CODE_DHCP_NOT_CLIENT)",
       K::kNotClient, "wifi-sta"},
      {grpc::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT", K::kNotClient, "another"},
      {grpc::FAILED_PRECONDITION, "ERROR_CODE_DHCP_NOT_CLIENT: interface is in  mode",
       K::kNotClient, "another"},
      {grpc::FAILED_PRECONDITION, "interface is in static mode", K::kOther, ""},
      {grpc::FAILED_PRECONDITION, "error_code_dhcp_not_client", K::kOther, ""},
      {grpc::UNAVAILABLE, "ERROR_CODE_DHCP_NOT_CLIENT: interface is in static mode", K::kOther, ""},
      {grpc::UNIMPLEMENTED, "ERROR_CODE_DHCP_TIMEOUT", K::kUnsupported, ""},
      {grpc::INTERNAL, "ERROR_CODE_DHCP_RENEW_FAILED", K::kRenewFailed, ""},
      {grpc::INTERNAL, "ERROR_CODE_DHCP_TIMEOUT", K::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    const DhcpFailure got = classifyDhcpFailure(c.code, c.message);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.mode, c.mode);
  }

  struct ErrCase {
    errs::Error err;
    K kind;
    std::string mode;
  };
  // A status wrapped under a call-name prefix is still found and classified.
  const std::vector<ErrCase> errCases = {
      {errs::Wrap("NetworkService.RenewDhcpLease: ",
                  errs::FromStatus(grpc::FAILED_PRECONDITION,
                                   "ERROR_CODE_DHCP_NOT_CLIENT: interface is in static mode")),
       K::kNotClient, "static"},
      // Without a status the code is unknown and only the text is searched.
      {errs::New("ERROR_CODE_DHCP_RENEW_FAILED"), K::kRenewFailed, ""},
      {errs::New("ERROR_CODE_DHCP_TIMEOUT"), K::kOther, ""},
  };
  for (const ErrCase& c : errCases) {
    SCOPED_TRACE(c.err.text());
    const DhcpFailure got = classifyDhcpFailure(c.err);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.mode, c.mode);
  }
}

// The words come from the generated enum descriptors, which add their schema
// file to the pool on first use: each works as the first thing a process does.
TEST(EnumDisplayTest, FirstThingInAProcess) {
  struct Case {
    const char* call;
    std::function<std::string()> got;
    std::string want;
  };
  const Case cases[] = {
      {"protocolDisplay", [] { return protocolDisplay(ap::PROTOCOL_TYPE_SOFTWARE); }, "software"},
      {"enumWord", [] { return enumWord(ap::PIN_LEVEL_HIGH); }, "high"},
      {"enumString", [] { return enumString(ap::UART_STOP_BITS_ONE_POINT_FIVE); },
       "UART_STOP_BITS_ONE_POINT_FIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The lambda returns an empty string on a match and names the call and its result otherwise.
    testkit::expectInFreshProcess([&c] {
      const std::string got = c.got();
      return got == c.want ? std::string() : std::string(c.call) + " gave " + got;
    });
  }
}

}  // namespace
}  // namespace stationtypes
