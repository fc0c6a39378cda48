// The certificates the client trusts for TLS to the cloud, and the check of
// a server's certificate chain against them.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace grpc {
class ChannelCredentials;
}

namespace trustroots {

// Trust roots as OpenSSL reads them: the file SSL_CERT_FILE names (else the
// first readable bundle of the system store) and the hashed names
// ("<subject hash>.N", as `openssl rehash` makes them) in the folders of
// SSL_CERT_DIR (colon-separated; else the system's certificate folders).
// Nothing is read up front: a check reads the folder entries of the issuers
// it needs, and the file only when the folders cannot complete the chain.
class Roots {
 public:
  // files: the bundle candidates, the first readable one used.
  Roots(std::vector<std::string> files, std::vector<std::string> dirs);
  ~Roots();
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  // The roots the environment names now.
  static std::shared_ptr<const Roots> fromEnvironment();

  // None when the server's chain (leaf first, then the certificates the
  // server sent with it) leads to a trusted certificate, every certificate is
  // valid now and fit for a TLS server, and the leaf is valid for host (a DNS
  // name or an IP address, [brackets] allowed; "" leaves the name
  // unchecked). Otherwise "tls: failed to verify certificate: x509: ...".
  errs::Error verify(X509* leaf, STACK_OF(X509) * sent, std::string_view host) const;
  // The same for a chain as PEM text, leaf first.
  errs::Error verifyPem(std::string_view chainPem, std::string_view host) const;

  // The X509_V_ERR_* code and error of a check; code 0 when it passes.
  struct Outcome {
    int code = 0;
    errs::Error err;
  };
  Outcome check(X509* leaf, STACK_OF(X509) * sent, std::string_view host) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The roots of this process, as the environment named them at first use.
const std::shared_ptr<const Roots>& processRoots();

// TLS credentials for a gRPC channel: the server's chain and the channel's
// target host are checked with roots, and a failed check fails the
// connection. gRPC's own root store is never read.
std::shared_ptr<grpc::ChannelCredentials> channelCredentials(std::shared_ptr<const Roots> roots);

// Makes ctx's connections check the server's chain with roots in place of
// ctx's certificate store; the host name is left to the caller (libcurl
// checks it itself). roots must outlive ctx.
void checkChainsWith(SSL_CTX* ctx, const Roots& roots);

}  // namespace trustroots
