#include "cli/internal/peripheral/session.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <optional>
#include <utility>

#include "common/pkg/netport/netport.h"
#include "tavrik/appliance/v1/peripheral.grpc.pb.h"

namespace peripheral {

PeripheralSession::PeripheralSession(PeripheralSession&& other) noexcept
    : Conn(std::move(other.Conn)),
      Handle(std::move(other.Handle)),
      Ctx(std::move(other.Ctx)),
      closeAction_(std::exchange(other.closeAction_, nullptr)) {}

PeripheralSession& PeripheralSession::operator=(PeripheralSession&& other) noexcept {
  if (this != &other) {
    Close();
    Conn = std::move(other.Conn);
    Handle = std::move(other.Handle);
    Ctx = std::move(other.Ctx);
    closeAction_ = std::exchange(other.closeAction_, nullptr);
  }
  return *this;
}

PeripheralSession::~PeripheralSession() { Close(); }

void PeripheralSession::Close() {
  if (auto action = std::exchange(closeAction_, nullptr)) action();
  Conn.reset();
}

errs::Result<PeripheralSession> open(std::shared_ptr<grpc::Channel> conn,
                                     const callctx::Context& ctx, const std::string& location) {
  auto stub = ap::PeripheralService::NewStub(conn);
  ap::OpenRequest req;
  req.set_location(location);
  ap::OpenResponse resp;
  errs::Error err =
      callctx::call(ctx, [&](grpc::ClientContext* call) { return stub->Open(call, req, &resp); });
  if (err) return errs::Wrap("PeripheralService.Open: ", err);

  PeripheralSession s;
  s.Conn = conn;
  if (resp.has_handle()) s.Handle = resp.handle();
  s.Ctx = ctx;
  callctx::Metadata metadata = ctx.metadata();
  s.closeAction_ = [conn, handle = s.Handle, metadata = std::move(metadata)] {
    // Descends from no caller context, so it runs after an interrupt too.
    callctx::Context fresh;
    for (const auto& [k, v] : metadata) fresh = fresh.withMetadata(k, v);
    fresh = fresh.withTimeout(kCloseTimeout);
    auto stub = ap::PeripheralService::NewStub(conn);
    ap::CloseRequest req;
    if (handle) *req.mutable_handle() = *handle;
    ap::CloseResponse resp;
    (void)callctx::call(fresh,
                        [&](grpc::ClientContext* call) { return stub->Close(call, req, &resp); });
  };
  return s;
}

errs::Result<std::shared_ptr<grpc::Channel>> dialController(const std::string& address) {
  // gRPC would take a port past 65535 modulo 65536, and an empty one as 443.
  if (errs::Error err = checkControllerPort(address)) {
    return errs::Wrap("dial controller " + address + ": ", err);
  }
  grpc::ChannelArguments args;
  // The connect time-out of each attempt.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::chrono::milliseconds(kDialTimeout).count()));
  // Straight over TCP: no proxy from the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(controllerTarget(address),
                                           grpc::InsecureChannelCredentials(), args);
  // gRPC answers a target it cannot use with a channel that has failed
  // from the start; a usable one starts idle.
  if (channel->GetState(false) != GRPC_CHANNEL_IDLE)
    return errs::Wrap("dial controller " + address + ": ", errs::New("not a usable gRPC target"));
  return channel;
}

errs::Error checkControllerPort(std::string_view address) {
  auto split = netport::splitHostPort(address);
  if (!split) return split.error();
  if (!split->port) return {};
  auto checked = netport::parsePort(*split->port);
  return checked ? errs::Error() : checked.error();
}

std::string controllerTarget(const std::string& address) {
  // "dns:///" takes the address as host and port whatever it looks like.
  std::string target = "dns:///";
  for (char c : address) {
    if (c == '%') {
      target += "%25";
    } else {
      target += c;
    }
  }
  return target;
}

}  // namespace peripheral
