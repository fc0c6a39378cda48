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

// A stream whose messages come in bursts, as both its reader and the queue
// its operations complete on: within a burst the next message is already
// there when it is asked for; the first of each burst, and the end of the
// stream, come only after a wait.
class ScriptedBursts final : public grpc::ClientAsyncReaderInterface<v1::PeripheralActivityEvent> {
 public:
  enum NextStatus { SHUTDOWN, GOT_EVENT, TIMEOUT };

  explicit ScriptedBursts(const std::vector<int>& sizes) {
    for (int size : sizes) {
      for (int i = 0; i < size; ++i) firstOfBurst_.push_back(i == 0);
    }
  }

  void StartCall(void* tag) override { complete(tag, true, true); }
  void ReadInitialMetadata(void*) override {}
  void Read(v1::PeripheralActivityEvent* message, void* tag) override {
    if (read_ == firstOfBurst_.size()) {
      complete(tag, false, false);
      return;
    }
    *message = numbered(static_cast<int>(read_) + 1);
    complete(tag, true, !firstOfBurst_[read_++]);
  }
  void Finish(grpc::Status* status, void* tag) override {
    *status = grpc::Status::OK;
    complete(tag, true, true);
  }

  NextStatus AsyncNext(void** tag, bool* ok, gpr_timespec) {
    if (!pending_ || !there_) return TIMEOUT;
    take(tag, ok);
    return GOT_EVENT;
  }
  bool Next(void** tag, bool* ok) {
    if (!pending_) return false;
    take(tag, ok);
    return true;
  }
  void Shutdown() {}

 private:
  void complete(void* tag, bool ok, bool there) {
    ASSERT_FALSE(pending_) << "a second operation while one is in flight";
    pending_ = true;
    tag_ = tag;
    ok_ = ok;
    there_ = there;
  }
  void take(void** tag, bool* ok) {
    pending_ = false;
    *tag = tag_;
    *ok = ok_;
  }

  std::vector<bool> firstOfBurst_;
  size_t read_ = 0;
  bool pending_ = false;
  void* tag_ = nullptr;
  bool ok_ = false;
  bool there_ = false;
};

TEST(ReadStreamPauses, AreReportedWhereTheNextMessageHasNotComeAndNowhereElse) {
  struct Case {
    std::string name;
    std::vector<int> bursts;
    std::vector<size_t> wantIdleAt;  // how many messages had come at each pause
  } cases[] = {
      {"one burst", {5}, {0, 5}},
      {"bursts of one", {1, 1, 1}, {0, 1, 2, 3}},
      {"bursts of several sizes", {3, 1, 4}, {0, 3, 4, 8}},
      {"no message", {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBursts stream(c.bursts);
    grpc::ClientContext call;
    std::vector<std::string> bodies;
    std::vector<size_t> idleAt;
    const grpc::Status status = readStream(
        call, stream, stream,
        [&](const v1::PeripheralActivityEvent& e) {
          bodies.push_back(e.body());
          return true;
        },
        [&] {
          idleAt.push_back(bodies.size());
          return true;
        });
    EXPECT_TRUE(status.ok());
    std::vector<std::string> want;
    for (size_t i = 1; i <= c.wantIdleAt.back(); ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(bodies, want);
    EXPECT_EQ(idleAt, c.wantIdleAt);
  }
}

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
  const grpc::Status status = read(
      [&](const v1::PeripheralActivityEvent& e) {
        bodies.push_back(e.body());
        return true;
      },
      [&] {
        // The server holds the next event until this pause.
        if (bodies.size() == kBurst) service_.released = true;
        return true;
      });
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(bodies.size(), kBurst + 1u);
  for (int i = 0; i <= kBurst; ++i) ASSERT_EQ(bodies[i], std::to_string(i + 1));
  EXPECT_TRUE(service_.released) << "the end of the burst was not reported before the next event";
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
