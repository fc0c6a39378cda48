// Checks the compiled tavrik.v1 schema against what the cloud and the client
// rely on: file contents, call lists, JSON names, presence, reservations.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/generated_pool.h"
#include "tavrik/v1/access_service.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/appliance_service.pb.h"
#include "tavrik/v1/notification_service.pb.h"
#include "tavrik/v1/part_service.pb.h"
#include "tavrik/v1/peripheral_report_service.pb.h"
#include "tavrik/v1/release_service.pb.h"
#include "tavrik/v1/state_service.pb.h"
#include "tavrik/v1/types.pb.h"
#include "tavrik/v1/unit_service.pb.h"
#include "tavrik/v1/webtunnel_service.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavrik::v1;

using Names = std::vector<std::string>;

// Every file of the package, reached through one of its messages, which also
// adds the file to the generated pool.
std::vector<const pb::FileDescriptor*> packageFiles() {
  // There is one message per package file; naming it loads its file into the generated pool and
  // yields that file. A package file not listed here is skipped by every walker below. The
  // per-file test's size check only compares this list with its own cases, so it would not catch
  // the omission either.
  return {
      v1::Assignment::descriptor()->file(),
      v1::ListAppliancesRequest::descriptor()->file(),
      v1::HandshakeRequest::descriptor()->file(),
      v1::Notification::descriptor()->file(),
      v1::Part::descriptor()->file(),
      v1::PeripheralChange::descriptor()->file(),
      v1::Release::descriptor()->file(),
      v1::StateCommand::descriptor()->file(),
      v1::Controller::descriptor()->file(),
      v1::Unit::descriptor()->file(),
      v1::OpenWebTunnelRequest::descriptor()->file(),
  };
}

// Visits d before its nested messages, depth first, so map-entry messages, which are nested, are
// reached as well.
void forEachMessage(const pb::Descriptor* d, const std::function<void(const pb::Descriptor*)>& fn) {
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) forEachMessage(d->nested_type(i), fn);
}

// Reaches every message of the package: the top-level messages of each listed file, each followed
// by its nested ones.
void forEachMessage(const std::function<void(const pb::Descriptor*)>& fn) {
  for (const auto* file : packageFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) forEachMessage(file->message_type(i), fn);
  }
}

void forEachField(const std::function<void(const pb::FieldDescriptor*)>& fn) {
  forEachMessage([&](const pb::Descriptor* d) {
    // Map-entry messages are skipped, so their key and value fields are left out of the JSON-name
    // test.
    if (d->options().map_entry()) return;
    for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
  });
}

// Top-level enums come from the files and nested ones from each message walked, so every enum is
// seen exactly once. The enum test expects 32 visits.
void forEachEnum(const std::function<void(const pb::EnumDescriptor*)>& fn) {
  for (const auto* file : packageFiles()) {
    for (int i = 0; i < file->enum_type_count(); ++i) fn(file->enum_type(i));
  }
  forEachMessage([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i) fn(d->enum_type(i));
  });
}

// Message name within the package ("RunbookRun", "UpdateStatus.State").
std::string localName(const std::string& fullName) {
  // Drops the prefix by length alone, so the name must be in tavrik.v1. For example,
  // "tavrik.v1.UpdateStatus.State" gives "UpdateStatus.State".
  return fullName.substr(std::string("tavrik.v1.").size());
}

struct FileCase {
  std::string path;
  Names imports;
  int messages;  // map entries included
  int mapEntries;
  int enums;                            // nested ones included
  std::map<std::string, int> services;  // service name -> number of calls
};

TEST(CloudSchema, FilesHoldTheirImportsMessagesEnumsAndServices) {
  const std::vector<FileCase> cases = {
      {"tavrik/v1/access_service.proto", {}, 30, 1, 2, {{"AccessService", 11}}},
      {"tavrik/v1/admin_service.proto",
       {"google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
        "tavrik/appliance/v1/peripheral.proto", "tavrik/v1/access_service.proto",
        "tavrik/v1/types.proto"},
       269,
       6,
       10,
       {{"AdminService", 109}}},
      {"tavrik/v1/appliance_service.proto",
       {"tavrik/v1/types.proto"},
       7,
       0,
       0,
       {{"ApplianceService", 3}}},
      {"tavrik/v1/notification_service.proto",
       {"google/protobuf/timestamp.proto"},
       9,
       0,
       1,
       {{"NotificationService", 4}}},
      {"tavrik/v1/part_service.proto",
       {"google/protobuf/timestamp.proto"},
       14,
       0,
       2,
       {{"PartService", 5}}},
      {"tavrik/v1/peripheral_report_service.proto",
       {"google/protobuf/timestamp.proto", "tavrik/appliance/v1/peripheral.proto"},
       5,
       0,
       0,
       {{"PeripheralReportService", 2}}},
      {"tavrik/v1/release_service.proto",
       {"google/protobuf/timestamp.proto", "tavrik/v1/state_service.proto"},
       27,
       0,
       1,
       {{"ReleaseAdminService", 4}, {"ReleaseService", 7}}},
      {"tavrik/v1/state_service.proto",
       {"google/protobuf/timestamp.proto", "tavrik/v1/types.proto"},
       23,
       0,
       2,
       {{"StateService", 3}}},
      {"tavrik/v1/types.proto", {"google/protobuf/timestamp.proto"}, 21, 1, 12, {}},
      {"tavrik/v1/unit_service.proto",
       {"google/protobuf/timestamp.proto", "tavrik/v1/types.proto"},
       27,
       5,
       2,
       {{"UnitService", 8}}},
      {"tavrik/v1/webtunnel_service.proto", {}, 4, 0, 0, {{"WebTunnelService", 2}}},
  };

  std::map<std::string, const pb::FileDescriptor*> files;
  // The map is keyed by file name. A size equal to the case count shows that the list names eleven
  // different files, one per case.
  for (const auto* f : packageFiles()) files[f->name()] = f;
  ASSERT_EQ(files.size(), cases.size());

  int enumsInPackage = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor* file = tavrik::proto::generatedPool()->FindFileByName(c.path);
    ASSERT_NE(file, nullptr);
    // The file found by path must be the very object that packageFiles reached through its
    // message.
    EXPECT_EQ(files[c.path], file);
    EXPECT_EQ(file->package(), "tavrik.v1");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);

    Names imports;
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    // Sorting makes the order of import declarations irrelevant; each case must list its imports
    // sorted.
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(imports, c.imports);

    // The enum count starts from the file's top-level enums. The walk then counts each message,
    // nested messages and map entries included, and adds the enums nested in it.
    int messages = 0, mapEntries = 0, enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      forEachMessage(file->message_type(i), [&](const pb::Descriptor* d) {
        ++messages;
        if (d->options().map_entry()) ++mapEntries;
        enums += d->enum_type_count();
      });
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(mapEntries, c.mapEntries);
    EXPECT_EQ(enums, c.enums);
    enumsInPackage += enums;

    std::map<std::string, int> services;
    for (int i = 0; i < file->service_count(); ++i)
      services[file->service(i)->name()] = file->service(i)->method_count();
    EXPECT_EQ(services, c.services);
    EXPECT_EQ(file->extension_count(), 0);
  }
  // The sum over all files must equal the 32 enums that forEachEnum visits in the enum test.
  EXPECT_EQ(enumsInPackage, 32);
}

// The calls in schema order; the client's server streams open the stream
// table entry at their position, so the order is part of the protocol.
const Names kAdminCalls = {
    "ListAppliances",
    "GetAppliance",
    "UpdateAppliance",
    "DeleteAppliance",
    "ListStationLabels",
    "CreateStationLabel",
    "UpdateStationLabel",
    "DeleteStationLabel",
    "SetStationLabels",
    "ReserveAppliance",
    "ReleaseAppliance",
    "GetReservation",
    "RequestReservation",
    "AnswerReservationRequest",
    "OverrideReservation",
    "CreateOrg",
    "ListOrgs",
    "GetOrg",
    "DeactivateOrg",
    "ReactivateOrg",
    "DeleteOrg",
    "SetOrgImageQuota",
    "CheckImageQuota",
    "ListOrgImages",
    "ListMyFeatures",
    "ListFeatures",
    "SetOrgFeature",
    "SetFeatureForAll",
    "SetGrant",
    "ListGrants",
    "RevokeGrant",
    "ListUserGrants",
    "SetOrgDefaultGrants",
    "GetOrgDefaultGrants",
    "ListUsers",
    "ListUserNames",
    "GetUser",
    "CreateUser",
    "UpdateUser",
    "DeleteUser",
    "InviteUser",
    "ResetUserPassword",
    "DeactivateUser",
    "ReactivateUser",
    "CreateApiUser",
    "CreateApiKey",
    "ListApiKeys",
    "RevokeApiKey",
    "SaveConfigProfile",
    "ListConfigProfiles",
    "GetConfigProfile",
    "DeleteConfigProfile",
    "ApplyConfigProfile",
    "GetPeripheralConfig",
    "RefreshPeripheralConfig",
    "DeployPeripheralConfig",
    "GetPeripheralInventory",
    "WatchPeripheralInventory",
    "CreateRunbook",
    "GetRunbook",
    "ListRunbooks",
    "ListRunbookVersions",
    "UpdateRunbook",
    "DeleteRunbook",
    "DeleteRunbookVersion",
    "MergeRunbook",
    "DeleteRunbookVersionsBySource",
    "PushRunbooks",
    "ListSecrets",
    "SetSecret",
    "DeleteSecret",
    "GetGitHubConnection",
    "StartGitHubConnect",
    "DisconnectGitHub",
    "ListRunbookSourceFiles",
    "WatchAppliance",
    "ListAuditLogs",
    "StartRunbookRun",
    "DispatchRunbookRun",
    "CancelRunbookRun",
    "GetRunbookRun",
    "GetRunbookRunFileURL",
    "ExportRunbookRunLog",
    "GetRunTree",
    "WatchRunTree",
    "GetRunAttachmentURL",
    "GetReport",
    "ListRunbookRuns",
    "ListBenchInputFiles",
    "CheckRunbookRunInputs",
    "StartSession",
    "EndSession",
    "GetSession",
    "ListSessions",
    "SetSessionInfo",
    "GetSessionWindows",
    "SetUnit",
    "GetLogs",
    "WatchLogs",
    "WatchPeripheralActivity",
    "ListPeripheralActivity",
    "WatchPeripheralActivityForUnit",
    "ListPeripheralActivityForUnit",
    "GetApplianceMetrics",
    "GetFleetAvailability",
    "ListDatasets",
    "QueryData",
    "QuerySystemData",
    "ListSystemAlerts",
};

TEST(CloudSchema, AdminServiceCallsStreamsAndMessages) {
  const pb::ServiceDescriptor* svc =
      v1::ListAppliancesRequest::descriptor()->file()->FindServiceByName("AdminService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "tavrik.v1.AdminService");

  // These are the calls whose response is not named after the call plus "Response". Every other
  // call must answer with its own Response message, and every call takes a request named after the
  // call plus "Request".
  const std::map<std::string, std::string> answers = {
      {"WatchPeripheralInventory", "PeripheralInventoryEvent"},
      {"WatchAppliance", "ApplianceEvent"},
      {"GetRunTree", "RunTree"},
      {"WatchRunTree", "RunTree"},
      {"GetReport", "Report"},
      {"WatchLogs", "LogEntry"},
      {"WatchPeripheralActivity", "PeripheralActivityEvent"},
      {"WatchPeripheralActivityForUnit", "PeripheralActivityEvent"},
  };
  // Lists the server-streaming calls in schema order. ExportRunbookRunLog streams yet answers with
  // its own Response type. GetRunTree and GetReport share a type with a stream but are unary.
  const Names streamTable = {
      "WatchPeripheralInventory",
      "WatchAppliance",
      "ExportRunbookRunLog",
      "WatchRunTree",
      "WatchLogs",
      "WatchPeripheralActivity",
      "WatchPeripheralActivityForUnit",
  };

  Names calls, streams;
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* m = svc->method(i);
    SCOPED_TRACE(m->name());
    calls.push_back(m->name());
    // No AdminService call may stream from the client.
    EXPECT_FALSE(m->client_streaming());
    if (m->server_streaming()) streams.push_back(m->name());
    EXPECT_EQ(m->input_type()->full_name(), "tavrik.v1." + m->name() + "Request");
    auto it = answers.find(m->name());
    EXPECT_EQ(m->output_type()->full_name(),
              "tavrik.v1." + (it != answers.end() ? it->second : m->name() + "Response"));
  }
  EXPECT_EQ(calls, kAdminCalls);
  EXPECT_EQ(streams, streamTable);
  // 109 calls less 7 streams leaves 102 unary calls.
  EXPECT_EQ(svc->method_count() - static_cast<int>(streams.size()), 102);
}

struct ServiceCase {
  std::string service;
  Names calls;
  Names serverStreams;
  Names bidiStreams;
};

TEST(CloudSchema, OtherServicesCallsInOrder) {
  const std::vector<ServiceCase> cases = {
      {"AccessService",
       {"ListPermissions", "GetMyPermissions", "ListRoles", "GetRole", "CreateRole", "UpdateRole",
        "DeleteRole", "SetUserAssignments", "AssignRole", "UnassignRole", "GetUserAccess"},
       {},
       {}},
      {"PartService", {"ListParts", "GetPart", "CreatePart", "UpdatePart", "DeletePart"}, {}, {}},
      {"UnitService",
       {"ListUnits", "GetUnit", "CreateUnit", "CreateUnits", "UpdateUnit", "ArchiveUnits",
        "UnarchiveUnits", "DeleteUnits"},
       {},
       {}},
      {"ApplianceService", {"Handshake", "OpenTunnel", "GetMyIdentity"}, {}, {"OpenTunnel"}},
      {"StateService",
       {"ReportState", "ReportRunStatus", "CreateRunFileUpload"},
       {},
       {"ReportState"}},
      {"NotificationService",
       {"ListNotifications", "GetUnreadCount", "MarkAsRead", "WatchNotifications"},
       {"WatchNotifications"},
       {}},
      {"ReleaseAdminService",
       {"ListReleases", "SyncReleases", "SetReleaseHidden", "GetVersionDistribution"},
       {},
       {}},
      {"ReleaseService",
       {"ListAvailableReleases", "TargetAppliance", "GetUpdateStatus", "ApplyUpdate",
        "UpdateAllAppliances", "CancelPendingApply", "RollbackUpdate"},
       {},
       {}},
      {"PeripheralReportService", {"ReportPeripheralInventory", "ReportPeripheralChanges"}, {}, {}},
      {"WebTunnelService", {"OpenSession", "CloseSession"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const pb::ServiceDescriptor* svc =
        tavrik::proto::generatedPool()->FindServiceByName("tavrik.v1." + c.service);
    ASSERT_NE(svc, nullptr);
    Names calls, server, bidi;
    for (int i = 0; i < svc->method_count(); ++i) {
      const pb::MethodDescriptor* m = svc->method(i);
      calls.push_back(m->name());
      // Bidirectional is tested first because a bidirectional call is also server-streaming. A
      // call that streams only from the client falls to the last branch and fails there.
      if (m->client_streaming() && m->server_streaming()) {
        bidi.push_back(m->name());
      } else if (m->server_streaming()) {
        server.push_back(m->name());
      } else {
        EXPECT_FALSE(m->client_streaming()) << m->name();
      }
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(server, c.serverStreams);
    EXPECT_EQ(bidi, c.bidiStreams);
  }
  // The web tunnel's messages are named for the tunnel, not for the calls.
  const auto* open =
      tavrik::proto::generatedPool()->FindMethodByName("tavrik.v1.WebTunnelService.OpenSession");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->input_type()->name(), "OpenWebTunnelRequest");
  EXPECT_EQ(open->output_type()->name(), "OpenWebTunnelResponse");
}

// Drops each "_" and upper-cases the character after it, leaving the first character as written.
// "connected_controller_count" becomes "connectedControllerCount". "a__b" becomes "aB", since the
// second underscore only sets the flag again.
std::string lowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// The JSON name the cloud expects for a field, from the package's renames.
std::string expectedJsonName(const pb::FieldDescriptor* f) {
  const std::string file = f->file()->name();
  const std::string message = localName(f->containing_type()->full_name());
  const std::string& name = f->name();
  static const std::set<std::string> plainStationId = {
      "GetReservationRequest", "RequestReservationRequest", "AnswerReservationRequestRequest",
      "OverrideReservationRequest", "GetReportRequest"};
  if (name == "controller_id") return "applianceId";
  if (name == "station_id") return plainStationId.count(message) ? "stationId" : "applianceId";
  if (name == "station_name") return message == "ReportRun" ? "stationName" : "applianceName";
  if (file == "tavrik/v1/admin_service.proto") {
    if (name == "controller") return "appliance";
    if (name == "controllers") return "appliances";
  }
  if (file == "tavrik/v1/access_service.proto") {
    if (name == "controller") return "bench";
    if (name == "controllers") return "benches";
    if (name == "all_controllers") return "allBenches";
    if (name == "controller_permissions") return "benchPermissions";
    if (name == "user") return "userEmail";
  }
  if (message == "Unit" && name == "stations") return "benches";
  if (file == "tavrik/v1/release_service.proto") {
    if (name == "controller_count") return "benchCount";
    if (name == "connected_controller_count") return "connectedBenchCount";
    if (name == "rescue_controller_count") return "rescueBenchCount";
  }
  return lowerCamel(name);
}

TEST(CloudSchema, JsonNamesFollowTheRenames) {
  int renamed = 0;
  // Every field outside map entries must carry the expected JSON name. Counting renames requires
  // at least one rule to match a field that exists in the schema.
  forEachField([&](const pb::FieldDescriptor* f) {
    const std::string want = expectedJsonName(f);
    EXPECT_EQ(f->json_name(), want) << f->full_name();
    if (want != lowerCamel(f->name())) ++renamed;
  });
  EXPECT_GT(renamed, 0);
}

TEST(CloudSchema, JsonOutputUsesRenamesAndDeclarationOrder) {
  pb::util::JsonPrintOptions opts;
  // Default scalars and empty repeated fields are printed too, so the keys of an empty message
  // still show. Names come out as JSON names rather than proto names.
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = false;

  struct Case {
    std::string name;
    std::function<std::string()> json;
    Names inOrder;  // keys expected, in this order
  };
  // A failed conversion is recorded as a test failure, but whatever was written is still returned
  // and searched.
  auto print = [&](const pb::Message& m) {
    std::string out;
    EXPECT_TRUE(pb::util::MessageToJsonString(m, &out, opts).ok());
    return out;
  };
  const std::vector<Case> cases = {
      {"controller",
       [&] {
         v1::Controller c;
         c.set_controller_id("c1");
         return print(c);
       },
       {"\"applianceId\":\"c1\"", "\"unitId\"", "\"unitDisplayName\"", "\"peripheralCount\"",
        "\"stationLabels\""}},
      {"station list",
       [&] {
         v1::ListAppliancesResponse r;
         return print(r);
       },
       {"\"appliances\":[]"}},
      {"reservation lookup keeps stationId",
       [&] {
         v1::GetReservationRequest r;
         r.set_station_id("s");
         return print(r);
       },
       {"\"stationId\":\"s\""}},
      {"reserve uses applianceId",
       [&] {
         v1::ReserveApplianceRequest r;
         r.set_station_id("s");
         return print(r);
       },
       {"\"applianceId\":\"s\""}},
      {"report run keeps stationName",
       [&] {
         v1::ReportRun r;
         r.set_station_name("bench-1");
         return print(r);
       },
       {"\"stationName\":\"bench-1\""}},
      {"assignment stations are benches",
       [&] {
         v1::Assignment a;
         a.set_role("Operator");
         return print(a);
       },
       {"\"role\":\"Operator\"", "\"benches\":[]"}},
      {"run declares status_reason after marginal",
       [&] {
         v1::RunbookRun r;
         return print(r);
       },
       {"\"applianceName\"", "\"marginal\"", "\"statusReason\"", "\"errorSource\""}},
      {"logs request declares task_id before severity",
       [&] {
         v1::GetLogsRequest r;
         return print(r);
       },
       {"\"sessionId\"", "\"taskId\"", "\"severity\""}},
      {"optional set to false is written",
       [&] {
         // connected_filter is declared optional, so false, once set, counts as present and is
         // printed.
         v1::ListAppliancesRequest r;
         r.set_connected_filter(false);
         return print(r);
       },
       {"\"connectedFilter\":false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.json();
    size_t at = 0;
    for (const auto& key : c.inOrder) {
      // Each key is searched from the end of the previous match, so keys must occur in the listed
      // order; this is how declaration order is checked. A missing key ends the whole test, not
      // just this case.
      size_t pos = json.find(key, at);
      ASSERT_NE(pos, std::string::npos) << key << " in " << json;
      at = pos + key.size();
    }
  }
}

TEST(CloudSchema, FieldsDeclaredInNumberOrderExceptTheKnownOnes) {
  // Lists the messages whose fields are declared out of number order, each with its exact declared
  // sequence. The gaps are reserved numbers, such as Controller's 7, 8, 15, 16, 17 and 25 in the
  // reservation test. Keys are local names.
  const std::map<std::string, std::vector<int>> exceptions = {
      {"Controller", {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 18, 22, 19, 20, 21, 23, 24, 26, 27}},
      {"RunbookRun", {1,  2,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                      22, 23, 24, 25, 26, 28, 30, 35, 32, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43}},
      {"RunbookRunFileSource", {1, 2, 3, 4, 5, 9, 6, 7, 8, 10, 11}},
      {"Unit", {1, 2, 5, 6, 7, 8, 13, 9, 10, 11, 12, 14, 15, 16, 17, 18}},
      {"GetLogsRequest", {1, 2, 3, 4, 5, 6, 7, 10, 8, 9}},
      {"WatchLogsRequest", {1, 2, 3, 4, 7, 5, 6}},
  };
  std::set<std::string> seen;
  forEachMessage([&](const pb::Descriptor* d) {
    std::vector<int> numbers;
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    auto it = exceptions.find(localName(d->full_name()));
    if (it != exceptions.end()) {
      seen.insert(it->first);
      EXPECT_EQ(numbers, it->second) << d->full_name();
    } else {
      // Every message not in the exceptions must declare its fields in ascending number order.
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->full_name();
    }
  });
  // Checks that each exception still matches a message in the package.
  EXPECT_EQ(seen.size(), exceptions.size());
}

// Holds reserved numbers, expanded one by one, and reserved names, both in declaration order. The
// defaulted == lets whole maps be compared, and operator<< lets gtest print them.
struct Reservation {
  std::vector<int> numbers;
  Names names;
  bool operator==(const Reservation&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reservation& r) {
  os << "numbers{";
  for (int n : r.numbers) os << n << ' ';
  os << "} names{";
  for (const auto& n : r.names) os << n << ' ';
  return os << '}';
}

TEST(CloudSchema, ReservedNumbersAndNames) {
  // Enums carry an "enum " prefix, so they cannot collide with a message of the same local name.
  const std::map<std::string, Reservation> want = {
      {"Controller", {{7, 8, 15, 16, 17, 25}, {"unit_name", "unit_detail", "purpose"}}},
      {"Runbook", {{6}, {}}},
      {"RunbookRun",
       {{3, 11, 27, 29, 31}, {"result_summary", "outcome", "outcome_reason", "bench_purpose"}}},
      {"enum RunbookRunStatus",
       {{3, 4}, {"RUNBOOK_RUN_STATUS_SUCCESS", "RUNBOOK_RUN_STATUS_FAILURE"}}},
      {"enum Permission",
       {{},
        {"PERMISSION_BENCH_READ", "PERMISSION_BENCH_OPERATE", "PERMISSION_BENCH_CONFIGURE",
         "PERMISSION_BENCH_UPDATE", "PERMISSION_BENCH_EDIT", "PERMISSION_BENCH_DELETE",
         "PERMISSION_BENCH_ADOPT", "PERMISSION_BENCH_RESERVATION_OVERRIDE"}}},
      {"enum PermissionScope", {{}, {"PERMISSION_SCOPE_BENCH"}}},
      {"PartField", {{7, 8}, {"default_value", "identity"}}},
      {"Unit", {{3, 4}, {"name", "detail"}}},
      {"CreateUnitRequest", {{3, 4}, {"name", "detail"}}},
      {"enum Feature", {{1}, {"FEATURE_DUT_TRACKING"}}},
      {"ListAppliancesRequest", {{2}, {}}},
      {"UpdateApplianceRequest", {{4}, {"purpose"}}},
      {"User", {{11}, {"role"}}},
      {"CreateUserRequest", {{5}, {"role"}}},
      {"CreateApiUserRequest", {{3}, {"role"}}},
      {"SetUnitRequest", {{2, 3}, {"dut_name", "dut_detail"}}},
      {"SetUnitResponse", {{2, 3}, {"unit_name", "unit_detail"}}},
      {"DeployPeripheralConfigResponse", {{1}, {"restarted"}}},
      {"StartRunbookRunRequest", {{6}, {"run_id"}}},
      {"ListRunbookRunsRequest", {{6, 7}, {"outcome", "bench_purpose"}}},
      {"GetReportRequest", {{10}, {"bench_purpose"}}},
      {"ReportRun", {{5}, {"outcome"}}},
      {"HandshakeRequest", {{4, 5, 6}, {}}},
      {"HandshakeResponse", {{3}, {}}},
      {"ControllerFullState", {{2}, {}}},
      {"ControllerStateUpdate",
       {{2, 3, 4}, {"peripheral_changed", "peripheral_added", "peripheral_removed"}}},
      {"ConfigResponse", {{5}, {"restarted"}}},
  };

  std::map<std::string, Reservation> got;
  forEachMessage([&](const pb::Descriptor* d) {
    Reservation r;
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // A message's reserved range is stored with an exclusive end, so "reserved 15 to 17" arrives
      // as start 15, end 18.
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n)
        r.numbers.push_back(n);
    }
    for (int i = 0; i < d->reserved_name_count(); ++i) r.names.push_back(d->reserved_name(i));
    // Only types with some reservation are kept, so any reservation added in the package must also
    // be added to want.
    if (!(r == Reservation{})) got[localName(d->full_name())] = r;
  });
  forEachEnum([&](const pb::EnumDescriptor* e) {
    Reservation r;
    for (int i = 0; i < e->reserved_range_count(); ++i) {
      // An enum's reserved range is stored with an inclusive end, hence <= here where messages use
      // <.
      for (int n = e->reserved_range(i)->start; n <= e->reserved_range(i)->end; ++n)
        r.numbers.push_back(n);
    }
    for (int i = 0; i < e->reserved_name_count(); ++i) r.names.push_back(e->reserved_name(i));
    if (!(r == Reservation{})) got["enum " + localName(e->full_name())] = r;
  });
  EXPECT_EQ(got, want);
}

TEST(CloudSchema, PresenceOneofsAndDeprecationMarks) {
  std::set<std::string> optionalFields, oneofs, deprecated;
  forEachMessage([&](const pb::Descriptor* d) {
    const std::string msg = localName(d->full_name());
    if (d->options().deprecated()) deprecated.insert("message " + msg);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Picks out fields declared with the proto3 optional keyword, which gives them explicit
      // presence.
      if (f->has_optional_keyword()) optionalFields.insert(msg + "." + f->name());
      if (f->options().deprecated()) deprecated.insert("field " + msg + "." + f->name());
    }
    // Real oneofs exclude the synthetic ones made for optional fields. Those come after the real
    // ones, so indexing oneof_decl below this count reaches only real oneofs.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      std::string members;
      for (int j = 0; j < o->field_count(); ++j) members += " " + o->field(j)->name();
      // Each oneof is kept as "Message.oneof: member member", its members in declaration order
      // after a leading space.
      oneofs.insert(msg + "." + o->name() + ":" + members);
    }
  });
  forEachEnum([&](const pb::EnumDescriptor* e) {
    if (e->options().deprecated()) deprecated.insert("enum " + localName(e->full_name()));
  });
  // Deprecation is also collected from calls, each prefixed by its service name.
  for (const auto* file : packageFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const pb::MethodDescriptor* md = file->service(s)->method(m);
        if (md->options().deprecated())
          deprecated.insert("call " + file->service(s)->name() + "." + md->name());
      }
    }
  }

  EXPECT_EQ(optionalFields, (std::set<std::string>{
                                "ListAppliancesRequest.connected_filter",
                                "ReserveApplianceRequest.idle_timeout_seconds",
                                "OverrideReservationRequest.idle_timeout_seconds",
                                "PushRunbooksRequest.production",
                                "RunObservation.lower",
                                "RunObservation.upper",
                                "DeclaredObservation.lower",
                                "DeclaredObservation.upper",
                                "DeclaredObservation.marginal_lower",
                                "DeclaredObservation.marginal_upper",
                                "ReportCell.number",
                                "PeripheralActivityEvent.gpio_pin",
                                "UpdateUnitRequest.reference",
                                "GetVersionDistributionResponse.below_version_count",
                            }));
  EXPECT_EQ(
      oneofs,
      (std::set<std::string>{
          "RunbookInputSource.filter: release actions",
          "RunObservation.value: number text",
          "PeripheralInventoryEvent.event: inventory entry_upserted entry_removed_location",
          "ControllerStateMessage.payload: full_state update ping update_status config_response",
          "ControllerStateUpdate.update: resources_updated",
          "StateCommand.command: request_full_state pong unenroll session_start session_end "
          "session_set_info prepare_update apply_update rollback_update get_config deploy_config "
          "set_dut",
          "PeripheralChange.change: entry_upserted entry_removed_location",
      }));
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "message Grant",
                            "enum GrantPermission",
                            "message SetGrantRequest",
                            "message SetGrantResponse",
                            "message ListGrantsRequest",
                            "message ListGrantsResponse",
                            "message RevokeGrantRequest",
                            "message RevokeGrantResponse",
                            "message ListUserGrantsRequest",
                            "message ListUserGrantsResponse",
                            "message GrantPermissionList",
                            "message SetOrgDefaultGrantsRequest",
                            "message SetOrgDefaultGrantsResponse",
                            "message GetOrgDefaultGrantsRequest",
                            "message GetOrgDefaultGrantsResponse",
                            "field StartRunbookRunResponse.uploads",
                            "field StartRunbookRunResponse.direct_endpoints",
                            "field RunbookRunFileUpload.upload_grant",
                            "field RunbookRunFileUpload.grant_expires_in",
                            "call AdminService.SetGrant",
                            "call AdminService.ListGrants",
                            "call AdminService.RevokeGrant",
                            "call AdminService.ListUserGrants",
                            "call AdminService.SetOrgDefaultGrants",
                            "call AdminService.GetOrgDefaultGrants",
                            "call AdminService.DispatchRunbookRun",
                        }));
}

// Each enum's zero value must be named with its prefix plus "_UNSPECIFIED", and every value must
// start with that prefix plus "_". The prefix comes from the enum's own name: RunbookRunStatus
// gives RUNBOOK_RUN_STATUS, and the nested UpdateStatus.State gives STATE. A name with consecutive
// capitals gets an underscore before each of them.
TEST(CloudSchema, EnumsStartUnspecifiedAndKeepTheirNumbers) {
  int count = 0;
  forEachEnum([&](const pb::EnumDescriptor* e) {
    ++count;
    // UpperCamel enum name to its UPPER_SNAKE value prefix.
    std::string prefix;
    for (char c : e->name()) {
      if (std::isupper(static_cast<unsigned char>(c)) && !prefix.empty()) prefix += '_';
      prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // ASSERT returns from the lambda only, so the walk still moves on to the next enum.
    ASSERT_NE(e->FindValueByNumber(0), nullptr) << e->full_name();
    EXPECT_EQ(e->FindValueByNumber(0)->name(), prefix + "_UNSPECIFIED");
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name().rfind(prefix + "_", 0), 0u) << e->value(i)->full_name();
    }
  });
  EXPECT_EQ(count, 32);

  struct Case {
    const pb::EnumDescriptor* e;
    std::vector<int> numbers;
  };
  // Value numbers are listed in declaration order. The gaps match the reservations above: Feature
  // skips 1, and RunbookRunStatus skips 3 and 4.
  const std::vector<Case> cases = {
      {v1::Feature_descriptor(), {0, 2, 3}},
      {v1::RunbookRunStatus_descriptor(), {0, 1, 2, 5, 6, 7, 8, 9, 10, 11}},
      {v1::Permission_descriptor(), {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                     15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}},
      {v1::PartProtocol_descriptor(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {v1::UpdateStatus_State_descriptor(), {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    std::vector<int> numbers;
    for (int i = 0; i < c.e->value_count(); ++i) numbers.push_back(c.e->value(i)->number());
    EXPECT_EQ(numbers, c.numbers) << c.e->full_name();
  }
  // Pins a Permission value by both name and number; PERMISSION_RUNBOOKS_RUN must stay 3.
  EXPECT_EQ(v1::Permission_Name(v1::PERMISSION_RUNBOOKS_RUN), "PERMISSION_RUNBOOKS_RUN");
  EXPECT_EQ(v1::PERMISSION_RUNBOOKS_RUN, 3);
}

// index() is a message's position among the top-level messages of its file, so these anchors fix
// where messages sit. The null containing type confirms each one is top-level; for a nested
// message, index() would count within its parent.
TEST(CloudSchema, MessageIndexAnchors) {
  struct Case {
    const pb::Descriptor* d;
    int index;
  };
  const std::vector<Case> cases = {
      {v1::ListAppliancesRequest::descriptor(), 0},
      {v1::CreateRunbookRequest::descriptor(), 94},
      {v1::RunbookSourceFile::descriptor(), 135},
      {v1::StartRunbookRunRequest::descriptor(), 136},
      {v1::CreateRunFileUploadRequest::descriptor(), 0},
      {v1::UpdateStatus::descriptor(), 17},
      {v1::ReportRunStatusResponse::descriptor(), 22},
      {v1::Release::descriptor(), 0},
      {v1::RollbackUpdateResponse::descriptor(), 26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d->index(), c.index) << c.d->full_name();
    EXPECT_EQ(c.d->containing_type(), nullptr);
  }
  // Run tree and report messages sit between the run file URL and the run
  // list; the audit log follows the Station's input files.
  auto index = [](const char* name) {
    return v1::ListAppliancesRequest::descriptor()->file()->FindMessageTypeByName(name)->index();
  };
  EXPECT_EQ(index("GetRunTreeRequest"), index("GetRunbookRunFileURLResponse") + 1);
  EXPECT_EQ(index("ListRunbookRunsRequest"), index("ExportRunbookRunLogResponse") + 1);
  EXPECT_EQ(index("ListAuditLogsRequest"), index("ControllerInputFile") + 1);
  // State must be the first enum nested in UpdateStatus.
  EXPECT_EQ(v1::UpdateStatus::descriptor()->enum_type(0), v1::UpdateStatus_State_descriptor());
}

}  // namespace
