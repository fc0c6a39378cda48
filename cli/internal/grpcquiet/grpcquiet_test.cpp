#include "cli/internal/grpcquiet/grpcquiet.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testing/eventually.h"
#include "testing/fakecloud.h"

namespace grpcquiet {
namespace {

// Everything written to the file so far.
std::string contents(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What the process writes to file descriptor 2 while fn runs. gRPC logs
// from its own threads: the capture waits until it holds until, or with
// none gives them a moment to write anything at all.
template <class F>
std::string stderrOf(F fn, const std::string& until = "", bool fromOtherThreads = true) {
  std::fflush(stderr);
  std::unique_ptr<FILE, decltype(&std::fclose)> tmp(std::tmpfile(), std::fclose);
  const int file = fileno(tmp.get());
  int saved = dup(2);
  dup2(file, 2);
  fn();
  if (!until.empty()) {
    testkit::eventually([&] { return contents(file).find(until) != std::string::npos; });
  } else if (fromOtherThreads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return contents(file);
}

// A call to the fake from a client that trusts another CA: the handshake
// fails, which gRPC reports as an error line of its own.
void untrustedCall(const testkit::FakeCloud& cloud) {
  testkit::TestCA other;
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = other.caPem();
  auto ch = grpc::CreateChannel(cloud.address(), grpc::SslCredentials(opts));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::internal::RpcMethod m("/test.Ping/Ping", grpc::internal::RpcMethod::NORMAL_RPC);
  google::protobuf::StringValue req, resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall(ch.get(), m, &ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A text field that is not UTF-8, which protobuf reports on a line of its
// own as it encodes the message (and sends it all the same).
void encodeLatin1() {
  google::protobuf::StringValue v;
  v.set_value("caf\xe9");
  EXPECT_FALSE(v.SerializeAsString().empty());
}

TEST(GrpcQuiet, SilencedLibrariesWriteNothingToStderr) {
  testkit::FakeCloud cloud;
  std::string loud = stderrOf([&] { untrustedCall(cloud); }, "Handshake failed");
  ASSERT_NE(loud.find("Handshake failed"), std::string::npos)
      << "gRPC no longer logs this failure; the check below proves nothing: " << loud;
  loud = stderrOf(encodeLatin1, "", false);
  ASSERT_NE(loud.find("invalid UTF-8"), std::string::npos)
      << "protobuf no longer logs this; the check below proves nothing: " << loud;

  silenceGrpcLogs();
  EXPECT_EQ(stderrOf([&] { untrustedCall(cloud); }), "");
  EXPECT_EQ(stderrOf(encodeLatin1, "", false), "");
}

}  // namespace
}  // namespace grpcquiet
