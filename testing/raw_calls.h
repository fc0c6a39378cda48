// gRPC calls by method name, as a generic client makes them, for tests of
// the fakes themselves.
#pragma once

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>

#include "testing/fakecloud.h"

namespace testkit {

// A channel to the fake cloud that trusts its CA alone.
inline std::shared_ptr<grpc::Channel> cloudChannel(const FakeCloud& cloud) {
  // Only the fake cloud's CA is in the root set, so a server certificate it did not issue fails
  // the handshake.
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = cloud.ca().caPem();
  return grpc::CreateChannel(cloud.address(), grpc::SslCredentials(opts));
}

template <class Req, class Resp>
grpc::Status unary(grpc::Channel* ch, const char* method, grpc::ClientContext* ctx, const Req& req,
                   Resp* resp) {
  // method is the full gRPC path of the call; Req and Resp travel as protobuf messages, so no
  // generated stub is needed.
  grpc::internal::RpcMethod m(method, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall(ch, m, ctx, req, resp);
}

// Resp comes first so that Req is deduced from req and a caller names only the response type; ch
// and ctx must outlive the returned reader.
template <class Resp, class Req>
std::unique_ptr<grpc::ClientReader<Resp>> serverStream(grpc::Channel* ch, const char* method,
                                                       grpc::ClientContext* ctx, const Req& req) {
  grpc::internal::RpcMethod m(method, grpc::internal::RpcMethod::SERVER_STREAMING);
  return std::unique_ptr<grpc::ClientReader<Resp>>(
      grpc::internal::ClientReaderFactory<Resp>::Create(ch, m, ctx, req));
}

template <class Req, class Resp>
std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> bidi(grpc::Channel* ch, const char* method,
                                                          grpc::ClientContext* ctx) {
  // Both types must be given explicitly, as no argument carries them; ctx must stay alive until
  // the stream is finished.
  grpc::internal::RpcMethod m(method, grpc::internal::RpcMethod::BIDI_STREAMING);
  return std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>>(
      grpc::internal::ClientReaderWriterFactory<Req, Resp>::Create(ch, m, ctx));
}

inline google::protobuf::StringValue str(const std::string& s) {
  // Wraps s in the well-known StringValue message, for methods whose request or response is one
  // string.
  google::protobuf::StringValue v;
  v.set_value(s);
  return v;
}

}  // namespace testkit
