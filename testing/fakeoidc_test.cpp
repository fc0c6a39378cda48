/*
 * Tests the fake OpenID provider over real TLS. The fixture dials the provider's port using its CA
 * file, checks the server certificate, and drives the authorisation and token endpoints directly,
 * as a client would. Helpers build the PKCE S256 challenge from a verifier (SHA-256, then unpadded
 * base64url), so an authorisation request can be paired with a later token request. The tests
 * cover a code exchange with a wrong and then a right verifier followed by reuse of the code,
 * one-time rotated refresh tokens, and a jwt-bearer assertion with a bogus signature, plus a
 * userinfo call with an unknown token.
 */
#include "testing/fakeoidc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace testkit {
namespace {

// Unpadded base64url. EVP_EncodeBlock writes standard base64 plus a terminating NUL, so the buffer
// allows 4 characters per 3 input bytes, rounded up, plus one. For example, 32 bytes need 44
// characters plus the NUL, which is 45.
std::string b64url(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The returned length leaves out the NUL, so resizing drops it before the '=' padding is
  // stripped and '+' and '/' are mapped.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The S256 challenge: a 32-byte SHA-256 digest encodes to 44 base64 characters with one '=', which
// leaves 43 after stripping.
std::string challengeOf(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return b64url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

class FakeOIDCTest : public ::testing::Test {
 protected:
  // idp is declared before client_, so it is constructed first and its port and CA file are ready
  // when client_ is built here.
  FakeOIDCTest() : client_("127.0.0.1", idp.port()) {
    client_.set_ca_cert_path(idp.caFile().c_str());
    client_.enable_server_certificate_verification(true);
  }

  // A code for the challenge of verifier, as the authorisation redirect carries it.
  std::string authorize(const std::string& verifier) {
    // The redirect URI points at port 1 and is never visited; the test only reads the Location
    // header of the 302.
    httplib::Params q = {{"client_id", idp.clientID()},
                         {"redirect_uri", "http://localhost:1/callback"},
                         {"response_type", "code"},
                         {"state", "s"},
                         {"code_challenge", challengeOf(verifier)},
                         {"code_challenge_method", "S256"}};
    auto res = client_.Get("/oauth/v2/authorize", q, httplib::Headers{});
    EXPECT_TRUE(res && res->status == 302);
    if (!res) return "";
    std::string loc = res->get_header_value("Location");
    // Takes the text after "code=" up to the next '&'. When there is no '&', find returns npos,
    // the length wraps to a huge value, and substr clamps it to the end of the string.
    size_t at = loc.find("code=");
    return at == std::string::npos ? "" : loc.substr(at + 5, loc.find('&', at) - at - 5);
  }

  // The token endpoint's answer: status and body.
  std::pair<int, nlohmann::json> token(const httplib::Params& form) {
    auto res = client_.Post("/oauth/v2/token", form);
    // With no response (a connection or TLS failure) the status is 0 and the body is a null JSON
    // value.
    if (!res) return {0, {}};
    // Parsing with exceptions off gives a discarded value for a non-JSON body instead of throwing.
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  FakeOIDC idp;
  httplib::SSLClient client_;
};

TEST_F(FakeOIDCTest, CodeExchangeChecksPKCEAndUsesACodeOnce) {
  const std::string verifier = "a-verifier-of-enough-length-for-pkce-0123456789";
  std::string code = authorize(verifier);
  ASSERT_FALSE(code.empty());
  httplib::Params form = {{"grant_type", "authorization_code"},
                          {"code", code},
                          {"client_id", idp.clientID()},
                          {"redirect_uri", "http://localhost:1/callback"},
                          {"code_verifier", "some-other-verifier"}};
  // The wrong verifier is rejected here, yet the same code still succeeds below, so a failed PKCE
  // check does not use up the code.
  auto [status, body] = token(form);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "invalid_grant");

  // Params is a multimap, so the old verifier must be erased first; otherwise both values would be
  // sent.
  form.erase("code_verifier");
  form.emplace("code_verifier", verifier);
  std::tie(status, body) = token(form);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_TRUE(body.contains("refresh_token"));
  EXPECT_TRUE(body.contains("id_token"));
  // The successful exchange consumed the code, so replaying the identical form fails.
  std::tie(status, body) = token(form);
  EXPECT_EQ(status, 400);
}

TEST_F(FakeOIDCTest, RotatedRefreshTokensWorkOnce) {
  // With rotation on, the first refresh returns a new token and retires the one it used. Resending
  // the same form is then invalid_grant, and both attempts are still recorded under the
  // refresh_token grant.
  idp.configure([](OIDCOptions& o) { o.rotateRefreshTokens = true; });
  std::string first = idp.issueRefreshToken();
  httplib::Params form = {
      {"grant_type", "refresh_token"}, {"refresh_token", first}, {"client_id", idp.clientID()}};
  auto [status, body] = token(form);
  ASSERT_EQ(status, 200);
  EXPECT_NE(body["refresh_token"], first);
  std::tie(status, body) = token(form);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "invalid_grant");
  EXPECT_EQ(idp.grants("refresh_token").size(), 2u);
}

TEST_F(FakeOIDCTest, JWTBearerNeedsTheServiceAccountsSignature) {
  ServiceAccountKey sa = idp.addServiceAccount("sa-1");
  // The kid names the registered key, and the claims are well formed and unexpired (10 minutes
  // ahead), so only the signature can fail.
  nlohmann::json header = {{"alg", "RS256"}, {"kid", sa.keyId}};
  nlohmann::json claims = {
      {"iss", "sa-1"}, {"sub", "sa-1"}, {"aud", {idp.issuer()}}, {"exp", time(nullptr) + 600}};
  std::string signingInput = b64url(header.dump()) + "." + b64url(claims.dump());
  auto [status, body] = token({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                               {"assertion", signingInput + "." + b64url("not a signature")}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error_description"], "assertion signature does not verify");

  // A bearer token the provider never issued gets 401 from userinfo.
  auto res = client_.Get("/oidc/v1/userinfo", httplib::Headers{{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace testkit
