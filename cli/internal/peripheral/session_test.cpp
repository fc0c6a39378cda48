/*
 * Tests for opening, using and closing a PeripheralSession against a FakeStation, reached either
 * directly or relayed through a FakeCloud over TLS, and for how dialController and its helpers
 * check and turn controller addresses into gRPC targets. The fixture links the cloud to the
 * station and adds a ListPins handler that echoes the session handle back. The station records
 * every call across all loop iterations, so each test reads counts or indexes relative to a
 * snapshot taken before it acts. Each test runs once per route so the same checks cover both
 * paths.
 */
#include "cli/internal/peripheral/session.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/appliance/v1/gpio.grpc.pb.h"
#include "tavrik/appliance/v1/peripheral.pb.h"
#include "testing/fakecloud.h"
#include "testing/fakestation.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using testkit::FakeStation;
using testkit::RecordedCall;

// The full method name as it appears in each RecordedCall's info.method.
const char* const kListPins = "/tavrik.appliance.v1.GpioService/ListPins";

// The call metadata this client sets, by key, in the order it attaches them.
using Meta = std::vector<std::pair<std::string, std::string>>;
// expectMeta checks all four keys, including ones the expected Meta lacks. metaFor never sets the
// org override, so it must never be attached on either route.
const char* const kOurKeys[] = {"x-tavrik-task-id", "authorization", "x-tavrik-org-override",
                                "x-appliance-id"};

// A Station reached straight or through the cloud's relay.
struct Route {
  std::string name;
  bool throughCloud;
};
// Tests loop over both entries, so each assertion must hold whether or not the cloud relays the
// call.
const Route kRoutes[] = {{"straight at the controller", false}, {"through the cloud", true}};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // The cloud forwards to station_, so relayed calls appear in both the station's and the
    // cloud's records.
    testkit::relayStation(cloud_, station_);
    station_.onUnary<ap::GpioListPinsRequest, ap::GpioListPinsResponse>(
        kListPins, [](const ap::GpioListPinsRequest& req, ap::GpioListPinsResponse* resp,
                      const testkit::CallInfo&) {
          // Rejecting a request without a handle means a successful ListPins shows the session's
          // request carried its handle.
          if (!req.has_handle())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ERROR_CODE_INVALID_HANDLE");
          // For handle "h1" the single pin is named "led-h1", which the open test compares
          // against.
          resp->add_pins()->set_name("led-" + req.handle().id());
          return grpc::Status::OK;
        });
  }

  // The direct route dials the station's plain address with dialController. On failure it records
  // a non-fatal failure and returns nullptr. The cloud route uses TLS that trusts only the fake
  // cloud's CA.
  std::shared_ptr<grpc::Channel> connect(const Route& route) {
    if (!route.throughCloud) {
      auto conn = dialController(station_.address());
      EXPECT_TRUE(conn.ok()) << conn.error().text();
      return conn.ok() ? *conn : nullptr;
    }
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = cloud_.ca().caPem();
    return grpc::CreateChannel(cloud_.address(), grpc::SslCredentials(opts));
  }

  // The metadata a session's context carries on this route: the task id,
  // then (through the cloud) the credential, then the Station.
  static Meta metaFor(const Route& route) {
    // The direct route carries only the task id. Through the cloud the bearer credential and the
    // Station id are added as well.
    if (!route.throughCloud) return {{"x-tavrik-task-id", "node-3"}};
    return {{"x-tavrik-task-id", "node-3"},
            {"authorization", "Bearer tok-1"},
            {"x-appliance-id", "st-42"}};
  }

  static callctx::Context withMeta(callctx::Context ctx, const Meta& meta) {
    // Each withMetadata returns a new context. Reassigning ctx keeps every pair, in the order of
    // meta.
    for (const auto& [k, v] : meta) ctx = ctx.withMetadata(k, v);
    return ctx;
  }

  // Every key of ours arrives once with its value, and no other of ours.
  static void expectMeta(const RecordedCall& call, const Meta& want) {
    SCOPED_TRACE(call.info.method);
    // For each of our keys, this gathers every expected value in order and requires metaAll to
    // match exactly. With the direct route's Meta, "x-tavrik-task-id" must arrive as ["node-3"]
    // and "authorization" as [], so a duplicate or a stray key fails.
    for (const char* key : kOurKeys) {
      std::vector<std::string> values;
      for (const auto& [k, v] : want)
        if (k == key) values.push_back(v);
      EXPECT_EQ(call.info.metaAll(key), values) << key;
    }
  }

  // This mirrors how a caller uses a session. s.request fills in the handle, and callctx::call
  // runs the RPC under the session's Ctx, so cancelling that context also cancels this call.
  errs::Result<ap::GpioListPinsResponse> listPins(const PeripheralSession& s) {
    auto stub = ap::GpioService::NewStub(s.Conn);
    auto req = s.request<ap::GpioListPinsRequest>();
    ap::GpioListPinsResponse resp;
    errs::Error err =
        callctx::call(s.Ctx, [&](grpc::ClientContext* c) { return stub->ListPins(c, req, &resp); });
    if (err) return err;
    return resp;
  }

  FakeStation station_;
  testkit::FakeCloud cloud_;
};

TEST_F(SessionTest, OpenCallsAndCloseCarryTheSessionMetadata) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    // A baseline, since the second route's calls are appended after the first route's.
    size_t before = station_.calls().size();
    Meta meta = metaFor(route);
    auto s = open(connect(route), withMeta({}, meta), "dut_io.gpio0");
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(s->Handle.has_value());
    EXPECT_EQ(s->Handle->id(), station_.sessions().back().handle);
    // The session keeps the caller's metadata unchanged and in order.
    EXPECT_EQ(s->Ctx.metadata(), meta) << "the caller's metadata, in its order";

    auto pins = listPins(*s);
    ASSERT_TRUE(pins.ok()) << pins.error().text();
    EXPECT_EQ(pins->pins(0).name(), "led-" + s->Handle->id());

    // closing and closedAt bracket the Close call, bounding when its deadline could have been set.
    const auto closing = std::chrono::system_clock::now();
    s->Close();
    const auto closedAt = std::chrono::system_clock::now();
    EXPECT_EQ(s->Conn, nullptr);
    EXPECT_TRUE(station_.openHandles().empty());

    auto calls = station_.calls();
    // Exactly Open, ListPins and Close, in that order, with nothing else sent in between.
    ASSERT_EQ(calls.size(), before + 3);
    const RecordedCall& opened = calls[before];
    const RecordedCall& listed = calls[before + 1];
    const RecordedCall& closed = calls[before + 2];
    ASSERT_EQ(opened.info.method, FakeStation::kOpen);
    ASSERT_EQ(listed.info.method, kListPins);
    ASSERT_EQ(closed.info.method, FakeStation::kClose);
    auto openReq = opened.request<ap::OpenRequest>();
    EXPECT_EQ(openReq.location(), "dut_io.gpio0");
    // A zero timeout and no deadline on Open mean the caller's context imposes no limit here.
    EXPECT_EQ(openReq.timeout_ms(), 0u);
    EXPECT_EQ(opened.info.deadline, std::chrono::system_clock::time_point::max())
        << "the session's context has no deadline of its own";
    EXPECT_EQ(closed.request<ap::CloseRequest>().handle().id(), s->Handle->id());
    // Close has 5 s from when it is made, as the Station reads its time-out.
    EXPECT_GE(closed.info.deadline, closing + 4s);
    // The extra second on each side of the 5 s window allows for clock and scheduling slack.
    EXPECT_LE(closed.info.deadline, closedAt + 6s);
    for (const auto* call : {&opened, &listed, &closed}) expectMeta(*call, meta);
    if (route.throughCloud) {
      // The relay keeps its own record, so this checks that Close passed through the cloud with
      // the same metadata.
      auto atCloud = cloud_.callsTo(FakeStation::kClose);
      ASSERT_EQ(atCloud.size(), 1u);
      expectMeta(atCloud[0], meta);
    }
  }
}

// After the caller's context is cancelled, calls under it fail, yet the session's Close must still
// reach the Station, finish OK and carry the metadata. This must hold for an explicit Close and
// for the destructor alone.
TEST_F(SessionTest, CloseReachesTheStationAfterTheCallerIsCancelled) {
  struct Way {
    std::string name;
    bool explicitClose;
  };
  const Way ways[] = {{"Close", true}, {"leaving the scope", false}};
  for (const Route& route : kRoutes) {
    for (const Way& way : ways) {
      SCOPED_TRACE(route.name + ", " + way.name);
      size_t closes = station_.callsTo(FakeStation::kClose).size();
      // The cancellable context carries the route's metadata, so the Close check shows the
      // metadata survives the cancellation.
      auto [ctx, cancel] = withMeta({}, metaFor(route)).withCancel();
      std::string handle;
      {
        auto s = open(connect(route), ctx, "console.tty0");
        ASSERT_TRUE(s.ok()) << s.error().text();
        handle = s->Handle->id();
        // Cancelling between Open and use stands for an interrupt arriving while the session is
        // open.
        cancel();  // Ctrl+C
        auto pins = listPins(*s);
        ASSERT_FALSE(pins.ok());
        EXPECT_EQ(errs::FindStatus(pins.error())->code, int(grpc::StatusCode::CANCELLED));
        // In the "leaving the scope" case, the destructor at the closing brace must send the
        // Close.
        if (way.explicitClose) s->Close();
      }
      auto calls = station_.callsTo(FakeStation::kClose);
      ASSERT_EQ(calls.size(), closes + 1);
      EXPECT_EQ(calls.back().request<ap::CloseRequest>().handle().id(), handle);
      EXPECT_EQ(calls.back().code, grpc::StatusCode::OK);
      expectMeta(calls.back(), metaFor(route));
    }
  }
}

TEST_F(SessionTest, ACloseFailureIsIgnoredAndCloseIsSentOnce) {
  // Every Close from now on is answered with UNAVAILABLE.
  station_.failClose(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"));
  {
    auto s = open(connect(kRoutes[1]), withMeta({}, metaFor(kRoutes[1])), "dut_io.gpio0");
    ASSERT_TRUE(s.ok()) << s.error().text();
    s->Close();
    EXPECT_EQ(s->Conn, nullptr);
    // A second Close, then moving the session and destroying both objects, must not send Close
    // again once the first attempt failed.
    s->Close();
    PeripheralSession moved = std::move(*s);
  }
  // The station records the handle of a Close even when it fails it. A single "h1" shows exactly
  // one attempt was made.
  ASSERT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
  EXPECT_EQ(station_.callsTo(FakeStation::kClose).at(0).code, grpc::StatusCode::UNAVAILABLE);
}

TEST_F(SessionTest, AMovedSessionClosesOnceFromItsNewOwner) {
  std::vector<PeripheralSession> held;
  for (const char* location : {"a.gpio0", "b.gpio0"}) {
    auto s = open(connect(kRoutes[0]), {}, location);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The moved-from session left in s is destroyed at the end of each iteration without closing
    // anything.
    held.push_back(std::move(*s));
  }
  EXPECT_TRUE(station_.closedHandles().empty()) << "the moved-from sessions close nothing";
  // Move-assigning over a live session closes the session it held first. Here that is h1, the
  // first handle the fake hands out.
  held[0] = std::move(held[1]);  // closes a.gpio0's session
  EXPECT_EQ(station_.closedHandles(), std::vector<std::string>{"h1"});
  // Clearing destroys held[0], which now owns h2, and the moved-from held[1], so only h2 is
  // closed.
  held.clear();
  EXPECT_EQ(station_.closedHandles(), (std::vector<std::string>{"h1", "h2"}));
}

TEST_F(SessionTest, AnOpenFailureIsWrappedWithItsStatusAndNothingIsClosed) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  // Open errors read "PeripheralService.Open: " followed by the status in gRPC's text form.
  // FindStatus must still recover the original code and message.
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "not connected",
       "PeripheralService.Open: rpc error: code = Unavailable desc = not connected"},
      {grpc::StatusCode::NOT_FOUND, "ERROR_CODE_PERIPHERAL_NOT_FOUND: dut_io.gpio9",
       "PeripheralService.Open: rpc error: code = NotFound desc = "
       "ERROR_CODE_PERIPHERAL_NOT_FOUND: dut_io.gpio9"},
  };
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route.name + ", " + c.message);
      // Set again on every iteration, so each case's status is the one Open returns.
      station_.failOpen(grpc::Status(c.code, c.message));
      auto s = open(connect(route), withMeta({}, metaFor(route)), "dut_io.gpio9");
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.text);
      auto status = errs::FindStatus(s.error());
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, int(c.code));
      EXPECT_EQ(status->message, c.message);
    }
  }
  // A failed Open leaves no session to close, on either route.
  EXPECT_TRUE(station_.callsTo(FakeStation::kClose).empty());
}

TEST_F(SessionTest, AnOpenReplyWithoutAHandleLeavesItAbsent) {
  // Replaces the fake's Open handler with one that answers OK but leaves the response empty.
  station_.onUnary<ap::OpenRequest, ap::OpenResponse>(
      FakeStation::kOpen, [](const ap::OpenRequest&, ap::OpenResponse*, const testkit::CallInfo&) {
        return grpc::Status::OK;
      });
  {
    auto s = open(connect(kRoutes[0]), {}, "dut_io.gpio0");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_FALSE(s->Handle.has_value());
    EXPECT_FALSE(s->request<ap::GpioListPinsRequest>().has_handle());
  }
  auto closes = station_.callsTo(FakeStation::kClose);
  // A Close is still sent at scope end, and it carries no handle because none was received.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].request<ap::CloseRequest>().has_handle());
}

// A loopback port that refuses connections: bound but never listening, and
// held for the test so no other test can take it.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // Without listen(), connects are refused, and holding the fd keeps the port from being reused.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SessionTest, DialControllerTakesTheAddressAsHostAndPort) {
  // The same port is reached through a numeric host and through a name that must be resolved.
  const std::string port = std::to_string(station_.plainPort());
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    auto conn = dialController(address);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto s = open(*conn, {}, "dut_io.gpio0");
    EXPECT_TRUE(s.ok()) << s.error().text();
  }
}

TEST_F(SessionTest, DialControllerWhereNothingListensFailsOnTheFirstCall) {
  RefusingPort refusing;
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  auto conn = dialController(address);
  // Dialing does not connect. The refusal only shows up in the first RPC.
  ASSERT_TRUE(conn.ok()) << "the connection is made when a call needs it";
  // Unavailable, not the deadline's end: a refused connection fails at once.
  auto s = open(*conn, callctx::Context().withTimeout(60s), "dut_io.gpio0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(errs::FindStatus(s.error())->code, int(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(s.error().text().rfind("PeripheralService.Open: rpc error: code = Unavailable", 0), 0u)
      << s.error().text();
}

TEST(DialController, AnIPv6ZoneReachesTheResolverIntact) {
  EXPECT_EQ(controllerTarget("[fe80::1%ab12]:7443"), "dns:///[fe80::1%25ab12]:7443");
  EXPECT_EQ(controllerTarget("10.0.0.5:7443"), "dns:///10.0.0.5:7443");

  // The loopback interface as the zone of ::1: the connection is tried
  // (and refused), not looked up as a name.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // "lo" is the loopback interface name, used as the zone of ::1.
  const std::string address = "[::1%lo]:" + std::to_string(ntohs(addr.sin6_port));
  auto conn = dialController(address);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto s = open(*conn, {}, "dut_io.gpio0");
  // The socket stays bound until after Open, so the refusal comes from this port and not from
  // another process taking it.
  close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("Connection refused"), std::string::npos) << s.error().text();
}

// gRPC would dial a port past 65535 modulo 65536, and an empty one as 443.
TEST(DialController, APortOutsideTheRangeIsRefused) {
  // Boundary ports, hosts without a port, and bare or bracketed IPv6 forms, with or without a
  // zone, all pass the check.
  for (const char* address : {"127.0.0.1:1", "127.0.0.1:65535", "ctl-7.lab", "[::1]", "::1",
                              "fe80::1%eth0", "[fe80::1%eth0]:7443"}) {
    SCOPED_TRACE(address);
    errs::Error err = checkControllerPort(address);
    EXPECT_FALSE(err) << err.text();
  }
  // Each entry pairs an address with the port text the error must quote: zero, past 65535, a
  // service name, an empty port, and any leading zero.
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.1:0", "0"},
      {"127.0.0.1:65536", "65536"},
      {"127.0.0.1:70000", "70000"},
      {"127.0.0.1:https", "https"},
      {"127.0.0.1:", ""},
      // A leading zero is refused however many digits follow it.
      {"127.0.0.1:080", "080"},
      {"127.0.0.1:046619", "046619"},
      {"[::1]:07443", "07443"},
      {"[::1]:70000", "70000"},
      {"[::1]:", ""},
  };
  for (const auto& [address, port] : refused) {
    SCOPED_TRACE(address);
    auto conn = dialController(address);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(),
              "dial controller " + address + ": port \"" + port + "\" must be between 1 and 65535");
  }
  // After "]" a colon forgotten would dial the default port.
  for (const auto& [address, tail] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]7443", "7443"}, {"[::1]ctl", "ctl"}}) {
    SCOPED_TRACE(address);
    auto conn = dialController(address);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "dial controller " + address +
                                       ": expected \":\" and a port after \"]\", not \"" + tail +
                                       "\"");
  }
}

// An empty address fails inside dialController, and its text starts with the "dial controller : "
// prefix.
TEST(DialController, AnAddressGrpcCannotUseFailsAtOnce) {
  auto conn = dialController("");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text().rfind("dial controller : ", 0), 0u) << conn.error().text();
}

}  // namespace
}  // namespace peripheral
