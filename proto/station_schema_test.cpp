// Checks the compiled Station and adoption schemas: files, type counts,
// services and calls, presence, field numbering, JSON names, and the wire
// and JSON forms of the shapes that are easy to get wrong.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proto/generated_pool.h"
#include "tavrik/adoption/v1/adoption_service.pb.h"
#include "tavrik/appliance/v1/chardev.pb.h"
#include "tavrik/appliance/v1/common.pb.h"
#include "tavrik/appliance/v1/gpio.pb.h"
#include "tavrik/appliance/v1/network.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"
#include "tavrik/appliance/v1/portforward.pb.h"
#include "tavrik/appliance/v1/relay.pb.h"
#include "tavrik/appliance/v1/run_report.pb.h"
#include "tavrik/appliance/v1/shell.pb.h"
#include "tavrik/appliance/v1/software.pb.h"
#include "tavrik/appliance/v1/spi.pb.h"
#include "tavrik/appliance/v1/ssh.pb.h"
#include "tavrik/appliance/v1/stepper.pb.h"
#include "tavrik/appliance/v1/tty.pb.h"
#include "tavrik/appliance/v1/uart.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ap = tavrik::appliance::v1;
namespace ad = tavrik::adoption::v1;

// Package names; FilesAndPackageTotals keys its totals by these and expects exactly these two.
constexpr char kAppliance[] = "tavrik.appliance.v1";
constexpr char kAdoption[] = "tavrik.adoption.v1";
// File names used as expected imports below; kStdTimestamp is the standard protobuf timestamp
// file.
constexpr char kCommon[] = "tavrik/appliance/v1/common.proto";
constexpr char kTty[] = "tavrik/appliance/v1/tty.proto";
constexpr char kStdTimestamp[] = "google/protobuf/timestamp.proto";

// The expected shape of one schema file. Imports, enums and services are compared as ordered
// vectors, so they must be listed in declaration order. enums holds only top-level enums, while
// messages counts nested types too.
struct StationFileCase {
  const pb::FileDescriptor* file;  // reached through one of its messages
  std::string name;
  std::vector<std::string> imports;
  std::vector<std::string> enums;
  int messages;  // map entries included
  std::vector<std::string> services;
};

// Built once, on the first call, and shared by every test below. Building it calls descriptor() on
// one message of each file, which is the first use of that file in the process. Every other helper
// and test walks this list, so a file missing here goes unchecked everywhere.
const std::vector<StationFileCase>& stationFileCases() {
  static const std::vector<StationFileCase> cases = {
      {ap::ChardevSendRequest::descriptor()->file(),
       "tavrik/appliance/v1/chardev.proto",
       {kCommon},
       {},
       6,
       {"ChardevService"}},
      {ap::Status::descriptor()->file(),
       kCommon,
       {},
       {"TransportType", "ProtocolType", "ErrorCode", "BitOrder", "ClockRate"},
       11,
       {}},
      {ap::PinConfig::descriptor()->file(),
       "tavrik/appliance/v1/gpio.proto",
       {kCommon},
       {"PinGroup", "PinDirection", "ActiveLevel", "DriveMode", "PinPull", "DriveStrength",
        "SlewRate", "PinLevel", "EdgeType"},
       24,
       {"GpioService"}},
      {ap::DhcpLease::descriptor()->file(),
       "tavrik/appliance/v1/network.proto",
       {kCommon, kStdTimestamp},
       {"DhcpLeaseAction", "WifiRateFamily", "WifiPowerSave"},
       17,
       {"NetworkService"}},
      {ap::PeripheralEntry::descriptor()->file(),
       "tavrik/appliance/v1/peripheral.proto",
       {kCommon},
       {"PeripheralState"},
       20,
       {"PeripheralService"}},
      {ap::ForwardOpen::descriptor()->file(),
       "tavrik/appliance/v1/portforward.proto",
       {kCommon},
       {},
       8,
       {"PortForwardService"}},
      {ap::ChannelInfo::descriptor()->file(),
       "tavrik/appliance/v1/relay.proto",
       {kCommon},
       {},
       18,
       {"RelayService"}},
      {ap::FileChunk::descriptor()->file(),
       "tavrik/appliance/v1/run_report.proto",
       {kCommon},
       {},
       10,
       {"RunReportService"}},
      {ap::ShellSessionHandle::descriptor()->file(),
       "tavrik/appliance/v1/shell.proto",
       {kCommon, kTty},
       {"ShellSessionState"},
       22,
       {"ShellService"}},
      {ap::SoftwareReadRequest::descriptor()->file(),
       "tavrik/appliance/v1/software.proto",
       {kCommon},
       {},
       4,
       {"SoftwareService"}},
      {ap::SpiWriteRequest::descriptor()->file(),
       "tavrik/appliance/v1/spi.proto",
       {kCommon},
       {"SpiMode", "CsIdleState", "CsControl"},
       18,
       {"SpiService"}},
      {ap::SshSessionHandle::descriptor()->file(),
       "tavrik/appliance/v1/ssh.proto",
       {kCommon, kTty},
       {"SshCloseReason"},
       19,
       {"SshService"}},
      {ap::StepperStopRequest::descriptor()->file(),
       "tavrik/appliance/v1/stepper.proto",
       {kCommon},
       {"StepperDirection", "StepperRefSearch"},
       18,
       {"StepperService"}},
      {ap::TerminalSize::descriptor()->file(), kTty, {kCommon}, {}, 19, {"TtyService"}},
      {ap::UartConfig::descriptor()->file(),
       "tavrik/appliance/v1/uart.proto",
       {kCommon},
       {"UartParity", "UartStopBits", "UartFlowControl"},
       25,
       {"UartService"}},
      {ad::GetInfoRequest::descriptor()->file(),
       "tavrik/adoption/v1/adoption_service.proto",
       {kStdTimestamp},
       {},
       12,
       {"CloudAdoptionService", "ApplianceAdoptionService"}},
  };
  return cases;
}

// Every message of the file, nested ones included, in declaration order.
void collectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  // Each parent is pushed before its nested types and the recursion goes depth first, so a map
  // entry comes right after the message that holds it.
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collectMessages(d->nested_type(i), out);
}

// Walks the files in stationFileCases() order; messages of files not listed there, including
// imported standard types, are never returned.
std::vector<const pb::Descriptor*> allMessages() {
  std::vector<const pb::Descriptor*> out;
  for (const StationFileCase& c : stationFileCases()) {
    for (int i = 0; i < c.file->message_type_count(); ++i) {
      collectMessages(c.file->message_type(i), &out);
    }
  }
  return out;
}

// Builds the default JSON name from a field name, so a field whose json_name differs from it must
// have had its JSON name set explicitly. For example, "max_freq_hz": each '_' is dropped and
// raises the next letter, giving "maxFreqHz". A trailing underscore is lost, a doubled one acts as
// one, and the first letter is capitalized only when the name starts with '_'.
std::string jsonNameOf(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char ch : name) {
    if (ch == '_') {
      upper = true;
    } else {
      // The unsigned char cast keeps std::toupper defined for bytes above 127.
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    }
  }
  return out;
}

// Checks each listed file against its case, then sums messages, enums and services for each
// package and checks which types are nested.
TEST(StationSchemaTest, FilesAndPackageTotals) {
  struct Totals {
    int messages = 0;
    int enums = 0;
    int services = 0;
  };
  std::map<std::string, Totals> totals;
  for (const StationFileCase& c : stationFileCases()) {
    SCOPED_TRACE(c.name);
    const pb::FileDescriptor* f = c.file;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.name);
    // Every file must be proto3; the presence and zero-value checks in later tests rely on proto3
    // rules.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // The pool must hand back the very descriptor reached through the message, not a second copy
    // of the file.
    EXPECT_EQ(tavrik::proto::generatedPool()->FindFileByName(c.name), f);

    std::vector<std::string> imports;
    // dependency() follows import order, so reordering an import in the schema fails this
    // comparison.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);

    std::vector<std::string> enums;
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    EXPECT_EQ(enums, c.enums);

    std::vector<const pb::Descriptor*> messages;
    int nestedEnums = 0;
    for (int i = 0; i < f->message_type_count(); ++i) {
      collectMessages(f->message_type(i), &messages);
    }
    // Nested enums are counted only into the package totals, since c.enums lists only top-level
    // ones.
    for (const pb::Descriptor* m : messages) nestedEnums += m->enum_type_count();
    // The count includes map entries, which protobuf adds as nested messages.
    EXPECT_EQ(static_cast<int>(messages.size()), c.messages);

    std::vector<std::string> services;
    for (int i = 0; i < f->service_count(); ++i) services.push_back(f->service(i)->name());
    EXPECT_EQ(services, c.services);

    // An empty serialization means no file option is set at all.
    EXPECT_EQ(f->options().SerializeAsString(), "") << "no file options";

    // operator[] starts a new package at zero totals, so a file in an unexpected package shows up
    // as a third key below.
    Totals& t = totals[f->package()];
    t.messages += static_cast<int>(messages.size());
    t.enums += f->enum_type_count() + nestedEnums;
    t.services += f->service_count();
  }
  // Exactly two packages are allowed; a file in any other package fails here.
  ASSERT_EQ(totals.size(), 2u);
  // Worked check: the 15 appliance cases list 6+11+24+17+20+8+18+10+22+4+18+19+18+19+25 = 239
  // messages and 5+9+3+1+3+1+1+2+3 = 28 top-level enums, with no nested enums. Every appliance
  // file except common.proto declares one service, which gives 14.
  EXPECT_EQ(totals[kAppliance].messages, 239);
  EXPECT_EQ(totals[kAppliance].enums, 28);
  EXPECT_EQ(totals[kAppliance].services, 14);
  // The adoption file's 12 messages and 2 services match its case; its one enum is the nested
  // status enum, since its case lists no top-level enums.
  EXPECT_EQ(totals[kAdoption].messages, 12);
  EXPECT_EQ(totals[kAdoption].enums, 1);
  EXPECT_EQ(totals[kAdoption].services, 2);

  // The only nested types: the map entry of Interface.config and the
  // status enum of GetAdoptionStatusResponse.
  std::set<std::string> nested;
  // Collects both nested messages and enums nested in any message, so a new nested type of either
  // kind changes this set.
  for (const pb::Descriptor* m : allMessages()) {
    if (m->containing_type() != nullptr) nested.insert(m->full_name());
    for (int i = 0; i < m->enum_type_count(); ++i) nested.insert(m->enum_type(i)->full_name());
  }
  EXPECT_EQ(nested, (std::set<std::string>{"tavrik.appliance.v1.Interface.ConfigEntry",
                                           "tavrik.adoption.v1.GetAdoptionStatusResponse.Status"}));
}

// Checks each enum's value count, its zero value, and the numbers of the values that are listed.
TEST(StationSchemaTest, EnumNumbers) {
  struct EnumCase {
    const pb::EnumDescriptor* e;
    int values;
    std::map<std::string, int> numbers;  // the values that are easy to get wrong
  };
  const std::vector<EnumCase> cases = {
      {ap::TransportType_descriptor(), 6, {{"TRANSPORT_TYPE_UART", 5}}},
      {ap::ProtocolType_descriptor(),
       16,
       {{"PROTOCOL_TYPE_1WIRE", 8}, {"PROTOCOL_TYPE_SOFTWARE", 15}}},
      {ap::ErrorCode_descriptor(),
       30,
       {{"ERROR_CODE_OPEN_FAILED", 4},
        {"ERROR_CODE_INVALID_CLOCK", 10},
        {"ERROR_CODE_BUS_ERROR", 24},
        {"ERROR_CODE_MONITOR_OVERFLOW", 30},
        {"ERROR_CODE_DIAL_FAILED", 40},
        {"ERROR_CODE_DHCP_NOT_CLIENT", 47},
        {"ERROR_CODE_DHCP_TIMEOUT", 48},
        {"ERROR_CODE_DHCP_RENEW_FAILED", 49},
        {"ERROR_CODE_NOT_IMPLEMENTED", 90},
        {"ERROR_CODE_INTERNAL", 99}}},
      {ap::BitOrder_descriptor(), 3, {{"BIT_ORDER_LSB_FIRST", 2}}},
      {ap::ClockRate_descriptor(),
       12,
       {{"CLOCK_RATE_100KHZ", 100000}, {"CLOCK_RATE_60MHZ", 60000000}}},
      {ap::PeripheralState_descriptor(), 4, {{"PERIPHERAL_STATE_UNUSED", 3}}},
      {ap::PinGroup_descriptor(), 3, {{"PIN_GROUP_HIGH", 2}}},
      {ap::PinDirection_descriptor(), 3, {{"PIN_DIRECTION_OUTPUT", 2}}},
      {ap::ActiveLevel_descriptor(), 3, {{"ACTIVE_LEVEL_LOW", 2}}},
      {ap::DriveMode_descriptor(), 4, {{"DRIVE_MODE_OPEN_SOURCE", 3}}},
      {ap::PinPull_descriptor(), 4, {{"PIN_PULL_DOWN", 3}}},
      {ap::DriveStrength_descriptor(), 5, {{"DRIVE_STRENGTH_2MA", 1}, {"DRIVE_STRENGTH_16MA", 4}}},
      {ap::SlewRate_descriptor(), 3, {{"SLEW_RATE_FAST", 2}}},
      {ap::PinLevel_descriptor(), 3, {{"PIN_LEVEL_LOW", 1}, {"PIN_LEVEL_HIGH", 2}}},
      {ap::EdgeType_descriptor(), 4, {{"EDGE_TYPE_BOTH", 3}}},
      {ap::DhcpLeaseAction_descriptor(), 3, {{"DHCP_LEASE_ACTION_REBIND", 1}}},
      {ap::WifiRateFamily_descriptor(), 5, {{"WIFI_RATE_FAMILY_HE", 4}}},
      {ap::WifiPowerSave_descriptor(), 3, {{"WIFI_POWER_SAVE_OFF", 2}}},
      {ap::ShellSessionState_descriptor(), 3, {{"SHELL_SESSION_STATE_RUNNING", 2}}},
      {ap::SpiMode_descriptor(), 5, {{"SPI_MODE_0", 1}, {"SPI_MODE_3", 4}}},
      {ap::CsIdleState_descriptor(), 3, {{"CS_IDLE_STATE_LOW", 2}}},
      {ap::CsControl_descriptor(), 5, {{"CS_CONTROL_RELEASE", 4}}},
      {ap::SshCloseReason_descriptor(), 4, {{"SSH_CLOSE_REASON_TIMED_OUT", 3}}},
      {ap::StepperDirection_descriptor(), 3, {{"STEPPER_DIRECTION_LEFT", 2}}},
      {ap::StepperRefSearch_descriptor(), 4, {{"STEPPER_REF_SEARCH_STATUS", 3}}},
      {ap::UartParity_descriptor(), 4, {{"UART_PARITY_EVEN", 2}, {"UART_PARITY_ODD", 3}}},
      {ap::UartStopBits_descriptor(),
       4,
       {{"UART_STOP_BITS_ONE_POINT_FIVE", 2}, {"UART_STOP_BITS_TWO", 3}}},
      {ap::UartFlowControl_descriptor(), 4, {{"UART_FLOW_CONTROL_SOFTWARE", 3}}},
      {ad::GetAdoptionStatusResponse_Status_descriptor(),
       4,
       {{"STATUS_PENDING", 1}, {"STATUS_CONFIRMED", 2}, {"STATUS_EXPIRED", 3}}},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    // values counts every value, the zero value included.
    EXPECT_EQ(c.e->value_count(), c.values);
    // Stops before value(0) is read when the enum has no values.
    ASSERT_GT(c.e->value_count(), 0);
    // value(0) is the first value declared; proto3 requires it to be zero, and the name check
    // below requires it to be the "_UNSPECIFIED" value.
    EXPECT_EQ(c.e->value(0)->number(), 0);
    EXPECT_TRUE(c.e->value(0)->name().ends_with("_UNSPECIFIED"));
    // Only the values listed are checked by number; the rest are only counted.
    for (const auto& [name, number] : c.numbers) {
      const pb::EnumValueDescriptor* v = c.e->FindValueByName(name);
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(v->number(), number) << name;
    }
  }
}

TEST(StationSchemaTest, ServicesMatchTheCallIndex) {
  // As the checks below read them: U has no streaming side, SS streams from the server only, CS
  // streams from the client only, and BD streams both ways.
  enum Shape { U, SS, CS, BD };
  struct Call {
    std::string service;
    std::string call;
    Shape shape;
    std::string request;
    std::string reply;
  };
  // The calls of each service must appear in the order the service declares them, because the
  // check below pairs them by position.
  const std::vector<Call> index = {
      {"ChardevService", "Send", U, "ChardevSendRequest", "ChardevSendResponse"},
      {"ChardevService", "Recv", U, "ChardevRecvRequest", "ChardevRecvResponse"},
      {"ChardevService", "ReadStream", SS, "ChardevReadStreamRequest", "ChardevReadFrame"},
      {"GpioService", "ListPins", U, "GpioListPinsRequest", "GpioListPinsResponse"},
      {"GpioService", "SetConfig", U, "GpioSetConfigRequest", "GpioSetConfigResponse"},
      {"GpioService", "GetConfig", U, "GpioGetConfigRequest", "GpioGetConfigResponse"},
      {"GpioService", "WritePin", U, "GpioWritePinRequest", "GpioWritePinResponse"},
      {"GpioService", "WritePins", U, "GpioWritePinsRequest", "GpioWritePinsResponse"},
      {"GpioService", "ReadPin", U, "GpioReadPinRequest", "GpioReadPinResponse"},
      {"GpioService", "ReadPins", U, "GpioReadPinsRequest", "GpioReadPinsResponse"},
      {"GpioService", "Tristate", U, "GpioTristateRequest", "GpioTristateResponse"},
      {"GpioService", "WatchStream", SS, "GpioWatchStreamRequest", "GpioPinEvent"},
      {"GpioService", "SyncStream", BD, "GpioSyncRequest", "GpioSyncResponse"},
      {"NetworkService", "GetStatus", U, "GetNetworkStatusRequest", "GetNetworkStatusResponse"},
      {"NetworkService", "Scan", U, "WifiScanRequest", "WifiScanResponse"},
      {"NetworkService", "Connect", U, "WifiConnectRequest", "WifiConnectResponse"},
      {"NetworkService", "Disconnect", U, "WifiDisconnectRequest", "WifiDisconnectResponse"},
      {"NetworkService", "GetWifiLinkStats", U, "GetWifiLinkStatsRequest",
       "GetWifiLinkStatsResponse"},
      {"NetworkService", "RenewDhcpLease", U, "RenewDhcpLeaseRequest", "RenewDhcpLeaseResponse"},
      {"PeripheralService", "ListPeripherals", U, "ListPeripheralsRequest",
       "ListPeripheralsResponse"},
      {"PeripheralService", "Open", U, "OpenRequest", "OpenResponse"},
      {"PeripheralService", "Close", U, "CloseRequest", "CloseResponse"},
      {"PeripheralService", "GetConfig", U, "PeripheralGetConfigRequest",
       "PeripheralGetConfigResponse"},
      {"PeripheralService", "SetConfig", U, "PeripheralSetConfigRequest",
       "PeripheralSetConfigResponse"},
      {"PeripheralService", "RefreshPeripherals", U, "RefreshPeripheralsRequest",
       "RefreshPeripheralsResponse"},
      {"PeripheralService", "ActivateConfig", U, "ActivateConfigRequest", "ActivateConfigResponse"},
      {"PeripheralService", "ActivateSetup", U, "ActivateSetupRequest", "ActivateSetupResponse"},
      {"PortForwardService", "Forward", BD, "ForwardClientMessage", "ForwardServerMessage"},
      {"RelayService", "ListChannels", U, "RelayListChannelsRequest", "RelayListChannelsResponse"},
      {"RelayService", "GetConfig", U, "RelayGetConfigRequest", "RelayGetConfigResponse"},
      {"RelayService", "SetConfig", U, "RelaySetConfigRequest", "RelaySetConfigResponse"},
      {"RelayService", "ReadChannel", U, "RelayReadChannelRequest", "RelayReadChannelResponse"},
      {"RelayService", "ReadChannels", U, "RelayReadChannelsRequest", "RelayReadChannelsResponse"},
      {"RelayService", "WriteChannel", U, "RelayWriteChannelRequest", "RelayWriteChannelResponse"},
      {"RelayService", "WriteChannels", U, "RelayWriteChannelsRequest",
       "RelayWriteChannelsResponse"},
      {"RelayService", "WatchStream", SS, "RelayWatchStreamRequest", "RelayWatchStreamResponse"},
      {"RunReportService", "UploadFile", CS, "FileChunk", "UploadFileResponse"},
      {"RunReportService", "StartMonitor", U, "StartMonitorRequest", "Monitor"},
      {"RunReportService", "StopMonitor", U, "StopMonitorRequest", "MonitorSeries"},
      {"ShellService", "OpenSession", U, "OpenShellSessionRequest", "OpenShellSessionResponse"},
      {"ShellService", "ListSessions", U, "ListShellSessionsRequest", "ListShellSessionsResponse"},
      {"ShellService", "WatchSession", SS, "WatchShellSessionRequest", "ShellServerMessage"},
      {"ShellService", "SendInput", U, "SendShellInputRequest", "SendShellInputResponse"},
      {"ShellService", "Resize", U, "ResizeShellSessionRequest", "ResizeShellSessionResponse"},
      {"ShellService", "CloseSession", U, "CloseShellSessionRequest", "CloseShellSessionResponse"},
      {"SoftwareService", "Read", U, "SoftwareReadRequest", "SoftwareReadResponse"},
      {"SoftwareService", "Write", U, "SoftwareWriteRequest", "SoftwareWriteResponse"},
      {"SpiService", "SetConfig", U, "SpiSetConfigRequest", "SpiSetConfigResponse"},
      {"SpiService", "GetConfig", U, "SpiGetConfigRequest", "SpiGetConfigResponse"},
      {"SpiService", "Write", U, "SpiWriteRequest", "SpiWriteResponse"},
      {"SpiService", "Read", U, "SpiReadRequest", "SpiReadResponse"},
      {"SpiService", "Transfer", U, "SpiTransferRequest", "SpiTransferResponse"},
      {"SpiService", "WriteBits", U, "SpiWriteBitsRequest", "SpiWriteBitsResponse"},
      {"SpiService", "ReadBits", U, "SpiReadBitsRequest", "SpiReadBitsResponse"},
      {"SpiService", "TransferStream", BD, "SpiTransferStreamRequest", "SpiTransferStreamResponse"},
      {"SpiService", "ReadStream", SS, "SpiReadStreamRequest", "SpiReadStreamFrame"},
      {"SshService", "OpenSession", U, "OpenSshSessionRequest", "OpenSshSessionResponse"},
      {"SshService", "WatchSession", SS, "WatchSshSessionRequest", "SshServerMessage"},
      {"SshService", "SendInput", U, "SendSshInputRequest", "SendSshInputResponse"},
      {"SshService", "Resize", U, "ResizeSshSessionRequest", "ResizeSshSessionResponse"},
      {"SshService", "CloseSession", U, "CloseSshSessionRequest", "CloseSshSessionResponse"},
      {"StepperService", "SetConfig", U, "StepperSetConfigRequest", "StepperSetConfigResponse"},
      {"StepperService", "GetConfig", U, "StepperGetConfigRequest", "StepperGetConfigResponse"},
      {"StepperService", "Rotate", U, "StepperRotateRequest", "StepperRotateResponse"},
      {"StepperService", "Stop", U, "StepperStopRequest", "StepperStopResponse"},
      {"StepperService", "MoveTo", U, "StepperMoveToRequest", "StepperMoveToResponse"},
      {"StepperService", "SetActualPosition", U, "StepperSetActualPositionRequest",
       "StepperSetActualPositionResponse"},
      {"StepperService", "ReferenceSearch", U, "StepperReferenceSearchRequest",
       "StepperReferenceSearchResponse"},
      {"StepperService", "GetState", U, "StepperGetStateRequest", "StepperGetStateResponse"},
      {"StepperService", "SendCommand", U, "StepperSendCommandRequest",
       "StepperSendCommandResponse"},
      {"TtyService", "OpenSession", BD, "TtyClientMessage", "TtyServerMessage"},
      {"TtyService", "WatchSession", SS, "WatchTtyRequest", "TtyServerMessage"},
      {"TtyService", "SendInput", U, "SendTtyInputRequest", "SendTtyInputResponse"},
      {"TtyService", "GetHistory", U, "GetTtyHistoryRequest", "GetTtyHistoryResponse"},
      {"UartService", "GetConfig", U, "UartGetConfigRequest", "UartGetConfigResponse"},
      {"UartService", "SetConfig", U, "UartSetConfigRequest", "UartSetConfigResponse"},
      {"UartService", "Send", U, "UartSendRequest", "UartSendResponse"},
      {"UartService", "Recv", U, "UartRecvRequest", "UartRecvResponse"},
      {"UartService", "Exec", U, "UartExecRequest", "UartExecResponse"},
      {"UartService", "ReadStream", SS, "UartReadStreamRequest", "UartReadFrame"},
      {"UartService", "SetModemLines", U, "UartSetModemLinesRequest", "UartSetModemLinesResponse"},
      {"UartService", "GetModemLines", U, "UartGetModemLinesRequest", "UartGetModemLinesResponse"},
      {"UartService", "SendBreak", U, "UartSendBreakRequest", "UartSendBreakResponse"},
      {"UartService", "Stream", BD, "UartStreamClientMessage", "UartStreamServerMessage"},
      {"CloudAdoptionService", "RequestEnrollment", U, "RequestEnrollmentRequest",
       "RequestEnrollmentResponse"},
      {"CloudAdoptionService", "GetAdoptionStatus", U, "GetAdoptionStatusRequest",
       "GetAdoptionStatusResponse"},
      {"ApplianceAdoptionService", "GetInfo", U, "GetInfoRequest", "GetInfoResponse"},
      {"ApplianceAdoptionService", "ApplyEnrollment", U, "ApplyEnrollmentRequest",
       "ApplyEnrollmentResponse"},
  };

  // The calls of each service, in the index's order.
  std::map<std::string, std::vector<const Call*>> byService;
  // The pointers into index stay valid because index is not changed after this.
  for (const Call& c : index) byService[c.service].push_back(&c);

  std::set<std::string> seen;
  for (const StationFileCase& f : stationFileCases()) {
    for (int s = 0; s < f.file->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = f.file->service(s);
      SCOPED_TRACE(svc->full_name());
      seen.insert(svc->name());
      // operator[] gives an empty list for a service missing from the index, so the count
      // assertion then fails for any such service that has methods.
      const std::vector<const Call*>& calls = byService[svc->name()];
      // An ASSERT, so calls[i] below is never read past the end of the list.
      ASSERT_EQ(svc->method_count(), static_cast<int>(calls.size()));
      for (int i = 0; i < svc->method_count(); ++i) {
        const pb::MethodDescriptor* m = svc->method(i);
        const Call& want = *calls[i];
        EXPECT_EQ(m->name(), want.call);
        // Request and reply are listed without a package, and the service file's package is added
        // in front, so both types must live in the same package as the service.
        EXPECT_EQ(m->input_type()->full_name(), f.file->package() + "." + want.request)
            << want.call;
        EXPECT_EQ(m->output_type()->full_name(), f.file->package() + "." + want.reply) << want.call;
        // The two flags together tell the shapes apart; for example, BD expects both flags true
        // and U expects both false.
        EXPECT_EQ(m->client_streaming(), want.shape == CS || want.shape == BD) << want.call;
        EXPECT_EQ(m->server_streaming(), want.shape == SS || want.shape == BD) << want.call;
      }
    }
  }
  // Each service in the index must have been found in some file; a misspelled service name in the
  // index leaves byService larger than seen.
  EXPECT_EQ(seen.size(), byService.size());

  // The full method name is the service's full name and the call's name.
  const pb::MethodDescriptor* m =
      tavrik::proto::generatedPool()->FindMethodByName("tavrik.appliance.v1.GpioService.ReadPin");
  ASSERT_NE(m, nullptr);
  // Builds the gRPC path form, a slash, the service's full name, a slash and the method name, from
  // the descriptor's parts.
  EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(),
            "/tavrik.appliance.v1.GpioService/ReadPin");
}

// Gathers proto3 optional fields, real oneofs with their members, and map fields across all
// messages, and compares each to an exact list.
TEST(StationSchemaTest, PresenceOneofsAndMaps) {
  std::set<std::string> optionals;
  std::map<std::string, std::vector<std::string>> oneofs;  // real ones, with their members
  std::set<std::string> maps;
  for (const pb::Descriptor* m : allMessages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      // protobuf gives each proto3 optional field a synthetic oneof named "_" plus the field name;
      // the ASSERT stops before a null oneof is dereferenced.
      if (f->has_optional_keyword()) {
        optionals.insert(f->full_name());
        ASSERT_NE(f->containing_oneof(), nullptr);
        EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
      }
      if (f->is_map()) maps.insert(f->full_name());
    }
    // real_oneof_decl_count() leaves out the synthetic oneofs, which protobuf places after the
    // real ones, so the indices below it are real oneofs only.
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = m->oneof_decl(i);
      // Members are recorded in declaration order, so reordering a oneof's members fails the
      // comparison.
      for (int j = 0; j < o->field_count(); ++j)
        oneofs[o->full_name()].push_back(o->field(j)->name());
    }
  }
  // An exact set, so any new optional field, or one that loses the keyword, must be reflected
  // here.
  EXPECT_EQ(optionals, (std::set<std::string>{
                           "tavrik.appliance.v1.Interface.backed_by",
                           "tavrik.appliance.v1.StartMonitorRequest.lower",
                           "tavrik.appliance.v1.StartMonitorRequest.upper",
                           "tavrik.appliance.v1.StartMonitorRequest.marginal_lower",
                           "tavrik.appliance.v1.StartMonitorRequest.marginal_upper",
                           "tavrik.appliance.v1.StepperSetConfigRequest.max_velocity",
                           "tavrik.appliance.v1.StepperSetConfigRequest.max_acceleration",
                           "tavrik.appliance.v1.StepperSetConfigRequest.run_current",
                           "tavrik.appliance.v1.StepperSetConfigRequest.standby_current",
                           "tavrik.appliance.v1.StepperSetConfigRequest.microstep_resolution",
                           "tavrik.appliance.v1.UartModemLines.dtr",
                           "tavrik.appliance.v1.UartModemLines.rts",
                           "tavrik.appliance.v1.UartLineStep.dtr",
                           "tavrik.appliance.v1.UartLineStep.rts",
                       }));
  using Members = std::vector<std::string>;
  EXPECT_EQ(
      oneofs,
      (std::map<std::string, Members>{
          {"tavrik.appliance.v1.PeripheralDescriptor.detail", {"usb", "platform", "network"}},
          {"tavrik.appliance.v1.ForwardClientMessage.payload",
           {"open", "data", "close_write", "keepalive"}},
          {"tavrik.appliance.v1.ForwardServerMessage.payload",
           {"opened", "data", "close_write", "error"}},
          {"tavrik.appliance.v1.StartMonitorRequest.source",
           {"gpio_pin", "relay_channel", "software_read"}},
          {"tavrik.appliance.v1.ShellServerMessage.payload",
           {"pulling", "opened", "history", "output", "resize", "closed", "error", "heartbeat"}},
          {"tavrik.appliance.v1.OpenSshSessionRequest.auth", {"password", "private_key"}},
          {"tavrik.appliance.v1.SshServerMessage.payload",
           {"opened", "history", "output", "resize", "closed", "error", "heartbeat"}},
          {"tavrik.appliance.v1.TtyClientMessage.payload", {"open", "input", "resize", "ping"}},
          {"tavrik.appliance.v1.TtyServerMessage.payload",
           {"opened", "history", "output", "resize", "pong", "error", "heartbeat"}},
          {"tavrik.appliance.v1.UartStreamClientMessage.msg",
           {"open", "data", "set_config", "set_lines", "break_ms", "purge_rx", "keepalive"}},
          {"tavrik.appliance.v1.UartStreamServerMessage.msg", {"data", "config", "modem", "error"}},
      }));
  // Interface.config is the only map; its entry type is the only nested message that
  // FilesAndPackageTotals allows.
  EXPECT_EQ(maps, (std::set<std::string>{"tavrik.appliance.v1.Interface.config"}));
}

TEST(StationSchemaTest, FieldNumberGapsAndReservations) {
  struct Numbering {
    std::set<int> gaps;  // unused numbers below the highest field number
    std::set<int> reservedNumbers;
    std::set<std::string> reservedNames;
  };
  // A message that is not listed must have no gaps, no reserved numbers and no reserved names. For
  // example, PeripheralStatus leaves number 3 unused, reserves it and also reserves the name
  // "present".
  const std::map<std::string, Numbering> want = {
      {"tavrik.appliance.v1.PeripheralStatus", {{3}, {3}, {"present"}}},
      {"tavrik.appliance.v1.RelayGetConfigRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.RelaySetConfigRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.RelayReadChannelRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.RelayWriteChannelRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.RelayWriteChannelsRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperSetConfigRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperRotateRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperStopRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperMoveToRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperSetActualPositionRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperReferenceSearchRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.StepperSendCommandRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.UartReadStreamRequest", {{}, {3}, {"max_frames"}}},
      {"tavrik.appliance.v1.ChardevSendRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.ChardevRecvRequest", {{2}, {}, {}}},
      {"tavrik.appliance.v1.ChardevReadStreamRequest", {{2}, {4}, {"max_frames"}}},
      {"tavrik.appliance.v1.StartMonitorRequest", {{9}, {}, {}}},
      {"tavrik.adoption.v1.EnrollmentPayload",
       {{6, 7, 13}, {6, 7, 13}, {"api_base_url", "grpc_target", "oidc_issuer"}}},
  };
  std::set<std::string> checked;
  for (const pb::Descriptor* m : allMessages()) {
    Numbering got;
    std::set<int> used;
    // highest starts at 0, so a message with no fields reports no gaps.
    int highest = 0;
    for (int i = 0; i < m->field_count(); ++i) {
      used.insert(m->field(i)->number());
      highest = std::max(highest, m->field(i)->number());
    }
    // For example, fields 1, 2 and 4 give highest 4, and n runs from 1 to 3, giving gaps {3}.
    // Numbers above the highest field are never counted as gaps.
    for (int n = 1; n < highest; ++n) {
      if (!used.count(n)) got.gaps.insert(n);
    }
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      // A reserved range's end is exclusive, so a range from 3 to 4 adds only 3.
      for (int n = m->reserved_range(i)->start; n < m->reserved_range(i)->end; ++n)
        got.reservedNumbers.insert(n);
    }
    for (int i = 0; i < m->reserved_name_count(); ++i)
      got.reservedNames.insert(m->reserved_name(i));

    auto it = want.find(m->full_name());
    const Numbering none;
    // An unlisted message is compared against empty sets.
    const Numbering& w = it == want.end() ? none : it->second;
    if (it != want.end()) checked.insert(m->full_name());
    EXPECT_EQ(got.gaps, w.gaps) << m->full_name();
    EXPECT_EQ(got.reservedNumbers, w.reservedNumbers) << m->full_name();
    EXPECT_EQ(got.reservedNames, w.reservedNames) << m->full_name();
  }
  // Every entry in want must have matched an existing message, so an entry for a renamed or
  // removed message fails instead of passing unchecked.
  EXPECT_EQ(checked.size(), want.size());
}

// Records explicit JSON names and fields of the standard timestamp type, and checks that no field
// is deprecated and that every "_at" field holds a timestamp.
TEST(StationSchemaTest, JsonNamesAndTimestamps) {
  std::set<std::string> renamed;
  std::set<std::string> standardTimes;
  for (const pb::Descriptor* m : allMessages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      // Recorded as "full name=JSON name", so the set below pins both the field and its new name.
      if (f->json_name() != jsonNameOf(f->name()))
        renamed.insert(f->full_name() + "=" + f->json_name());
      EXPECT_FALSE(f->options().deprecated()) << f->full_name();
      // Scalar and enum fields have no message type, so the timestamp checks below apply only to
      // message fields.
      if (f->message_type() == nullptr) continue;
      const std::string& type = f->message_type()->full_name();
      if (type == "google.protobuf.Timestamp") standardTimes.insert(f->full_name());
      // A field ending in "_at" may use either the standard timestamp or the Station's own, but
      // nothing else.
      if (f->name().ends_with("_at")) {
        EXPECT_TRUE(type == "google.protobuf.Timestamp" || type == "tavrik.appliance.v1.Timestamp")
            << f->full_name();
      }
    }
  }
  // Only the three adoption controller_id fields have explicit JSON names; every other field uses
  // the default.
  EXPECT_EQ(renamed, (std::set<std::string>{
                         "tavrik.adoption.v1.ApplyEnrollmentResponse.controller_id=applianceId",
                         "tavrik.adoption.v1.GetAdoptionStatusResponse.controller_id=applianceId",
                         "tavrik.adoption.v1.EnrollmentPayload.controller_id=applianceId",
                     }));
  // The Station keeps its own timestamp everywhere but in DHCP leases; the
  // adoption package uses only the standard one.
  EXPECT_EQ(standardTimes, (std::set<std::string>{
                               "tavrik.appliance.v1.DhcpLease.expires_at",
                               "tavrik.adoption.v1.GetInfoResponse.boot_time",
                               "tavrik.adoption.v1.GetAdoptionStatusResponse.confirmed_at",
                               "tavrik.adoption.v1.EnrollmentPayload.issued_at",
                               "tavrik.adoption.v1.EnrollmentPayload.expires_at",
                               "tavrik.adoption.v1.EnvelopeAAD.issued_at",
                           }));
}

// Lowercase hex, two digits per byte, so an empty input gives "", which is what the cases expect
// when nothing is serialized. For example, byte 0x2a: b >> 4 is 2, giving '2', and b & 15 is 10,
// giving 'a', so the result is "2a".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned char keeps b >> 4 within 0 to 15, inside the digit table.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reads the text as pairs of hex digits with std::stoi in base 16. A trailing odd digit is
// ignored, and an empty string gives an empty result.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

using MessageMaker = std::function<std::unique_ptr<pb::Message>()>;

// Returns a maker instead of a message, so each call builds a fresh message and cases share no
// state. fill is copied into the closure, so it outlives the case list's temporaries. The
// unique_ptr<M> converts to the unique_ptr<pb::Message> the maker returns.
template <class M>
MessageMaker make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// Compares the whole serialized output of each case, byte for byte, with its expected hex; ""
// means the message serializes to nothing.
TEST(StationSchemaTest, WireForms) {
  struct Case {
    std::string name;
    MessageMaker message;
    std::string wantHex;
  };
  const std::vector<Case> cases = {
      {"optional absent is not sent", make<ap::StepperSetConfigRequest>([](auto&) {}), ""},
      {"optional set to zero is sent",
       make<ap::StepperSetConfigRequest>([](auto& m) { m.set_run_current(0); }), "2800"},
      {"one optional alone",
       make<ap::StepperSetConfigRequest>([](auto& m) { m.set_microstep_resolution(16); }), "3810"},
      {"optional double zero", make<ap::StartMonitorRequest>([](auto& m) { m.set_lower(0); }),
       "290000000000000000"},
      {"optional bool false", make<ap::UartModemLines>([](auto& m) { m.set_dtr(false); }), "0800"},
      {"implicit zeros are not sent", make<ap::SpiSetConfigRequest>([](auto& m) {
         // Implicit-presence fields set to their zero values leave nothing to write, unlike the
         // optional and oneof fields in the other cases, which are written even at zero.
         m.set_mode(ap::SPI_MODE_UNSPECIFIED);
         m.set_freq_hz(0);
         m.set_flush_after_read(false);
       }),
       ""},
      {"oneof zero scalar", make<ap::UartStreamClientMessage>([](auto& m) { m.set_break_ms(0); }),
       "2800"},
      {"oneof false bool",
       make<ap::UartStreamClientMessage>([](auto& m) { m.set_purge_rx(false); }), "3000"},
      {"oneof empty bytes", make<ap::UartStreamClientMessage>([](auto& m) { m.set_data(""); }),
       "1200"},
      {"oneof empty message",
       make<ap::UartStreamClientMessage>([](auto& m) { m.mutable_keepalive(); }), "3a00"},
      {"second oneof member clears the first", make<ap::OpenSshSessionRequest>([](auto& m) {
         // Setting private_key after password switches the oneof, so only the empty private_key
         // message is written and the password is gone.
         m.set_password("x");
         m.mutable_private_key();
       }),
       "2a00"},
      {"monitor source after the unused number 9", make<ap::StartMonitorRequest>([](auto& m) {
         // mutable_gpio_pin() selects that oneof member, and both setters then write into the same
         // submessage.
         m.mutable_gpio_pin()->set_location("a");
         m.mutable_gpio_pin()->set_pin(1);
       }),
       "52050a01611001"},
      {"chardev data is field 3", make<ap::ChardevSendRequest>([](auto& m) { m.set_data("A"); }),
       "1a0141"},
      {"relay channel number is field 3",
       make<ap::RelayReadChannelRequest>([](auto& m) { m.set_channel_number(5); }), "1805"},
      {"stepper position is field 3 and signed",
       make<ap::StepperMoveToRequest>([](auto& m) { m.set_position(-200); }),
       "18b8feffffffffffffff01"},
      {"pin level high is 2", make<ap::GpioWritePinRequest>([](auto& m) {
         m.set_pin(1);
         m.set_level(ap::PIN_LEVEL_HIGH);
       }),
       "10011802"},
      {"software write timeout follows data", make<ap::SoftwareWriteRequest>([](auto& m) {
         m.set_data("x");
         m.set_timeout_ms(1);
       }),
       "1201781801"},
      {"peripheral descriptor is field 4", make<ap::PeripheralEntry>([](auto& m) {
         m.mutable_descriptor()->set_transport(ap::TRANSPORT_TYPE_USB);
       }),
       "22020801"},
  };
  for (const Case& c : cases) {
    // The message is built only here, through its maker, so each comparison sees a newly filled
    // message.
    EXPECT_EQ(hex(c.message()->SerializeAsString()), c.wantHex) << c.name;
  }
}

// Parses fixed bytes into an empty message and serializes it again, to show what parsing keeps,
// reorders or replaces.
TEST(StationSchemaTest, DecodeKeepsWhatTheSchemaDoesNotName) {
  struct Case {
    std::string name;
    MessageMaker empty;
    std::string inHex;
    // May differ from inHex when parsing reorders fields or keeps only one of several entries.
    std::string reencodedHex;
  };
  const std::vector<Case> cases = {
      {"reserved number kept as unknown and sent again", make<ap::PeripheralStatus>([](auto&) {}),
       "18012801", "28011801"},
      {"unnamed enum number kept", make<ap::Status>([](auto&) {}), "0805", "0805"},
      {"later map entry replaces an earlier one", make<ap::Interface>([](auto&) {}),
       "32060a016b12016132060a016b120162", "32060a016b120162"},
      {"gpio level read from field 2 of a pin value", make<ap::PinValue>([](auto&) {}), "08031002",
       "08031002"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pb::Message> m = c.empty();
    // ASSERT, so a parse failure stops the test before the message is serialized again.
    ASSERT_TRUE(m->ParseFromString(unhex(c.inHex))) << c.name;
    // Unknown fields are kept and written again after the known ones, which is why the first
    // case's output order differs from its input.
    EXPECT_EQ(hex(m->SerializeAsString()), c.reencodedHex) << c.name;
  }

  ap::PeripheralStatus st;
  ASSERT_TRUE(st.ParseFromString(unhex("18012801")));
  // The named field is still read normally, while the reserved number stays unknown.
  EXPECT_EQ(st.state(), ap::PERIPHERAL_STATE_PRESENT);
  ap::Status s;
  ASSERT_TRUE(s.ParseFromString(unhex("0805")));
  // proto3 enums keep a number that has no name in the field itself, so the cast reads back 5.
  EXPECT_EQ(static_cast<int>(s.code()), 5);

  // Getters of absent messages read as zero values.
  ap::PeripheralEntry entry;
  // Reading an unset message field yields its default values and does not make it present, so
  // has_usb() stays false.
  EXPECT_EQ(entry.descriptor_().transport(), ap::TRANSPORT_TYPE_UNSPECIFIED);
  EXPECT_EQ(entry.interface().type(), ap::PROTOCOL_TYPE_UNSPECIFIED);
  EXPECT_FALSE(entry.descriptor_().has_usb());
}

// Prints each case with primitive fields forced on and compares the exact JSON text, then parses a
// renamed field back.
TEST(StationSchemaTest, JsonForms) {
  struct Case {
    std::string name;
    MessageMaker message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"adoption controller id is applianceId", make<ad::ApplyEnrollmentResponse>([](auto& m) {
         m.set_controller_id("c1");
         m.set_org_id("o1");
       }),
       R"({"applianceId":"c1","orgId":"o1"})"},
      {"nested status enum and absent timestamp", make<ad::GetAdoptionStatusResponse>([](auto& m) {
         m.set_status(ad::GetAdoptionStatusResponse::STATUS_CONFIRMED);
         m.set_controller_id("c");
       }),
       R"({"status":"STATUS_CONFIRMED","applianceId":"c","hardwareFingerprint":""})"},
      {"interface zero values, backedBy absent", make<ap::Interface>([](auto&) {}),
       R"({"type":"PROTOCOL_TYPE_UNSPECIFIED","channel":0,"maxFreqHz":0,"features":[],"config":{}})"},
      {"interface backedBy present", make<ap::Interface>([](auto& m) {
         // mutable_backed_by() makes the optional message present even though it is empty, so its
         // zero-valued fields are printed.
         m.set_type(ap::PROTOCOL_TYPE_GPIO);
         m.mutable_backed_by();
       }),
       R"({"type":"PROTOCOL_TYPE_GPIO","channel":0,"maxFreqHz":0,"features":[],)"
       R"("backedBy":{"type":"PROTOCOL_TYPE_UNSPECIFIED","channel":0},"config":{}})"},
      {"optional present at zero, the others left out",
       make<ap::StepperSetConfigRequest>([](auto& m) { m.set_run_current(0); }),
       R"({"runCurrent":0})"},
      {"station timestamp is an object", make<ap::Timestamp>([](auto&) {}),
       R"({"seconds":"0","nanos":0})"},
      {"dhcp lease expiry is RFC 3339", make<ap::DhcpLease>([](auto& m) {
         m.mutable_expires_at()->set_seconds(1);
         // 500000000 nanoseconds is half a second, so the RFC 3339 text carries a fractional
         // ".500" part.
         m.mutable_expires_at()->set_nanos(500000000);
       }),
       R"({"macAddress":"","ipAddress":"","hostname":"","expiresAt":"1970-01-01T00:00:01.500Z"})"},
      {"unnamed enum number is bare",
       make<ap::Status>([](auto& m) { m.set_code(static_cast<ap::ErrorCode>(5)); }),
       R"({"code":5,"message":""})"},
      {"status without failure", make<ap::Status>([](auto&) {}),
       R"({"code":"ERROR_CODE_UNSPECIFIED","message":""})"},
      {"uint64 is quoted, bytes are base64", make<ap::UartReadFrame>([](auto& m) {
         m.set_data("hi");
         // frame_index is a 64-bit unsigned field, which the proto3 JSON mapping prints as a
         // quoted string.
         m.set_frame_index(7);
       }),
       R"({"data":"aGk=","frameIndex":"7"})"},
      {"oneof zero scalar is written",
       make<ap::UartStreamClientMessage>([](auto& m) { m.set_break_ms(0); }), R"({"breakMs":0})"},
  };
  pb::util::JsonPrintOptions opts;
  // Forces zero-valued scalars, enums, repeated fields and maps into the output. As the expected
  // strings show, unset message fields such as backedBy or an absent timestamp are still left out.
  opts.always_print_primitive_fields = true;
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(pb::util::MessageToJsonString(*c.message(), &out, opts).ok()) << c.name;
    // Compared as exact strings, so field order, spacing and quoting must all match.
    EXPECT_EQ(out, c.want) << c.name;
  }

  // The renamed field is read back by its JSON name.
  ad::GetAdoptionStatusResponse parsed;
  // The parser accepts the field's JSON name, so the renamed key fills controller_id.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"applianceId":"x"})", &parsed).ok());
  EXPECT_EQ(parsed.controller_id(), "x");
}

}  // namespace
