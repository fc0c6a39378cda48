// Runs a command next to a loopback TLS server that answers the Station
// list and serves PortForwardService as a Station does (each Forward dials
// its loopback target), so scripts/bench.sh times `tavrik tunnel` against
// a relay chain of the same number of hops:
//
//   tavrik_bench_tunnel python3 bench.py tavrik
//
// A relay of the chain wakes once per direction, and so does this server:
// the queue's thread writes each client frame to its target itself, and
// each call's target reader sends what it reads.
//
// Exits with the command's status.
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cli/cmd/tavrik/bench/queue_server.h"
#include "cli/cmd/tavrik/bench/station_fake.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "tavrik/appliance/v1/portforward.grpc.pb.h"
#include "testing/fake_portforward.h"

namespace {

namespace ap = tavrik::appliance::v1;

// The bytes of one data frame at most, as a Station reads them.
constexpr size_t kFrame = 32 * 1024;
// The frames read ahead of a slow target at most.
constexpr size_t kAhead = 16;

// One Forward call. Client frames are handled on the queue's thread: the
// open frame dials the target, data goes to it at once (a target that
// takes no more for now gets the rest from a thread of its own, and the
// next frame is read after). The call's target reader sends what the
// target says, one write in flight at a time. The call finishes once the
// client's frames and the target's bytes have both ended.
class ForwardCall {
 public:
  ForwardCall(ap::PortForwardService::AsyncService& svc, grpc::ServerCompletionQueue& cq)
      : svc_(svc), cq_(cq), stream_(&ctx_) {
    ctx_.AsyncNotifyWhenDone(&over_);
    svc_.RequestForward(&ctx_, &stream_, &cq_, &cq_, &accepted_);
  }

 private:
  void accept(bool ok) {
    if (!ok) {
      // The server is shutting down; the done tag never comes.
      delete this;
      return;
    }
    new ForwardCall(svc_, cq_);
    stream_.Read(&in_, &read_);
  }

  void readDone(bool ok) {
    if (!fd_.valid()) {
      open(ok);
      return;
    }
    if (!ok) {
      // The client's end, or the call is gone (then the target reader ends
      // too).
      endOne();
      return;
    }
    if (in_.has_data()) {
      writeTarget(in_.data().data(), false);
    } else if (in_.has_close_write()) {
      writeTarget({}, true);
    } else {
      stream_.Read(&in_, &read_);
    }
  }

  void open(bool ok) {
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "no open frame"));
      return;
    }
    if (!in_.has_open()) {
      finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first frame must be open"));
      return;
    }
    std::string err;
    fd::Fd fd(testkit::dialForwardTarget(in_.open().host(), in_.open().port(), &err));
    if (!fd.valid()) {
      out_ = testkit::forwardErrorFrame(err);
      std::lock_guard<std::mutex> lock(mu_);
      finishing_ = true;
      stream_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd_ = std::move(fd);
      if (cancelled_) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    (void)send(testkit::openedFrame(fd_.get()));
    fromTarget_ = std::thread([this] { copyFromTarget(); });
    stream_.Read(&in_, &read_);
  }

  // Writes to the target what it can without waiting, and reads the next
  // frame. While the target is slow the writer thread takes the bytes, in
  // order, a few frames ahead of the target at most, and the queue's
  // thread goes on reading frames.
  void writeTarget(std::string_view data, bool closeWrite) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!writes_.empty()) {
        writes_.push_back({std::string(data), closeWrite});
        slow_.notify_all();
        if (writes_.size() < kAhead) {
          stream_.Read(&in_, &read_);
        } else {
          readPaused_ = true;
        }
        return;
      }
    }
    while (!data.empty()) {
      const ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (put <= 0) {
        // The target takes no more: its reader ends the call.
        ::shutdown(fd_.get(), SHUT_RDWR);
        data = {};
        break;
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    if (data.empty()) {
      if (closeWrite) ::shutdown(fd_.get(), SHUT_WR);
      stream_.Read(&in_, &read_);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back({std::string(data), closeWrite});
    if (!writer_.joinable()) writer_ = std::thread([this] { writeSlowly(); });
    slow_.notify_all();
    stream_.Read(&in_, &read_);
  }

  // The bytes the target could not take at once, in order.
  void writeSlowly() {
    for (;;) {
      Pending next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        slow_.wait(lock, [&] { return !writes_.empty() || released_; });
        if (writes_.empty()) return;
        next = writes_.front();
      }
      std::string_view left = next.data;
      while (!left.empty()) {
        pollfd p{fd_.get(), POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        const ssize_t put =
            ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (put <= 0) {
          ::shutdown(fd_.get(), SHUT_RDWR);
          break;
        }
        left.remove_prefix(static_cast<size_t>(put));
      }
      if (next.closeWrite) ::shutdown(fd_.get(), SHUT_WR);
      std::lock_guard<std::mutex> lock(mu_);
      // Empty again: the queue's thread writes the next frame itself.
      writes_.pop_front();
      if (readPaused_) {
        readPaused_ = false;
        stream_.Read(&in_, &read_);
      }
    }
  }

  // Waits for the write in flight, then starts this one; false once the
  // call takes no more.
  bool send(ap::ForwardServerMessage m) {
    std::unique_lock<std::mutex> lock(mu_);
    written_.wait(lock, [&] { return !writing_; });
    if (broken_) return false;
    writing_ = true;
    out_ = std::move(m);
    stream_.Write(out_, &wrote_);
    return true;
  }

  void writeDone(bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (!ok) broken_ = true;
    written_.notify_all();
  }

  void copyFromTarget() {
    std::string buf(kFrame, '\0');
    ap::ForwardServerMessage m;
    bool ended = false;
    int failed = 0;
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended = got == 0;
        if (got < 0) failed = errno;
        break;
      }
      m.mutable_data()->set_data(buf.data(), static_cast<size_t>(got));
      if (!send(m)) break;
    }
    // The target's end, or why it could not be read (a reset, as a Station
    // reports it): either way the client learns the target is gone.
    if (ended) {
      m.mutable_close_write();
      (void)send(m);
    } else if (failed != 0 && !cancelledNow()) {
      (void)send(testkit::forwardErrorFrame("read tcp: " + errs::SystemText(failed)));
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      written_.wait(lock, [&] { return !writing_; });
    }
    endOne();
  }

  // The client's frames and the target's bytes each end once; the second
  // end finishes the call.
  void endOne() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--open_ == 0) {
      finishing_ = true;
      stream_.Finish(grpc::Status::OK, &finished_);
    }
  }

  void finish(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mu_);
    finishing_ = true;
    stream_.Finish(status, &finished_);
  }

  void cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    overSeen_ = true;
    if (ctx_.IsCancelled()) {
      cancelled_ = true;
      if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (finishedSeen_) release();
  }

  bool cancelledNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  void finishDone() {
    std::lock_guard<std::mutex> lock(mu_);
    finishedSeen_ = true;
    if (overSeen_) release();
  }

  // Both the finish and the done tag have come: nothing refers to the call.
  void release() {
    released_ = true;
    slow_.notify_all();
    std::thread([this] {
      if (fromTarget_.joinable()) fromTarget_.join();
      if (writer_.joinable()) writer_.join();
      delete this;  // and the target's descriptor with it
    }).detach();
  }

  ap::PortForwardService::AsyncService& svc_;
  grpc::ServerCompletionQueue& cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ap::ForwardServerMessage, ap::ForwardClientMessage> stream_;
  ap::ForwardClientMessage in_;
  ap::ForwardServerMessage out_;
  std::mutex mu_;
  std::condition_variable written_;
  std::condition_variable slow_;
  struct Pending {
    std::string data;
    bool closeWrite = false;
  };
  std::deque<Pending> writes_;
  bool readPaused_ = false;
  bool released_ = false;
  bool writing_ = false;
  bool broken_ = false;
  bool finishing_ = false;
  bool cancelled_ = false;
  bool overSeen_ = false;
  bool finishedSeen_ = false;
  int open_ = 2;
  fd::Fd fd_;
  std::thread fromTarget_;
  std::thread writer_;
  benchkit::Op accepted_{[this](bool ok) { accept(ok); }};
  benchkit::Op read_{[this](bool ok) { readDone(ok); }};
  benchkit::Op wrote_{[this](bool ok) { writeDone(ok); }};
  benchkit::Op finished_{[this](bool) { finishDone(); }};
  benchkit::Op over_{[this](bool) { cancelled(); }};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  ap::PortForwardService::AsyncService forward;
  benchkit::StationFake fake({&forward});
  if (!fake.started()) return 1;
  new ForwardCall(forward, fake.cq());
  return fake.runBeside(argv);
}
