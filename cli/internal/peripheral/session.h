// Peripheral sessions on a Station: open a peripheral at its location, pass
// the handle in every call to the peripheral's service, close it on every
// way out. Also the plain connection straight to a controller.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/common.pb.h"

namespace peripheral {

namespace ap = tavrik::appliance::v1;

// How long closing a session may take, also after an interrupt.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The connect time-out of the plain connection to a controller.
inline constexpr std::chrono::seconds kDialTimeout{5};

// One open peripheral on one Station. Closes itself when destroyed unless
// closed before; move-only.
class PeripheralSession {
 public:
  PeripheralSession() = default;
  PeripheralSession(PeripheralSession&& other) noexcept;
  PeripheralSession& operator=(PeripheralSession&& other) noexcept;
  PeripheralSession(const PeripheralSession&) = delete;
  PeripheralSession& operator=(const PeripheralSession&) = delete;
  ~PeripheralSession();

  // Sends Close for the handle on a fresh context that no caller's
  // cancellation reaches, with a copy of Ctx's metadata and a limit of
  // kCloseTimeout; its reply and failure are ignored. Then releases Conn.
  // Runs once; later calls do nothing.
  void Close();

  // A Station request carrying the session's handle in its field
  // `handle`; absent when Open answered without one.
  template <class Req>
  Req request() const {
    Req req;
    if (Handle) *req.mutable_handle() = *Handle;
    return req;
  }

  // One unary call of a Station service on the session's connection and
  // context; the failed call's status error, unwrapped.
  //   session.call(&ap::GpioService::Stub::ReadPin, req, &resp)
  template <class Stub, class Req, class Resp>
  [[nodiscard]] errs::Error call(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                                 const Req& req, Resp* resp) const {
    Stub stub(Conn);
    return callctx::call(Ctx, [&](grpc::ClientContext* c) { return (stub.*fn)(c, req, resp); });
  }

  // The connection every call of the session uses (cloud or controller).
  std::shared_ptr<grpc::Channel> Conn;
  // What Open answered; field 1 of most Station requests.
  std::optional<ap::PeripheralHandle> Handle;
  // The context of every call of the session: the caller's, with its
  // metadata, cancellation and deadline.
  callctx::Context Ctx;

 private:
  friend errs::Result<PeripheralSession> open(std::shared_ptr<grpc::Channel> conn,
                                              const callctx::Context& ctx,
                                              const std::string& location);
  std::function<void()> closeAction_;
};

// Calls PeripheralService.Open for location (no time limit) on conn with
// ctx and gives the session. A failure comes back as
// "PeripheralService.Open: " and the call's status error, and conn is
// released.
errs::Result<PeripheralSession> open(std::shared_ptr<grpc::Channel> conn,
                                     const callctx::Context& ctx, const std::string& location);

// A plaintext connection to the controller at address ("host:port"), made
// when the first call needs it with a TCP connect time-out of kDialTimeout;
// calls on an unreachable controller fail UNAVAILABLE. Fails only for an
// address gRPC cannot use at all or a port checkControllerPort refuses, as
// "dial controller <address>: ...".
// An IPv6 host may carry its interface zone ("[fe80::1%eth0]:7443").
errs::Result<std::shared_ptr<grpc::Channel>> dialController(const std::string& address);

// None when the controller address has no port (a bare host or IPv6
// literal, "[::1]") or one netport::parsePort takes; else its error
// "port %q must be between 1 and 65535", or netport::splitHostPort's for
// what follows "]" when it is not ":" and a port. The port is what follows
// the colon of "host:port" or "[host]:port", so "host:" has an empty one.
errs::Error checkControllerPort(std::string_view address);

// The gRPC target of a controller address: "dns:///" and the address, its
// "%" written "%25" (gRPC decodes the target as a URI, which would read
// "%ab" in a zone such as "%ab12" as one byte).
std::string controllerTarget(const std::string& address);

}  // namespace peripheral
