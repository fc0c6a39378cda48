// An in-process fake of the cloud: one TLS port on 127.0.0.1 that answers
// gRPC (ALPN "h2") and HTTPS (ALPN "http/1.1" or none; a client offering
// both, as curl does, gets HTTP/1.1), as the real cloud does. gRPC calls are scripted by full
// method name with handlers over message types; HTTP routes with cpp-httplib handlers. Every call
// and request is recorded.
//
//   testkit::FakeCloud cloud;
//   cloud.onUnary<ListAppliancesRequest, ListAppliancesResponse>(
//       "/tavrik.v1.AdminService/ListAppliances",
//       [](const auto& req, auto* resp, const testkit::CallInfo& call) {
//         resp->add_appliances()->set_name("bench-1");
//         return grpc::Status::OK;
//       });
//   setenv("SSL_CERT_FILE", cloud.caFile().c_str(), 1);
//   ... the client dials cloud.address() ...
//   auto calls = cloud.callsTo("/tavrik.v1.AdminService/ListAppliances");
//   EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer tok");
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/grpcscript.h"
#include "testing/testca.h"

namespace testkit {

// One HTTP request as recorded, before its handler ran.
struct RecordedHttp {
  std::string method;
  std::string path;
  httplib::Params params;
  httplib::Headers headers;  // names compare ignoring case
  std::string body;
  httplib::MultipartFormDataMap files;

  // The first value of a header, or "".
  std::string header(const std::string& name) const;
};

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// How the TLS front presents itself.
struct ServerTls {
  Leaf cert;              // no files: the CA's server certificate
  bool sendChain = true;  // send the intermediates with the certificate
  int maxVersion = 0;     // TLS1_2_VERSION, ...; 0: the newest
};

class FakeCloud : public ScriptedGrpcServer {
 public:
  // Starts serving at once. Set-up failures abort the test program with a
  // message.
  explicit FakeCloud(const TestCA& ca = TestCA::shared(), ServerTls tls = {});
  // Stops serving: cancels open calls, closes every connection and joins
  // every thread.
  ~FakeCloud() override;
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "127.0.0.1:<port>" of the TLS front, for gRPC and HTTPS alike.
  std::string address() const;
  int port() const;
  // The CA that signed the server certificate (for "localhost" and
  // 127.0.0.1), as a PEM file.
  const std::string& caFile() const;
  const TestCA& ca() const;
  // The gRPC server without TLS, "127.0.0.1:<port>": the same scripts, for
  // tests that need a plaintext peer such as a controller.
  std::string grpcPlainAddress() const;

  // gRPC scripts, the fallback, routes and the call record come from
  // ScriptedGrpcServer; they serve the TLS front and grpcPlainAddress() alike.

  // HTTP routes: method ("GET", "POST", ...) and an RE2 pattern the whole
  // path must match. The latest matching route wins; no match is a 404.
  // cpp-httplib parses form-encoded bodies itself and refuses those above
  // 8 KiB with 413; other bodies may be up to 1 GiB.
  void onHttp(const std::string& method, const std::string& pathPattern, HttpHandler handler);
  // Sign-in discovery and web configuration: the JSON body served on GET.
  void setCliConfig(std::string json, int status = 200);
  void setWebConfig(std::string json, int status = 200);
  // Every HTTP request so far, in order of arrival.
  std::vector<RecordedHttp> httpRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
