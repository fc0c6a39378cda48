// The bench fakes' gRPC servers on one completion queue and one thread.
//
// A relay of the socat chain the benches compare against wakes once per
// direction. gRPC's synchronous server wakes twice for each frame a client
// sends: a polling thread reads it and hands it to the call's own. With
// every call's operations on one queue run by one thread, the thread that
// reads a frame off the connection also handles it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace benchkit {

// A queue tag: what to do once its operation completes.
class Op final {
 public:
  explicit Op(std::function<void(bool)> f) : f_(std::move(f)) {}
  void done(bool ok) { f_(ok); }

 private:
  std::function<void(bool)> f_;
};

// Runs the tags of cq (each an Op) on a thread of its own until the
// server is shut down.
class QueueLoop {
 public:
  QueueLoop(grpc::Server& server, grpc::ServerCompletionQueue& cq)
      : server_(server), cq_(cq), thread_([this] {
          void* tag = nullptr;
          bool ok = false;
          while (cq_.Next(&tag, &ok)) static_cast<Op*>(tag)->done(ok);
        }) {}
  ~QueueLoop() {
    server_.Shutdown(std::chrono::system_clock::now());
    cq_.Shutdown();
    thread_.join();
  }
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

 private:
  grpc::Server& server_;
  grpc::ServerCompletionQueue& cq_;
  std::thread thread_;
};

// Serves one unary method of an async service for ever: each call's
// answer comes from answer(request, response).
template <class Service, class Req, class Resp>
class UnaryCall {
 public:
  using Request = void (Service::*)(grpc::ServerContext*, Req*,
                                    grpc::ServerAsyncResponseWriter<Resp>*, grpc::CompletionQueue*,
                                    grpc::ServerCompletionQueue*, void*);
  using Answer = std::function<grpc::Status(const Req&, Resp*)>;

  static void serve(Service& svc, Request request, grpc::ServerCompletionQueue& cq, Answer answer) {
    new UnaryCall(svc, request, cq, std::move(answer));
  }

 private:
  UnaryCall(Service& svc, Request request, grpc::ServerCompletionQueue& cq, Answer answer)
      : svc_(svc), request_(request), cq_(cq), answer_(std::move(answer)), writer_(&ctx_) {
    (svc_.*request_)(&ctx_, &req_, &writer_, &cq_, &cq_, &accepted_);
  }

  void accept(bool ok) {
    if (!ok) {
      delete this;
      return;
    }
    serve(svc_, request_, cq_, answer_);
    const grpc::Status status = answer_(req_, &resp_);
    writer_.Finish(resp_, status, &finished_);
  }

  Service& svc_;
  Request request_;
  grpc::ServerCompletionQueue& cq_;
  Answer answer_;
  grpc::ServerContext ctx_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> writer_;
  Op accepted_{[this](bool ok) { accept(ok); }};
  Op finished_{[this](bool) { delete this; }};
};

}  // namespace benchkit
