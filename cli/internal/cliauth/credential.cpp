/*
 * Decides which token and server a run uses, and performs the service-account sign-in.
 * ResolveCredential prefers TAVRIK_API_KEY with the checked TAVRIK_SERVER address. Otherwise it
 * takes the active account, validates its server and org override, and asks for its access token.
 * ServiceAccountLogin reads a JSON key file, fetches two configuration documents from the server,
 * signs a JWT and trades it for a token. SaveSignIn then stores the result under a key no other
 * server holds.
 */
#include "cli/internal/cliauth/credential.h"

#include <cerrno>
#include <cstdlib>

#include "cli/internal/cliauth/address.h"
#include "cli/internal/cliauth/internal.h"
#include "cli/internal/cliauth/jose.h"
#include "cli/internal/cliauth/login.h"
#include "cli/internal/cliauth/oidc.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

const char kDefaultServer[] = "api.tavrik.io";
const char kDefaultIssuer[] = "https://auth.tavrik.io";

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(10);

std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envServer() {
  std::string s(textfmt::trimSpace(getenvOpt("TAVRIK_SERVER").value_or("")));
  if (s.empty()) s = kDefaultServer;
  return normalizeServer(s);
}

// envServer, refused when it cannot be dialled as written: the API key
// must not reach a port the user did not write.
errs::Result<std::string> checkedEnvServer() {
  std::string server = envServer();
  if (errs::Error err = CheckServerAddress(server)) {
    // The error quotes the variable as written (trimmed), not the normalised form that was
    // checked.
    const std::string given(textfmt::trimSpace(getenvOpt("TAVRIK_SERVER").value_or("")));
    return errs::Wrap("invalid TAVRIK_SERVER " + textfmt::quote(given) + ": ", err);
  }
  return server;
}

// Removes every trailing "/", unlike normalizeServer, which removes one.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const std::vector<std::string> serviceAccountScopes(const std::string& projectID) {
  return {"openid", "profile", "email", "urn:zitadel:iam:user:resourceowner",
          "urn:zitadel:iam:org:project:id:" + projectID + ":aud"};
}

}  // namespace

// A function-local static built on first call, so every call returns the same object.
const errs::Error& ErrAPIKeyEmpty() {
  static const errs::Error e =
      errs::New("TAVRIK_API_KEY is set but empty: check how the key reaches the environment");
  return e;
}

const errs::Error& ErrNotConfigured() {
  static const errs::Error e = errs::New(
      "not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run without a "
      "sign-in");
  return e;
}

// Unset gives ("", false). Set to blanks gives ("", true), which ResolveCredential turns into
// ErrAPIKeyEmpty instead of falling back to an account.
std::pair<std::string, bool> APIKeyFromEnv() {
  auto v = getenvOpt("TAVRIK_API_KEY");
  if (!v) return {"", false};
  return {std::string(textfmt::trimSpace(*v)), true};
}

std::string normalizeServer(const std::string& server) {
  std::string s = server;
  // One "/" is dropped before the scheme is removed: "api.example.com//" gives "api.example.com/".
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("https://", 0) == 0) {
    s = s.substr(8);
  } else if (s.rfind("http://", 0) == 0) {
    s = s.substr(7);
  }
  return s;
}

errs::Result<Credential> ResolveCredential(const callctx::Context& ctx) {
  if (auto [key, present] = APIKeyFromEnv(); present) {
    if (key.empty()) return ErrAPIKeyEmpty();
    auto server = checkedEnvServer();
    if (!server.ok()) return server.error();
    return Credential{key, *server, "", true};
  }
  auto account = ActiveAccount();
  if (!account.ok()) {
    // A key shared by several servers is reported as it is, so the user learns which servers
    // clash. Any other store failure reads as not configured.
    if (errs::Is(account.error(), ErrAccountKeyShared())) return account.error();
    return ErrNotConfigured();
  }
  if (account->Server.empty()) return ErrNotConfigured();
  // Runs before ResolveAccessToken, so a stored port such as 70000 stops the run before any token
  // is fetched or refreshed.
  if (errs::Error err = CheckServerAddress(account->Server)) {
    return errs::Wrap("invalid server " + textfmt::quote(account->Server) + " of account " +
                          textfmt::quote(account->Name) + ": ",
                      err);
  }
  // Only a failure to read the org override matters here; its value is discarded.
  if (auto sel = ActiveOrgOverride(account->Name); !sel.ok()) return sel.error();
  // The token of this very account, for its own server.
  auto token = ResolveAccessToken(ctx, *account);
  if (!token.ok()) return token.error();
  // The server is returned as stored, scheme and trailing "/" included, while the API-key path
  // normalises it.
  return Credential{*token, account->Server, account->Name, false};
}

std::string ResolveServer() {
  // envServer is unchecked here, so an invalid TAVRIK_SERVER is still returned.
  if (APIKeyFromEnv().second) return envServer();
  auto account = ActiveAccount();
  return account.ok() ? account->Server : std::string();
}

std::string ResolveIssuer(const std::string& given) {
  if (!given.empty()) return given;
  if (std::string v = getenvOpt("TAVRIK_ISSUER").value_or(""); !v.empty()) return v;
  if (auto account = ActiveAccount(); account.ok() && !account->Issuer.empty()) {
    return account->Issuer;
  }
  return kDefaultIssuer;
}

std::string ResolveClientID(const std::string& given) {
  if (!given.empty()) return given;
  if (std::string v = getenvOpt("TAVRIK_CLIENT_ID").value_or(""); !v.empty()) return v;
  // An account without a client id gives "" here; there is no default client id.
  if (auto account = ActiveAccount(); account.ok()) return account->ClientID;
  return "";
}

std::string buildWebConfigURL(const std::string& server) {
  std::string s = trimSlashes(server);
  if (s.rfind("https://", 0) != 0 && s.rfind("http://", 0) != 0) s = "https://" + s;
  return s + "/api/v1/web-config";
}

errs::Error fetchJSON(const callctx::Context& ctx, const HttpClient& client, const std::string& url,
                      nlohmann::json* dest) {
  auto resp = httpDo(ctx.withTimeout(kFetchTimeout), client, "GET", url);
  if (!resp.ok()) return resp.error();
  // Any status but 200 becomes an error naming the URL and status; the body is ignored.
  if (resp->status != 200) {
    return errs::New("GET " + url + " returned HTTP " + std::to_string(resp->status));
  }
  // On a parse failure *dest keeps its old value and the library's message becomes the error.
  try {
    *dest = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return errs::New(e.what());
  }
  return {};
}

errs::Result<SignIn> ServiceAccountLogin(const callctx::Context& ctx, const std::string& server,
                                         const std::string& keyFile, bool insecureSkipVerify) {
  auto text = readFileIfExists(keyFile);
  if (!text.ok() || !*text) {
    // A missing file is reported as an ENOENT open error, so the message matches a failed open.
    errs::Error why = text.ok() ? errs::PathError("open", keyFile, ENOENT) : text.error();
    return errs::Wrap("cliauth: read service-account key " + keyFile + ": ", why);
  }
  nlohmann::json key;
  try {
    key = nlohmann::json::parse(**text);
  } catch (const nlohmann::json::exception& e) {
    return errs::Wrap("cliauth: parse service-account key: ", errs::New(e.what()));
  }
  // JSON null becomes an empty object, so it fails on the missing fields below.
  if (key.is_null()) key = nlohmann::json::object();
  if (!key.is_object()) {
    return errs::Wrap("cliauth: parse service-account key: ", errs::New("not a JSON object"));
  }
  for (const char* field : {"type", "keyId", "key", "userId"}) {
    if (key.contains(field) && !key[field].is_string() && !key[field].is_null()) {
      return errs::Wrap("cliauth: parse service-account key: ",
                        errs::New(std::string("field ") + field + " is not a string"));
    }
  }
  std::string userID = jsonStr(key, "userId");
  std::string keyID = jsonStr(key, "keyId");
  std::string pem = jsonStr(key, "key");
  // Every key check comes before the client exists, so a bad key file sends no request.
  if (userID.empty() || keyID.empty() || pem.empty()) {
    return errs::New("cliauth: service-account key missing userId/keyId/key");
  }

  HttpClient client;
  client.timeout = kProviderRequestTimeout;
  if (insecureSkipVerify) {
    client.timeout = std::chrono::seconds(10);
    client.insecureSkipVerify = true;
  }

  nlohmann::json discovery;
  // Discovery gives the issuer and client id, and the web config gives the project id. The PEM is
  // parsed only after both fetches succeed.
  if (auto err = fetchJSON(ctx, client, buildDiscoveryURL(server), &discovery)) {
    return errs::Wrap("cliauth: discover auth config: ", err);
  }
  std::string issuer = jsonStr(discovery, "issuer");
  if (issuer.empty()) return errs::New("cliauth: server did not report an OIDC issuer");
  nlohmann::json webConfig;
  if (auto err = fetchJSON(ctx, client, buildWebConfigURL(server), &webConfig)) {
    return errs::Wrap("cliauth: discover project id: ", err);
  }
  std::string projectID = jsonStr(webConfig, "tavrikProjectId");
  if (projectID.empty()) return errs::New("cliauth: server did not report a project id");

  // An issuer reported with a trailing "/" still yields ".../oauth/v2/token" and an audience equal
  // to the bare issuer.
  issuer = trimSlashes(issuer);
  std::string tokenEndpoint = issuer + "/oauth/v2/token";

  auto privateKey = parsePrivateKeyPEM(pem);
  if (!privateKey.ok()) {
    return errs::Wrap("cliauth: create token source: ", privateKey.error());
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The assertion runs from now to now + 3600 seconds, and the service account is both issuer and
  // subject.
  nlohmann::json claims = {
      {"iss", userID}, {"sub", userID}, {"aud", {issuer}}, {"iat", now}, {"exp", now + 3600}};
  auto assertion = signRS256(privateKey->get(), {{"typ", "JWT"}, {"kid", keyID}}, claims);
  if (!assertion.ok()) return errs::Wrap("cliauth: create token source: ", assertion.error());

  auto resp =
      httpDo(ctx, client, "POST", tokenEndpoint,
             {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
             formEncode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                         {"assertion", *assertion},
                         {"scope", textfmt::join(serviceAccountScopes(projectID), " ")}}));
  if (!resp.ok()) return errs::Wrap("cliauth: obtain token: ", resp.error());
  auto token = parseTokenResponse(*resp);
  if (!token.ok()) return errs::Wrap("cliauth: obtain token: ", token.error());

  SignIn s;
  s.account.Name = GenerateAccountName("", server);
  s.account.Server = server;
  s.account.Issuer = issuer;
  s.account.ClientID = jsonStr(discovery, "client_id");
  s.tokens.AccessToken = token->accessToken;
  s.tokens.TokenType = "Bearer";
  // A missing or non-positive lifetime leaves ExpiresAt unset; no refresh token is kept from this
  // grant.
  if (token->expiresIn && *token->expiresIn > 0) {
    s.tokens.ExpiresAt = std::chrono::system_clock::now() + std::chrono::seconds(*token->expiresIn);
  }
  return s;
}

errs::Error SaveSignIn(SignIn& signIn) {
  if (signIn.account.Server.empty()) {
    return errs::Wrap("save account: ",
                      errs::New("cliauth: refusing to save an account with no server address"));
  }
  // Before any token is written: the key must not be another server's.
  auto reg = LoadAccountRegistry();
  if (!reg.ok()) return errs::Wrap("save account: ", reg.error());
  // When another server's account holds the name, accountKeyFor may replace it. The result is
  // written back into signIn so the caller sees the stored key.
  signIn.account.Name = accountKeyFor(*reg, signIn.account.Name, signIn.account.Server);
  // A registry that fails to load stops the save above, before any file is written; otherwise
  // tokens go first, then the account entry.
  if (auto err = SaveAccountTokens(signIn.account.Name, signIn.tokens)) {
    return errs::Wrap("save tokens: ", err);
  }
  if (auto err = UpsertAccount(signIn.account)) return errs::Wrap("save account: ", err);
  return {};
}

errs::Error SaveSignIn(const SignIn& signIn) {
  // The copy takes the key change, so the caller's sign-in stays as it was.
  SignIn copy = signIn;
  return SaveSignIn(copy);
}

}  // namespace cliauth
