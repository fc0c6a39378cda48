#include "cli/internal/cmdutil/cloud.h"

#include <google/protobuf/message_lite.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <mutex>
#include <set>

#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/credential.h"
#include "cli/internal/cmdutil/accounts.h"
#include "cli/internal/lazyssl/lazyssl.h"
#include "cli/internal/trustroots/trustroots.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr int kMaxCloudReply = 256 * 1024 * 1024;

}  // namespace

errs::Result<std::shared_ptr<grpc::Channel>> dialCloud(const std::string& address) {
  // TLS is the first use of OpenSSL here: a missing library as an error.
  if (auto err = lazyssl::load(); !err.ok()) return err;
  // gRPC starts once and stays up until the process ends: its shutdown when
  // the last channel goes sleeps and joins threads, for nothing at exit.
  static const bool started = (grpc_init(), true);
  (void)started;
  grpc::ChannelArguments args;
  // A query's answer of 10000 rows passes gRPC's default of 4 MiB.
  args.SetMaxReceiveMessageSize(kMaxCloudReply);
  auto channel = grpc::CreateCustomChannel(
      "dns:///" + address, trustroots::channelCredentials(trustroots::processRoots()), args);
  if (!channel) return errs::New("dial " + address + ": cannot create the channel");
  return channel;
}

CloudSession::CloudSession(AccountStore& accounts, std::function<callctx::Context()> base)
    : accounts_(accounts), base_(std::move(base)) {}

CloudSession::~CloudSession() {
  if (!channel_) return;
  // The last session's channel stays open until the process ends: closing
  // it stops gRPC's event engine, which joins its threads.
  static std::mutex mu;
  static auto* kept = new std::shared_ptr<grpc::Channel>();
  stubs_.clear();
  std::lock_guard<std::mutex> lock(mu);
  *kept = std::move(channel_);
}

errs::Error CloudSession::open() {
  if (opened_) return openErr_;
  opened_ = true;
  auto cred = cliauth::ResolveCredential(base_());
  if (!cred) return openErr_ = cred.error();
  auto channel = dialCloud(cliauth::DialAddress(cred->Server));
  if (!channel) return openErr_ = channel.error();
  channel_ = *channel;
  token_ = cred->Token;
  server_ = cred->Server;
  apiKey_ = cred->NonInteractive;
  account_ = cred->AccountName;
  return {};
}

std::string CloudSession::orgOverrideID() {
  if (cliauth::APIKeyFromEnv().second) return "";
  const auto& sel = accounts_.orgOverride();
  if (!sel || !sel->has_value()) return "";
  return (*sel)->ID;
}

void CloudSession::setOrgOverrideHeader(std::map<std::string, std::string>& headers) {
  std::string id = orgOverrideID();
  if (!id.empty()) headers["X-Tavrik-Org-Override"] = id;
}

errs::Result<callctx::Context> CloudSession::authorize(const callctx::Context& base) {
  if (auto err = open()) return err;
  // gRPC aborts the process on a header value it refuses, so each is checked
  // first; the message names where the value came from, never the value.
  auto out = base.withCheckedMetadata("authorization", "Bearer " + token_);
  if (!out) {
    if (apiKey_) {
      return errs::User("TAVRIK_API_KEY " + out.error().text() +
                        ": set it to the API key alone, as it was issued");
    }
    return errs::User("the stored access token of account " + textfmt::quote(account_) + " " +
                      out.error().text() + ": run 'tavrik auth login' again");
  }
  std::string org = orgOverrideID();
  if (org.empty()) return out;
  auto withOrg = out->withCheckedMetadata("x-tavrik-org-override", org);
  if (!withOrg) {
    return errs::User("the organization override " + withOrg.error().text() +
                      ": run 'tavrik auth org --clear' and choose it again");
  }
  return withOrg;
}

errs::Result<callctx::Context> CloudSession::context() { return authorize(base_()); }

errs::Error CloudSession::callRaw(std::string_view method, const std::string& path,
                                  const google::protobuf::MessageLite& req, grpc::ByteBuffer* reply,
                                  std::chrono::nanoseconds timeout) {
  auto ctx = context();
  if (!ctx) return ctx.error();
  callctx::Context c = timeout.count() > 0 ? ctx->withTimeout(timeout) : *ctx;
  std::string bytes = req.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  errs::Error err = callctx::call(c, [&](grpc::ClientContext* cc) {
    grpc::GenericStub stub(channel_);
    grpc::CompletionQueue cq;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(cc, path, request, &cq);
    call->StartCall();
    call->Finish(reply, &status, &status);
    void* tag = nullptr;
    bool ok = false;
    const bool done = cq.Next(&tag, &ok) && ok;
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (!done) return grpc::Status(grpc::StatusCode::INTERNAL, "the call did not complete");
    return status;
  });
  return named(method, std::move(err));
}

errs::Error CloudSession::named(std::string_view method, errs::Error err) {
  if (!err) return err;
  return errs::Wrap(std::string(method) + ": ", err);
}

errs::Error followPages(
    const std::function<errs::Result<std::string>(const std::string& token)>& page) {
  std::set<std::string> seen;
  std::string token;
  for (;;) {
    auto next = page(token);
    if (!next) return next.error();
    // A token seen before would only lead round the same pages again.
    if (next->empty() || !seen.insert(*next).second) return {};
    token = *next;
  }
}

}  // namespace tavrik
