/*
 * Verifies and produces the JSON Web Tokens used at sign-in, with OpenSSL doing all the
 * cryptography. The base64url helpers underpin everything else: PKCE values, key-set members,
 * token segments and signatures all pass through them. parseJWKS turns a key-set document into
 * public keys, parseJWS splits a compact token into its parts, and verifyJWS then checks that
 * token against the parsed keys. signRS256 builds the signing input the same way parseJWS reads it
 * back.
 */
#include "cli/internal/cliauth/jose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>

#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

namespace {

// Adapts an OpenSSL free function to unique_ptr, so each handle below is released on every return
// path, including the early error returns.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The last OpenSSL error as text, the queue cleared.
std::string sslError(const char* what) {
  // ERR_get_error takes the oldest queued error. Clearing the queue afterwards keeps leftover
  // entries from showing up in a later message. With nothing queued, only `what` is returned.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// BN_bin2bn reads the bytes as a big-endian unsigned integer, which is how JWK members and the
// ES256 halves are stored. A null result means allocation failed, and callers check for it.
BNPtr toBN(const std::string& bytes) {
  return BNPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// The EVP_PKEY_PUBLIC_KEY selection builds a public-only key from the pushed parameters. On
// success the new key is owned by the returned PKey.
errs::Result<PKey> keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errs::New(sslError("cannot build the public key"));
  }
  return PKey(key);
}

// Fetches a required base64url string member and decodes it. An absent or non-string member gives
// "missing <name>", and decode errors are prefixed with the member name.
errs::Result<std::string> member(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return errs::New(std::string("missing ") + name);
  auto bytes = base64URLDecode(it->get<std::string>());
  if (!bytes.ok()) return errs::Wrap(std::string(name) + ": ", bytes.error());
  return bytes;
}

// Both n and e must decode before any OpenSSL object is built, so a bad member fails before any
// allocation.
errs::Result<PKey> rsaKey(const nlohmann::json& jwk) {
  auto n = member(jwk, "n");
  if (!n.ok()) return n.error();
  auto e = member(jwk, "e");
  if (!e.ok()) return e.error();
  BNPtr bn(toBN(*n)), be(toBN(*e));
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return errs::New(sslError("cannot read the RSA key"));
  }
  return keyFromParams("RSA", bld.get());
}

errs::Result<PKey> p256Key(const nlohmann::json& jwk) {
  auto x = member(jwk, "x");
  if (!x.ok()) return x.error();
  auto y = member(jwk, "y");
  if (!y.ok()) return y.error();
  // 32 bytes is the P-256 coordinate size. Shorter coordinates are rejected rather than
  // left-padded.
  if (x->size() != 32 || y->size() != 32) return errs::New("P-256 coordinates are not 32 bytes");
  // The 0x04 prefix marks an uncompressed SEC1 point, giving 65 bytes: the prefix, then x, then y.
  std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return errs::New(sslError("cannot read the EC key"));
  }
  return keyFromParams("EC", bld.get());
}

// An ES256 signature (r and s, 32 bytes each) in the DER form OpenSSL checks.
errs::Result<std::string> es256ToDER(const std::string& raw) {
  // A JWS carries r and s back to back at fixed width, while OpenSSL's verifier expects a DER
  // ECDSA-Sig-Value, so the two halves are re-encoded.
  if (raw.size() != 64) return errs::New("ES256 signature is not 64 bytes");
  SigPtr sig(ECDSA_SIG_new());
  BNPtr r(toBN(raw.substr(0, 32))), s(toBN(raw.substr(32)));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return errs::New(sslError("cannot read the ES256 signature"));
  }
  // After a successful ECDSA_SIG_set0 the signature object owns r and s. Releasing them here
  // prevents a double free when sig is destroyed.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // Passing a pointer to null makes i2d allocate the output. It is copied into a string and then
  // freed with OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return errs::New(sslError("cannot encode the ES256 signature"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Verifies a SHA-256 digest signature and returns false on any failure, including allocation. The
// error queue is cleared so that a failed check does not leak into a later sslError message.
bool verifyWith(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string jsonStr(const nlohmann::json& obj, const char* key) {
  // A non-object yields "" instead of letting find misbehave on arrays or scalars.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string base64URLEncode(std::string_view data) {
  // Room for 4 characters per started 3-byte group, plus the NUL that EVP_EncodeBlock writes. For
  // 5 bytes that is 9 characters of room; 8 are written, ending in one '=' that is stripped below
  // to leave 7.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    // Switches from the standard alphabet to the URL-safe one.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

errs::Result<std::string> base64URLDecode(std::string_view text) {
  std::string b64(text);
  for (size_t i = 0; i < b64.size(); ++i) {
    char& c = b64[i];
    // '=' fails this test like any other character outside the alphabet, so padded input is
    // rejected.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!ok) return errs::New("illegal base64 data at input byte " + std::to_string(i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // One leftover character carries only 6 bits and cannot form a byte, so such lengths are
  // reported at their last byte.
  if (b64.size() % 4 == 1) {
    return errs::New("illegal base64 data at input byte " + std::to_string(b64.size() - 1));
  }
  // EVP_DecodeBlock needs whole 4-character groups. For example, 7 characters get 1 '=' to make 8,
  // and the buffer holds 6 bytes.
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return errs::New("illegal base64 data");
  // EVP_DecodeBlock counts padded positions as zero bytes in its result, so subtracting pad gives
  // the real length: 6 - 1 = 5 in the example above.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

errs::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return errs::New(sslError("secure random source failed"));
  }
  return out;
}

errs::Result<std::string> generateVerifier() {
  // 32 bytes encode to 43 unpadded characters.
  auto bytes = randomBytes(32);
  if (!bytes.ok()) return bytes.error();
  return base64URLEncode(*bytes);
}

std::string s256Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's text as sent, not the random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

errs::Result<std::vector<JSONWebKey>> parseJWKS(const std::string& json) {
  // With exceptions off, malformed JSON yields a discarded value, which the check below rejects.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return errs::New("key set is not a JSON object with a keys list");
  }
  std::vector<JSONWebKey> keys;
  for (const auto& jwk : doc["keys"]) {
    // Entries that are not objects are ignored rather than failing the whole set.
    if (!jwk.is_object()) continue;
    JSONWebKey k;
    k.kty = jsonStr(jwk, "kty");
    k.kid = jsonStr(jwk, "kid");
    k.alg = jsonStr(jwk, "alg");
    // A key whose "use" is absent is accepted. Any other "use" value, or a non-string one (read as
    // ""), is skipped.
    if (jwk.contains("use") && jsonStr(jwk, "use") != "sig") continue;
    errs::Result<PKey> key = errs::New("unsupported key type");
    if (k.kty == "RSA") {
      key = rsaKey(jwk);
    } else if (k.kty == "EC" && jsonStr(jwk, "crv") == "P-256") {
      key = p256Key(jwk);
    } else {
      // Other key types and curves are skipped silently. A supported key that fails to build,
      // however, fails the whole set at the next check.
      continue;
    }
    if (!key.ok()) return errs::Wrap("key " + textfmt::quote(k.kid) + ": ", key.error());
    k.key = std::move(*key);
    keys.push_back(std::move(k));
  }
  return keys;
}

errs::Result<JWS> parseJWS(const std::string& compact) {
  std::vector<std::string> parts = textfmt::split(compact, ".");
  if (parts.size() != 3) {
    return errs::New("malformed JWT: expected 3 parts, got " + std::to_string(parts.size()));
  }
  JWS jws;
  auto header = base64URLDecode(parts[0]);
  if (!header.ok()) return errs::Wrap("malformed JWT header: ", header.error());
  auto payload = base64URLDecode(parts[1]);
  if (!payload.ok()) return errs::Wrap("malformed JWT payload: ", payload.error());
  auto sig = base64URLDecode(parts[2]);
  if (!sig.ok()) return errs::Wrap("malformed JWT signature: ", sig.error());
  jws.header = nlohmann::json::parse(*header, nullptr, false);
  jws.payload = nlohmann::json::parse(*payload, nullptr, false);
  if (!jws.header.is_object()) return errs::New("malformed JWT: header is not a JSON object");
  if (!jws.payload.is_object()) return errs::New("malformed JWT: payload is not a JSON object");
  // The signing input is the received text, not a re-serialization of the parsed JSON, so
  // verification covers exactly the bytes that were signed.
  jws.signingInput = parts[0] + "." + parts[1];
  jws.signature = std::move(*sig);
  return jws;
}

errs::Error verifyJWS(const JWS& jws, const std::vector<JSONWebKey>& keys) {
  // The header's alg decides the key type. Any alg other than RS256 or ES256, including a missing
  // one, is refused before any key is tried.
  std::string alg = jsonStr(jws.header, "alg");
  std::string kty;
  if (alg == "RS256") {
    kty = "RSA";
  } else if (alg == "ES256") {
    kty = "EC";
  } else {
    return errs::New("unsupported signing algorithm " + textfmt::quote(alg));
  }
  std::string sig = jws.signature;
  // The conversion runs once, before the key loop, so a malformed ES256 signature fails without
  // trying any key.
  if (alg == "ES256") {
    auto der = es256ToDER(sig);
    if (!der.ok()) return der.error();
    sig = std::move(*der);
  }
  std::string kid = jsonStr(jws.header, "kid");
  bool candidate = false;
  for (const JSONWebKey& k : keys) {
    // kid is matched only when the header has one, and alg only when the key declares one. Each
    // remaining key of the right type is tried in order until one verifies.
    if (k.kty != kty || (!kid.empty() && k.kid != kid) || (!k.alg.empty() && k.alg != alg))
      continue;
    candidate = true;
    if (verifyWith(k.key.get(), jws.signingInput, sig)) return {};
  }
  // Separates "no usable key" from "keys found but none verified", because the two call for
  // different remedies.
  if (!candidate) {
    return errs::New("no " + alg + " key with id " + textfmt::quote(kid) +
                     " in the provider's key set");
  }
  return errs::New("signature does not verify");
}

errs::Result<PKey> parsePrivateKeyPEM(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No password callback is passed to the PEM reader.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return errs::New(sslError("no PEM private key"));
  return PKey(key);
}

errs::Result<std::string> signRS256(EVP_PKEY* key, nlohmann::json header,
                                    const nlohmann::json& claims) {
  // Keys of any other type are refused up front, before any encoding or signing.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return errs::New("the key is not an RSA key");
  // header is taken by value, so the caller's JSON is untouched. Any alg already in it is
  // overwritten.
  header["alg"] = "RS256";
  std::string input = base64URLEncode(header.dump()) + "." + base64URLEncode(claims.dump());
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature length.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return errs::New(sslError("cannot sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return errs::New(sslError("cannot sign"));
  }
  // The second call stores the actual length, which may be smaller than the reported maximum.
  sig.resize(len);
  return input + "." + base64URLEncode(sig);
}

}  // namespace cliauth
