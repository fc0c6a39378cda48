/*
 * Tests FakeCloud with real clients: gRPC channels over TLS or plaintext through the raw-call
 * helpers, and libcurl for HTTPS on the same port. The gRPC cases check metadata and request
 * recording, every streaming shape, the fallback for unscripted methods, deadlines reaching
 * handlers, and that destruction closes open streams and idle connections. The HTTP cases check
 * that ALPN routes to HTTP/1.1, that routes match whole paths with the latest winning, and that
 * requests are recorded. A final case checks that clients trusting another CA are refused over
 * both protocols.
 */
#include "testing/fakecloud.h"

#include <curl/curl.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "testing/raw_calls.h"

namespace testkit {
namespace {

using google::protobuf::Int32Value;
using google::protobuf::StringValue;
using google::protobuf::Struct;
using namespace std::chrono_literals;

// The channel trusts only the given PEM roots.
std::shared_ptr<grpc::Channel> tlsChannel(const std::string& target, const std::string& rootsPem) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = rootsPem;
  return grpc::CreateChannel(target, grpc::SslCredentials(opts));
}

// The reply carries back the request value and the authorization metadata, so a test can check
// that both arrived.
void scriptEcho(FakeCloud& cloud) {
  cloud.onUnary<StringValue, Struct>(
      "/test.Echo/Say", [](const StringValue& req, Struct* resp, const CallInfo& call) {
        (*resp->mutable_fields())["said"].set_string_value(req.value());
        (*resp->mutable_fields())["auth"].set_string_value(call.meta("authorization"));
        return grpc::Status::OK;
      });
}

TEST(FakeCloudGrpc, UnaryCallReachesTheScriptWithItsMetadata) {
  FakeCloud cloud;
  scriptEcho(cloud);
  struct Case {
    std::string name;
    std::string target;
    bool tls;
  };
  const std::string port = std::to_string(cloud.port());
  // Different target spellings must all reach the same TLS front; the last case goes to the gRPC
  // port with no TLS.
  const Case cases[] = {
      {"ip", "127.0.0.1:" + port, true},
      {"localhost", "localhost:" + port, true},
      {"dns scheme", "dns:///127.0.0.1:" + port, true},
      {"ipv4 scheme", "ipv4:127.0.0.1:" + port, true},
      {"plaintext port", cloud.grpcPlainAddress(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = c.tls ? tlsChannel(c.target, cloud.ca().caPem())
                    : grpc::CreateChannel(c.target, grpc::InsecureChannelCredentials());
    grpc::ClientContext ctx;
    // The token differs per case so that each case's record is told apart from the others.
    ctx.AddMetadata("authorization", "Bearer tok-" + c.name);
    ctx.AddMetadata("x-tavrik-org-override", "org-7");
    // A key sent twice must come back from metaAll as both values in order.
    ctx.AddMetadata("x-multi", "first");
    ctx.AddMetadata("x-multi", "second");
    Struct resp;
    grpc::Status st = unary(ch.get(), "/test.Echo/Say", &ctx, str("hi " + c.name), &resp);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(resp.fields().at("said").string_value(), "hi " + c.name);
    EXPECT_EQ(resp.fields().at("auth").string_value(), "Bearer tok-" + c.name);

    auto calls = cloud.callsTo("/test.Echo/Say");
    ASSERT_FALSE(calls.empty());
    // The latest record belongs to the call just made in this case.
    const RecordedCall& rec = calls.back();
    EXPECT_EQ(rec.info.meta("x-tavrik-org-override"), "org-7");
    EXPECT_EQ(rec.info.metaAll("x-multi"), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(rec.info.hasMeta("x-appliance-id"));
    EXPECT_EQ(rec.request<StringValue>().value(), "hi " + c.name);
    EXPECT_TRUE(rec.finished);
    EXPECT_EQ(rec.code, grpc::StatusCode::OK);
  }
  // One recorded call per case, five in all.
  EXPECT_EQ(cloud.calls().size(), std::size(cases));
}

TEST(FakeCloudGrpc, ServerStreamEndsWithTheScriptedStatus) {
  struct Case {
    std::string name;
    int items;
    grpc::StatusCode code;
    std::string message;
  };
  // Items followed by a status, and a status with no items, for both OK and an error.
  const Case cases[] = {
      {"items then OK", 3, grpc::StatusCode::OK, ""},
      {"OK at once", 0, grpc::StatusCode::OK, ""},
      {"items then error", 2, grpc::StatusCode::NOT_FOUND, "run gone"},
      {"error at once", 0, grpc::StatusCode::PERMISSION_DENIED, "not yours"},
  };
  FakeCloud cloud;
  auto ch = cloudChannel(cloud);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.onServerStream<StringValue, Int32Value>(
        "/test.Logs/Follow", [&c](const StringValue& req, Writer<Int32Value>& w) {
          EXPECT_EQ(req.value(), "run-1");
          for (int i = 0; i < c.items; ++i) {
            Int32Value v;
            // Values go out as 0, 10, 20, ... and are compared to the same sequence built below.
            v.set_value(i * 10);
            if (!w.write(v)) return grpc::Status::CANCELLED;
            w.sleepFor(5ms);
          }
          return grpc::Status(c.code, c.message);
        });
    grpc::ClientContext ctx;
    auto reader = serverStream<Int32Value>(ch.get(), "/test.Logs/Follow", &ctx, str("run-1"));
    std::vector<int> got;
    Int32Value v;
    while (reader->Read(&v)) got.push_back(v.value());
    grpc::Status st = reader->Finish();
    std::vector<int> want;
    for (int i = 0; i < c.items; ++i) want.push_back(i * 10);
    EXPECT_EQ(got, want);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(FakeCloudGrpc, BidirectionalStreamEchoesUntilTheClientCloses) {
  FakeCloud cloud;
  cloud.onStream<StringValue, StringValue>(
      "/test.Console/Attach", [](Stream<StringValue, StringValue>& s) {
        // The check runs inside the handler, so a missing header fails the test from the server
        // side.
        EXPECT_EQ(s.info().meta("x-appliance-id"), "st-1");
        StringValue in;
        while (s.read(&in)) {
          std::string up = in.value();
          for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          if (!s.write(str(up))) return grpc::Status::CANCELLED;
        }
        return grpc::Status::OK;
      });
  auto ch = cloudChannel(cloud);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-appliance-id", "st-1");
  auto stream = bidi<StringValue, StringValue>(ch.get(), "/test.Console/Attach", &ctx);
  StringValue out;
  // Each write waits for its uppercased reply before the next word is sent: "ls" comes back as
  // "LS".
  for (std::string word : {"ls", "exit"}) {
    ASSERT_TRUE(stream->Write(str(word)));
    ASSERT_TRUE(stream->Read(&out));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(out.value(), word);
  }
  ASSERT_TRUE(stream->WritesDone());
  // After WritesDone the handler's read fails, it returns OK, and the client's next read reports
  // the end.
  EXPECT_FALSE(stream->Read(&out));
  EXPECT_TRUE(stream->Finish().ok());

  // Waits because the server may finish its record after the client has seen the end of the
  // stream.
  ASSERT_TRUE(cloud.waitForCalls("/test.Console/Attach", 1));
  auto rec = cloud.callsTo("/test.Console/Attach").at(0);
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.request<StringValue>(1).value(), "exit");
}

TEST(FakeCloudGrpc, StreamCarriesBulkBothWaysAtOnce) {
  // As a tunnel does: the handler writes from a thread of its own while it reads.
  constexpr int kChunks = 64;
  const std::string chunk(64 * 1024, 'x');
  FakeCloud cloud;
  cloud.onStream<StringValue, StringValue>("/test.Tunnel/Forward",
                                           [&](Stream<StringValue, StringValue>& s) {
                                             std::thread writer([&] {
                                               for (int i = 0; i < kChunks; ++i)
                                                 if (!s.write(str(chunk))) return;
                                             });
                                             size_t got = 0;
                                             StringValue in;
                                             while (s.read(&in)) got += in.value().size();
                                             writer.join();
                                             EXPECT_EQ(got, chunk.size() * kChunks);
                                             return grpc::Status::OK;
                                           });
  auto ch = cloudChannel(cloud);
  grpc::ClientContext ctx;
  auto stream = bidi<StringValue, StringValue>(ch.get(), "/test.Tunnel/Forward", &ctx);
  std::thread writer([&] {
    // ASSERT in the lambda returns from the writer thread only.
    for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(stream->Write(str(chunk)));
    stream->WritesDone();
  });
  size_t got = 0;
  StringValue in;
  while (stream->Read(&in)) got += in.value().size();
  writer.join();
  EXPECT_EQ(got, chunk.size() * kChunks);
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(FakeCloudGrpc, ClientStreamGetsOneReplyAfterItsLastRequest) {
  FakeCloud cloud;
  cloud.onStream<Int32Value, Int32Value>("/test.Upload/Send",
                                         [](Stream<Int32Value, Int32Value>& s) {
                                           Int32Value in, sum;
                                           while (s.read(&in))
                                             sum.set_value(sum.value() + in.value());
                                           s.write(sum);
                                           return grpc::Status::OK;
                                         });
  auto ch = cloudChannel(cloud);
  grpc::ClientContext ctx;
  Int32Value sum;
  // A client-streaming call made against a handler registered with onStream; the handler writes
  // once after the last request, and 1+2+39 gives 42.
  grpc::internal::RpcMethod m("/test.Upload/Send", grpc::internal::RpcMethod::CLIENT_STREAMING);
  std::unique_ptr<grpc::ClientWriter<Int32Value>> w(
      grpc::internal::ClientWriterFactory<Int32Value>::Create(ch.get(), m, &ctx, &sum));
  for (int i : {1, 2, 39}) {
    Int32Value v;
    v.set_value(i);
    ASSERT_TRUE(w->Write(v));
  }
  ASSERT_TRUE(w->WritesDone());
  ASSERT_TRUE(w->Finish().ok());
  EXPECT_EQ(sum.value(), 42);
}

TEST(FakeCloudGrpc, UnscriptedMethodsGoToTheFallback) {
  FakeCloud cloud;
  scriptEcho(cloud);
  auto ch = cloudChannel(cloud);
  auto call = [&](const char* method, const std::string& appliance) {
    grpc::ClientContext ctx;
    if (!appliance.empty()) ctx.AddMetadata("x-appliance-id", appliance);
    Struct resp;
    return unary(ch.get(), method, &ctx, str("x"), &resp);
  };

  // An unscripted service and an unscripted method of a scripted service get different
  // UNIMPLEMENTED messages.
  grpc::Status st = call("/test.Other/Do", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown service test.Other");
  st = call("/test.Echo/Shout", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown method Shout for service test.Echo");

  // The fallback sees raw bytes and answers with a serialized Struct, which the unary helper
  // decodes.
  cloud.setFallback([](RawStream& s) {
    if (!s.info().hasMeta("x-appliance-id"))
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not relayed");
    std::string req;
    if (!s.read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "no request");
    Struct resp;
    (*resp.mutable_fields())["station"].set_string_value(s.info().meta("x-appliance-id"));
    s.write(resp.SerializeAsString());
    return grpc::Status::OK;
  });
  // Without the appliance header the fallback refuses with its own message.
  EXPECT_EQ(call("/tavrik.appliance.v1.GpioService/ReadPin", "").error_message(), "not relayed");
  EXPECT_TRUE(call("/tavrik.appliance.v1.GpioService/ReadPin", "st-9").ok());
  EXPECT_TRUE(call("/test.Echo/Say", "st-9").ok()) << "a script still wins over the fallback";
  // Both relayed calls are recorded, the refused one first with its status message; the raw
  // request still decodes as the StringValue that was sent.
  auto relayed = cloud.callsTo("/tavrik.appliance.v1.GpioService/ReadPin");
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1].request<StringValue>().value(), "x");
  EXPECT_EQ(relayed[0].message, "not relayed");
}

TEST(FakeCloudGrpc, ClientDeadlineWakesASleepingHandler) {
  FakeCloud cloud;
  std::atomic<bool> sawCancel{false};
  // Longer than the wait for the call below: only the deadline ends it in time.
  cloud.onServerStream<StringValue, Int32Value>("/test.Slow/Wait",
                                                [&](const StringValue&, Writer<Int32Value>& w) {
                                                  // sleepFor returns false when woken early; whether
                                                  // the wake came from cancellation is saved for the
                                                  // check below.
                                                  if (!w.sleepFor(60s)) sawCancel = w.cancelled();
                                                  return grpc::Status::OK;
                                                });
  auto ch = cloudChannel(cloud);
  // Connected first: the deadline is the call's alone.
  ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 30s));
  grpc::ClientContext ctx;
  // The one-second deadline is far shorter than the handler's 60-second sleep.
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  auto reader = serverStream<Int32Value>(ch.get(), "/test.Slow/Wait", &ctx, str("x"));
  Int32Value v;
  EXPECT_FALSE(reader->Read(&v));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Ensures the handler has returned before sawCancel is read.
  ASSERT_TRUE(cloud.waitForCalls("/test.Slow/Wait", 1));
  EXPECT_TRUE(sawCancel);
  auto rec = cloud.callsTo("/test.Slow/Wait").at(0);
  // The handler saw a real deadline, not the unbounded time_point::max().
  EXPECT_NE(rec.info.deadline, std::chrono::system_clock::time_point::max());
}

TEST(FakeCloudGrpc, StoppingClosesOpenStreamsAndIdleConnections) {
  // Held in a unique_ptr so that the destructor can run in the middle of the test.
  auto cloud = std::make_unique<FakeCloud>();
  cloud->onStream<StringValue, StringValue>("/test.Tunnel/Open",
                                            [](Stream<StringValue, StringValue>& s) {
                                              StringValue in;
                                              // The handler blocks in read until its stream is
                                              // torn down.
                                              while (s.read(&in)) {
                                              }
                                              return grpc::Status::OK;
                                            });
  auto ch = cloudChannel(*cloud);
  grpc::ClientContext ctx;
  auto stream = bidi<StringValue, StringValue>(ch.get(), "/test.Tunnel/Open", &ctx);
  ASSERT_TRUE(stream->Write(str("open")));

  // A client that connects and never starts TLS.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cloud->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection, and the front's thread then waits in the TLS handshake.
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto start = std::chrono::steady_clock::now();
  // Runs the destructor while the stream and the idle connection are both still open.
  cloud.reset();
  // Closed, not waited for: well below the case's limit, which a stop that
  // waits on either would reach.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  StringValue out;
  EXPECT_FALSE(stream->Read(&out));
  EXPECT_FALSE(stream->Finish().ok());
  char b;
  // A closed connection gives 0 or an error, never a byte.
  EXPECT_LE(recv(idle, &b, 1, 0), 0) << "the idle connection is closed";
  close(idle);
}

// HTTPS through the same port, with libcurl.

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  std::string body;
  std::string headers;
};

// kDefault leaves curl's own ALPN offer, kHttp11Only limits the offer to HTTP/1.1, and kNone sends
// no ALPN at all.
enum class Alpn { kDefault, kHttp11Only, kNone };

// Returning the full size tells curl every byte was taken; anything less aborts the transfer.
size_t appendTo(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

CurlReply curlRequest(const std::string& url, const std::string& caFile, Alpn alpn = Alpn::kDefault,
                      const char* method = "GET", const std::string& body = "",
                      const std::vector<std::string>& headers = {}) {
  CurlReply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* hdrs = nullptr;
  for (const auto& h : headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
  // With no CA path, only caFile is trusted.
  curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  // A body is attached for every method other than GET, with its exact size, so an empty body
  // sends nothing.
  if (std::string(method) != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (alpn == Alpn::kHttp11Only)
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (alpn == Alpn::kNone) curl_easy_setopt(curl.get(), CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &r.headers);
  // Keeps a stuck server from hanging the test for more than 30 seconds.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  r.code = curl_easy_perform(curl.get());
  // The status stays 0 when no response arrived.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &r.httpVersion);
  // The header list is freed only after the transfer that used it.
  curl_slist_free_all(hdrs);
  return r;
}

TEST(FakeCloudHttp, HttpsAndGrpcShareOnePort) {
  FakeCloud cloud;
  scriptEcho(cloud);
  cloud.setCliConfig(R"({"issuer":"https://idp.example","client_id":"cli"})");
  struct Case {
    std::string name;
    Alpn alpn;
  };
  const Case cases[] = {
      {"curl offering h2 and http/1.1", Alpn::kDefault},
      {"http/1.1 only", Alpn::kHttp11Only},
      {"no ALPN", Alpn::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "localhost" name must match the server certificate; the query string is parsed into
    // params and kept out of the path.
    CurlReply r = curlRequest(
        "https://localhost:" + std::to_string(cloud.port()) + "/api/v1/auth/cli-config?x=1",
        cloud.caFile(), c.alpn, "GET", "", {"Authorization: Bearer t"});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    // The front selects HTTP/1.1 in all three cases, including when curl offers h2 as well.
    EXPECT_EQ(r.httpVersion, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.body, R"({"issuer":"https://idp.example","client_id":"cli"})");
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
    auto reqs = cloud.httpRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/api/v1/auth/cli-config");
    // Looked up in lower case although it was sent as "Authorization": header names compare
    // ignoring case.
    EXPECT_EQ(reqs.back().header("authorization"), "Bearer t");
    EXPECT_EQ(reqs.back().params.find("x")->second, "1");
  }
  // The gRPC side still answers on the same port.
  auto ch = cloudChannel(cloud);
  grpc::ClientContext ctx;
  Struct resp;
  EXPECT_TRUE(unary(ch.get(), "/test.Echo/Say", &ctx, str("x"), &resp).ok());
}

TEST(FakeCloudHttp, RoutesMatchWholePathsAndTheLatestWins) {
  FakeCloud cloud;
  const std::string base = "https://127.0.0.1:" + std::to_string(cloud.port());
  // [^/]+ allows one path segment only, so a deeper path does not match.
  cloud.onHttp("PUT", R"(/api/v1/runbook-bundles/[^/]+)",
               [](const httplib::Request& req, httplib::Response& res) {
                 res.status = 201;
                 // The header reports the body size, so a large upload proves the whole body
                 // arrived.
                 res.set_header("X-Tavrik-Filename", "stored-" + std::to_string(req.body.size()));
               });
  cloud.setWebConfig(R"({"projectId":"old"})");
  // The second registration wins over the first.
  cloud.setWebConfig(R"({"projectId":"p-1"})");
  // A scripted reply can carry an error status along with its body.
  cloud.setCliConfig("{}", 503);

  struct Case {
    std::string name;
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string wantBody;
    std::string wantHeader;
  };
  const Case cases[] = {
      {"upload", "PUT", "/api/v1/runbook-bundles/b-1", "0123456789", 201, "",
       "X-Tavrik-Filename: stored-10"},
      {"sub-path does not match", "PUT", "/api/v1/runbook-bundles/b-1/x", "", 404,
       "404 page not found\n", ""},
      {"method does not match", "POST", "/api/v1/runbook-bundles/b-1", "", 404,
       "404 page not found\n", ""},
      {"latest web-config", "GET", "/api/v1/web-config", "", 200, R"({"projectId":"p-1"})", ""},
      {"scripted error", "GET", "/api/v1/auth/cli-config", "", 503, "{}", ""},
      {"unknown path", "GET", "/nope", "", 404, "404 page not found\n", ""},
      {"large upload", "PUT", "/api/v1/runbook-bundles/big", std::string(8 << 20, 'z'), 201, "",
       "X-Tavrik-Filename: stored-8388608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = curlRequest(base + c.path, cloud.caFile(), Alpn::kDefault, c.method, c.body,
                              {"Content-Type: application/octet-stream"});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.wantBody);
    if (!c.wantHeader.empty()) {
      EXPECT_NE(r.headers.find(c.wantHeader), std::string::npos) << r.headers;
    }
  }
  auto reqs = cloud.httpRequests();
  // Every request is recorded, the 404s too, so there are seven.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "0123456789");
  // Index 5 is the "unknown path" case, counted in order of arrival.
  EXPECT_EQ(reqs[5].path, "/nope");
}

TEST(FakeCloudTls, ClientsTrustingAnotherCaAreRefused) {
  FakeCloud cloud;
  scriptEcho(cloud);
  // A separate CA that did not sign the front's certificate.
  TestCA other;
  CurlReply r =
      curlRequest("https://127.0.0.1:" + std::to_string(cloud.port()) + "/", other.caFile());
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);

  auto ch = tlsChannel(cloud.address(), other.caPem());
  grpc::ClientContext ctx;
  // The deadline bounds the channel's connection attempts, which keep failing the handshake.
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  Struct resp;
  EXPECT_EQ(unary(ch.get(), "/test.Echo/Say", &ctx, str("x"), &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // No call reaches the gRPC server, since the handshake fails before any request is sent.
  EXPECT_TRUE(cloud.calls().empty());
}

}  // namespace
}  // namespace testkit
