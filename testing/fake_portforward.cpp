/*
 * Serves the Forward call of a fake Station by really connecting to a loopback target and relaying
 * bytes between it and the gRPC stream. serveForward reads the open frame and lets a DecideForward
 * answer replace the default reply. Otherwise it dials with dialForwardTarget and reports the
 * result with openedFrame or forwardErrorFrame. A thread carries target bytes to the client while
 * the calling thread carries client frames to the target, and both write through one mutex.
 * FakePortForward installs serveForward on a scripted server, numbering calls from 1 under a lock
 * it shares with answer().
 */
#include "testing/fake_portforward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "testing/loopback_tcp.h"

namespace testkit {

namespace ap = tavrik::appliance::v1;

namespace {

// Size of the receive buffer, so each data frame sent to the client carries at most 32 KiB of
// target output.
constexpr size_t kFrame = 32 * 1024;

}  // namespace

int dialForwardTarget(const std::string& host, uint32_t port, std::string* err) {
  const std::string where = "dial tcp " + host + ":" + std::to_string(port);
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (host == "localhost" || (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1 &&
                              (ntohl(in->sin_addr.s_addr) >> 24) == 127)) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (host == "localhost") in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1 &&
             IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    *err = where + ": no route to host (the fake Station dials loopback only)";
    return -1;
  }
  // The socket family follows the branch taken. A failed connect closes the descriptor before -1
  // is returned, and err carries the errno text.
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    *err = where + ": connect: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

namespace {

// Formats the local or remote end of fd as "ip:port". A socket that is not IPv4, or a failing
// lookup, gives an empty string.
std::string sockName(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (rc != 0 || sa.sin_family != AF_INET) return "";
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The peer of a scripted server's call.
class RawPeer final : public ForwardPeer {
 public:
  explicit RawPeer(RawStream& s) : s_(s) {}
  bool read(ap::ForwardClientMessage* m) override { return readMessage(s_, m); }
  bool write(const ap::ForwardServerMessage& m) override { return s_.write(m.SerializeAsString()); }
  void endReads() override { s_.endReads(); }
  bool cancelled() const override { return s_.cancelled(); }

 private:
  RawStream& s_;
};

}  // namespace

ap::ForwardServerMessage forwardErrorFrame(const std::string& message) {
  ap::ForwardServerMessage m;
  m.mutable_error()->mutable_status()->set_message(message);
  return m;
}

ap::ForwardServerMessage openedFrame(int fd) {
  ap::ForwardServerMessage opened;
  opened.mutable_opened()->set_local_addr(sockName(fd, false));
  opened.mutable_opened()->set_remote_addr(sockName(fd, true));
  return opened;
}

grpc::Status serveForward(ForwardPeer& peer, const DecideForward& decide) {
  ap::ForwardClientMessage first;
  if (!peer.read(&first)) return grpc::Status(grpc::StatusCode::CANCELLED, "no open frame");
  if (!first.has_open()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first frame must be open");
  }
  // Without a decide function the answer is a default ForwardAnswer: OK status, no first frame,
  // close_write on and not silent, which means a real dial.
  const ForwardAnswer answer = decide ? decide(first.open()) : ForwardAnswer();
  if (!answer.status.ok()) return answer.status;
  // Silent: client frames are read and dropped until reads fail, so the call stays open without
  // any reply.
  if (answer.silent) {
    ap::ForwardClientMessage m;
    while (peer.read(&m)) {
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
  }
  if (answer.first) {
    peer.write(*answer.first);
    return grpc::Status::OK;
  }
  std::string dialErr;
  int fd = dialForwardTarget(first.open().host(), first.open().port(), &dialErr);
  if (fd < 0) {
    peer.write(forwardErrorFrame(dialErr));
    return grpc::Status::OK;
  }
  // Both the target thread and this thread's error path write to the peer, so every write goes
  // through send under writeMu.
  std::mutex writeMu;
  auto send = [&](const ap::ForwardServerMessage& m) {
    std::lock_guard<std::mutex> lock(writeMu);
    return peer.write(m);
  };
  send(openedFrame(fd));

  // The target's bytes go out as data frames; its end as close_write, or
  // as the end of the whole stream.
  std::atomic<bool> targetDone{false};
  std::thread fromTarget([&] {
    // Sets targetDone on every way out of the thread, including the early returns, so the wait
    // after the client loop ends.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{targetDone};
    std::string buf(kFrame, '\0');
    for (;;) {
      ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // A read error on the target is reported to the client. endReads then wakes the client
        // loop below so the call winds down.
        send(forwardErrorFrame(std::string("read tcp: ") + std::strerror(errno)));
        peer.endReads();
        return;
      }
      if (got == 0) break;
      ap::ForwardServerMessage m;
      m.mutable_data()->set_data(buf.data(), static_cast<size_t>(got));
      if (!send(m)) return;
    }
    // Without close_write the stream ends as soon as the target's output does: endReads stops the
    // client loop even while the client still has data to send.
    if (!answer.closeWrite) {
      peer.endReads();
      return;
    }
    ap::ForwardServerMessage end;
    end.mutable_close_write();
    send(end);
  });
  ap::ForwardClientMessage m;
  while (peer.read(&m)) {
    if (m.has_data()) {
      // A failed write to the target ends the relay of client frames; the target side keeps
      // running until it finishes.
      if (!writeAll(fd, m.data().data())) {
        send(forwardErrorFrame(std::string("write tcp: ") + std::strerror(errno)));
        break;
      }
    } else if (m.has_close_write()) {
      ::shutdown(fd, SHUT_WR);
    }
  }
  // The target may still be sending; a client that goes ends that too.
  while (!targetDone.load()) {
    // recv in the thread may block indefinitely. When the client has cancelled, shutting the
    // socket both ways makes recv return so the thread can finish. Polling every 2 ms is used
    // because join alone could wait on that blocked recv.
    if (peer.cancelled()) ::shutdown(fd, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fromTarget.join();
  ::close(fd);
  return peer.cancelled() ? grpc::Status(grpc::StatusCode::CANCELLED, "client gone")
                          : grpc::Status::OK;
}

struct FakePortForward::State {
  std::mutex mu;
  int calls = 0;
  std::function<ForwardAnswer(const ap::ForwardOpen&, int)> decide;
};

FakePortForward::FakePortForward(ScriptedGrpcServer& station) : state_(std::make_shared<State>()) {
  // The handler holds its own copy of the shared state. Each call takes its number and a copy of
  // decide under the lock, so an answer() made during a call affects only later calls.
  station.on(kForward, [state = state_](RawStream& s) {
    RawPeer peer(s);
    int n = 0;
    std::function<ForwardAnswer(const ap::ForwardOpen&, int)> decide;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      n = ++state->calls;
      decide = state->decide;
    }
    return serveForward(peer, [&](const ap::ForwardOpen& open) {
      return decide ? decide(open, n) : ForwardAnswer();
    });
  });
}

void FakePortForward::answer(std::function<ForwardAnswer(const ap::ForwardOpen&, int)> decide) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->decide = std::move(decide);
}

// Decodes every recorded request of the call as a ForwardClientMessage, keeping their order.
std::vector<ap::ForwardClientMessage> FakePortForward::frames(const RecordedCall& call) {
  std::vector<ap::ForwardClientMessage> out;
  for (size_t i = 0; i < call.requests.size(); ++i) {
    out.push_back(call.request<ap::ForwardClientMessage>(i));
  }
  return out;
}

}  // namespace testkit
