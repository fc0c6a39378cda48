// The certificates the client trusts for TLS to the cloud.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"

namespace trustroots {

// Reads the trust roots now: the file SSL_CERT_FILE names, else the first
// readable file of the system store, plus every file in the folders of
// SSL_CERT_DIR (colon-separated), else in the system's certificate folders.
// A file reached by several names (links, the bundle inside a folder) is
// read once. The result is one PEM bundle, each certificate once, for
// grpc::SslCredentialsOptions::pem_root_certs or CURLOPT_CAINFO_BLOB. It is
// an error when no certificate is found: gRPC would take an empty bundle as
// "use your own defaults".
errs::Result<std::string> loadTrustRoots();

// The same, read once per process on first use.
const errs::Result<std::string>& trustRoots();

}  // namespace trustroots
