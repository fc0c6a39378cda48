// The SHA-256 of data as 64 lower-case hex digits, as the file store and
// bundles name files.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "common/pkg/textfmt/textfmt.h"

namespace testing_support {

inline std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return textfmt::lowerHex({reinterpret_cast<const char*>(md), len});
}

}  // namespace testing_support
