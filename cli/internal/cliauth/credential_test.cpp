/*
 * Tests credential resolution, the service-account sign-in and storing sign-ins, each against a
 * temporary config directory. ConfigDirTest supplies the directory and a cleared environment, and
 * CredentialTest adds an account "k" with a live token. ServiceAccountTest and TwoServersTest add
 * test identity providers and cloud servers, trusted through the shared test CA. The two-server
 * tests check that tokens, refreshes and account keys stay with their own server. That includes a
 * registry in which two servers already share one key.
 */
#include "cli/internal/cliauth/credential.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cli/internal/cliauth/cliauth_test_fixture.h"
#include "cli/internal/cliauth/internal.h"
#include "testing/fakecloud.h"
#include "testing/fakeoidc.h"

namespace cliauth {
namespace {

using cliauth_test::ConfigDirTest;
using cliauth_test::exists;
using cliauth_test::readFile;
using cliauth_test::writeFile;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class CredentialTest : public ConfigDirTest {
 public:
  // The account's issuer and client id feed the ResolveIssuer and ResolveClientID checks. The
  // token expires an hour ahead, so ResolveCredential returns "tok" as stored.
  void signIn(const std::string& server = "api.example.com") {
    ASSERT_FALSE(
        UpsertAccount(cliauth_test::makeAccount("k", server, "https://idp.example", "cli")));
    ASSERT_FALSE(SaveAccountTokens("k", CachedTokens{"tok", "", "", "Bearer", Clock::now() + 1h}));
  }
};

TEST_F(CredentialTest, ResolveCredential) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(CredentialTest&)> setup;
    Credential want;
    // Only a prefix is compared, so wrapped errors may carry detail after it.
    std::string wantErr;  // prefix
  };
  auto signedIn = [](CredentialTest& t) { t.signIn(); };
  // Rows cover API-key precedence, a key of blanks, TAVRIK_SERVER given as a URL and normalised,
  // plain http, no account, an account without a server, a broken org override, and a stored
  // server returned unchanged.
  const Case cases[] = {
      {"API key wins over the account",
       {{"TAVRIK_API_KEY", " key-1 \n"}},
       signedIn,
       {"key-1", kDefaultServer, "", true},
       ""},
      {"API key of blanks",
       {{"TAVRIK_API_KEY", "  \t"}},
       signedIn,
       {},
       "TAVRIK_API_KEY is set but empty: check how the key reaches the environment"},
      {"server as a URL",
       {{"TAVRIK_API_KEY", "k"}, {"TAVRIK_SERVER", " https://api.example.com:8443/ "}},
       signedIn,
       {"k", "api.example.com:8443", "", true},
       ""},
      {"plain http server",
       {{"TAVRIK_API_KEY", "k"}, {"TAVRIK_SERVER", "http://localhost:8080"}},
       {},
       {"k", "localhost:8080", "", true},
       ""},
      {"no account",
       {},
       {},
       {},
       "not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run without a "
       "sign-in"},
      {"account without server",
       {},
       [](CredentialTest& t) {
         // Written directly so the registry holds an account whose server is empty.
         writeFile(t.cfg() + "/accounts.yaml", "accounts:\n  - name: k\n    server: ''\n");
         writeFile(t.cfg() + "/active", "k\n");
       },
       {},
       "not configured: "},
      {"broken organisation override",
       {},
       [](CredentialTest& t) {
         t.signIn();
         // Invalid JSON in the override file must surface as an error even though the token is
         // valid.
         writeFile(t.accountPath("k", "org-override"), "{broken");
       },
       {},
       "cliauth: parse org override for k: "},
      {"signed in", {}, signedIn, {"tok", "api.example.com", "k", false}, ""},
      {"server kept as stored",
       {},
       [](CredentialTest& t) { t.signIn("https://api.example.com/"); },
       {"tok", "https://api.example.com/", "k", false},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty config directory so earlier rows' accounts do not leak in.
    std::filesystem::remove_all(cfg());
    // Scoped to the iteration, so a row's variables are undone before the next row.
    cliauth_test::ScopedEnv caseEnv;
    for (const auto& [k, v] : c.env) caseEnv.set(k, v);
    if (c.setup) c.setup(*this);
    auto got = ResolveCredential(callctx::Context());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->Server, c.want.Server);
    EXPECT_EQ(got->AccountName, c.want.AccountName);
    EXPECT_EQ(got->NonInteractive, c.want.NonInteractive);
  }
}

// The key goes to the port written, or nowhere: a port past 65535 would
// wrap round to another, and text after the digits would be dropped.
TEST_F(CredentialTest, AServerThatCannotBeDialledAsWrittenIsRefused) {
  struct Case {
    std::string server;  // TAVRIK_SERVER
    std::string wantErr;
  };
  const Case cases[] = {
      {"127.0.0.1:111535",
       R"(invalid TAVRIK_SERVER "127.0.0.1:111535": port "111535" must be between 1 and 65535)"},
      {"127.0.0.1:65536",
       R"(invalid TAVRIK_SERVER "127.0.0.1:65536": port "65536" must be between 1 and 65535)"},
      {"127.0.0.1:+45999",
       R"(invalid TAVRIK_SERVER "127.0.0.1:+45999": port "+45999" must be between 1 and 65535)"},
      {"127.0.0.1:45999\nmore",
       R"(invalid TAVRIK_SERVER "127.0.0.1:45999\nmore": port "45999\nmore" must be between 1 and )"
       "65535"},
      {"127.0.0.1:045999",
       R"(invalid TAVRIK_SERVER "127.0.0.1:045999": port "045999" must be between 1 and 65535)"},
      {"127.0.0.1: 45999",
       R"(invalid TAVRIK_SERVER "127.0.0.1: 45999": port " 45999" must be between 1 and 65535)"},
      {"127.0.0.1:045999/x",
       R"(invalid TAVRIK_SERVER "127.0.0.1:045999/x": port "045999" must be between 1 and 65535)"},
      {"127.0.0.1:45999?a",
       R"(invalid TAVRIK_SERVER "127.0.0.1:45999?a": port "45999?a" must be between 1 and 65535)"},
      {"127.0.0.1:0x50",
       R"(invalid TAVRIK_SERVER "127.0.0.1:0x50": port "0x50" must be between 1 and 65535)"},
      {"https://api.example.com:/",
       R"(invalid TAVRIK_SERVER "https://api.example.com:/": port "" must be between 1 and 65535)"},
      {"[::1]:070000",
       R"(invalid TAVRIK_SERVER "[::1]:070000": port "070000" must be between 1 and 65535)"},
      // A colon forgotten after "]": not the default port.
      {"[::1]8443",
       R"(invalid TAVRIK_SERVER "[::1]8443": expected ":" and a port after "]", not "8443")"},
      {"https://[::1]abc/",
       R"(invalid TAVRIK_SERVER "https://[::1]abc/": expected ":" and a port after "]", )"
       R"(not "abc")"},
      {"api.example .com",
       R"(invalid TAVRIK_SERVER "api.example .com": the host "api.example .com" holds a blank or )"
       "a control character"},
      {"api.example.com\x1b[2J:443",
       R"(invalid TAVRIK_SERVER "api.example.com\x1b[2J:443": the host )"
       R"("api.example.com\x1b[2J" holds a blank or a control character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    cliauth_test::ScopedEnv caseEnv;
    caseEnv.set("TAVRIK_API_KEY", "key-1");
    caseEnv.set("TAVRIK_SERVER", c.server);
    auto got = ResolveCredential(callctx::Context());
    // On an unexpected success, the streamed server shows what would have been dialled.
    ASSERT_FALSE(got.ok()) << got->Server;
    EXPECT_EQ(got.error().text(), c.wantErr);
  }

  // Accepted forms include bare and bracketed IPv6, port 1, and port 65535 written inside a URL.
  for (const char* server : {"api.example.com:443", "[::1]:8443", "::1", "127.0.0.1:1",
                             "https://api.example.com:65535/"}) {
    SCOPED_TRACE(server);
    cliauth_test::ScopedEnv caseEnv;
    caseEnv.set("TAVRIK_API_KEY", "key-1");
    caseEnv.set("TAVRIK_SERVER", server);
    auto got = ResolveCredential(callctx::Context());
    EXPECT_TRUE(got.ok()) << got.error().text();
  }

  // A stored account's server, written by hand or by an older release.
  signIn("api.example.com:70000");
  auto got = ResolveCredential(callctx::Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            R"(invalid server "api.example.com:70000" of account "k": port "70000" must be )"
            "between 1 and 65535");
}

TEST_F(CredentialTest, ServerIssuerAndClientIDInForce) {
  // With no account and no variables: no server, the default issuer, no client id.
  EXPECT_EQ(ResolveServer(), "");
  EXPECT_EQ(ResolveIssuer(""), kDefaultIssuer);
  EXPECT_EQ(ResolveClientID(""), "");

  signIn("api.example.com:8443");
  EXPECT_EQ(ResolveServer(), "api.example.com:8443");
  EXPECT_EQ(ResolveIssuer(""), "https://idp.example");
  EXPECT_EQ(ResolveClientID(""), "cli");
  // Environment variables outrank the account, and given arguments outrank both.
  env.set("TAVRIK_ISSUER", "https://env-idp");
  env.set("TAVRIK_CLIENT_ID", "env-cli");
  EXPECT_EQ(ResolveIssuer(""), "https://env-idp");
  EXPECT_EQ(ResolveClientID(""), "env-cli");
  EXPECT_EQ(ResolveIssuer("https://given"), "https://given");
  EXPECT_EQ(ResolveClientID("given"), "given");

  env.set("TAVRIK_API_KEY", "");  // present, even empty: API-key mode
  EXPECT_EQ(ResolveServer(), kDefaultServer);

  // normalizeServer keeps paths and explicit ports and drops only one trailing "/".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://api.example.com/", "api.example.com"},
           {"http://h:80", "h:80"},
           {"https://h/path", "h/path"},
           {"api.example.com//", "api.example.com/"}}) {
    EXPECT_EQ(normalizeServer(in), want) << in;
  }
  // buildWebConfigURL trims every trailing "/" and adds https to a bare host; buildDiscoveryURL
  // keeps a written http scheme.
  EXPECT_EQ(buildWebConfigURL("https://h:1//"), "https://h:1/api/v1/web-config");
  EXPECT_EQ(buildWebConfigURL("h"), "https://h/api/v1/web-config");
  EXPECT_EQ(buildDiscoveryURL("http://h:8080/"), "http://h:8080/api/v1/auth/cli-config");
}

class ServiceAccountTest : public CredentialTest {
 public:
  // The cloud serves the provider's cli config and a web config with project id "proj-9", the id
  // the scope check below expects.
  void SetUp() override {
    CredentialTest::SetUp();
    cloud.setCliConfig(idp.cliConfigJSON());
    cloud.setWebConfig(R"({"tavrikProjectId":"proj-9","other":true})");
    key = idp.addServiceAccount("sa-1");
  }
  std::string keyFile(const std::string& text) {
    std::string path = tmp.path() + "/key.json";
    writeFile(path, text);
    return path;
  }

  testkit::FakeOIDC idp;
  testkit::FakeCloud cloud;
  testkit::ServiceAccountKey key;
};

TEST_F(ServiceAccountTest, SignsInWithTheKeyFile) {
  // The issuer is reported with and without a trailing "/"; both must store the bare issuer.
  for (std::string issuer : {idp.issuer(), idp.issuer() + "/"}) {
    SCOPED_TRACE(issuer);
    std::filesystem::remove_all(cfg());
    cloud.setCliConfig(R"({"issuer":")" + issuer + R"(","client_id":"cli-7"})");
    auto got = ServiceAccountLogin(callctx::Context(), cloud.address(), keyFile(key.json), false);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The name comes from the cloud's host, and the client id from the cli config the cloud
    // served.
    EXPECT_EQ(got->account,
              (cliauth_test::makeAccount("127.0.0.1", cloud.address(), idp.issuer(), "cli-7")));
    EXPECT_FALSE(got->tokens.AccessToken.empty());
    EXPECT_EQ(got->tokens.TokenType, "Bearer");
    // The JWT-bearer grant yields neither a refresh token nor an ID token.
    EXPECT_EQ(got->tokens.RefreshToken, "");
    EXPECT_EQ(got->tokens.IDToken, "");
    EXPECT_FALSE(got->tokens.IsAccessTokenExpired());
    // The latest JWT-bearer grant must reach the token path built from the issuer, with the five
    // scopes joined by spaces.
    auto grant = idp.grants("urn:ietf:params:oauth:grant-type:jwt-bearer").back();
    EXPECT_EQ(grant.path, "/oauth/v2/token");
    EXPECT_EQ(grant.param("scope"),
              "openid profile email urn:zitadel:iam:user:resourceowner "
              "urn:zitadel:iam:org:project:id:proj-9:aud");
    // ServiceAccountLogin writes nothing; storing is left to SaveSignIn.
    EXPECT_FALSE(exists(cfg() + "/accounts.yaml"));  // the caller stores it

    // SaveSignIn makes the account active and stores its token under its name.
    ASSERT_FALSE(SaveSignIn(*got));
    EXPECT_EQ(ActiveAccount()->Name, "127.0.0.1");
    EXPECT_EQ((*LoadAccountTokens("127.0.0.1"))->AccessToken, got->tokens.AccessToken);
  }
}

TEST_F(ServiceAccountTest, BadKeysAndAnswers) {
  auto other = idp.addServiceAccount("sa-2");
  // Builds a key file from chosen ids and PEM so that one part at a time can be wrong.
  auto keyJSON = [](const std::string& userId, const std::string& keyId, const std::string& pem) {
    return nlohmann::json{
        {"type", "serviceaccount"}, {"userId", userId}, {"keyId", keyId}, {"key", pem}}
        .dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string cliConfig, webConfig;
    int cliStatus;
    std::string wantErr;  // prefix
    // Set for rows that must fail before any HTTP request reaches the cloud.
    bool wantNoRequest;
    bool exact = false;  // wantErr is the whole text
  };
  // This is the path keyFile writes, so removing it in each row lets "no key file" find nothing
  // after earlier rows.
  std::string missing = tmp.path() + "/key.json";
  // "past the limit" is one byte over 1 MiB. "key not PEM" and the two wrong-key rows pass both
  // configuration GETs, so they do send requests.
  const Case cases[] = {
      {"no key file", std::nullopt, "", "", 200,
       "cliauth: read service-account key " + missing + ": open " + missing +
           ": no such file or directory",
       true},
      {"not JSON", "{", "", "", 200, "cliauth: parse service-account key: ", true},
      {"past the limit", std::string((1 << 20) + 1, ' '), "", "", 200,
       "cliauth: read service-account key " + tmp.path() + "/key.json: read " + tmp.path() +
           "/key.json: longer than 1 MiB",
       true, true},
      {"userId not text", R"({"userId":7,"keyId":"k","key":"p"})", "", "", 200,
       "cliauth: parse service-account key: field userId is not a string", true},
      {"keyId missing", R"({"userId":"sa-1","key":"pem"})", "", "", 200,
       "cliauth: service-account key missing userId/keyId/key", true, true},
      {"null key file", "null", "", "", 200,
       "cliauth: service-account key missing userId/keyId/key", true, true},
      {"key not PEM", keyJSON("sa-1", key.keyId, "not a key"), "", "", 200,
       "cliauth: create token source: ", false},
      {"discovery fails", key.json, "{}", "", 500,
       "cliauth: discover auth config: GET https://" + cloud.address() +
           "/api/v1/auth/cli-config returned HTTP 500",
       false},
      {"no issuer", key.json, R"({"client_id":"c"})", "", 200,
       "cliauth: server did not report an OIDC issuer", false, true},
      {"no project id", key.json, "", R"({"tavrikProjectId":""})", 200,
       "cliauth: server did not report a project id", false, true},
      {"key id unknown to the provider", keyJSON("sa-1", "key-unknown", key.privateKeyPem), "", "",
       200,
       "cliauth: obtain token: the identity provider refused: \"invalid_grant\" \"unknown key id\"",
       false},
      {"signed with another key", keyJSON("sa-1", key.keyId, other.privateKeyPem), "", "", 200,
       "cliauth: obtain token: the identity provider refused: \"invalid_grant\" \"assertion "
       "signature does not verify\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(missing);
    // Empty config fields select the working defaults; cliStatus lets discovery answer 500.
    cloud.setCliConfig(c.cliConfig.empty() ? idp.cliConfigJSON() : c.cliConfig, c.cliStatus);
    cloud.setWebConfig(c.webConfig.empty() ? R"({"tavrikProjectId":"proj-9"})" : c.webConfig);
    // Counted before the call, so only this row's requests are compared.
    size_t before = cloud.httpRequests().size();
    std::string path = c.file ? keyFile(*c.file) : missing;
    auto got = ServiceAccountLogin(callctx::Context(), cloud.address(), path, false);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with(c.wantErr)) << got.error().text();
    if (c.exact) {
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
    if (c.wantNoRequest) {
      EXPECT_EQ(cloud.httpRequests().size(), before);
    }
  }
}

// Two clouds on one host, each with its own identity provider.
class TwoServersTest : public CredentialTest {
 public:
  // Groups a provider, a cloud server and the sign-in stored for it; key() is the account key
  // SaveSignIn chose.
  struct Cloud {
    testkit::FakeOIDC idp;
    testkit::FakeCloud cloud;
    SignIn signIn;  // as stored

    const std::string& key() const { return signIn.account.Name; }
  };

  void SetUp() override {
    CredentialTest::SetUp();
    for (Cloud& c : clouds) {
      c.cloud.setCliConfig(c.idp.cliConfigJSON());
      c.cloud.setWebConfig(R"({"tavrikProjectId":"proj-1"})");
    }
  }

  // A service-account sign-in to the cloud, stored as `auth login` does.
  void signIn(Cloud& c) {
    std::string keyFile = tmp.path() + "/key.json";
    writeFile(keyFile, c.idp.addServiceAccount("sa").json);
    auto got = ServiceAccountLogin(callctx::Context(), c.cloud.address(), keyFile, false);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_FALSE(SaveSignIn(*got));
    c.signIn = *got;
  }

  // Whether any request the provider received carries one of the tokens.
  static bool sawAny(const testkit::FakeOIDC& idp, const std::vector<std::string>& tokens) {
    for (const auto& r : idp.requests()) {
      for (const std::string& t : tokens) {
        if (r.header("Authorization").find(t) != std::string::npos) return true;
        for (const auto& [name, value] : r.params) {
          if (value == t) return true;
        }
      }
    }
    return false;
  }

  Cloud clouds[2];
};

TEST_F(TwoServersTest, EachServerGetsOnlyItsOwnTokens) {
  Cloud& first = clouds[0];
  Cloud& second = clouds[1];
  signIn(first);
  std::string firstTokens = readFile(accountPath(first.key(), "auth.json"));
  signIn(second);

  // The first sign-in keeps the bare host as its key. The second server differs, so its key gets
  // "_" and its port.
  EXPECT_EQ(first.key(), "127.0.0.1");  // the common case keeps its key
  EXPECT_EQ(second.key(), "127.0.0.1_" + std::to_string(second.cloud.port()));
  // Signing in to the second cloud must leave the first's token file byte for byte.
  EXPECT_EQ(readFile(accountPath(first.key(), "auth.json")), firstTokens);
  auto reg = LoadAccountRegistry();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  ASSERT_EQ(reg->Accounts.size(), 2u);
  EXPECT_EQ(reg->Accounts[0], first.signIn.account);
  EXPECT_EQ(reg->Accounts[1], second.signIn.account);
  // The latest sign-in becomes the active account.
  EXPECT_EQ(*ActiveAccountName(), second.key());

  // Switching back and forth: the credential is the chosen server's token.
  for (Cloud* c : {&first, &second, &first}) {
    SCOPED_TRACE(c->key());
    ASSERT_FALSE(SetActiveAccount(c->key()));
    auto cred = ResolveCredential(callctx::Context());
    ASSERT_TRUE(cred.ok()) << cred.error().text();
    EXPECT_EQ(cred->Server, c->cloud.address());
    EXPECT_EQ(cred->AccountName, c->key());
    EXPECT_EQ(cred->Token, c->signIn.tokens.AccessToken);
    EXPECT_TRUE(c->idp.knowsAccessToken(cred->Token));
  }

  // Expired tokens are refreshed at the provider that made them.
  std::vector<std::string> own[2];
  for (int i = 0; i < 2; ++i) {
    std::string refresh = clouds[i].idp.issueRefreshToken();
    own[i] = {refresh, clouds[i].signIn.tokens.AccessToken};
    // Expired five seconds ago, so the next ResolveCredential must refresh through the refresh
    // token.
    ASSERT_FALSE(SaveAccountTokens(
        clouds[i].key(),
        CachedTokens{"expired-" + std::to_string(i), refresh, "", "Bearer", Clock::now() - 5s}));
  }
  // The second cloud refreshes first, so a refresh sent with the wrong account would show at the
  // other provider.
  for (int i : {1, 0}) {
    SCOPED_TRACE(clouds[i].key());
    ASSERT_FALSE(SetActiveAccount(clouds[i].key()));
    auto cred = ResolveCredential(callctx::Context());
    ASSERT_TRUE(cred.ok()) << cred.error().text();
    EXPECT_EQ(cred->Server, clouds[i].cloud.address());
    EXPECT_TRUE(clouds[i].idp.knowsAccessToken(cred->Token));
    own[i].push_back(cred->Token);
    auto grants = clouds[i].idp.grants("refresh_token");
    // Exactly one refresh grant per provider, carrying that cloud's own refresh token.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].param("refresh_token"), own[i][0]);
  }
  // Neither provider may have received any token of the other cloud.
  EXPECT_FALSE(sawAny(first.idp, own[1]));
  EXPECT_FALSE(sawAny(second.idp, own[0]));
}

TEST_F(TwoServersTest, AKeyTwoServersAlreadyShareIsNotUsed) {
  // As an older version left it: one key, one token file, two servers.
  std::string a = clouds[0].cloud.address(), b = clouds[1].cloud.address();
  // Two registry entries with the same name but different servers, the first one active.
  writeFile(cfg() + "/accounts.yaml", "accounts:\n  - {name: 127.0.0.1, server: '" + a +
                                          "'}\n  - {name: 127.0.0.1, server: '" + b + "'}\n");
  writeFile(cfg() + "/active", "127.0.0.1\n");
  // A live token of the second provider sits under the shared key and must still not be used.
  ASSERT_FALSE(SaveAccountTokens("127.0.0.1", CachedTokens{clouds[1].idp.issueAccessToken(), "", "",
                                                           "Bearer", Clock::now() + 1h}));

  const std::string wantErr =
      "cliauth: account key shared by more than one server: "
      "\"127.0.0.1\" is used by " +
      a + " and " + b + "; run 'tavrik auth login <server>' again for the one you use";
  auto active = ActiveAccount();
  ASSERT_FALSE(active.ok());
  EXPECT_TRUE(errs::Is(active.error(), ErrAccountKeyShared()));
  EXPECT_EQ(active.error().text(), wantErr);
  // ResolveCredential passes the shared-key error through instead of reporting "not configured".
  auto cred = ResolveCredential(callctx::Context());
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(cred.error().text(), wantErr);

  // Signing in again to one of them gives it a key of its own, and the
  // shared tokens, of either server, are dropped.
  signIn(clouds[0]);
  EXPECT_EQ(clouds[0].key(), "127.0.0.1_" + std::to_string(clouds[0].cloud.port()));
  EXPECT_FALSE(exists(accountPath("127.0.0.1", "auth.json")));
  auto reg = LoadAccountRegistry();
  ASSERT_EQ(reg->Accounts.size(), 2u);
  EXPECT_EQ(reg->Accounts[0], clouds[0].signIn.account);
  EXPECT_EQ(reg->Accounts[1].Name, "127.0.0.1");
  EXPECT_EQ(reg->Accounts[1].Server, b);
  // The new key is active, so the credential is cloud 0's token for cloud 0's server.
  cred = ResolveCredential(callctx::Context());
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  EXPECT_EQ(cred->Server, a);
  EXPECT_EQ(cred->Token, clouds[0].signIn.tokens.AccessToken);
  ASSERT_FALSE(SetActiveAccount("127.0.0.1"));
  // Back on the old key no tokens remain, so resolving fails with "not authenticated".
  EXPECT_EQ(ResolveCredential(callctx::Context()).error().text(),
            "not authenticated: run 'tavrik auth login'");
}

TEST_F(CredentialTest, ASignInThatCannotBeStoredFails) {
  SignIn s{cliauth_test::makeAccount("k", "api.example.com", "https://idp", "cli"),
           CachedTokens{"tok", "", "", "Bearer", Clock::now() + 1h}};
  const char kBroken[] = "accounts: [\n";
  // A broken accounts.yaml stops SaveSignIn before any write: the file stays byte for byte and no
  // active marker appears.
  writeFile(cfg() + "/accounts.yaml", kBroken);
  errs::Error err = SaveSignIn(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("save account: cliauth: parse accounts ")) << err.text();
  EXPECT_EQ(readFile(cfg() + "/accounts.yaml"), kBroken);
  EXPECT_FALSE(exists(cfg() + "/active"));

  std::filesystem::remove(cfg() + "/accounts.yaml");
  // A key of ".." fails at the token write, which comes before the registry is created, so neither
  // file exists afterwards.
  s.account.Name = "..";
  err = SaveSignIn(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.text().starts_with("save tokens: cliauth: account key \"..\" cannot name a directory"))
      << err.text();
  EXPECT_FALSE(exists(cfg() + "/accounts.yaml"));
  EXPECT_FALSE(exists(cfg() + "/auth.json"));
}

}  // namespace
}  // namespace cliauth
