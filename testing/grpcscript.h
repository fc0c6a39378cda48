// The scripting core of the fake gRPC peers (cloud, Station): a plaintext
// gRPC server on 127.0.0.1 that hands each call to a handler chosen by its
// full method name and records every call with its metadata and requests.
//
//   testkit::ScriptedGrpcServer server;
//   server.onUnary<GpioReadPinRequest, GpioReadPinResponse>(
//       "/tavrik.appliance.v1.GpioService/ReadPin",
//       [](const auto& req, auto* resp, const testkit::CallInfo& call) {
//         resp->set_level(tavrik::appliance::v1::PIN_LEVEL_HIGH);
//         return grpc::Status::OK;
//       });
//   ... the client dials server.plainAddress() ...
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

// What the server saw of a call when it began.
struct CallInfo {
  std::string method;  // "/tavrik.v1.AdminService/ListAppliances"
  // Client metadata as gRPC hands it to servers: sorted by key, the values
  // of one key in the order received; gRPC's own "user-agent" among them.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string peer;
  std::chrono::system_clock::time_point deadline;  // time_point::max() without one

  // The first value of key, or "" when absent.
  std::string meta(std::string_view key) const;
  std::vector<std::string> metaAll(std::string_view key) const;
  bool hasMeta(std::string_view key) const;
};

// The server side of one call, messages as serialized bytes. Each call runs
// its handler on a thread of its own, so handlers may block and sleep; a
// handler that starts threads of its own joins them before it returns.
class RawStream {
 public:
  virtual ~RawStream() = default;
  virtual const CallInfo& info() const = 0;
  // The next request; false once the client has closed its side or the
  // call is gone.
  virtual bool read(std::string* bytes) = 0;
  // Sends one reply; false when the call is gone.
  virtual bool write(const std::string& bytes) = 0;
  // Whether the client cancelled, the deadline passed or the fake stops.
  virtual bool cancelled() const = 0;
  // Waits for d; false as soon as the call is cancelled. Use this rather
  // than sleeping, so a stopping fake need not wait for the handler.
  virtual bool sleepFor(std::chrono::milliseconds d) = 0;
  // Makes a read in progress, and every later one, return false at once: for
  // a handler that ends the call while the client may still be sending and a
  // thread of its own waits in read().
  virtual void endReads() = 0;
};

using RawHandler = std::function<grpc::Status(RawStream&)>;

// Chooses the handler of a call before the scripts do; an empty handler
// leaves the call to the scripts.
using Route = std::function<RawHandler(const CallInfo&)>;

// Reads the next request as M; a request that does not parse fails the test.
template <class M>
bool readMessage(RawStream& s, M* m) {
  std::string bytes;
  if (!s.read(&bytes)) return false;
  if (!m->ParseFromString(bytes)) {
    ADD_FAILURE() << "fake gRPC peer: a request of " << s.info().method << " does not parse as "
                  << M::descriptor()->full_name();
    return false;
  }
  return true;
}

// Replies of a server stream.
template <class Resp>
class Writer {
 public:
  explicit Writer(RawStream& raw) : raw_(raw) {}
  bool write(const Resp& m) { return raw_.write(m.SerializeAsString()); }
  bool sleepFor(std::chrono::milliseconds d) { return raw_.sleepFor(d); }
  bool cancelled() const { return raw_.cancelled(); }
  const CallInfo& info() const { return raw_.info(); }
  RawStream& raw() { return raw_; }

 protected:
  RawStream& raw_;
};

// Both directions of a client-streaming or bidirectional call.
template <class Req, class Resp>
class Stream : public Writer<Resp> {
 public:
  using Writer<Resp>::Writer;
  // The next request; false at the client's end of stream. A request that
  // does not parse as Req fails the test and ends the reading.
  bool read(Req* m) { return readMessage(this->raw_, m); }
};

// One call as recorded: what it began with, the requests its handler read
// (in order) and how it ended.
struct RecordedCall {
  CallInfo info;
  std::vector<std::string> requests;
  bool finished = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;

  // Request i parsed as M; a missing or unparsable one fails the test.
  template <class M>
  M request(size_t i = 0) const {
    M m;
    if (i >= requests.size()) {
      ADD_FAILURE() << "fake gRPC peer: " << info.method << " has no request " << i;
    } else if (!m.ParseFromString(requests[i])) {
      ADD_FAILURE() << "fake gRPC peer: request " << i << " of " << info.method
                    << " does not parse as " << M::descriptor()->full_name();
    }
    return m;
  }
};

// A handler that passes the call on to the server behind channel, as a
// bidirectional call whatever its kind: the client's metadata (less gRPC's
// own keys) and deadline go with it, requests and replies are copied both
// ways, a cancelled client cancels the forwarded call, and the call ends
// with the far server's status.
RawHandler forwardTo(std::shared_ptr<grpc::Channel> channel);

class ScriptedGrpcServer {
 public:
  // Starts serving at once; a set-up failure aborts the test program.
  ScriptedGrpcServer();
  virtual ~ScriptedGrpcServer();
  ScriptedGrpcServer(const ScriptedGrpcServer&) = delete;
  ScriptedGrpcServer& operator=(const ScriptedGrpcServer&) = delete;

  // "127.0.0.1:<port>", plaintext.
  std::string plainAddress() const;
  int plainPort() const;

  // Scripts by full method name ("/pkg.Service/Call"); a later script for
  // the same method replaces the earlier one.
  void on(const std::string& method, RawHandler handler);

  template <class Req, class Resp>
  void onUnary(const std::string& method,
               std::function<grpc::Status(const Req&, Resp*, const CallInfo&)> fn) {
    on(method, [fn = std::move(fn)](RawStream& s) {
      Req req;
      if (!readMessage(s, &req))
        return grpc::Status(grpc::StatusCode::INTERNAL, "fake: no request");
      Resp resp;
      grpc::Status st = fn(req, &resp, s.info());
      if (st.ok()) s.write(resp.SerializeAsString());
      return st;
    });
  }

  // The handler writes replies and returns the status that ends the stream.
  template <class Req, class Resp>
  void onServerStream(const std::string& method,
                      std::function<grpc::Status(const Req&, Writer<Resp>&)> fn) {
    on(method, [fn = std::move(fn)](RawStream& s) {
      Req req;
      if (!readMessage(s, &req))
        return grpc::Status(grpc::StatusCode::INTERNAL, "fake: no request");
      Writer<Resp> w(s);
      return fn(req, w);
    });
  }

  // Client-streaming and bidirectional calls.
  template <class Req, class Resp>
  void onStream(const std::string& method, std::function<grpc::Status(Stream<Req, Resp>&)> fn) {
    on(method, [fn = std::move(fn)](RawStream& s) {
      Stream<Req, Resp> stream(s);
      return fn(stream);
    });
  }

  // Handles methods without a script; by default they end UNIMPLEMENTED.
  // A relay can forward them (for example those carrying x-appliance-id).
  void setFallback(RawHandler handler);

  // Routes are asked before the scripts and the fallback, the latest added
  // first.
  void addRoute(Route route);

  // Every call so far, in the order they began.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> callsTo(const std::string& method) const;
  // Waits until n calls of method have finished (their handlers returned);
  // false on time-out.
  bool waitForCalls(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 protected:
  // Cancels open calls, joins every handler and stops serving; idempotent.
  // A derived class whose handlers use its own members calls this first in
  // its destructor.
  void stopServing();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
