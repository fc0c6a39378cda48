// JSON Web Tokens as sign-in needs them: base64url, PKCE, the provider's key
// set, checking an RS256 or ES256 signature, and signing an RS256 assertion.
// All cryptography is OpenSSL's.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace cliauth {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A JSON object's string member; "" when absent or not a string.
std::string jsonStr(const nlohmann::json& obj, const char* key);

// base64url without padding.
std::string base64URLEncode(std::string_view data);
// Rejects padding and characters outside the base64url alphabet.
errs::Result<std::string> base64URLDecode(std::string_view text);

// n bytes from the secure random source.
errs::Result<std::string> randomBytes(size_t n);
// A PKCE code verifier: 32 random bytes, base64url (43 characters).
errs::Result<std::string> generateVerifier();
// The S256 challenge of a verifier.
std::string s256Challenge(const std::string& verifier);

// One public key of a JWKS.
struct JSONWebKey {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // may be empty
  PKey key;
};

// The RSA and P-256 keys of a JWKS document; other keys are skipped.
errs::Result<std::vector<JSONWebKey>> parseJWKS(const std::string& json);

// A compact JWS split and decoded.
struct JWS {
  nlohmann::json header;
  nlohmann::json payload;
  std::string signingInput;  // header "." payload, as received
  std::string signature;     // raw bytes
};
errs::Result<JWS> parseJWS(const std::string& compact);

// Checks the signature with a key of the set (matching kid when the header has
// one); only RS256 and ES256 are accepted.
errs::Error verifyJWS(const JWS& jws, const std::vector<JSONWebKey>& keys);

// A private key from PEM text (PKCS#1 or PKCS#8).
errs::Result<PKey> parsePrivateKeyPEM(const std::string& pem);
// header.payload.signature with alg RS256 (added to the header).
errs::Result<std::string> signRS256(EVP_PKEY* key, nlohmann::json header,
                                    const nlohmann::json& claims);

}  // namespace cliauth
