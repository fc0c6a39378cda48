// The run's cloud session: the credential, the TLS channel and the call
// context (bearer token, organisation override, cancelled by Ctrl+C and
// SIGTERM), made once on first use and shared by every call of the run.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "cli/internal/callctx/callctx.h"
#include "common/pkg/errs/errs.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tavrik {

class AccountStore;

// A TLS channel to a cloud address ("host:port") with the process's trust roots.
errs::Result<std::shared_ptr<grpc::Channel>> dialCloud(const std::string& address);

class CloudSession {
 public:
  // base gives the context every call descends from (the signal context
  // when the command handles signals).
  CloudSession(AccountStore& accounts, std::function<callctx::Context()> base);
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  // Resolves the credential and dials, once; later calls give the first result.
  [[nodiscard]] errs::Error open();
  // After a successful open: the channel, the bearer token, the server.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::string& token() const { return token_; }
  const std::string& server() const { return server_; }
  // The calls' context: authorization, the organisation override, and
  // cancellation by the signal context. Opens the session.
  errs::Result<callctx::Context> context();
  // base with authorization and the organisation override appended, each
  // value checked first. Opens the session.
  errs::Result<callctx::Context> authorize(const callctx::Context& base);
  // The organisation id of the override in force, or "" (none with an API key).
  std::string orgOverrideID();
  // Adds X-Tavrik-Org-Override to an HTTP request's headers when an
  // override is in force.
  void setOrgOverrideHeader(std::map<std::string, std::string>& headers);

  // A client of one service (tavrik::v1::AdminService::Stub, ...), made
  // once. Opens the session.
  template <class Stub>
  errs::Result<Stub*> stub() {
    auto it = stubs_.find(std::type_index(typeid(Stub)));
    if (it != stubs_.end()) return static_cast<Stub*>(it->second.get());
    if (auto err = open()) return err;
    auto made = std::make_shared<Stub>(channel_);
    Stub* raw = made.get();
    stubs_.emplace(std::type_index(typeid(Stub)), std::move(made));
    return raw;
  }

  // One unary call whose answer stays in its wire form, for answers too
  // large to build as messages (a query's rows, read in place): path is the
  // full method name ("/tavrik.v1.AdminService/QueryData"). Errors as call's.
  [[nodiscard]] errs::Error callRaw(std::string_view method, const std::string& path,
                                    const google::protobuf::MessageLite& req,
                                    grpc::ByteBuffer* reply,
                                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  // One unary call: an error is "<method>: <cause>", except that a session
  // that cannot open gives its own error.
  //   cloud.call("ListAppliances", &AdminService::Stub::ListAppliances, req, &resp);
  template <class Stub, class Req, class Resp>
  [[nodiscard]] errs::Error call(std::string_view method,
                                 grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                                 const Req& req, Resp* resp,
                                 std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) {
    auto client = stub<Stub>();
    if (!client) return client.error();
    auto ctx = context();
    if (!ctx) return ctx.error();
    callctx::Context c = timeout.count() > 0 ? ctx->withTimeout(timeout) : *ctx;
    errs::Error err =
        callctx::call(c, [&](grpc::ClientContext* cc) { return ((*client)->*fn)(cc, req, resp); });
    return named(method, std::move(err));
  }

 private:
  static errs::Error named(std::string_view method, errs::Error err);

  AccountStore& accounts_;
  std::function<callctx::Context()> base_;
  bool opened_ = false;
  errs::Error openErr_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
  std::string server_;
  bool apiKey_ = false;
  std::string account_;
  std::map<std::type_index, std::shared_ptr<void>> stubs_;
};

// Every page of a paged list: page(token) fetches one page and gives the
// next page's token; "" for the first page and at the end. A token seen
// before ends the walk too.
[[nodiscard]] errs::Error followPages(
    const std::function<errs::Result<std::string>(const std::string& token)>& page);

}  // namespace tavrik
