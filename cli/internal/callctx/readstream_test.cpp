#include "cli/internal/callctx/readstream.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrik/v1/admin_service.grpc.pb.h"
#include "testing/testca.h"

namespace callctx {
namespace {

namespace v1 = tavrik::v1;
using namespace std::chrono_literals;

v1::PeripheralActivityEvent numbered(int i) {
  v1::PeripheralActivityEvent e;
  e.set_body(std::to_string(i));
  return e;
}

// Streams a burst of events that leaves in one write, waits for the test to
// release it (or 10 s), sends one event more and ends with OK; with an
// endless burst, writes until the client goes.
class BurstServer final : public v1::AdminService::Service {
 public:
  int burst = 0;
  bool endless = false;
  std::atomic<bool> released{false};

  grpc::Status WatchPeripheralActivity(
      grpc::ServerContext* ctx, const v1::WatchPeripheralActivityRequest*,
      grpc::ServerWriter<v1::PeripheralActivityEvent>* w) override {
    w->SendInitialMetadata();
    for (int i = 1; endless || i <= burst; ++i) {
      grpc::WriteOptions o;
      if (!endless && i < burst) o.set_buffer_hint();
      if (!w->Write(numbered(i), o)) return grpc::Status::OK;
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!released && !ctx->IsCancelled() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    w->Write(numbered(burst + 1));
    return grpc::Status::OK;
  }
};

class ReadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    const testkit::TestCA& ca = testkit::TestCA::shared();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({ca.server().keyPem, ca.server().certPem});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port != 0);
    grpc::SslCredentialsOptions roots;
    roots.pem_root_certs = ca.caPem();
    stub_ = v1::AdminService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(roots)));
  }
  void TearDown() override { server_->Shutdown(); }

  // Reads the stream with each and idle; returns its status.
  template <class Each, class Idle>
  grpc::Status read(Each each, Idle idle) {
    grpc::CompletionQueue cq;
    grpc::ClientContext call;
    // A stream left running fails the test rather than hanging it.
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    auto reader = stub_->PrepareAsyncWatchPeripheralActivity(&call, {}, &cq);
    return readStream(call, cq, *reader, each, idle);
  }

  BurstServer service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::AdminService::Stub> stub_;
};

TEST_F(ReadStream, ABurstComesWholeAndThePauseAfterItIsReported) {
  constexpr int kBurst = 200;
  service_.burst = kBurst;
  std::vector<std::string> bodies;
  std::vector<size_t> idleAt;  // how many messages had come at each pause
  const grpc::Status status = read(
      [&](const v1::PeripheralActivityEvent& e) {
        bodies.push_back(e.body());
        return true;
      },
      [&] {
        idleAt.push_back(bodies.size());
        if (bodies.size() == kBurst) service_.released = true;
        return true;
      });
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(bodies.size(), kBurst + 1u);
  for (int i = 0; i <= kBurst; ++i) ASSERT_EQ(bodies[i], std::to_string(i + 1));
  EXPECT_TRUE(service_.released) << "the end of the burst was not reported before the next event";
  size_t withinBurst = 0;
  for (size_t n : idleAt) withinBurst += n < kBurst;
  EXPECT_LT(withinBurst, kBurst / 4u) << "a pause reported between most events of a burst";
}

TEST_F(ReadStream, FalseFromEitherStopsAndCancelsTheCall) {
  struct Case {
    std::string name;
    bool endless;
    size_t stopEachAt;  // each returns false at this message; 0: never
    size_t stopIdleAt;  // idle returns false once this many came; 0: never
    size_t wantMessages;
  } cases[] = {
      {"each, the server still sending", true, 3, 0, 3},
      {"idle, the server waiting", false, 0, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.endless = c.endless;
    service_.burst = 5;
    service_.released = false;
    size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status =
        read([&](const v1::PeripheralActivityEvent&) { return ++messages != c.stopEachAt; },
             [&] { return c.stopIdleAt == 0 || messages < c.stopIdleAt; });
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
    EXPECT_EQ(messages, c.wantMessages);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for the server";
  }
}

}  // namespace
}  // namespace callctx
