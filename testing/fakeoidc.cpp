/*
 * A fake OpenID Connect provider for tests, served over TLS on a loopback port with a certificate
 * from TestCA. The constructor binds an httplib SSLServer to a free port, registers five routes
 * through a wrapper that logs each request, and runs the server on a background thread until the
 * destructor stops it. Handlers and the public methods share one Impl: the current user, options,
 * authorization codes, refresh and access tokens, service-account keys and the request log, all
 * guarded by a single mutex, so tests can reconfigure or inspect the provider while it serves.
 * Codes are bound to a PKCE S256 challenge and exchanged at the token endpoint, which also handles
 * refresh and RS256 jwt-bearer assertions. browse acts as a browser: it fetches an authorize URL
 * and follows the 302 to the loopback callback.
 */
#include "testing/fakeoidc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace testkit {
namespace {

using json = nlohmann::json;

// Prints the message and the OpenSSL error queue, then aborts; setup failures in this fixture are
// fatal rather than reported to the caller.
[[noreturn]] void oidcDie(const std::string& what) {
  std::fprintf(stderr, "fakeoidc: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Base64url without padding. The buffer holds 4 chars per 3 input bytes, rounded up, plus the NUL
// that EVP_EncodeBlock writes; e.g. 5 bytes give 8 chars plus NUL, and stripping one '=' leaves 7.
std::string b64url(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // n counts the encoded chars but not the NUL, so this drops the terminator.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Inverse of b64url. Any char outside letters, digits, '-' and '_' is rejected, '=' included, so
// padded input fails; empty input decodes to an empty string.
bool unb64url(std::string s, std::string* out) {
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c)))
      return false;
  }
  // A length of 1 mod 4 cannot come from any byte string.
  if (s.size() % 4 == 1) return false;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  // EVP_DecodeBlock emits 3 bytes per 4 chars and counts padding as zero bytes, so the padding
  // count is subtracted afterwards; e.g. 7 chars get 1 '=', decode to 6 bytes, and are cut to 5.
  out->assign(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// 18 random bytes encode to exactly 24 base64url chars with no padding, placed after the prefix.
std::string randomToken(const char* prefix) {
  unsigned char buf[18];
  if (RAND_bytes(buf, sizeof buf) != 1) oidcDie("RAND_bytes");
  return prefix + b64url(std::string(reinterpret_cast<char*>(buf), sizeof buf));
}

// PKCE S256 transform: base64url of the SHA-256 of the verifier, 43 chars, compared against the
// stored code_challenge.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return b64url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Reads a big-endian key parameter. With pad it is left-padded to that width, which EC coordinates
// need (32 bytes even with leading zeros); otherwise it has the minimal length.
std::string bnBytes(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
    oidcDie(std::string("read key parameter ") + name);
  int len = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

// Signs with SHA-256 in two passes: the first call with no buffer yields the maximum length, the
// second signs and sets the real length, which the resize then applies.
std::string signWith(EVP_PKEY* key, const std::string& alg, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    oidcDie("sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    oidcDie("sign");
  EVP_MD_CTX_free(md);
  sig.resize(len);
  // RS256 signatures are returned as produced; only ES256 needs reshaping from DER.
  if (alg != "ES256") return sig;
  // JWS wants r and s as 32 bytes each, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) oidcDie("decode ECDSA signature");
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// Returns false on any failure, including a key that does not match. The error queue is cleared so
// a failed check leaves nothing behind for later error reports.
bool verifyRS256(EVP_PKEY* key, const std::string& input, const std::string& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

// "RSA" gives a 2048-bit RSA key; any other type gives a P-256 EC key.
PKey generate(const char* type) {
  EVP_PKEY* k = std::string(type) == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) oidcDie(std::string("generate ") + type + " key");
  return PKey(k);
}

// The RSA key in the PKCS#1 PEM form a provider puts in key files.
std::string pkcs1Pem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  // OSSL_ENCODER_to_data allocates the output because data starts null, hence the OPENSSL_free
  // below.
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) oidcDie("encode RSA key");
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return pem;
}

// Percent-encodes everything except RFC 3986 unreserved characters, with uppercase hex; e.g. "a
// b/" becomes "a%20b%2F" (space is never turned into '+').
std::string queryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Wall-clock seconds since the epoch, used for iat, exp and assertion expiry checks.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GET path over TLS from 127.0.0.1:port; the status and the raw Location header.
bool rawGet(int port, const std::string& caFile, const std::string& path, int* status,
            std::string* location, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 5-second receive timeout keeps a stalled server from blocking the read loop indefinitely.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set1_host(ssl, "127.0.0.1");
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  std::string response;
  if (ok) {
    // Connection: close makes the server end the stream after one response, so the read loop stops
    // at end of stream.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    ok = SSL_write(ssl, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
    char buf[4096];
    int n;
    // Reads until SSL_read returns 0 or less, from a close, an error or the timeout; whatever
    // arrived is kept.
    while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
      response.append(buf, static_cast<size_t>(n));
  }
  if (!ok) *error = "TLS request to the provider failed";
  // Cleanup runs on both paths; the error queue is cleared so failures do not linger.
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return false;
  // The status is the number after the first space of the status line; e.g. "HTTP/1.1 302 Found"
  // gives 302, and atoi stops at the following space.
  size_t sp = response.find(' ');
  *status = sp == std::string::npos ? 0 : std::atoi(response.c_str() + sp + 1);
  // Without a blank line, substr with npos keeps the whole response as the head.
  size_t end = response.find("\r\n\r\n");
  std::string head = response.substr(0, end);
  // The search starts at the first CRLF, so the status line is skipped and each header line is
  // read in turn. Names are lowercased to match case-insensitively, leading spaces are trimmed
  // from the value, and a later Location overrides an earlier one.
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon != std::string::npos && name == "location") {
      size_t start = line.find_first_not_of(' ', colon + 1);
      *location = start == std::string::npos ? "" : line.substr(start);
    }
  }
  return true;
}

}  // namespace

// A missing parameter and an empty one both return "".
std::string OIDCRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string OIDCRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Shared provider state. Handlers run on server threads and public methods on the test thread, so
// every field below mu is touched only while it is held.
struct FakeOIDC::Impl {
  const TestCA& ca;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::string clientID = "tavrik-cli";
  // Both signing keys are generated once per provider; their kids "rsa-1" and "ec-1" link idToken
  // headers to the JWKS entries.
  PKey rsa = generate("RSA");
  PKey ec = generate("EC");

  // Mutable so const accessors such as requests and refreshTokenValid can lock it.
  mutable std::mutex mu;
  OIDCUser user;
  OIDCOptions opts;
  // One issued authorization code. challenge is the S256 value from authorize; used blocks a
  // second exchange. Codes are never erased.
  struct Code {
    std::string challenge;
    std::string redirectURI;
    bool used = false;
  };
  std::map<std::string, Code> codes;
  // Tokens are invalidated by clearing the flag, not by removal, so refreshTokenValid can tell an
  // expired token from an unknown one.
  std::map<std::string, bool> refreshTokens;        // token -> still valid
  // Access tokens never expire here; userinfo accepts any token in this map.
  std::map<std::string, std::string> accessTokens;  // token -> subject
  struct ServiceAccount {
    std::string userId;
    PKey key;
  };
  std::map<std::string, ServiceAccount> serviceAccounts;  // by key id
  std::vector<OIDCRequest> log;

  explicit Impl(const TestCA& c) : ca(c) {}

  // Derived from the bound port, so it is meaningful only after the constructor has bound the
  // server.
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Copies method, path, params and headers before the handler runs, so rejected requests are
  // logged too.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(OIDCRequest{req.method, req.path, req.params, req.headers});
  }

  // Callers hold mu.
  std::string idToken() {
    // iat is now; exp is now plus one hour, or 10 minutes in the past when idTokenExpired is set.
    int64_t now = nowSeconds();
    json roles = json::object();
    // Each role maps to an object from org id to org name; e.g. roles {"admin"}, orgID "o1",
    // orgName "Org" give {"admin":{"o1":"Org"}}.
    for (const auto& r : user.roles) roles[r] = {{user.orgID, user.orgName}};
    // aud is always a two-element array: the overridden audience or the client id, then
    // "project-1"; azp uses the same first value.
    json aud =
        json::array({opts.idTokenAudience.empty() ? clientID : opts.idTokenAudience, "project-1"});
    json claims = {{"iss", opts.idTokenIssuer.empty() ? issuer() : opts.idTokenIssuer},
                   {"sub", user.subject},
                   {"aud", aud},
                   {"azp", opts.idTokenAudience.empty() ? clientID : opts.idTokenAudience},
                   {"iat", now},
                   {"exp", opts.idTokenExpired ? now - 600 : now + 3600},
                   {"email", user.email},
                   {"name", user.name},
                   {"urn:zitadel:iam:user:resourceowner:id", user.orgID},
                   {"urn:zitadel:iam:user:resourceowner:name", user.orgName},
                   {"urn:zitadel:iam:org:project:roles", roles}};
    // Only the exact string "ES256" selects the EC key; any other idTokenAlg value signs with
    // RS256.
    bool es = opts.idTokenAlg == "ES256";
    json header = {{"alg", es ? "ES256" : "RS256"}, {"kid", es ? "ec-1" : "rsa-1"}, {"typ", "JWT"}};
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    std::string sig = signWith(es ? ec.get() : rsa.get(), es ? "ES256" : "RS256", input);
    // Flips bits in one signature byte so the token stays well-formed but fails verification.
    if (opts.idTokenBadSignature) sig[sig.size() / 2] ^= 0x5a;
    return input + "." + b64url(sig);
  }

  std::string newAccessToken(const std::string& subject) {
    std::string t = randomToken("at-");
    accessTokens[t] = subject;
    return t;
  }

  std::string newRefreshToken() {
    std::string t = randomToken("rt-");
    refreshTokens[t] = true;
    return t;
  }

  // OAuth error body with error and error_description as JSON.
  static void oauthError(httplib::Response& res, int status, const std::string& code,
                         const std::string& description) {
    res.status = status;
    res.set_content(json{{"error", code}, {"error_description", description}}.dump(),
                    "application/json");
  }

  void tokenReply(httplib::Response& res, const std::string& access, const std::string& refresh,
                  const std::string& id) {
    json body = {{"access_token", access}, {"token_type", "Bearer"}};
    // expires_in appears only for a positive lifetime; empty refresh or id tokens are left out of
    // the reply.
    if (opts.accessTokenLifetime.count() > 0) body["expires_in"] = opts.accessTokenLifetime.count();
    if (!refresh.empty()) body["refresh_token"] = refresh;
    if (!id.empty()) body["id_token"] = id;
    res.set_content(body.dump(), "application/json");
  }

  // Endpoints come from issuer() alone, so an idTokenIssuer override makes token iss differ from
  // discovery.
  void discovery(const httplib::Request&, httplib::Response& res) {
    std::string iss = issuer();
    json doc = {
        {"issuer", iss},
        {"authorization_endpoint", iss + "/oauth/v2/authorize"},
        {"token_endpoint", iss + "/oauth/v2/token"},
        {"userinfo_endpoint", iss + "/oidc/v1/userinfo"},
        {"jwks_uri", iss + "/oauth/v2/keys"},
        {"response_types_supported", {"code"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"grant_types_supported",
         {"authorization_code", "refresh_token", "urn:ietf:params:oauth:grant-type:jwt-bearer"}},
        {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
    res.set_content(doc.dump(), "application/json");
  }

  // Publishes both public keys: RSA n and e at minimal length, EC x and y padded to 32 bytes each.
  void keys(const httplib::Request&, httplib::Response& res) {
    json rsaKey = {{"kty", "RSA"},
                   {"kid", "rsa-1"},
                   {"use", "sig"},
                   {"alg", "RS256"},
                   {"n", b64url(bnBytes(rsa.get(), OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64url(bnBytes(rsa.get(), OSSL_PKEY_PARAM_RSA_E))}};
    json ecKey = {{"kty", "EC"},
                  {"kid", "ec-1"},
                  {"use", "sig"},
                  {"alg", "ES256"},
                  {"crv", "P-256"},
                  {"x", b64url(bnBytes(ec.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                  {"y", b64url(bnBytes(ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
    res.set_content(json{{"keys", {rsaKey, ecKey}}}.dump(), "application/json");
  }

  // A wrong client_id or missing redirect_uri gets a plain 400 and no redirect.
  void authorize(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    std::string redirect = req.get_param_value("redirect_uri");
    if (req.get_param_value("client_id") != clientID || redirect.empty()) {
      res.status = 400;
      res.set_content("unknown client or no redirect_uri", "text/plain");
      return;
    }
    // A configured authorizeState replaces the state the client sent.
    std::string state =
        opts.authorizeState.empty() ? req.get_param_value("state") : opts.authorizeState;
    std::string q;
    // The first pair starts with '?', the rest with '&'; values are escaped, keys are not, and the
    // query is appended to the redirect as is.
    auto add = [&](const std::string& k, const std::string& v) {
      q += (q.empty() ? "?" : "&") + k + "=" + queryEscape(v);
    };
    // Precedence: a forced error, then request validation, then a code unless authorizeOmitsCode
    // is set. State is appended in every case, as "state=" when empty.
    if (!opts.authorizeError.empty()) {
      add("error", opts.authorizeError);
      if (!opts.authorizeErrorDescription.empty())
        add("error_description", opts.authorizeErrorDescription);
    } else if (req.get_param_value("response_type") != "code" ||
               req.get_param_value("code_challenge_method") != "S256" ||
               req.get_param_value("code_challenge").empty()) {
      add("error", "invalid_request");
      add("error_description", "response_type code with an S256 code_challenge is required");
    } else if (!opts.authorizeOmitsCode) {
      std::string code = randomToken("code-");
      // The code keeps the challenge and redirect_uri that the token exchange must match.
      codes[code] = Code{req.get_param_value("code_challenge"), redirect, false};
      add("code", code);
    }
    add("state", state);
    res.status = 302;
    res.set_header("Location", redirect + q);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    // The delay is read under the lock but slept without it, so other requests and test calls are
    // not blocked meanwhile.
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> l(mu);
      delay = opts.tokenDelay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // Relocked for the grant; options may have changed during the sleep.
    std::lock_guard<std::mutex> l(mu);
    std::string grant = req.get_param_value("grant_type");
    if (grant == "authorization_code") {
      auto it = codes.find(req.get_param_value("code"));
      // A used code stays in the map, so a replay gets invalid_grant here.
      if (it == codes.end() || it->second.used) {
        return oauthError(res, 400, "invalid_grant", "unknown or used authorization code");
      }
      if (req.get_param_value("client_id") != clientID ||
          req.get_param_value("redirect_uri") != it->second.redirectURI) {
        return oauthError(res, 400, "invalid_grant", "client or redirect_uri does not match");
      }
      if (s256(req.get_param_value("code_verifier")) != it->second.challenge) {
        return oauthError(res, 400, "invalid_grant", "code_verifier does not match the challenge");
      }
      // Marked used only after every check passes; a failed attempt, such as a wrong verifier,
      // leaves the code exchangeable.
      it->second.used = true;
      std::string refresh = opts.issueRefreshToken ? newRefreshToken() : "";
      return tokenReply(res, newAccessToken(user.subject), refresh, idToken());
    }
    if (grant == "refresh_token") {
      if (req.get_param_value("client_id") != clientID) {
        return oauthError(res, 400, "invalid_client", "unknown client");
      }
      std::string rt = req.get_param_value("refresh_token");
      auto it = refreshTokens.find(rt);
      // Unknown tokens and ones cleared by rotation or expireRefreshTokens are both rejected.
      if (it == refreshTokens.end() || !it->second) {
        return oauthError(res, 400, "invalid_grant", "refresh token is invalid or expired");
      }
      std::string next;
      // Rotation invalidates the presented token and issues a new one. Otherwise the same token is
      // echoed if refreshReturnsRefreshToken is set, else the reply has no refresh_token.
      if (opts.rotateRefreshTokens) {
        it->second = false;
        next = newRefreshToken();
      } else if (opts.refreshReturnsRefreshToken) {
        next = rt;
      }
      std::string id = opts.refreshReturnsIDToken ? idToken() : "";
      return tokenReply(res, newAccessToken(user.subject), next, id);
    }
    // The access token's subject is the service account's user id; no refresh or id token is
    // issued.
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string why;
      std::string subject = checkAssertion(req.get_param_value("assertion"), &why);
      if (subject.empty()) return oauthError(res, 400, "invalid_grant", why);
      return tokenReply(res, newAccessToken(subject), "", "");
    }
    // Also reached when grant_type is missing, with an empty name in the message.
    oauthError(res, 400, "unsupported_grant_type", "grant type " + grant + " is not supported");
  }

  // The service account's user id when the assertion holds; else "" and why.
  std::string checkAssertion(const std::string& jwt, std::string* why) {
    // Splits at the first two dots; any further dot stays in the signature part and makes unb64url
    // fail there.
    size_t a = jwt.find('.');
    size_t b = a == std::string::npos ? a : jwt.find('.', a + 1);
    std::string header, payload, sig;
    if (b == std::string::npos || !unb64url(jwt.substr(0, a), &header) ||
        !unb64url(jwt.substr(a + 1, b - a - 1), &payload) || !unb64url(jwt.substr(b + 1), &sig)) {
      *why = "assertion is not a JWT";
      return "";
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which the is_object checks
    // reject.
    json h = json::parse(header, nullptr, false);
    json c = json::parse(payload, nullptr, false);
    if (!h.is_object() || !c.is_object() || h.value("alg", json()) != "RS256") {
      *why = "assertion must be an RS256 JWT";
      return "";
    }
    // A missing or non-string kid looks up "", which matches no account.
    auto sa =
        serviceAccounts.find(h.value("kid", json()).is_string() ? h["kid"].get<std::string>() : "");
    if (sa == serviceAccounts.end()) {
      *why = "unknown key id";
      return "";
    }
    // The signed input is the header and payload exactly as sent, up to the second dot.
    if (!verifyRS256(sa->second.key.get(), jwt.substr(0, b), sig)) {
      *why = "assertion signature does not verify";
      return "";
    }
    json aud = c.value("aud", json());
    // aud may be a string equal to the issuer or an array that contains it.
    bool audOK = aud == issuer() ||
                 (aud.is_array() && std::find(aud.begin(), aud.end(), issuer()) != aud.end());
    // iss and sub must both be the account's user id, and exp must be a number strictly after now,
    // with no leeway; iat and nbf are not checked.
    if (c.value("iss", json()) != sa->second.userId ||
        c.value("sub", json()) != sa->second.userId || !audOK ||
        !c.value("exp", json()).is_number() || c["exp"].get<int64_t>() <= nowSeconds()) {
      *why = "assertion claims do not hold";
      return "";
    }
    return sa->second.userId;
  }

  // The Bearer prefix must match exactly, one space included.
  void userinfo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    auto it = auth.rfind(prefix, 0) == 0 ? accessTokens.find(auth.substr(prefix.size()))
                                         : accessTokens.end();
    if (it == accessTokens.end()) {
      res.status = 401;
      res.set_content(json{{"error", "invalid_token"}}.dump(), "application/json");
      return;
    }
    json roles = json::object();
    for (const auto& r : user.roles) roles[r] = {{user.orgID, user.orgName}};
    // sub comes from the token's stored subject, but the other claims come from the current user,
    // even for tokens issued to service accounts.
    json claims = {{"sub", it->second},
                   {"email", user.email},
                   {"name", user.name},
                   {"urn:zitadel:iam:user:resourceowner:id", user.orgID},
                   {"urn:zitadel:iam:user:resourceowner:name", user.orgName},
                   {"urn:zitadel:iam:org:project:roles", roles}};
    res.set_content(claims.dump(), "application/json");
  }
};

FakeOIDC::FakeOIDC(const TestCA& ca) : impl_(std::make_unique<Impl>(ca)) {
  Impl* im = impl_.get();
  // Certificate and key files come from the CA's server identity; a load failure is fatal.
  im->server = std::make_unique<httplib::SSLServer>(ca.server().certFile.c_str(),
                                                    ca.server().keyFile.c_str());
  if (!im->server->is_valid()) oidcDie("cannot load the server certificate");
  // Headers and body go out in separate writes; without this each answer
  // waits for the client's delayed acknowledgement.
  im->server->set_tcp_nodelay(true);
  // Wraps a handler so each request is logged before dispatch.
  auto route = [im](void (Impl::*fn)(const httplib::Request&, httplib::Response&)) {
    return [im, fn](const httplib::Request& req, httplib::Response& res) {
      im->record(req);
      (im->*fn)(req, res);
    };
  };
  im->server->Get("/.well-known/openid-configuration", route(&Impl::discovery));
  im->server->Get("/oauth/v2/keys", route(&Impl::keys));
  im->server->Get("/oauth/v2/authorize", route(&Impl::authorize));
  im->server->Post("/oauth/v2/token", route(&Impl::token));
  im->server->Get("/oidc/v1/userinfo", route(&Impl::userinfo));
  // Binds a free port on loopback; port and issuer are fixed from here on.
  im->port = im->server->bind_to_any_port("127.0.0.1");
  if (im->port <= 0) oidcDie("cannot listen on 127.0.0.1");
  // The constructor polls every millisecond until the server runs, so requests made right after
  // construction do not race its start.
  im->thread = std::thread([im] { im->server->listen_after_bind(); });
  while (!im->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop must come before join, since listen_after_bind returns only once stopped.
FakeOIDC::~FakeOIDC() {
  impl_->server->stop();
  impl_->thread.join();
}

std::string FakeOIDC::issuer() const { return impl_->issuer(); }
int FakeOIDC::port() const { return impl_->port; }
const std::string& FakeOIDC::caFile() const { return impl_->ca.caFile(); }
const std::string& FakeOIDC::clientID() const { return impl_->clientID; }

// JSON with the issuer and client id for configuring the client under test.
std::string FakeOIDC::cliConfigJSON() const {
  return json{{"issuer", issuer()}, {"client_id", impl_->clientID}}.dump();
}

// Affects tokens and userinfo answers produced afterwards; stored access tokens keep only their
// subject.
void FakeOIDC::setUser(OIDCUser user) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->user = std::move(user);
}

// The callback runs with the non-recursive mutex held, so it must not call other methods of this
// provider.
void FakeOIDC::configure(const std::function<void(OIDCOptions&)>& change) {
  std::lock_guard<std::mutex> l(impl_->mu);
  change(impl_->opts);
}

// Key generation and PEM encoding run before locking; only registration under the random key id
// needs the mutex.
ServiceAccountKey FakeOIDC::addServiceAccount(const std::string& userId) {
  PKey key = generate("RSA");
  ServiceAccountKey k;
  k.userId = userId;
  k.keyId = randomToken("key-");
  k.privateKeyPem = pkcs1Pem(key.get());
  k.json = json{
      {"type", "serviceaccount"},
      {"keyId", k.keyId},
      {"key", k.privateKeyPem},
      {"userId",
       userId}}.dump();
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->serviceAccounts[k.keyId] = Impl::ServiceAccount{userId, std::move(key)};
  return k;
}

// Mints a valid refresh token directly, without the HTTP flow.
std::string FakeOIDC::issueRefreshToken() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->newRefreshToken();
}

// Mints an access token for the current user's subject.
std::string FakeOIDC::issueAccessToken() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->newAccessToken(impl_->user.subject);
}

std::string FakeOIDC::makeIDToken() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->idToken();
}

// Invalidates every token issued so far; tokens issued afterwards are valid again.
void FakeOIDC::expireRefreshTokens() {
  std::lock_guard<std::mutex> l(impl_->mu);
  for (auto& [token, valid] : impl_->refreshTokens) valid = false;
}

bool FakeOIDC::refreshTokenValid(const std::string& token) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->refreshTokens.find(token);
  return it != impl_->refreshTokens.end() && it->second;
}

// True for any issued access token; these are never invalidated.
bool FakeOIDC::knowsAccessToken(const std::string& token) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->accessTokens.count(token) != 0;
}

// Returns a copy so callers can read it while the server keeps appending.
std::vector<OIDCRequest> FakeOIDC::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log;
}

// Token-endpoint requests with the given grant_type, filtered from one snapshot of the log.
std::vector<OIDCRequest> FakeOIDC::grants(const std::string& grantType) const {
  std::vector<OIDCRequest> out;
  for (const auto& r : requests()) {
    if (r.path == "/oauth/v2/token" && r.param("grant_type") == grantType) out.push_back(r);
  }
  return out;
}

BrowserVisit FakeOIDC::browse(const std::string& authURL) const {
  BrowserVisit v;
  std::string prefix = issuer();
  // Only URLs starting with this provider's issuer are fetched; the rest becomes the request path.
  if (authURL.rfind(prefix, 0) != 0) {
    v.error = "the URL is not at this provider: " + authURL;
    return v;
  }
  // Raw TLS: the redirect must reach the callback exactly as sent (an HTTP
  // client library may decode the Location header).
  std::string location;
  int status = 0;
  if (!rawGet(impl_->port, caFile(), authURL.substr(prefix.size()), &status, &location, &v.error)) {
    return v;
  }
  // Any status other than 302, or a missing Location, is an error; status stays 0 when the
  // response could not be parsed.
  if (status != 302 || location.empty()) {
    v.error = "the provider answered " + std::to_string(status) + " without a redirect";
    return v;
  }
  // callbackURL is kept even if the checks below fail, so errors can show where the redirect
  // pointed.
  v.callbackURL = location;
  // http://localhost:<port>/callback?...: the browser reaches it over loopback.
  const std::string scheme = "http://";
  std::string rest = v.callbackURL.rfind(scheme, 0) == 0 ? v.callbackURL.substr(scheme.size()) : "";
  size_t slash = rest.find('/');
  size_t colon = rest.find(':');
  if (slash == std::string::npos || colon == std::string::npos || colon > slash) {
    v.error = "the redirect is not a loopback http URL: " + v.callbackURL;
    return v;
  }
  int port = std::atoi(rest.substr(colon + 1, slash - colon - 1).c_str());
  httplib::Client cb("127.0.0.1", port);
  cb.set_connection_timeout(5, 0);
  cb.set_read_timeout(5, 0);
  // Sends the path and query exactly as redirected.
  auto page = cb.Get(rest.substr(slash).c_str());
  if (!page) {
    v.error = "GET " + v.callbackURL + ": " + httplib::to_string(page.error());
    return v;
  }
  // Status and body of the callback page go back to the caller; error stays empty on success.
  v.status = page->status;
  v.body = page->body;
  return v;
}

}  // namespace testkit
