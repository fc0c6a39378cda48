// Call contexts: outgoing metadata, a deadline and cancellation that a
// command hands down to its calls. Each with* gives a copy that keeps the
// parent's metadata and cancellation; a deadline only ever moves earlier.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace callctx {

using Clock = std::chrono::steady_clock;
using Metadata = std::vector<std::pair<std::string, std::string>>;

class CancelState;

// A registration made by onDone; removed when destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration();

 private:
  friend class Context;
  std::vector<std::pair<std::weak_ptr<CancelState>, uint64_t>> ids_;
};

class Context {
 public:
  // The empty background context: no metadata, no deadline, never done.
  Context() = default;

  Context withMetadata(const std::string& key, const std::string& value) const;
  // As withMetadata once checkMetadataValue accepts the value (keys ending
  // in "-bin" carry any bytes); otherwise that check's error.
  errs::Result<Context> withCheckedMetadata(const std::string& key, const std::string& value) const;
  Context withTimeout(std::chrono::nanoseconds d) const;
  Context withDeadline(Clock::time_point deadline) const;
  // A child that the returned function cancels (idempotent).
  std::pair<Context, std::function<void()>> withCancel() const;

  const Metadata& metadata() const { return metadata_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  bool cancelled() const;
  bool done() const;
  // Canceled() when cancelled, DeadlineExceeded() past the deadline, else none.
  errs::Error err() const;

  // Waits up to d or until the context is done; true when done.
  bool waitFor(std::chrono::nanoseconds d) const;
  // Runs fn once when the context is cancelled (not at its deadline); at once
  // if it already is. Keep the registration alive as long as fn may run.
  Registration onCancel(std::function<void()> fn) const;

  // Copies metadata and deadline onto a gRPC call and cancels the call when
  // this context is cancelled; keep the registration alive for the call.
  Registration applyTo(grpc::ClientContext& call) const;

 private:
  Metadata metadata_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::shared_ptr<CancelState>> cancels_;
};

// None when gRPC accepts value in a text metadata entry: printable ASCII
// only (0x20-0x7E, spaces included); gRPC aborts the process on any other
// byte. The error names the first fault without quoting the value, which
// may be a secret ("holds a line break", "holds a control character",
// "holds a non-ASCII byte"), for the caller to put after a name.
errs::Error checkMetadataValue(std::string_view value);

// The error of a finished call: none for OK, else its status.
errs::Error statusError(const grpc::Status& status);

// Makes one call on a fresh grpc::ClientContext prepared from ctx:
// fn(grpc::ClientContext*) -> grpc::Status.
template <class Fn>
errs::Error call(const Context& ctx, Fn&& fn) {
  grpc::ClientContext client;
  Registration reg = ctx.applyTo(client);
  return statusError(fn(&client));
}

// A context cancelled when the process receives an interrupt or terminate
// signal. The first call installs the handler.
Context signalContext();

}  // namespace callctx
