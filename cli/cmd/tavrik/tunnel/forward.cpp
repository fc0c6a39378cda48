#include "cli/cmd/tavrik/tunnel/forward.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "cli/internal/streamkeep/streamkeep.h"

namespace tavrik {

namespace {

namespace ap = tavrik::appliance::v1;

errs::Error frameError(const ap::ForwardError& e) {
  const std::string& message = e.status().message();
  return errs::New(message.empty() ? kStationOpenError : message);
}

bool retryable(const errs::Error& err) {
  auto status = errs::FindStatus(err);
  return status && (status->code == static_cast<int>(grpc::StatusCode::NOT_FOUND) ||
                    status->code == static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

// One attempt: the open frame out, the Station's first frame in.
errs::Result<std::unique_ptr<ForwardStream>> openOnce(const callctx::Context& ctx,
                                                      const ForwardSetup& setup) {
  auto stream = std::make_unique<ForwardStream>(setup.conn, ctx);
  ap::ForwardClientMessage open;
  open.mutable_open()->set_host(setup.target.Host);
  open.mutable_open()->set_port(setup.target.Port);
  if (setup.via) *open.mutable_open()->mutable_via() = *setup.via;
  // A failed send shows in the receive, with the call's status.
  (void)stream->send(open);
  ap::ForwardServerMessage first;
  auto got = stream->recv(&first);
  if (!got) return got.error();
  if (*got && first.has_opened()) return stream;
  if (*got && first.has_error()) return frameError(first.error());
  return errs::New("station did not acknowledge the forward");
}

// Local bytes to the Station, a data frame per read; the local end of data
// (or a reset) becomes close_write and the end of sending. Ends without a
// failure when this side shut the connection down, or when the stream can
// take nothing more: then the receiving side learns why.
void pumpLocalToStation(connserve::TcpConn& local, ForwardStream& stream) {
  std::string buf(kForwardChunk, '\0');
  ap::ForwardClientMessage frame;
  std::string* data = frame.mutable_data()->mutable_data();
  for (;;) {
    auto n = local.read(buf.data(), buf.size());
    if (n && *n > 0) {
      data->assign(buf.data(), *n);
      if (!stream.send(frame)) return;
      continue;
    }
    if (!n && errs::Is(n.error(), connserve::ClosedHere())) return;
    (void)stream.closeWrite();
    return;
  }
}

// The Station's frames to the local connection, until the stream ends.
errs::Error pumpStationToLocal(ForwardStream& stream, connserve::TcpConn& local) {
  ap::ForwardServerMessage frame;
  for (;;) {
    auto got = stream.recv(&frame);
    if (!got) return got.error();
    if (!*got) {
      // Nothing more can reach the target: the local client sees the end
      // instead of waiting for ever.
      local.shutdown();
      return {};
    }
    switch (frame.payload_case()) {
      case ap::ForwardServerMessage::kData:
        if (local.write(frame.data().data())) {
          // The client takes no more bytes; the connection is over.
          local.shutdown();
          return {};
        }
        break;
      case ap::ForwardServerMessage::kCloseWrite:
        (void)local.closeWrite();
        break;
      case ap::ForwardServerMessage::kError:
        return frameError(frame.error());
      default:
        break;
    }
  }
}

// Watches the local client while its stream opens, on a thread of its own
// (the opening thread waits on the Station). A client that resets has
// gone: the opening is given up at once. One that ends its sending without
// a byte has gone, or half-closed to read a banner: the Station gets
// kClientGoneWait to answer. One that sent bytes first made a request and
// may be waiting for its answer: the opening goes on.
class ClientWatch {
 public:
  ClientWatch(std::shared_ptr<connserve::TcpConn> local, std::function<void()> giveUp,
              const ForwardSetup& setup)
      : local_(std::move(local)), giveUp_(std::move(giveUp)), setup_(setup) {}
  ~ClientWatch() { (void)stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  [[nodiscard]] errs::Error start() {
    auto peer = connserve::PeerWatch::make();
    if (!peer) return peer.error();
    peer_ = std::move(*peer);
    auto thread = setup_.startThread([this] { watch(); });
    if (!thread) return thread.error();
    thread_ = std::move(*thread);
    return {};
  }

  // Ends the watch; whether it gave the opening up.
  bool stop() {
    wait_.second();
    if (peer_) peer_->stop();
    if (thread_.joinable()) thread_.join();
    return gaveUp_;
  }

 private:
  void watch() {
    switch (peer_->wait(*local_)) {
      case connserve::PeerEnd::kNone:
      case connserve::PeerEnd::kSentAndEnded:
        return;
      case connserve::PeerEnd::kSentNothing:
        if (setup_.clock->sleep(kClientGoneWait, wait_.first)) return;
        break;
      case connserve::PeerEnd::kReset:
        break;
    }
    gaveUp_ = true;
    giveUp_();
  }

  const std::shared_ptr<connserve::TcpConn> local_;
  const std::function<void()> giveUp_;
  const ForwardSetup& setup_;
  std::unique_ptr<connserve::PeerWatch> peer_;
  connserve::Thread thread_;
  std::atomic<bool> gaveUp_{false};
  // Ends the wait for an answer once the opening is over.
  const std::pair<callctx::Context, std::function<void()>> wait_ = callctx::Context().withCancel();
};

// openForwardStream, given up when the client goes first: then neither a
// stream nor an error.
errs::Result<std::unique_ptr<ForwardStream>> openForClient(
    const callctx::Context& streamCtx, const std::function<void()>& cancelStream,
    const ForwardSetup& setup, const std::shared_ptr<connserve::TcpConn>& local) {
  ClientWatch client(local, cancelStream, setup);
  if (errs::Error err = client.start()) return err;
  auto opened = openForwardStream(streamCtx, setup);
  if (client.stop()) return std::unique_ptr<ForwardStream>();
  return opened;
}

}  // namespace

bool ClosableClock::enter() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void ClosableClock::leave() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

std::chrono::system_clock::time_point ClosableClock::now() const {
  if (!enter()) return std::chrono::system_clock::now();
  const auto t = clock_.now();
  leave();
  return t;
}

errs::Error ClosableClock::sleep(std::chrono::nanoseconds d, const callctx::Context& ctx) {
  if (!enter()) return errs::Canceled();
  errs::Error err = clock_.sleep(d, ctx);
  leave();
  return err;
}

void ClosableClock::close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  idle_.wait(lock, [&] { return active_ == 0; });
}

void ConnectionReports::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_ == nullptr) return;
  *err_ << text << '\n';
  err_->flush();
}

void ConnectionReports::close() {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = nullptr;
}

ForwardStream::ForwardStream(const std::shared_ptr<grpc::Channel>& conn,
                             const callctx::Context& ctx)
    : stub_(ap::PortForwardService::NewStub(conn)), reg_(ctx.applyTo(call_)) {
  stream_ = stub_->Forward(&call_);
}

ForwardStream::~ForwardStream() {
  if (finished_) return;
  // gRPC wants every call finished: end it, take what is left, finish.
  call_.TryCancel();
  ap::ForwardServerMessage m;
  while (stream_->Read(&m)) {
  }
  (void)stream_->Finish();
}

bool ForwardStream::sendLocked(const ap::ForwardClientMessage& m) {
  if (sendClosed_) return false;
  if (stream_->Write(m)) return true;
  sendClosed_ = true;
  return false;
}

bool ForwardStream::send(const ap::ForwardClientMessage& m) {
  std::lock_guard<std::mutex> lock(sendMu_);
  return sendLocked(m);
}

bool ForwardStream::keepalive() {
  ap::ForwardClientMessage m;
  m.mutable_keepalive();
  return send(m);
}

bool ForwardStream::closeWrite() {
  std::lock_guard<std::mutex> lock(sendMu_);
  ap::ForwardClientMessage m;
  m.mutable_close_write();
  const bool sent = sendLocked(m);
  if (sendClosed_) return false;
  sendClosed_ = true;
  return stream_->WritesDone() && sent;
}

errs::Result<bool> ForwardStream::recv(ap::ForwardServerMessage* m) {
  if (finished_) return false;
  if (stream_->Read(m)) return true;
  finished_ = true;
  if (errs::Error err = callctx::statusError(stream_->Finish())) return err;
  return false;
}

errs::Result<std::unique_ptr<ForwardStream>> openForwardStream(const callctx::Context& ctx,
                                                               const ForwardSetup& setup) {
  errs::Error last;
  for (int attempt = 1; attempt <= kForwardAttempts; ++attempt) {
    if (attempt > 1) {
      if (errs::Error err = setup.clock->sleep(kForwardRetryWait, ctx)) return err;
    }
    auto stream = openOnce(ctx, setup);
    if (stream || !retryable(stream.error())) return stream;
    last = stream.error();
  }
  return last;
}

errs::Error forwardConn(const callctx::Context& serverCtx, const ForwardSetup& setup,
                        const std::shared_ptr<connserve::TcpConn>& local) {
  auto [streamCtx, cancelStream] = setup.callCtx.withCancel();
  // The end of the server ends this connection: its stream, and a write to
  // a client that reads no more.
  callctx::Registration watch = serverCtx.onCancel([cancel = cancelStream, local] {
    cancel();
    local->shutdown();
  });
  auto opened = openForClient(streamCtx, cancelStream, setup, local);
  if (!opened || !*opened) {
    cancelStream();
    return opened.error();
  }
  ForwardStream& stream = **opened;

  // A context of its own, so the keep-alive's waits watch one state only.
  auto [keepCtx, stopKeep] = callctx::Context().withCancel();
  callctx::Registration keepWatch = streamCtx.onCancel(stopKeep);
  auto keepAlive = setup.startThread([&stream, &setup, keepCtx = keepCtx] {
    streamkeep::Every(
        keepCtx, setup.keepAlive,
        [&] { return stream.keepalive() ? errs::Error() : errs::New("the stream is closed"); },
        *setup.clock);
  });
  if (!keepAlive) {
    cancelStream();
    return keepAlive.error();
  }
  auto up = setup.startThread([&] { pumpLocalToStation(*local, stream); });
  if (!up) {
    cancelStream();
    keepAlive->join();
    return up.error();
  }
  errs::Error err = pumpStationToLocal(stream, *local);
  if (err) {
    // A failure ends both directions at once.
    local->shutdown();
    cancelStream();
  }
  up->join();
  stopKeep();
  keepAlive->join();
  cancelStream();
  return err;
}

namespace {

// How many connections the soft limit on resource leaves room for, each
// taking each of it once reserve is set aside.
size_t roomUnder(int resource, size_t reserve, size_t each) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  if (limit.rlim_cur <= reserve) return 0;
  return (limit.rlim_cur - reserve) / each;
}

}  // namespace

size_t connectionBound() {
  const size_t room =
      std::min(roomUnder(RLIMIT_NPROC, 0, kThreadsPerConnection),
               roomUnder(RLIMIT_NOFILE, kDescriptorsKept, kDescriptorsPerConnection));
  return std::clamp<size_t>(room, 1, kMaxConnections);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool tunnelErrIsFatal(const errs::Error& err) {
  auto status = errs::FindStatus(err);
  if (!status) return false;
  switch (static_cast<grpc::StatusCode>(status->code)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrik
