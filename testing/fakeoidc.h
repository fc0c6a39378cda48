// An in-process fake of the OpenID Connect identity provider (ZITADEL's paths)
// on 127.0.0.1 over TLS with the test CA: discovery, JWKS from keys made at
// start, an authorisation endpoint that redirects to the client's callback, a
// token endpoint (authorization_code with PKCE S256, refresh_token,
// jwt-bearer), and userinfo. Every request is recorded.
//
//   testkit::FakeOIDC idp;
//   setenv("SSL_CERT_FILE", idp.caFile().c_str(), 1);
//   cloud.setCliConfig(idp.cliConfigJSON());
//   ... StartBrowserFlow(...) ...
//   auto page = idp.browse(flow->AuthURL);   // the user's browser
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/testca.h"

namespace testkit {

// Who signs in: the claims of ID tokens and of userinfo.
struct OIDCUser {
  std::string subject = "user-1";
  std::string email = "ada@example.com";
  std::string name = "Ada Lovelace";
  std::string orgID = "org-1";
  std::string orgName = "Acme Corp";
  std::vector<std::string> roles = {"org_user"};  // keys of the project-roles claim
};

// How the provider answers; change with FakeOIDC::configure.
struct OIDCOptions {
  std::chrono::seconds accessTokenLifetime{3600};  // 0: the answer has no expires_in
  bool issueRefreshToken = true;                   // at the code exchange
  bool refreshReturnsRefreshToken = true;          // the same one unless rotating
  bool rotateRefreshTokens = false;  // a refresh retires the used token and issues a new one
  bool refreshReturnsIDToken = true;
  std::string idTokenAlg = "RS256";  // or "ES256"
  // ID tokens made wrong on purpose.
  std::string idTokenIssuer;    // "" : the issuer
  std::string idTokenAudience;  // "" : the client id
  bool idTokenExpired = false;
  bool idTokenBadSignature = false;
  // The authorisation endpoint's redirect.
  std::string authorizeError;  // sends error (and the description) instead of a code
  std::string authorizeErrorDescription;
  bool authorizeOmitsCode = false;
  std::string authorizeState;  // "" : the client's state, echoed
  // Waits this long before answering the token endpoint.
  std::chrono::milliseconds tokenDelay{0};
};

// A service account's key as the provider issues it.
struct ServiceAccountKey {
  std::string userId;
  std::string keyId;
  std::string privateKeyPem;  // PKCS#1 RSA
  std::string json;  // the key file: {"type":"serviceaccount","keyId":..,"key":..,"userId":..}
};

// One request as recorded: query and form parameters together.
struct OIDCRequest {
  std::string method;
  std::string path;
  httplib::Params params;
  httplib::Headers headers;

  std::string param(const std::string& name) const;
  std::string header(const std::string& name) const;
};

// What the fake browser saw at the callback.
struct BrowserVisit {
  std::string callbackURL;  // where the provider redirected to
  int status = 0;           // of the callback page; 0 when it could not be fetched
  std::string body;
  std::string error;  // why the visit stopped early
};

class FakeOIDC {
 public:
  // Starts serving at once; set-up failures abort the test program.
  explicit FakeOIDC(const TestCA& ca = TestCA::shared());
  ~FakeOIDC();
  FakeOIDC(const FakeOIDC&) = delete;
  FakeOIDC& operator=(const FakeOIDC&) = delete;

  // "https://127.0.0.1:<port>"
  std::string issuer() const;
  int port() const;
  const std::string& caFile() const;
  const std::string& clientID() const;
  // {"issuer":..,"client_id":..} for FakeCloud::setCliConfig.
  std::string cliConfigJSON() const;

  void setUser(OIDCUser user);
  void configure(const std::function<void(OIDCOptions&)>& change);

  // A new service account that the jwt-bearer grant accepts.
  ServiceAccountKey addServiceAccount(const std::string& userId);

  // Tokens as if a sign-in had happened, for tests that write auth.json.
  std::string issueRefreshToken();
  std::string issueAccessToken();
  // An ID token of the current user, signed as configured.
  std::string makeIDToken();
  // Every refresh token known so far stops working (as when it expires).
  void expireRefreshTokens();

  // Refresh tokens that were valid at some time and are valid now.
  bool refreshTokenValid(const std::string& token) const;
  // Whether the access token is one this provider handed out.
  bool knowsAccessToken(const std::string& token) const;

  std::vector<OIDCRequest> requests() const;
  // Token-endpoint requests of one grant type.
  std::vector<OIDCRequest> grants(const std::string& grantType) const;

  // The user's browser: GET the authorisation URL, then follow its redirect
  // to the loopback callback and fetch that page.
  BrowserVisit browse(const std::string& authURL) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
