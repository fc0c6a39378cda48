#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "cli/internal/trustroots/trustroots.h"

namespace trustroots {
namespace {

namespace gx = grpc::experimental;

// Checks the server's chain and the channel's target host once the
// handshake is done; gRPC's own check is off.
class ServerCheck final : public gx::ExternalCertificateVerifier {
 public:
  explicit ServerCheck(std::shared_ptr<const Roots> roots) : roots_(std::move(roots)) {}

  bool Verify(gx::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* status) override {
    grpc::string_ref target = request->target_name();
    grpc::string_ref chain = request->peer_cert_full_chain();
    errs::Error err;
    if (target.empty()) {
      err = errs::New("tls: failed to verify certificate: no host name to check it against");
    } else {
      err = roots_->verifyPem(std::string_view(chain.data(), chain.size()),
                              std::string_view(target.data(), target.size()));
    }
    *status = err ? grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.text()) : grpc::Status::OK;
    return true;
  }

  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<const Roots> roots_;
};

// gRPC loads its default roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH or the
// system's bundle) unless it is given some, though with its own check off it
// never uses them. It is given this self-signed certificate instead, whose
// key was thrown away when it was made: it signs nothing.
constexpr const char* kPlaceholderRoot =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUTwi4xUE/GCyCnq3AmX8l9aqGV6EwCgYIKoZIzj0EAwIw\n"
    "HTEbMBkGA1UEAwwSdGF2cmlrIHBsYWNlaG9sZGVyMCAXDTI2MTIxNDIwMDU1MFoY\n"
    "DzIxMjYxMTIwMjAwNTUwWjAdMRswGQYDVQQDDBJ0YXZyaWsgcGxhY2Vob2xkZXIw\n"
    "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASLKs+E67Yh1NaXplmV5KOkyxWRG+A3\n"
    "2cEknwfF3k6erzMIu+ysTJElZruxVIRnq/rEO9pPCeQ+emrZfyRlnQano1MwUTAd\n"
    "BgNVHQ4EFgQUd+mYcia7Wsi8kLhEM0c3UtQUWNYwHwYDVR0jBBgwFoAUd+mYcia7\n"
    "Wsi8kLhEM0c3UtQUWNYwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF\n"
    "AiAruKmD8HAzr0yMd74MqaMMMMnueivJpluqcJMoDZ/vnwIhAKgKW2n5/UvUyPjd\n"
    "m9JDcVw4lklYiN3HJF0cXDHEa8vq\n"
    "-----END CERTIFICATE-----\n";

}  // namespace

std::shared_ptr<grpc::ChannelCredentials> channelCredentials(std::shared_ptr<const Roots> roots) {
  gx::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(
      std::make_shared<gx::StaticDataCertificateProvider>(kPlaceholderRoot));
  opts.watch_root_certs();
  opts.set_verify_server_certs(false);
  opts.set_certificate_verifier(
      gx::ExternalCertificateVerifier::Create<ServerCheck>(std::move(roots)));
  return gx::TlsCredentials(opts);
}

}  // namespace trustroots
