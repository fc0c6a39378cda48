/*
 * Tests opening peripheral sessions against a fake Station, reached either directly through
 * TAVRIK_ENDPOINT or through a fake cloud with an API key. The fixture gives each test a temporary
 * config directory and task state file and unsets the mode variables; each case then picks its
 * mode in its own ScopedEnv. Calls recorded on the Station show the metadata carried by Open, a
 * GPIO call and Close, that Close still arrives after the caller's context is cancelled, and that
 * refusals before dialing leave no calls.
 */
#include "cli/internal/cmdutil/peripheral_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/errors.h"
#include "common/pkg/taskstate/taskstate.h"
#include "tavrik/appliance/v1/gpio.grpc.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"
#include "testing/scoped_env.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace ap = tavrik::appliance::v1;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FakeStation;
using testkit::RecordedCall;
using Meta = callctx::Metadata;

const char* const kListPins = "/tavrik.appliance.v1.GpioService/ListPins";
const char* const kStationID = "st-42";
const char* const kAPIKey = "key-1";
// The metadata keys expectMeta checks. Any of them missing from a case's expected list must not be
// sent at all.
const char* const kOurKeys[] = {"x-tavrik-task-id", "authorization", "x-tavrik-org-override",
                                "x-appliance-id"};
// The start of the single warning line written when the task state file can't be read.
const char* const kWarning =
    "warning: could not read the open task; this call is sent without its task ID: ";

// Opens with a fresh run environment, so each call resolves its credential anew.
errs::Result<peripheralSession> openSession(const callctx::Context& ctx, const std::string& id,
                                            const std::string& name, const std::string& location,
                                            std::ostream& err) {
  std::istringstream in;
  std::ostringstream out;
  Env env(Env::Streams{out, err, in}, TerminalInfo{}, false, systemClock(), nullptr);
  return openPeripheralSession(env, ctx, id, name, location);
}

// Same as above, with the warnings thrown away.
errs::Result<peripheralSession> openSession(const callctx::Context& ctx, const std::string& id,
                                            const std::string& name, const std::string& location) {
  std::ostringstream err;
  return openSession(ctx, id, name, location, err);
}

// The Station reached straight (TAVRIK_ENDPOINT) or through the cloud with
// an API key.
enum class Mode { kDirect, kCloud };

class PeripheralSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the template in place.
    std::string tmpl = (fs::temp_directory_path() / "periph-session-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    taskPath_ = (dir_ / "task.json").string();
    fs::create_directory(dir_ / "config");
    // Trust roots are read once per process: the CA is the one all fakes share.
    env_.set("SSL_CERT_FILE", cloud_.caFile());
    env_.set("TAVRIK_CONFIG_DIR", (dir_ / "config").string());
    env_.set("TAVRIK_TASK_STATE", taskPath_);
    // Unset here so that only useMode decides which path a case takes.
    env_.set("TAVRIK_ENDPOINT", std::nullopt);
    env_.set("TAVRIK_API_KEY", std::nullopt);
    env_.set("TAVRIK_SERVER", std::nullopt);

    // The cloud cases reach station_ through cloud_ under kStationID.
    testkit::relayStation(cloud_, station_, kStationID);
    station_.onUnary<ap::GpioListPinsRequest, ap::GpioListPinsResponse>(
        kListPins, [](const ap::GpioListPinsRequest& req, ap::GpioListPinsResponse* resp,
                      const testkit::CallInfo&) {
          // The reply echoes the request's handle id, so a test can see the call carried the
          // session's handle.
          resp->add_pins()->set_name("led-" + req.handle().id());
          return grpc::Status::OK;
        });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void useMode(testkit::ScopedEnv& env, Mode mode) {
    if (mode == Mode::kDirect) {
      env.set("TAVRIK_ENDPOINT", station_.address());
    } else {
      env.set("TAVRIK_API_KEY", kAPIKey);
      env.set("TAVRIK_SERVER", cloud_.address());
    }
  }

  // Two open node runs; calls carry the inner one's id.
  void openNodeRuns() {
    // Two open node runs; the one pushed last is the id calls must carry.
    errs::Error err = taskstate::Update(taskPath_, [](taskstate::State& s) {
      for (const char* id : {"node-outer", "node-inner"}) {
        taskstate::Node node;
        node.ID = id;
        node.Key = id;
        node.Name = id;
        node.StartedAt = taskstate::Time::now();
        s.Open.push_back(node);
      }
      return errs::Error();
    });
    ASSERT_FALSE(err) << err.text();
  }

  // Runs under s.Ctx, so the session's metadata and its cancellation both apply to the call.
  errs::Result<ap::GpioListPinsResponse> listPins(const peripheralSession& s) {
    auto stub = ap::GpioService::NewStub(s.Conn);
    auto req = s.request<ap::GpioListPinsRequest>();
    ap::GpioListPinsResponse resp;
    errs::Error err =
        callctx::call(s.Ctx, [&](grpc::ClientContext* c) { return stub->ListPins(c, req, &resp); });
    if (err) return err;
    return resp;
  }

  // Each of our keys arrives once with its value, and no other of ours.
  static void expectMeta(const RecordedCall& call, const Meta& want) {
    SCOPED_TRACE(call.info.method);
    for (const char* key : kOurKeys) {
      std::vector<std::string> values;
      for (const auto& [k, v] : want)
        if (k == key) values.push_back(v);
      EXPECT_EQ(call.info.metaAll(key), values) << key;
    }
  }

  fs::path dir_;
  std::string taskPath_;
  testkit::ScopedEnv env_;
  FakeStation station_;
  testkit::FakeCloud cloud_;
};

TEST_F(PeripheralSessionTest, OpenCallsAndCloseCarryTheMetadataOfTheMode) {
  struct Case {
    std::string name;
    Mode mode;
    bool taskOpen;
    Meta want;  // in the order attached
  };
  // The direct path sends only the task id, and with no task file it sends nothing. The cloud path
  // adds the bearer key and the Station id, in that order after the task id.
  const Case cases[] = {
      {"straight at the controller", Mode::kDirect, true, {{"x-tavrik-task-id", "node-inner"}}},
      {"straight, no task state file, no sign-in", Mode::kDirect, false, {}},
      {"through the cloud",
       Mode::kCloud,
       true,
       {{"x-tavrik-task-id", "node-inner"},
        {"authorization", std::string("Bearer ") + kAPIKey},
        {"x-appliance-id", kStationID}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    useMode(env, c.mode);
    // Removing the task file first lets each case decide whether runs are open.
    fs::remove(taskPath_);
    if (c.taskOpen) openNodeRuns();
    size_t before = station_.calls().size();
    std::ostringstream err;
    {
      auto s =
          openSession({}, c.mode == Mode::kCloud ? kStationID : "", "lab-3", "dut_io.gpio0", err);
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(s->Ctx.metadata(), c.want);
      ASSERT_TRUE(s->Handle.has_value());
      auto pins = listPins(*s);
      ASSERT_TRUE(pins.ok()) << pins.error().text();
      EXPECT_EQ(pins->pins(0).name(), "led-" + s->Handle->id());
    }
    EXPECT_EQ(err.str(), "");
    // The session is closed when it leaves its scope, so no handle stays open.
    EXPECT_TRUE(station_.openHandles().empty()) << "closed on leaving the scope";

    auto calls = station_.calls();
    // Exactly three calls: Open, ListPins and Close, in that order.
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_EQ(calls[before].info.method, FakeStation::kOpen);
    EXPECT_EQ(calls[before].request<ap::OpenRequest>().location(), "dut_io.gpio0");
    EXPECT_EQ(calls[before + 1].info.method, kListPins);
    EXPECT_EQ(calls[before + 2].info.method, FakeStation::kClose);
    for (size_t i = before; i < calls.size(); ++i) expectMeta(calls[i], c.want);
    if (c.mode == Mode::kCloud) {
      EXPECT_FALSE(cloud_.callsTo(FakeStation::kClose).empty()) << "went through the cloud";
    }
  }
}

TEST_F(PeripheralSessionTest, CloseReachesTheStationAfterTheCallerIsCancelled) {
  openNodeRuns();
  for (Mode mode : {Mode::kDirect, Mode::kCloud}) {
    for (bool explicitClose : {true, false}) {
      SCOPED_TRACE(std::string(mode == Mode::kDirect ? "direct" : "cloud") +
                   (explicitClose ? ", Close" : ", leaving the scope"));
      testkit::ScopedEnv env;
      useMode(env, mode);
      auto [ctx, cancel] = callctx::Context().withCancel();
      std::string handle;
      Meta meta;
      {
        auto s = openSession(ctx, kStationID, "lab-3", "console.tty0");
        ASSERT_TRUE(s.ok()) << s.error().text();
        handle = s->Handle->id();
        meta = s->Ctx.metadata();
        // Once the caller's context is cancelled, ListPins fails with CANCELLED. Close, whether
        // explicit or on leaving the scope, must still reach the Station with OK and the same
        // metadata.
        cancel();  // Ctrl+C
        auto pins = listPins(*s);
        ASSERT_FALSE(pins.ok());
        EXPECT_EQ(errs::FindStatus(pins.error())->code, int(grpc::StatusCode::CANCELLED));
        if (explicitClose) s->Close();
      }
      auto closes = station_.callsTo(FakeStation::kClose);
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ(closes.back().request<ap::CloseRequest>().handle().id(), handle);
      EXPECT_EQ(closes.back().code, grpc::StatusCode::OK);
      expectMeta(closes.back(), meta);
      EXPECT_TRUE(station_.openHandles().empty());
    }
  }
}

TEST_F(PeripheralSessionTest, AFailedOpenNamesAnOfflineStationAndLeavesNothingOpen) {
  struct Case {
    std::string name;
    Mode mode;
    std::string id;
    std::string stationName;
    grpc::Status status;
    std::string line;     // what the user sees
    std::string wrapped;  // the error's text, or "" when it is the line
  };
  const std::string offline = "rpc error: code = Unavailable desc = not connected";
  // An UNAVAILABLE Open through the cloud is shown as the Station being offline, named by its name
  // or else by its id. Another failure keeps the status text in the line, while the error's text
  // adds "PeripheralService.Open:" and the status. The direct path without an id says it cannot
  // reach the station.
  const Case cases[] = {
      {"offline, by name", Mode::kCloud, kStationID, "lab-3",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"),
       "cannot open the peripheral — the station \"lab-3\" is offline", ""},
      {"offline, without a name", Mode::kCloud, kStationID, "",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"),
       "cannot open the peripheral — the station \"st-42\" is offline", ""},
      {"another failure", Mode::kCloud, kStationID, "lab-3",
       grpc::Status(grpc::StatusCode::NOT_FOUND, "ERROR_CODE_PERIPHERAL_NOT_FOUND: dut_io.gpio9"),
       "ERROR_CODE_PERIPHERAL_NOT_FOUND: dut_io.gpio9",
       "PeripheralService.Open: rpc error: code = NotFound desc = "
       "ERROR_CODE_PERIPHERAL_NOT_FOUND: dut_io.gpio9"},
      {"straight at the controller, no Station id", Mode::kDirect, "", "",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"),
       "cannot reach the station — it is offline", "PeripheralService.Open: " + offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    useMode(env, c.mode);
    station_.failOpen(c.status);
    auto s = openSession({}, c.id, c.stationName, "dut_io.gpio9");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(friendlyError(s.error()), c.line);
    EXPECT_EQ(s.error().text(), c.wrapped.empty() ? c.line : c.wrapped);
    EXPECT_THAT(underlyingText(s.error()),
                HasSubstr("PeripheralService.Open: rpc error: code = " +
                          std::string(c.status.error_code() == grpc::StatusCode::NOT_FOUND
                                          ? "NotFound"
                                          : "Unavailable")))
        << "the debug line keeps the call and its status";
    auto status = errs::FindStatus(s.error());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, int(c.status.error_code()));
  }
  station_.failOpen(grpc::Status::OK);
  // After all the failed opens, no session was made and no Close was sent.
  EXPECT_TRUE(station_.sessions().empty());
  EXPECT_TRUE(station_.callsTo(FakeStation::kClose).empty());
}

TEST_F(PeripheralSessionTest, AnUnreadableTaskStateFileWarnsAndTheCallGoesWithoutTheID) {
  // The task file holds text that isn't JSON.
  std::ofstream(taskPath_, std::ios::binary) << "not-json";
  for (Mode mode : {Mode::kDirect, Mode::kCloud}) {
    SCOPED_TRACE(mode == Mode::kDirect ? "direct" : "cloud");
    testkit::ScopedEnv env;
    useMode(env, mode);
    std::ostringstream err;
    {
      auto s = openSession({}, kStationID, "lab-3", "dut_io.gpio0", err);
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
    const std::string warned = err.str();
    EXPECT_THAT(warned, StartsWith(std::string(kWarning) + "taskstate: parse " + taskPath_));
    // One warning line for the whole session, although Open and Close both go out without the task
    // id.
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
    Meta want;
    if (mode == Mode::kCloud)
      want = {{"authorization", std::string("Bearer ") + kAPIKey}, {"x-appliance-id", kStationID}};
    for (const char* method : {FakeStation::kOpen, FakeStation::kClose})
      expectMeta(station_.callsTo(method).back(), want);
  }
}

TEST_F(PeripheralSessionTest, ACredentialFailureComesBackUnchangedBeforeTheTaskIsRead) {
  std::ofstream(taskPath_, std::ios::binary) << "not-json";
  testkit::ScopedEnv env;
  // An empty key fails the credential before the unreadable task file is read, so no warning is
  // printed and no call is made.
  env.set("TAVRIK_API_KEY", "");
  env.set("TAVRIK_SERVER", cloud_.address());
  std::ostringstream err;
  auto s = openSession({}, kStationID, "lab-3", "dut_io.gpio0", err);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "TAVRIK_API_KEY is set but empty: check how the key reaches the environment");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(station_.calls().empty());
}

// TAVRIK_ENDPOINT with the controller's port plus 65536 would reach it
// (gRPC takes the port modulo 65536); that and an empty port are refused.
TEST_F(PeripheralSessionTest, AnEndpointPortOutsideTheRangeIsRefused) {
  const std::string address = station_.address();
  // host keeps its trailing ':', so each case only swaps the port.
  const std::string host = address.substr(0, address.rfind(':') + 1);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  for (const std::string& p : {std::to_string(port + 65536), std::string("0"), std::string()}) {
    SCOPED_TRACE(p);
    testkit::ScopedEnv env;
    env.set("TAVRIK_ENDPOINT", host + p);
    auto s = openSession({}, kStationID, "lab-3", "dut_io.gpio0");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "dial controller " + host + p + ": port \"" + p + "\" must be between 1 and 65535");
  }
  EXPECT_TRUE(station_.calls().empty());
}

// A Station id no header can carry (from a hand-edited selection) is refused
// before any call.
TEST_F(PeripheralSessionTest, AStationIDNoHeaderCanCarryIsRefused) {
  testkit::ScopedEnv env;
  env.set("TAVRIK_API_KEY", kAPIKey);
  env.set("TAVRIK_SERVER", cloud_.address());
  auto s = openSession({}, "st\n42", "lab-3", "dut_io.gpio0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "the Station id holds a line break: choose the Station again with 'tavrik station "
            "use'");
  EXPECT_TRUE(station_.calls().empty());
}

}  // namespace
}  // namespace tavrik
