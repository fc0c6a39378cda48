// The OpenID Connect relying party of sign-in: provider discovery at the
// issuer, the authorisation URL, the token grants with ID-token checks, and
// userinfo. Public client (no secret); PKCE is added by the caller.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/callctx/callctx.h"
#include "cli/internal/cliauth/http.h"
#include "common/pkg/errs/errs.h"

namespace cliauth {

// Every request to the identity provider gives up after this long.
inline constexpr std::chrono::seconds kProviderRequestTimeout{30};

// A token endpoint's answer.
struct TokenResponse {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  std::string idToken;
  std::optional<int64_t> expiresIn;  // seconds
};

class RelyingParty {
 public:
  // Fetches the provider's metadata at issuer/.well-known/openid-configuration.
  static errs::Result<RelyingParty> discover(const callctx::Context& ctx, const std::string& issuer,
                                             const std::string& clientID,
                                             std::string redirectURI = {},
                                             std::vector<std::string> scopes = {});

  const std::string& issuer() const { return issuer_; }
  const std::string& tokenEndpoint() const { return tokenEndpoint_; }

  // The authorisation URL with response_type=code, the state and extra parameters.
  std::string authCodeURL(const std::string& state,
                          const std::vector<std::pair<std::string, std::string>>& extra) const;
  // The authorization_code grant; the ID token of the answer is required and verified.
  errs::Result<TokenResponse> exchangeCode(const callctx::Context& ctx, const std::string& code,
                                           const std::string& verifier) const;
  // The refresh_token grant; an ID token in the answer is verified.
  errs::Result<TokenResponse> refresh(const callctx::Context& ctx,
                                      const std::string& refreshToken) const;
  // The userinfo claims; their subject must be the expected one when that is given.
  errs::Result<nlohmann::json> userinfo(const callctx::Context& ctx, const std::string& accessToken,
                                        const std::string& tokenType,
                                        const std::string& subject) const;
  // Signature (against the provider's JWKS), issuer, audience and expiry.
  errs::Error verifyIDToken(const callctx::Context& ctx, const std::string& raw) const;

 private:
  errs::Result<TokenResponse> tokenRequest(
      const callctx::Context& ctx,
      const std::vector<std::pair<std::string, std::string>>& form) const;

  HttpClient http_;
  std::string issuer_;
  std::string clientID_;
  std::string redirectURI_;
  std::vector<std::string> scopes_;
  std::string authEndpoint_;
  std::string tokenEndpoint_;
  std::string userinfoEndpoint_;
  std::string jwksURI_;
};

// A token endpoint's answer; an error answer reads
// `the identity provider refused: "invalid_grant" "description"`.
errs::Result<TokenResponse> parseTokenResponse(const HttpResponse& resp);

}  // namespace cliauth
