/*
 * Tests the call context: metadata order with parents left unchanged, and which metadata values
 * the check accepts. A scripted gRPC server shows that refused values abort the process while
 * accepted ones arrive intact. Further tests cover deadline and cancel reaching child and
 * grandchild copies, waitFor timing out or waking on cancel, and signal-driven cancellation. The
 * last checks that dropping a registration waits for its running callback.
 */
#include "cli/internal/callctx/callctx.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/grpcscript.h"

namespace callctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, MetadataKeepsOrderAndParentsStayUnchanged) {
  Context base = Context().withMetadata("x-tavrik-task-id", "n1");
  Context child = base.withMetadata("authorization", "Bearer t");
  // Adding to the child left base with its single entry.
  EXPECT_EQ(base.metadata().size(), 1u);
  ASSERT_EQ(child.metadata().size(), 2u);
  EXPECT_EQ(child.metadata()[0].first, "x-tavrik-task-id");
  EXPECT_EQ(child.metadata()[1].second, "Bearer t");
}

struct MetadataCase {
  std::string value;
  std::string wantErr;  // "" when accepted
};

// Shared by the check test and the death test; wantErr is the exact error text.
const MetadataCase kMetadataCases[] = {
    {"", ""},
    {"Bearer eyJhbGciOi.J9-x_y~z+/=", ""},
    {"  spaces at both ends  ", ""},
    {"tok\n", "holds a line break"},
    {"a\r\nb", "holds a line break"},
    {"a\tb", "holds a control character"},
    {std::string("a\0b", 3), "holds a control character"},
    {"\x1b[0m", "holds a control character"},
    {"del\x7f", "holds a control character"},
    {"caf\u00e9", "holds a non-ASCII byte"},
    {"\xc2\x85", "holds a non-ASCII byte"},  // C1 line break
    {"\xff", "holds a non-ASCII byte"},
    {"\xe2\x80\xa8", "holds a non-ASCII byte"},  // U+2028
    // The first fault counts.
    {"\xff\n", "holds a non-ASCII byte"},
};

TEST(Metadata, CheckAcceptsPrintableASCIIOnly) {
  std::string printable;
  // Every printable byte from 0x20 through 0x7E in one value must pass.
  for (char c = 0x20; c < 0x7F; ++c) printable += c;
  EXPECT_FALSE(checkMetadataValue(printable)) << printable;

  for (const auto& c : kMetadataCases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    errs::Error err = checkMetadataValue(c.value);
    // The text never quotes the value.
    EXPECT_EQ(err ? err.text() : "", c.wantErr);
    // An earlier entry shows that an accepted value goes to the back and a refused one yields only
    // the error.
    auto ctx = Context().withMetadata("x-base", "1").withCheckedMetadata("x-key", c.value);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(ctx.ok());
      EXPECT_EQ(ctx->metadata().back(), std::make_pair(std::string("x-key"), c.value));
    } else {
      ASSERT_FALSE(ctx.ok());
      EXPECT_EQ(ctx.error().text(), c.wantErr);
    }
  }
  // Binary entries carry any bytes.
  auto bin = Context().withCheckedMetadata("x-key-bin", "\n\xff");
  ASSERT_TRUE(bin.ok());
  // Only the binary entry, since this context started empty.
  EXPECT_EQ(bin->metadata().size(), 1u);
}

// One unary call with ctx's metadata to the server.
errs::Error callPing(const Context& ctx, const std::string& address) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::internal::RpcMethod method("/test.Ping/Ping", grpc::internal::RpcMethod::NORMAL_RPC);
  google::protobuf::StringValue req, resp;
  // The 10 s timeout makes a stuck server fail the call instead of hanging the test.
  return call(ctx.withTimeout(std::chrono::seconds(10)), [&](grpc::ClientContext* client) {
    return grpc::internal::BlockingUnaryCall(channel.get(), method, client, req, &resp);
  });
}

// gRPC aborts the process on a value the check refuses, and carries every
// value it accepts as it stands.
TEST(MetadataDeathTest, CheckedValuesNeverAbortACall) {
  // The threadsafe style runs each death test in a freshly started process, so the server's
  // threads do not spoil the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::ScriptedGrpcServer server;
  server.onUnary<google::protobuf::StringValue, google::protobuf::StringValue>(
      "/test.Ping/Ping",
      [](const auto&, auto*, const testkit::CallInfo&) { return grpc::Status::OK; });

  std::string printable;
  for (char c = 0x20; c < 0x7F; ++c) printable += c;
  std::vector<std::string> accepted = {printable};
  for (const auto& c : kMetadataCases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    auto ctx = Context().withCheckedMetadata("x-key", c.value);
    if (c.wantErr.empty()) {
      accepted.push_back(c.value);
      continue;
    }
    EXPECT_FALSE(ctx.ok());
    // withMetadata skips the check, so the refused value reaches gRPC; the empty pattern accepts
    // any output from the dying child.
    EXPECT_DEATH((void)callPing(Context().withMetadata("x-key", c.value), server.plainAddress()),
                 "");
  }
  // No refused value ever reached the server.
  EXPECT_TRUE(server.calls().empty());

  for (const auto& value : accepted) {
    SCOPED_TRACE(testing::PrintToString(value));
    auto ctx = Context().withCheckedMetadata("x-key", value);
    ASSERT_TRUE(ctx.ok());
    errs::Error err = callPing(*ctx, server.plainAddress());
    ASSERT_FALSE(err) << err.text();
    // The server sees each accepted value byte for byte.
    EXPECT_EQ(server.calls().back().info.meta("x-key"), value);
  }
}

TEST(Context, DeadlineAndCancel) {
  Context bg;
  EXPECT_FALSE(bg.done());
  Context past = bg.withTimeout(-1ms);
  EXPECT_TRUE(errs::Is(past.err(), errs::DeadlineExceeded()));
  // A later deadline never extends an earlier one.
  EXPECT_TRUE(past.withTimeout(1h).done());

  // The one-hour deadline is far off, so only the cancel can end the wait below.
  auto [ctx, cancel] = bg.withTimeout(1h).withCancel();
  Context grandchild = ctx.withMetadata("k", "v");
  std::atomic<int> fired{0};
  // Registered on a grandchild: copies share the cancel state, so cancel reaches it.
  auto reg = grandchild.onCancel([&] { ++fired; });
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
    // The second call is a no-op, so fired must stay at 1.
    cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(grandchild.waitFor(10s));
  // Finishing well under the 10 s wait shows that the cancel woke waitFor.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(errs::Is(grandchild.err(), errs::Canceled()));
  // Registering on a cancelled context runs at once.
  auto late = grandchild.onCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, WaitForTimesOutWhenNotCancelled) {
  auto [ctx, cancel] = Context().withCancel();
  // Not cancelled and with no deadline, the wait runs its full 10 ms and returns false.
  EXPECT_FALSE(ctx.waitFor(10ms));
  // The 5 ms deadline cuts the 1 s wait short, and waitFor returns true.
  EXPECT_TRUE(ctx.withTimeout(5ms).waitFor(1s));
}

TEST(Context, SignalCancels) {
  // The handler is installed here, before raise, so SIGTERM cancels instead of ending the process.
  Context ctx = signalContext();
  EXPECT_FALSE(ctx.done());
  raise(SIGTERM);
  // The cancel arrives through the pipe thread, so the test waits rather than checking done() at
  // once.
  EXPECT_TRUE(ctx.waitFor(30s));
}

}  // namespace
}  // namespace callctx

namespace callctx {
namespace {

// Dropping a registration waits for its callback when cancel is running it,
// so what the callback touches (a call's gRPC context) is still there.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // Held in an optional so the test can drop the registration while the callback runs.
  std::optional<Registration> reg = ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The destructor's remove() waits for the running callback, so finished is already true here.
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace callctx
