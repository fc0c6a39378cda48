// One local TCP connection carried through a Station: its own Forward
// stream of PortForwardService, opened with retries while the Station's
// relay is not ready, two copy loops and a keep-alive.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "cli/cmd/tavrik/tunnel/target.h"
#include "cli/internal/callctx/callctx.h"
#include "cli/internal/clock/clock.h"
#include "cli/internal/connserve/connserve.h"
#include "cli/internal/connserve/tcp.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/portforward.grpc.pb.h"

namespace tavrik {

// Attempts at opening one stream, and the pause before each later one.
inline constexpr int kForwardAttempts = 3;
inline constexpr std::chrono::seconds kForwardRetryWait{2};
// Bytes of one local read, and so of one data frame at most.
inline constexpr size_t kForwardChunk = 32 * 1024;
// A client that ends its sending without a byte before the Station has
// answered has gone, or only half-closed to read what the target says
// first: the Station gets this long to answer, then the opening is given up.
inline constexpr std::chrono::seconds kClientGoneWait{10};
// Connections carried at once at most; further clients wait in the listen
// backlog until one ends. Browsers and load tools keep pools of idle
// connections open, so the bound is well above any pool's size.
inline constexpr size_t kMaxConnections = 1024;
// The threads one connection holds at most: its task, the local-to-Station
// copy and the keep-alive (while its stream opens, its task and the watch
// of the client).
inline constexpr size_t kThreadsPerConnection = 3;
// The descriptors one connection holds at most: its socket, and the watch
// of its client while its stream opens.
inline constexpr size_t kDescriptorsPerConnection = 2;
// The descriptors the rest of the program may hold: the standard streams,
// the cloud connection, gRPC's own.
inline constexpr size_t kDescriptorsKept = 64;
// kMaxConnections, or fewer when the limit on the user's processes and
// threads (RLIMIT_NPROC) or on this process's open descriptors
// (RLIMIT_NOFILE) leaves room for fewer connections: at the bound a client
// waits, where past the first limit it would be dropped and past the
// second the listener would fail.
size_t connectionBound();
// Raises this process's soft limit on open descriptors to its hard limit:
// a soft limit of 1024 is common, and would hold the tunnel to a few
// hundred connections.
void raiseDescriptorLimit();
// The text of an error frame whose status carries none.
inline constexpr const char* kStationOpenError =
    "the station reported an error opening the connection";

// The command's clock as connection tasks use it: such a task may outlive
// the command, and so the clock it was given. Once closed, a sleep ends at
// once as if its context had ended, and close() waits for the calls under
// way (their contexts have ended by then, so they return at once).
class ClosableClock final : public Clock {
 public:
  explicit ClosableClock(Clock& clock) : clock_(clock) {}
  std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] errs::Error sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) override;
  void close();

 private:
  // Counts a call in, unless closed.
  bool enter() const;
  void leave() const;

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  mutable int active_ = 0;
  bool closed_ = false;
};

// Lines from connection tasks to standard error, until the command ends:
// a task still running then writes nothing.
class ConnectionReports {
 public:
  explicit ConnectionReports(std::ostream& err) : err_(&err) {}
  void line(const std::string& text);
  void close();

 private:
  std::mutex mu_;
  std::ostream* err_;
};

// What every connection of one tunnel shares. Connection tasks hold it
// jointly, so one that outlives the command still finds it.
struct ForwardSetup {
  std::shared_ptr<grpc::Channel> conn;  // to the cloud, which relays to the Station
  // The streams' call context: credential, open task, x-appliance-id;
  // cancelled by Ctrl+C and SIGTERM.
  callctx::Context callCtx;
  tunnelTarget target;
  std::optional<appliance::v1::PeripheralHandle> via;
  std::shared_ptr<ClosableClock> clock;  // the retry pause and the keep-alive
  std::chrono::nanoseconds keepAlive{std::chrono::seconds(30)};
  connserve::StartThread startThread = connserve::startThread;
};

// One Forward stream. Sends (data, close_write, keep-alive, the half-close)
// go through one lock; one thread receives. Cancelled and finished when it
// goes.
class ForwardStream {
 public:
  ForwardStream(const std::shared_ptr<grpc::Channel>& conn, const callctx::Context& ctx);
  ~ForwardStream();
  ForwardStream(const ForwardStream&) = delete;
  ForwardStream& operator=(const ForwardStream&) = delete;

  // false once the stream can take nothing more (half-closed, or the call
  // is over: receive tells why).
  bool send(const appliance::v1::ForwardClientMessage& m);
  bool keepalive();
  // close_write, then the end of this side's sending.
  bool closeWrite();
  // The next frame: true, or false at the end of the stream; the call's
  // status error when it failed.
  errs::Result<bool> recv(appliance::v1::ForwardServerMessage* m);

 private:
  bool sendLocked(const appliance::v1::ForwardClientMessage& m);

  std::unique_ptr<appliance::v1::PortForwardService::Stub> stub_;
  grpc::ClientContext call_;
  callctx::Registration reg_;
  std::unique_ptr<grpc::ClientReaderWriter<appliance::v1::ForwardClientMessage,
                                           appliance::v1::ForwardServerMessage>>
      stream_;
  std::mutex sendMu_;
  bool sendClosed_ = false;
  bool finished_ = false;
};

// Opens one stream on ctx and waits for the Station's opened: up to
// kForwardAttempts, kForwardRetryWait apart, while the call fails NOT_FOUND
// or UNAVAILABLE. An error frame, or a first frame of another kind, fails
// at once.
errs::Result<std::unique_ptr<ForwardStream>> openForwardStream(const callctx::Context& ctx,
                                                               const ForwardSetup& setup);

// Carries local over a new stream until both directions have ended, the
// stream fails, or serverCtx ends. When the Station ends the stream, or
// the local client stops taking bytes, the local connection is shut down
// so its client sees the end too. A client that goes while the Station
// has not answered yet gives the opening up, which is no failure: at once
// when it resets, after kClientGoneWait when it ends its sending without
// having sent a byte (one that sent bytes may wait for their answer).
// Returns the connection's failure, also a thread it cannot start.
[[nodiscard]] errs::Error forwardConn(const callctx::Context& serverCtx, const ForwardSetup& setup,
                                      const std::shared_ptr<connserve::TcpConn>& local);

// Whether a connection's failure must stop the whole tunnel: a status of
// INVALID_ARGUMENT, PERMISSION_DENIED, FAILED_PRECONDITION, UNIMPLEMENTED
// or UNAUTHENTICATED.
bool tunnelErrIsFatal(const errs::Error& err);

}  // namespace tavrik
