/*
 * Tests the fake Station directly and through a FakeCloud relay. Open and close helpers call
 * PeripheralService over a borrowed channel. scriptKinds and callKind script and drive one method
 * of each call kind (unary, server stream, client stream, bidirectional) using wrapper messages,
 * with "fail" as the last request selecting the error path. The relay tests check that replies,
 * status, metadata and deadline reach the station. They also check that only calls with a matching
 * x-appliance-id are relayed, that a client cancel reaches the station handler, and that a stopped
 * station yields UNAVAILABLE.
 */
#include "testing/fakestation.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tavrik/appliance/v1/peripheral.grpc.pb.h"
#include "testing/fakecloud.h"
#include "testing/raw_calls.h"

namespace testkit {
namespace {

namespace ap = tavrik::appliance::v1;
using google::protobuf::Int32Value;
using google::protobuf::StringValue;
using namespace std::chrono_literals;

std::shared_ptr<grpc::Channel> plainChannel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

Int32Value num(int n) {
  Int32Value v;
  v.set_value(n);
  return v;
}

grpc::Status open(grpc::Channel& ch, const std::string& location, std::string* handle,
                  const std::string& appliance = "") {
  // The no-op deleter makes this shared_ptr borrow ch, so the stub never frees the caller's
  // channel; ch must outlive the stub.
  auto stub = ap::PeripheralService::NewStub(std::shared_ptr<grpc::Channel>(&ch, [](auto*) {}));
  grpc::ClientContext ctx;
  if (!appliance.empty()) ctx.AddMetadata("x-appliance-id", appliance);
  ap::OpenRequest req;
  req.set_location(location);
  ap::OpenResponse resp;
  grpc::Status st = stub->Open(&ctx, req, &resp);
  *handle = resp.handle().id();
  return st;
}

grpc::Status close(grpc::Channel& ch, const std::string& handle) {
  auto stub = ap::PeripheralService::NewStub(std::shared_ptr<grpc::Channel>(&ch, [](auto*) {}));
  grpc::ClientContext ctx;
  ap::CloseRequest req;
  req.mutable_handle()->set_id(handle);
  ap::CloseResponse resp;
  return stub->Close(&ctx, req, &resp);
}

TEST(FakeStation, SessionsOpenAndCloseAsOnEveryStation) {
  FakeStation station;
  auto ch = plainChannel(station.address());
  std::string h;

  ASSERT_TRUE(open(*ch, "dut_io.gpio0", &h).ok());
  // The first Open gets "h1" and the second "h2"; handles number sessions in order, not locations.
  EXPECT_EQ(h, "h1");
  ASSERT_TRUE(open(*ch, "console.tty0", &h).ok());
  EXPECT_EQ(h, "h2");
  EXPECT_TRUE(close(*ch, "h1").ok());
  EXPECT_EQ(station.openHandles(), std::vector<std::string>{"h2"});

  station.failOpen(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not connected"));
  grpc::Status st = open(*ch, "dut_io.gpio1", &h);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "not connected");
  station.failOpen(grpc::Status::OK);
  ASSERT_TRUE(open(*ch, "dut_io.gpio1", &h).ok());
  // The failed Open added no session, so the count stays at two and the next handle is "h3".
  EXPECT_EQ(h, "h3") << "a failed Open gives out no handle";

  // The failing Close still records "h2", but the session stays open, so openHandles keeps it.
  station.failClose(grpc::Status(grpc::StatusCode::NOT_FOUND, "ERROR_CODE_INVALID_HANDLE"));
  st = close(*ch, "h2");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  station.failClose(grpc::Status::OK);
  EXPECT_TRUE(close(*ch, "h3").ok());

  auto sessions = station.sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].location, "dut_io.gpio0");
  EXPECT_TRUE(sessions[0].closed);
  EXPECT_EQ(sessions[1].location, "console.tty0");
  EXPECT_FALSE(sessions[1].closed) << "its Close failed";
  EXPECT_EQ(sessions[2].location, "dut_io.gpio1");
  // "h2" appears even though its Close failed.
  EXPECT_EQ(station.closedHandles(), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(station.openHandles(), std::vector<std::string>{"h2"});
  // Four Opens reached the server (gpio0, tty0, the failed gpio1, gpio1), while only three
  // sessions exist.
  EXPECT_EQ(station.callsTo(FakeStation::kOpen).size(), 4u);
}

TEST(FakeStation, ScriptsReplaceTheDefaultsAndUnscriptedCallsAreUnimplemented) {
  FakeStation station;
  // A script for kOpen replaces the default handler, so no session is recorded and no handle is
  // set.
  station.onUnary<ap::OpenRequest, ap::OpenResponse>(
      FakeStation::kOpen, [](const ap::OpenRequest&, ap::OpenResponse*, const CallInfo&) {
        return grpc::Status::OK;  // no handle
      });
  auto ch = plainChannel(station.address());
  std::string h = "unset";
  ASSERT_TRUE(open(*ch, "x", &h).ok());
  EXPECT_EQ(h, "");
  EXPECT_TRUE(station.sessions().empty());

  auto stub = ap::PeripheralService::NewStub(ch);
  grpc::ClientContext ctx;
  ap::ListPeripheralsResponse resp;
  // ListPeripherals has no script and no default, so it ends UNIMPLEMENTED.
  grpc::Status st = stub->ListPeripherals(&ctx, ap::ListPeripheralsRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Scripts one call of each kind on the station; each answers from what it
// read and ends with the status its last request asks for.
void scriptKinds(FakeStation& station) {
  station.onUnary<StringValue, StringValue>(
      "/test.Station/Unary", [](const StringValue& req, StringValue* resp, const CallInfo&) {
        if (req.value() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no pin");
        resp->set_value("got " + req.value());
        return grpc::Status::OK;
      });
  station.onServerStream<StringValue, Int32Value>(
      "/test.Station/Watch", [](const StringValue& req, Writer<Int32Value>& w) {
        // The three values are written before the status is chosen, so even the failing case
        // delivers "1", "2", "3".
        for (int i = 1; i <= 3; ++i) w.write(num(i));
        if (req.value() == "fail") return grpc::Status(grpc::StatusCode::ABORTED, "busy");
        return grpc::Status::OK;
      });
  station.onStream<Int32Value, Int32Value>(
      "/test.Station/Upload", [](Stream<Int32Value, Int32Value>& s) {
        Int32Value in;
        int sum = 0;
        while (s.read(&in)) sum += in.value();
        // Client stream 1, 2, 39 sums to 42; the failing variant 1, 2, -100 sums to -97, which
        // yields INVALID_ARGUMENT and no reply.
        if (sum < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "negative");
        s.write(num(sum));
        return grpc::Status::OK;
      });
  station.onStream<StringValue, StringValue>(
      "/test.Station/Console", [](Stream<StringValue, StringValue>& s) {
        StringValue in;
        while (s.read(&in)) {
          // Ends the call on "fail" while the client may still be sending, which exercises early
          // termination from the station side.
          if (in.value() == "fail") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
          s.write(str("echo " + in.value()));
        }
        return grpc::Status::OK;
      });
}

// The replies received as strings, plus the final status code and message of one call.
struct KindResult {
  std::vector<std::string> replies;
  grpc::StatusCode code;
  std::string message;
};

// Makes one call of the kind through ch with the given metadata and
// deadline; "fail" as its last request makes the station fail it.
KindResult callKind(grpc::Channel* ch, const std::string& kind, bool fail,
                    const std::vector<std::pair<std::string, std::string>>& meta,
                    std::chrono::system_clock::time_point deadline) {
  grpc::ClientContext ctx;
  for (const auto& [k, v] : meta) ctx.AddMetadata(k, v);
  ctx.set_deadline(deadline);
  KindResult r;
  grpc::Status st;
  if (kind == "unary") {
    StringValue resp;
    st = unary(ch, "/test.Station/Unary", &ctx, str(fail ? "fail" : "ping"), &resp);
    if (st.ok()) r.replies.push_back(resp.value());
  } else if (kind == "server stream") {
    // These test methods have no generated stub, so the method descriptor is built by hand and the
    // factory sends the single request.
    grpc::internal::RpcMethod m("/test.Station/Watch", grpc::internal::RpcMethod::SERVER_STREAMING);
    std::unique_ptr<grpc::ClientReader<Int32Value>> reader(
        grpc::internal::ClientReaderFactory<Int32Value>::Create(ch, m, &ctx,
                                                                str(fail ? "fail" : "pins")));
    Int32Value v;
    while (reader->Read(&v)) r.replies.push_back(std::to_string(v.value()));
    st = reader->Finish();
  } else if (kind == "client stream") {
    Int32Value sum;
    grpc::internal::RpcMethod m("/test.Station/Upload",
                                grpc::internal::RpcMethod::CLIENT_STREAMING);
    std::unique_ptr<grpc::ClientWriter<Int32Value>> w(
        grpc::internal::ClientWriterFactory<Int32Value>::Create(ch, m, &ctx, &sum));
    // Writes 1, 2 and then 39, or -100 when failing; see the sums in scriptKinds.
    for (int i : {1, 2, fail ? -100 : 39}) w->Write(num(i));
    w->WritesDone();
    st = w->Finish();
    if (st.ok()) r.replies.push_back(std::to_string(sum.value()));
  } else {
    auto s = bidi<StringValue, StringValue>(ch, "/test.Station/Console", &ctx);
    StringValue out;
    // Each word is written and one echo is read back before the next word is sent, so the replies
    // line up with the requests.
    for (std::string word : {"ls", "pwd"}) {
      s->Write(str(word));
      if (s->Read(&out)) r.replies.push_back(out.value());
    }
    // In the failing case WritesDone is never sent, so the call ends only because the station
    // returns UNAVAILABLE.
    if (fail) {
      // The station ends the call while the client's side stays open.
      s->Write(str("fail"));
    } else {
      s->WritesDone();
    }
    while (s->Read(&out)) r.replies.push_back(out.value());
    st = s->Finish();
  }
  r.code = st.error_code();
  r.message = st.error_message();
  return r;
}

TEST(StationRelay, EveryKindOfCallReachesTheStationWithItsMetadata) {
  struct Case {
    std::string kind;
    bool fail;
    std::vector<std::string> replies;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"unary", false, {"got ping"}, grpc::StatusCode::OK, ""},
      {"unary", true, {}, grpc::StatusCode::NOT_FOUND, "no pin"},
      {"server stream", false, {"1", "2", "3"}, grpc::StatusCode::OK, ""},
      {"server stream", true, {"1", "2", "3"}, grpc::StatusCode::ABORTED, "busy"},
      {"client stream", false, {"42"}, grpc::StatusCode::OK, ""},
      {"client stream", true, {}, grpc::StatusCode::INVALID_ARGUMENT, "negative"},
      {"bidirectional", false, {"echo ls", "echo pwd"}, grpc::StatusCode::OK, ""},
      {"bidirectional", true, {"echo ls", "echo pwd"}, grpc::StatusCode::UNAVAILABLE, "gone"},
  };
  FakeStation station;
  scriptKinds(station);
  FakeCloud cloud;
  relayStation(cloud, station);
  auto ch = cloudChannel(cloud);
  const std::vector<std::pair<std::string, std::string>> meta = {
      {"x-tavrik-task-id", "node-7"},
      {"authorization", "Bearer tok"},
      {"x-tavrik-org-override", "org-2"},
      {"x-appliance-id", "st-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.fail ? " failing" : ""));
    // The station's call count before the case, so the test can assert that exactly one new call
    // arrived.
    size_t before = station.calls().size();
    const auto deadline = std::chrono::system_clock::now() + 30s;
    auto start = std::chrono::steady_clock::now();
    KindResult r = callKind(ch.get(), c.kind, c.fail, meta, deadline);
    // Well below the deadline: a relay that waits for the client's side
    // to close ends only there.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Taken after the call returns, which gives an upper bound on when the station received it.
    const auto ended = std::chrono::system_clock::now();
    EXPECT_EQ(r.replies, c.replies);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);

    auto calls = station.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const CallInfo& at = calls.back().info;
    // Each key arrives exactly once with its value, so the relay neither drops nor duplicates
    // metadata.
    for (const auto& [k, v] : meta) EXPECT_EQ(at.metaAll(k), std::vector<std::string>{v}) << k;
    // Each hop sends the time left, rounded up, and counts it from when the
    // call reached it; the call reached the station before it ended.
    EXPECT_GT(at.deadline, deadline - 1s) << "the client's deadline goes with the call";
    EXPECT_LT(at.deadline, ended + 30s + 2s) << "the client's deadline goes with the call";
  }
  // The cloud saw every call too, before relaying it.
  EXPECT_EQ(cloud.calls().size(), std::size(cases));
}

TEST(StationRelay, CallsWithoutTheStationHeaderStayWithTheCloud) {
  FakeStation station;
  scriptKinds(station);
  FakeCloud cloud;
  // The cloud's own answer for the same method, so the reply shows whether the station or the
  // cloud handled the call.
  cloud.onUnary<StringValue, StringValue>(
      "/test.Station/Unary", [](const StringValue&, StringValue* resp, const CallInfo&) {
        resp->set_value("cloud");
        return grpc::Status::OK;
      });
  // Answers any method the cloud has no script for and that the relay did not take.
  cloud.setFallback([](RawStream&) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "appliance not connected");
  });
  relayStation(cloud, station, "st-1");
  auto ch = cloudChannel(cloud);
  struct Case {
    std::string name;
    std::string appliance;
    std::string reply;
    grpc::StatusCode code;
  };
  // No header and st-2 both get "cloud"; only st-1 is relayed and gets the station's "got ping".
  const Case cases[] = {
      {"no header", "", "cloud", grpc::StatusCode::OK},
      {"the relayed station", "st-1", "got ping", grpc::StatusCode::OK},
      {"another station", "st-2", "cloud", grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    if (!c.appliance.empty()) ctx.AddMetadata("x-appliance-id", c.appliance);
    StringValue resp;
    grpc::Status st = unary(ch.get(), "/test.Station/Unary", &ctx, str("ping"), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(resp.value(), c.reply);
  }
  // st-2 is not relayed, and the cloud has no script for Other, so the fallback answers.
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-appliance-id", "st-2");
  StringValue resp;
  EXPECT_EQ(unary(ch.get(), "/test.Station/Other", &ctx, str("x"), &resp).error_message(),
            "appliance not connected");
  // Only the st-1 case reached the station.
  EXPECT_EQ(station.calls().size(), 1u);
}

TEST(StationRelay, ACancelledClientCancelsTheCallAtTheStation) {
  FakeStation station;
  std::atomic<bool> sawCancel{false};
  station.onServerStream<StringValue, Int32Value>("/test.Station/Watch",
                                                  [&](const StringValue&, Writer<Int32Value>& w) {
                                                    w.write(num(1));
                                                    // Longer than the wait for the call below.
                                                    if (!w.sleepFor(60s)) sawCancel = w.cancelled();
                                                    return grpc::Status::OK;
                                                  });
  FakeCloud cloud;
  relayStation(cloud, station);
  auto ch = cloudChannel(cloud);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-appliance-id", "st-1");
  grpc::internal::RpcMethod m("/test.Station/Watch", grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<Int32Value>> reader(
      grpc::internal::ClientReaderFactory<Int32Value>::Create(ch.get(), m, &ctx, str("x")));
  Int32Value v;
  // The first message confirms that the call is live at the station before the client cancels.
  ASSERT_TRUE(reader->Read(&v));
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Waits until the station has recorded the Watch call, then checks that its handler saw the
  // cancel.
  ASSERT_TRUE(station.waitForCalls("/test.Station/Watch", 1));
  EXPECT_TRUE(sawCancel);
}

TEST(StationRelay, AStoppedStationFailsRelayedCallsUnavailable) {
  // The station is on the heap so it can be destroyed while the cloud and its relay route stay up.
  auto station = std::make_unique<FakeStation>();
  FakeCloud cloud;
  relayStation(cloud, *station);
  station.reset();
  auto ch = cloudChannel(cloud);
  std::string h;
  // The st-1 header makes the cloud relay the Open to the destroyed station's address.
  grpc::Status st = open(*ch, "dut_io.gpio0", &h, "st-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace testkit
