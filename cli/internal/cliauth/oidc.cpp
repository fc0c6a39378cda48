/*
 * Turns an OpenID Connect issuer URL into a relying party and runs the sign-in exchanges against
 * it. discover fetches the provider metadata, checks that the issuer matches and checks each
 * endpoint's transport, then stores the endpoints in the RelyingParty; every other method is const
 * and reads only what discover stored. authCodeURL builds the URL the browser opens. exchangeCode
 * and refresh post a form through tokenRequest, turn the reply into a TokenResponse with
 * parseTokenResponse, and hand any ID token to verifyIDToken. verifyIDToken checks the signature
 * against keys fetched from jwks_uri and then checks the issuer, audience, authorized party and
 * expiry claims.
 */
#include "cli/internal/cliauth/oidc.h"

#include "cli/internal/cliauth/jose.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

namespace {

// Drops every trailing slash, so "a/", "a//" and "a" all become "a"; this keeps the well-known
// path from getting a double slash and lets issuers that differ only by a trailing slash compare
// equal.
std::string trimIssuerSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Trims whitespace and caps the text at 200 characters plus "..." so a long error page does not
// flood the message; a 500-character body comes out as 203 characters.
std::string shorten(std::string_view s) {
  std::string out(textfmt::trimSpace(s));
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out;
}

// The aud claim may be a single string or an array of strings; any other type, including the null
// passed when the claim is absent, never matches.
bool audienceHas(const nlohmann::json& aud, const std::string& clientID) {
  if (aud.is_string()) return aud.get<std::string>() == clientID;
  if (aud.is_array()) {
    for (const auto& a : aud) {
      if (a.is_string() && a.get<std::string>() == clientID) return true;
    }
  }
  return false;
}

}  // namespace

errs::Result<TokenResponse> parseTokenResponse(const HttpResponse& resp) {
  // Parsing without exceptions yields a discarded value for malformed text, which the is_object
  // checks below reject instead of throwing.
  nlohmann::json body = nlohmann::json::parse(resp.body, nullptr, false);
  // A non-2xx status prefers the OAuth error and error_description fields; a body without a string
  // "error" falls through to the generic message.
  if (resp.status < 200 || resp.status > 299) {
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      std::string text =
          "the identity provider refused: " + textfmt::quote(body["error"].get<std::string>());
      if (body.contains("error_description") && body["error_description"].is_string()) {
        text += " " + textfmt::quote(body["error_description"].get<std::string>());
      }
      return errs::New(text);
    }
    // Nothing is appended when the body is empty, so the message then ends at the status number.
    return errs::New("the identity provider answered HTTP " + std::to_string(resp.status) +
                     (resp.body.empty() ? "" : ": " + shorten(resp.body)));
  }
  if (!body.is_object()) return errs::New("the token response is not a JSON object");
  TokenResponse t;
  // A missing or non-string member reads as an empty string, so optional tokens the provider left
  // out stay empty rather than failing.
  auto str = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  t.accessToken = str("access_token");
  t.tokenType = str("token_type");
  t.refreshToken = str("refresh_token");
  t.idToken = str("id_token");
  // expires_in is accepted either as a JSON number or as a numeric string; a string that does not
  // parse leaves expiresIn unset instead of failing the whole response.
  if (auto it = body.find("expires_in"); it != body.end()) {
    if (it->is_number()) {
      t.expiresIn = it->get<int64_t>();
    } else if (it->is_string()) {
      try {
        t.expiresIn = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  // access_token is the only member required; token type, refresh token and ID token may all come
  // back empty.
  if (t.accessToken.empty()) return errs::New("the token response holds no access_token");
  return t;
}

errs::Result<RelyingParty> RelyingParty::discover(const callctx::Context& ctx,
                                                  const std::string& issuer,
                                                  const std::string& clientID,
                                                  std::string redirectURI,
                                                  std::vector<std::string> scopes) {
  // The timeout is set before the first request, so the metadata fetch is bounded as well as every
  // later call that uses http_.
  RelyingParty rp;
  rp.http_.timeout = kProviderRequestTimeout;
  rp.clientID_ = clientID;
  rp.redirectURI_ = std::move(redirectURI);
  rp.scopes_ = std::move(scopes);
  std::string url = trimIssuerSlashes(issuer) + "/.well-known/openid-configuration";
  auto resp = httpDo(ctx, rp.http_, "GET", url);
  if (!resp.ok()) return resp.error();
  // Only exactly 200 is accepted here, while the token endpoint accepts any 2xx.
  if (resp->status != 200) {
    return errs::New("GET " + url + " returned HTTP " + std::to_string(resp->status));
  }
  nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (!doc.is_object()) return errs::New("provider metadata at " + url + " is not a JSON object");
  auto str = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The comparison trims both sides, but issuer_ keeps the provider's exact text, and
  // verifyIDToken later compares the token's iss claim against that exact, untrimmed value.
  rp.issuer_ = str("issuer");
  if (trimIssuerSlashes(rp.issuer_) != trimIssuerSlashes(issuer)) {
    return errs::New("issuer did not match the issuer returned by provider, expected " +
                     textfmt::quote(issuer) + " got " + textfmt::quote(rp.issuer_));
  }
  rp.authEndpoint_ = str("authorization_endpoint");
  rp.tokenEndpoint_ = str("token_endpoint");
  rp.userinfoEndpoint_ = str("userinfo_endpoint");
  rp.jwksURI_ = str("jwks_uri");
  // Only token_endpoint and jwks_uri are required; the authorization and userinfo endpoints may be
  // absent and stay empty.
  if (rp.tokenEndpoint_.empty() || rp.jwksURI_.empty()) {
    return errs::New("provider metadata at " + url + " lacks token_endpoint or jwks_uri");
  }
  // The endpoints follow the issuer's rule, the one the browser opens too.
  const std::pair<const char*, const std::string*> endpoints[] = {
      {"authorization_endpoint", &rp.authEndpoint_},
      {"token_endpoint", &rp.tokenEndpoint_},
      {"userinfo_endpoint", &rp.userinfoEndpoint_},
      {"jwks_uri", &rp.jwksURI_}};
  // Empty endpoints are skipped; the first endpoint that fails the transport check stops
  // discovery, and the error names that metadata field.
  for (const auto& [name, endpoint] : endpoints) {
    if (endpoint->empty()) continue;
    if (auto err = checkURLTransport(*endpoint)) {
      return errs::Wrap(
          "provider metadata at " + url + ": " + name + " " + textfmt::quote(*endpoint) + ": ",
          err);
    }
  }
  return rp;
}

std::string RelyingParty::authCodeURL(
    const std::string& state, const std::vector<std::pair<std::string, std::string>>& extra) const {
  // The fixed parameters come first and the caller's extra pairs are appended after them without
  // removing duplicates; scopes are joined with single spaces, so an empty list gives an empty
  // scope value.
  std::vector<std::pair<std::string, std::string>> q = {
      {"client_id", clientID_},  {"redirect_uri", redirectURI_},
      {"response_type", "code"}, {"scope", textfmt::join(scopes_, " ")},
      {"state", state},
  };
  q.insert(q.end(), extra.begin(), extra.end());
  // An endpoint that already carries a query string gets "&" instead of a second "?".
  std::string sep = authEndpoint_.find('?') == std::string::npos ? "?" : "&";
  return authEndpoint_ + sep + formEncode(q);
}

// Shared by both grants; any HTTP reply, including error statuses, goes to parseTokenResponse,
// which turns it into an error when needed.
errs::Result<TokenResponse> RelyingParty::tokenRequest(
    const callctx::Context& ctx,
    const std::vector<std::pair<std::string, std::string>>& form) const {
  auto resp =
      httpDo(ctx, http_, "POST", tokenEndpoint_,
             {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
             formEncode(form));
  if (!resp.ok()) return resp.error();
  return parseTokenResponse(*resp);
}

errs::Result<TokenResponse> RelyingParty::exchangeCode(const callctx::Context& ctx,
                                                       const std::string& code,
                                                       const std::string& verifier) const {
  // redirect_uri is sent again because the authorization code was issued for it, and code_verifier
  // is the PKCE secret whose challenge the caller put in the authorisation URL.
  auto tokens = tokenRequest(ctx, {{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirectURI_},
                                   {"client_id", clientID_},
                                   {"code_verifier", verifier}});
  if (!tokens.ok()) return tokens;
  // This grant must return an ID token; an answer without one fails even when it holds an access
  // token.
  if (tokens->idToken.empty()) return errs::New("id_token missing from the token response");
  if (auto err = verifyIDToken(ctx, tokens->idToken)) return err;
  return tokens;
}

errs::Result<TokenResponse> RelyingParty::refresh(const callctx::Context& ctx,
                                                  const std::string& refreshToken) const {
  auto tokens = tokenRequest(
      ctx,
      {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", clientID_}});
  if (!tokens.ok()) return tokens;
  // A refresh answer may leave out the ID token; one is verified only when present, and its
  // absence is not an error.
  if (!tokens->idToken.empty()) {
    if (auto err = verifyIDToken(ctx, tokens->idToken)) return err;
  }
  return tokens;
}

// Fetches the key set on every call and checks the signature before reading any claim, so claims
// are trusted only from a signed token.
errs::Error RelyingParty::verifyIDToken(const callctx::Context& ctx, const std::string& raw) const {
  auto fail = [](errs::Error cause) { return errs::Wrap("id token: ", cause); };
  auto jws = parseJWS(raw);
  if (!jws.ok()) return fail(jws.error());
  auto resp = httpDo(ctx, http_, "GET", jwksURI_);
  if (!resp.ok()) return fail(errs::Wrap("fetch keys: ", resp.error()));
  if (resp->status != 200) {
    return fail(errs::New("fetch keys: GET " + jwksURI_ + " returned HTTP " +
                          std::to_string(resp->status)));
  }
  auto keys = parseJWKS(resp->body);
  if (!keys.ok()) return fail(errs::Wrap("fetch keys: ", keys.error()));
  if (auto err = verifyJWS(*jws, *keys)) return fail(err);

  const nlohmann::json& c = jws->payload;
  std::string iss = jsonStr(c, "iss");
  if (iss != issuer_) {
    return fail(
        errs::New("issued by " + textfmt::quote(iss) + ", expected " + textfmt::quote(issuer_)));
  }
  // A token with no aud claim passes a null value, which audienceHas rejects.
  if (!audienceHas(c.contains("aud") ? c["aud"] : nlohmann::json(), clientID_)) {
    return fail(errs::New("audience does not include the client id " + textfmt::quote(clientID_)));
  }
  // azp is checked only when it is present as a string; a missing azp is accepted.
  if (c.contains("azp") && c["azp"].is_string() && c["azp"].get<std::string>() != clientID_) {
    return fail(errs::New("authorized party " + textfmt::quote(c["azp"].get<std::string>()) +
                          " is not this client"));
  }
  // exp is read as a double and truncated to whole seconds; there is no clock leeway, so a token
  // whose exp second has been reached counts as expired.
  if (!c.contains("exp") || !c["exp"].is_number()) return fail(errs::New("no expiry"));
  auto exp = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<int64_t>(c["exp"].get<double>())));
  if (std::chrono::system_clock::now() >= exp) return fail(errs::New("token is expired"));
  return {};
}

errs::Result<nlohmann::json> RelyingParty::userinfo(const callctx::Context& ctx,
                                                    const std::string& accessToken,
                                                    const std::string& tokenType,
                                                    const std::string& subject) const {
  if (userinfoEndpoint_.empty()) return errs::New("the provider has no userinfo endpoint");
  // The Authorization header uses the token type exactly as the token endpoint returned it,
  // followed by the access token.
  auto resp =
      httpDo(ctx, http_, "GET", userinfoEndpoint_,
             {"Authorization: " + tokenType + " " + accessToken, "Accept: application/json"});
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return errs::New("GET " + userinfoEndpoint_ + " returned HTTP " + std::to_string(resp->status));
  }
  nlohmann::json claims = nlohmann::json::parse(resp->body, nullptr, false);
  if (!claims.is_object()) return errs::New("userinfo reply is not a JSON object");
  std::string sub = jsonStr(claims, "sub");
  // The subject check is skipped when the caller passes an empty subject.
  if (!subject.empty() && sub != subject) {
    return errs::New("userinfo subject " + textfmt::quote(sub) + " does not match the ID token's " +
                     textfmt::quote(subject));
  }
  return claims;
}

}  // namespace cliauth
