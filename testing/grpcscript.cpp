#include "testing/grpcscript.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {
namespace {

// Concatenates the buffer's slices. A buffer that cannot be dumped gives "", the same as an empty
// message.
std::string toBytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// For "/pkg.Svc/Call" the second slash is at index 8, so service is "pkg.Svc" and call is "Call".
// Without a second slash, service is everything after the leading slash and call is empty.
std::string unimplementedText(const std::string& method, bool serviceKnown) {
  // "/pkg.Service/Call"
  size_t slash = method.find('/', 1);
  std::string service =
      method.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string call = slash == std::string::npos ? "" : method.substr(slash + 1);
  if (serviceKnown) return "unknown method " + call + " for service " + service;
  return "unknown service " + service;
}

// Shared by a call's reactor (gRPC's threads) and its handler thread.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  grpc::ServerGenericBidiReactor* reactor = nullptr;  // valid until Finish
  CallInfo info;
  // Index of this call in Impl::calls; it stays valid because calls only grows.
  size_t record = 0;
  // readClosed is set when a read fails or is abandoned, and readsEnded by endReads; either one
  // makes later reads return false at once.
  bool readDone = false, readOk = false, readClosed = false, readsEnded = false;
  bool writeDone = false, writeOk = false, writeClosed = false;
  bool cancelled = false;
  grpc::ByteBuffer readBuf, writeBuf;
  std::mutex readMu, writeMu;  // one read and one write at a time
};

// Each callback sets its flags under the state's mutex and wakes every waiter, so CallStream's
// waits see the change.
class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(std::shared_ptr<CallState> st) : st_(std::move(st)) {}

  void OnReadDone(bool ok) override {
    update([&] { st_->readDone = true, st_->readOk = ok; });
  }
  void OnWriteDone(bool ok) override {
    update([&] { st_->writeDone = true, st_->writeOk = ok; });
  }
  void OnCancel() override {
    update([&] { st_->cancelled = true; });
  }
  // gRPC's last callback for the call. The shared pointer keeps the state and its buffers alive
  // for the worker thread after the reactor is gone.
  void OnDone() override { delete this; }

 private:
  template <class F>
  void update(F f) {
    std::lock_guard<std::mutex> l(st_->mu);
    f();
    st_->cv.notify_all();
  }
  std::shared_ptr<CallState> st_;
};

}  // namespace

// A linear scan that returns the first match. "" is returned both for an absent key and an empty
// value; hasMeta tells them apart.
std::string CallInfo::meta(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return "";
}

std::vector<std::string> CallInfo::metaAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata)
    if (k == key) out.push_back(v);
  return out;
}

bool CallInfo::hasMeta(std::string_view key) const {
  for (const auto& kv : metadata)
    if (kv.first == key) return true;
  return false;
}

RawHandler forwardTo(std::shared_ptr<grpc::Channel> channel) {
  // Three threads share the call. requests copies client requests to the far server, this thread
  // copies replies back, and watch polls for cancellation every 20 ms.
  return [channel](RawStream& s) {
    using Bytes = grpc::ByteBuffer;
    const CallInfo& info = s.info();
    grpc::ClientContext ctx;
    for (const auto& [k, v] : info.metadata)
      if (k != "user-agent" && k.rfind("grpc-", 0) != 0) ctx.AddMetadata(k, v);
    if (info.deadline != std::chrono::system_clock::time_point::max())
      ctx.set_deadline(info.deadline);
    // Declaring the method bidirectional lets one path relay any kind of call, with messages
    // passed through as unparsed bytes.
    grpc::internal::RpcMethod method(info.method.c_str(),
                                     grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<grpc::ClientReaderWriter<Bytes, Bytes>> call(
        grpc::internal::ClientReaderWriterFactory<Bytes, Bytes>::Create(channel.get(), method,
                                                                        &ctx));
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool repliesDone = false;
    std::thread requests([&] {
      std::string bytes;
      while (s.read(&bytes)) {
        if (!call->Write(toBuffer(bytes))) break;
      }
      // Half-closes the far call only when the client's side ended without cancellation, so the
      // far server sees the end of the requests.
      if (!s.cancelled()) call->WritesDone();
    });
    // A cancelled client (or a stopping fake) cancels the forwarded call,
    // whatever the other threads wait for. The end of the replies wakes it
    // at once, so a relayed call costs no more than the call itself.
    std::thread watch([&] {
      std::unique_lock<std::mutex> lock(doneMu);
      while (!repliesDone) {
        if (s.cancelled()) {
          ctx.TryCancel();
          return;
        }
        doneCv.wait_for(lock, std::chrono::milliseconds(20));
      }
    });
    Bytes reply;
    while (call->Read(&reply)) {
      // When the reply cannot reach the client, cancelling the far call makes it stop as well.
      if (!s.write(toBytes(reply))) {
        ctx.TryCancel();
        break;
      }
    }
    {
      // repliesDone is set under doneMu, the same lock watch holds while it checks the flag, so
      // watch cannot miss the wake-up and sleep a further 20 ms.
      std::lock_guard<std::mutex> lock(doneMu);
      repliesDone = true;
    }
    doneCv.notify_all();
    // The far server may end the call while the client still sends.
    s.endReads();
    // Both threads use call and ctx, so they are joined before Finish reads the far server's
    // status.
    requests.join();
    watch.join();
    return call->Finish();
  };
}

struct ScriptedGrpcServer::Impl {
  Impl() : service(this) {}

  // Guards calls. recCv is notified each time a handler's status is recorded.
  mutable std::mutex recMu;
  mutable std::condition_variable recCv;
  std::vector<RecordedCall> calls;

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(Impl* impl) : impl_(impl) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return impl_->startCall(ctx);
    }

   private:
    Impl* impl_;
  };
  // Guards handlers, fallback and routes. The map keeps method names sorted, which pick relies on
  // to find a service by prefix.
  std::mutex handlersMu;
  std::map<std::string, RawHandler> handlers;
  RawHandler fallback;
  std::vector<Route> routes;
  Service service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // done is set as a worker's last step, so startCall can join finished workers without blocking.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMu;
  std::list<Worker> workers;
  bool stopped = false;

  RawHandler pick(const CallInfo& info);
  grpc::ServerGenericBidiReactor* startCall(grpc::GenericCallbackServerContext* ctx);
  void stop();

  class CallStream;
};

// The handler's view of one call: blocking reads and writes over the
// reactor's callbacks.
class ScriptedGrpcServer::Impl::CallStream : public RawStream {
 public:
  CallStream(Impl* impl, std::shared_ptr<CallState> st) : impl_(impl), st_(std::move(st)) {}

  const CallInfo& info() const override { return st_->info; }

  // readMu allows only one read at a time. The wait also ends on endReads, which leaves the
  // started read pending. Request bytes are recorded only after mu is released, so mu and recMu
  // are never held together here.
  bool read(std::string* bytes) override {
    std::lock_guard<std::mutex> serial(st_->readMu);
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->readClosed || st_->readsEnded) return false;
      st_->readDone = false;
    }
    st_->reactor->StartRead(&st_->readBuf);
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return st_->readDone || st_->readsEnded; });
    if (!st_->readDone || !st_->readOk) {
      // An abandoned read stays pending until the call finishes; the buffer
      // lives with the call state.
      st_->readClosed = true;
      return false;
    }
    *bytes = toBytes(st_->readBuf);
    l.unlock();
    std::lock_guard<std::mutex> rl(impl_->recMu);
    impl_->calls[st_->record].requests.push_back(*bytes);
    return true;
  }

  // writeBuf lives in the call state because the buffer must outlive StartWrite. After one failed
  // write, writeClosed makes every later write return false without starting another.
  bool write(const std::string& bytes) override {
    std::lock_guard<std::mutex> serial(st_->writeMu);
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->writeClosed) return false;
      st_->writeDone = false;
      st_->writeBuf = toBuffer(bytes);
    }
    st_->reactor->StartWrite(&st_->writeBuf);
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return st_->writeDone; });
    if (!st_->writeOk) st_->writeClosed = true;
    return st_->writeOk;
  }

  bool cancelled() const override {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->cancelled;
  }

  bool sleepFor(std::chrono::milliseconds d) override {
    std::unique_lock<std::mutex> l(st_->mu);
    // wait_for returns true when the predicate holds, so the result is false on cancellation and
    // true after the full wait.
    return !st_->cv.wait_for(l, d, [&] { return st_->cancelled; });
  }

  void endReads() override {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->readsEnded = true;
    st_->cv.notify_all();
  }

 private:
  Impl* impl_;
  std::shared_ptr<CallState> st_;
};

// The chosen handler is returned by copy, so it runs without handlersMu held and a script replaced
// meanwhile does not affect a running call.
RawHandler ScriptedGrpcServer::Impl::pick(const CallInfo& info) {
  std::lock_guard<std::mutex> l(handlersMu);
  for (auto it = routes.rbegin(); it != routes.rend(); ++it)
    if (RawHandler h = (*it)(info)) return h;
  if (auto it = handlers.find(info.method); it != handlers.end()) return it->second;
  if (fallback) return fallback;
  // For "/pkg.Svc/Call" this gives "/pkg.Svc/". lower_bound finds the first script name at or
  // after it, and if that name begins with the prefix, the service has scripts, so the reply names
  // the unknown method rather than the service.
  std::string service = info.method.substr(0, info.method.find('/', 1) + 1);
  auto next = handlers.lower_bound(service);
  bool known = next != handlers.end() && next->first.rfind(service, 0) == 0;
  return [text = unimplementedText(info.method, known)](RawStream&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text);
  };
}

// Runs on a gRPC thread for each new call. The call is recorded before its handler is chosen or
// started, so it appears in calls() even while the handler is still running.
grpc::ServerGenericBidiReactor* ScriptedGrpcServer::Impl::startCall(
    grpc::GenericCallbackServerContext* ctx) {
  auto st = std::make_shared<CallState>();
  st->info.method = ctx->method();
  for (const auto& [k, v] : ctx->client_metadata())
    st->info.metadata.emplace_back(std::string(k.data(), k.size()),
                                   std::string(v.data(), v.size()));
  st->info.peer = ctx->peer();
  st->info.deadline = ctx->deadline();
  {
    std::lock_guard<std::mutex> l(recMu);
    RecordedCall rec;
    rec.info = st->info;
    calls.push_back(std::move(rec));
    st->record = calls.size() - 1;
  }
  RawHandler handler = pick(st->info);

  auto* reactor = new Reactor(st);
  st->reactor = reactor;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(workersMu);
  // Joins workers whose done flag is set. Their threads have finished their work, so the join is
  // brief and the list does not keep growing.
  for (auto it = workers.begin(); it != workers.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  // The thread holds st by value, which keeps the state alive until the handler returns. The
  // status is recorded before Finish, so waitForCalls can return as soon as the handler is done.
  workers.push_back(Worker{std::thread([this, st, handler = std::move(handler), done] {
                             CallStream stream(this, st);
                             grpc::Status status = handler(stream);
                             {
                               std::lock_guard<std::mutex> l(recMu);
                               RecordedCall& rec = calls[st->record];
                               rec.finished = true;
                               rec.code = status.error_code();
                               rec.message = status.error_message();
                               recCv.notify_all();
                             }
                             st->reactor->Finish(status);
                             *done = true;
                           }),
                           done});
  return reactor;
}

void ScriptedGrpcServer::Impl::stop() {
  {
    std::lock_guard<std::mutex> l(workersMu);
    // stopped is checked and set under workersMu, so only the first call of stop does the work.
    if (stopped) return;
    stopped = true;
  }
  // Open calls are cancelled at once; their handlers see it and return.
  server->Shutdown(std::chrono::system_clock::now());
  // Workers are moved out under the lock and joined outside it, so the lock is not held while
  // handlers finish.
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> l(workersMu);
    all.swap(workers);
  }
  for (auto& w : all) w.thread.join();
  server.reset();
}

ScriptedGrpcServer::ScriptedGrpcServer() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which AddListeningPort writes into impl_->port once
  // the server starts. It stays 0 when binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterCallbackGenericService(&impl_->service);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    std::fprintf(stderr, "fake gRPC peer: cannot start the gRPC server\n");
    std::abort();
  }
}

// stop runs only once, so a derived class may call stopServing first in its destructor.
ScriptedGrpcServer::~ScriptedGrpcServer() { stopServing(); }

void ScriptedGrpcServer::stopServing() { impl_->stop(); }

std::string ScriptedGrpcServer::plainAddress() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}
int ScriptedGrpcServer::plainPort() const { return impl_->port; }

void ScriptedGrpcServer::on(const std::string& method, RawHandler handler) {
  std::lock_guard<std::mutex> l(impl_->handlersMu);
  impl_->handlers[method] = std::move(handler);
}

void ScriptedGrpcServer::setFallback(RawHandler handler) {
  std::lock_guard<std::mutex> l(impl_->handlersMu);
  impl_->fallback = std::move(handler);
}

void ScriptedGrpcServer::addRoute(Route route) {
  std::lock_guard<std::mutex> l(impl_->handlersMu);
  impl_->routes.push_back(std::move(route));
}

// Returns a copy taken under the lock, a snapshot that later calls do not change.
std::vector<RecordedCall> ScriptedGrpcServer::calls() const {
  std::lock_guard<std::mutex> l(impl_->recMu);
  return impl_->calls;
}

std::vector<RecordedCall> ScriptedGrpcServer::callsTo(const std::string& method) const {
  std::lock_guard<std::mutex> l(impl_->recMu);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls)
    if (c.info.method == method) out.push_back(c);
  return out;
}

bool ScriptedGrpcServer::waitForCalls(const std::string& method, size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->recMu);
  // Counts only finished calls of method and rechecks on each notification. With n equal to 0 it
  // returns true at once.
  return impl_->recCv.wait_for(l, timeout, [&] {
    size_t done = 0;
    for (const auto& c : impl_->calls)
      if (c.info.method == method && c.finished) ++done;
    return done >= n;
  });
}

}  // namespace testkit
