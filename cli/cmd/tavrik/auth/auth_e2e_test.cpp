// The auth commands and the feature gate, run as the built binary against
// the fake cloud and the fake identity provider, with a fake browser.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/accounts.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/access_service.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"
#include "testing/fakeoidc.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavrik::v1;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kGetUserAccess[] = "/tavrik.v1.AccessService/GetUserAccess";
constexpr char kListMyFeatures[] = "/tavrik.v1.AdminService/ListMyFeatures";
constexpr char kListOrgs[] = "/tavrik.v1.AdminService/ListOrgs";
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kAPIKey[] = "key-123";

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The key/value view as the program prints it.
std::string kv(const std::vector<Row>& rows) { return renderKV(rows) + "\n"; }

// The URL the login printed for the user to open.
std::string printedURL(const std::string& out) {
  const std::string intro = "To sign in, open this URL in your browser:\n\n  ";
  size_t at = out.find(intro);
  if (at == std::string::npos) return "";
  at += intro.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The time left that "valid for %s" shows.
std::string validFor(const std::string& out) {
  std::string d;
  RE2::PartialMatch(out, R"(valid for (\S+))", &d);
  return d;
}

// Whether the shown time left lies within slack below lifetime.
bool nearly(const std::string& shown, std::chrono::seconds lifetime) {
  auto d = textfmt::parseDuration(shown);
  return d.ok() && *d <= lifetime && *d >= lifetime - 10s;
}

v1::Assignment assignment(const std::string& role, const std::vector<std::string>& stations) {
  v1::Assignment a;
  a.set_role(role);
  for (const auto& s : stations) a.add_controllers(s);
  return a;
}

v1::Organization org(const std::string& id, const std::string& name) {
  v1::Organization o;
  o.set_org_id(id);
  o.set_name(name);
  return o;
}

class AuthCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.setCliConfig(idp_.cliConfigJSON());
    cloud_.onUnary<v1::GetUserAccessRequest, v1::GetUserAccessResponse>(
        kGetUserAccess, [this](const auto&, auto* resp, const auto&) {
          if (!rolesStatus_.ok()) return rolesStatus_;
          for (const auto& a : roles_) *resp->add_assignments() = a;
          return grpc::Status::OK;
        });
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> e = {
        {"HOME", home_.path()},
        {"TAVRIK_CONFIG_DIR", configDir()},
        {"TZ", "UTC"},
        {"PATH", "/usr/bin:/bin"},
        {"SSL_CERT_FILE", cloud_.caFile()},
        {"BROWSER", std::string(FAKE_BROWSER) + " --log " + visitLog()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions opts;
    opts.env = env(extra);
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }
  // Signed in with an API key to the fake cloud.
  ProcessResult runWithKey(const std::vector<std::string>& args,
                           std::map<std::string, std::string> extra = {}) {
    extra.emplace("TAVRIK_API_KEY", kAPIKey);
    extra.emplace("TAVRIK_SERVER", cloud_.address());
    return run(args, extra);
  }

  std::string configDir() const { return home_.path() + "/config"; }
  std::string path(const std::string& rel) const { return configDir() + "/" + rel; }
  std::string visitLog() const { return home_.path() + "/visit.txt"; }
  void resetConfig() {
    fs::remove_all(configDir());
    fs::remove(visitLog());
  }

  // Stores an account (made active) and, when given, its tokens.
  void saveAccount(const cliauth::Account& a,
                   const std::optional<cliauth::CachedTokens>& tokens = std::nullopt) {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    if (tokens) {
      ASSERT_FALSE(cliauth::SaveAccountTokens(a.Name, *tokens));
    }
  }
  cliauth::Account account(const std::string& key) const {
    cliauth::Account a;
    a.Name = key;
    a.Server = cloud_.address();
    a.Issuer = idp_.issuer();
    a.ClientID = idp_.clientID();
    return a;
  }
  cliauth::CachedTokens tokens(const std::string& access, std::chrono::seconds left,
                               const std::string& refresh = "") const {
    cliauth::CachedTokens t;
    t.AccessToken = access;
    t.RefreshToken = refresh;
    t.TokenType = "Bearer";
    t.ExpiresAt = std::chrono::system_clock::now() + left;
    return t;
  }
  std::optional<cliauth::Account> activeAccount() const {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    auto a = cliauth::ActiveAccount();
    if (!a) return std::nullopt;
    return *a;
  }
  std::optional<cliauth::CachedTokens> storedTokens(const std::string& key) const {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    auto t = cliauth::LoadAccountTokens(key);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : std::nullopt;
  }
  std::string accountRow(const std::string& label, const std::string& server) const {
    return textfmt::padRight(label, 34) + "  " + server;
  }

  void serveFeatures(std::vector<v1::Feature> enabled) {
    cloud_.onUnary<v1::ListMyFeaturesRequest, v1::ListMyFeaturesResponse>(
        kListMyFeatures, [enabled](const auto&, auto* resp, const auto&) {
          for (auto f : enabled) resp->add_enabled(f);
          return grpc::Status::OK;
        });
  }

  TempDir home_;
  testkit::FakeOIDC idp_;
  testkit::FakeCloud cloud_;
  std::vector<v1::Assignment> roles_;
  grpc::Status rolesStatus_ = grpc::Status::OK;
};

// ---- browser sign-in

TEST_F(AuthCLI, BrowserSignInStoresTheAccountAndStatusShowsIt) {
  roles_ = {assignment("operator", {"lab-3", "lab-7"}), assignment("viewer", {})};
  const std::string server = cloud_.address();

  auto r = run({"auth", "login", server});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string url = printedURL(r.out);
  EXPECT_EQ(url.rfind(idp_.issuer() + "/oauth/v2/authorize?", 0), 0u) << r.out;
  EXPECT_EQ(r.out, "Fetching auth configuration from API server " + server +
                       "...\n"
                       "To sign in, open this URL in your browser:\n\n  " +
                       url +
                       "\n\n"
                       "Opened your default browser. If nothing happened, copy the URL above.\n"
                       "Waiting for authentication to complete...\n"
                       "Logged in successfully.\n\n" +
                       kv({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                           {"Organization", "Acme Corp"}}));
  const std::string page = readFile(visitLog());
  EXPECT_EQ(page.rfind("200\n", 0), 0u) << page;
  EXPECT_TRUE(contains(page, "Login successful")) << page;

  auto stored = activeAccount();
  ASSERT_TRUE(stored);
  cliauth::Account want = account("acme-corp@127.0.0.1");
  want.DisplayName = "Ada Lovelace";
  want.Email = "ada@example.com";
  want.OrgName = "Acme Corp";
  want.OrgID = "org-1";
  want.Role = "org_user";
  EXPECT_EQ(*stored, want);
  auto t = storedTokens(want.Name);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->RefreshToken.empty());
  EXPECT_FALSE(t->IDToken.empty());
  EXPECT_FALSE(t->IsAccessTokenExpired());

  auto exchanges = idp_.grants("authorization_code");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].param("code_verifier").size(), 43u);
  bool askedWho = false;
  for (const auto& req : idp_.requests()) {
    askedWho = askedWho || (req.path == "/oidc/v1/userinfo" &&
                            req.header("Authorization") == "Bearer " + t->AccessToken);
  }
  EXPECT_TRUE(askedWho);

  r = run({"auth", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string left = validFor(r.out);
  EXPECT_TRUE(nearly(left, 3600s)) << r.out;
  EXPECT_EQ(r.out,
            "\nAuthentication status:\n" + kv({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                                               {"Organization", "Acme Corp"},
                                               {"Roles", "operator: lab-3, lab-7; viewer"},
                                               {"Server", server},
                                               {"Access token", "valid for " + left},
                                               {"Refresh token", "present"}}));
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + t->AccessToken);
  EXPECT_FALSE(calls[0].info.hasMeta("x-tavrik-org-override"));
}

TEST_F(AuthCLI, SignInVariants) {
  const std::string server = cloud_.address();

  // No refresh token: a warning, and the sign-in still completes. An account
  // without a server left by an older version is cleaned up first.
  fs::create_directories(path("accounts/broken"));
  writeFile(
      path("accounts.yaml"),
      "accounts:\n  - name: broken\n    server: \"\"\n    issuer: \"\"\n    client_id: \"\"\n");
  idp_.configure([](testkit::OIDCOptions& o) { o.issueRefreshToken = false; });
  auto r = run({"auth", "login", server});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Removed 1 unusable account(s) that had no server address.\n"
                        "Fetching auth configuration",
                        0),
            0u)
      << r.out;
  EXPECT_FALSE(fs::exists(path("accounts/broken")));
  EXPECT_EQ(r.err,
            "warning: the identity provider returned no refresh token — you will be prompted to "
            "log in again when this session expires. Verify the CLI application has the "
            "refresh-token grant enabled.\n");
  EXPECT_TRUE(contains(r.out, "Logged in successfully.\n"));

  // A browser that fails to start: the copy hint, and the login keeps waiting
  // for the visit the user makes by hand.
  idp_.configure([](testkit::OIDCOptions& o) { o = testkit::OIDCOptions(); });
  idp_.setUser(testkit::OIDCUser{
      "root-1", "root@beta.example", "Root", "org-2", "Beta Labs", {"system_admin"}});
  r = run({"auth", "login", server},
          {{"BROWSER", std::string(FAKE_BROWSER) + " --exit 3 --log " + visitLog()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out,
                       "\n(Couldn't open a browser automatically — copy the URL above.)\n"
                       "Waiting for authentication to complete...\n"))
      << r.out;
  EXPECT_TRUE(contains(
      r.out, "Logged in successfully.\n\n" + kv({{"Logged in as", "Root (root@beta.example)"},
                                                 {"Organization", "Beta Labs"},
                                                 {"Platform role", "system_admin"}})))
      << r.out;

  // The second sign-in to the same server replaced the first one's entry.
  testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
  auto reg = cliauth::LoadAccountRegistry();
  ASSERT_TRUE(reg.ok());
  ASSERT_EQ(reg->Accounts.size(), 1u);
  EXPECT_EQ(reg->Accounts[0].Name, "beta-labs@127.0.0.1");
  EXPECT_EQ(reg->Accounts[0].Role, "system_admin");
  EXPECT_EQ(*cliauth::ActiveAccountName(), "beta-labs@127.0.0.1");
}

TEST_F(AuthCLI, FailedSignInsLeaveTheStoredAccountAsItWas) {
  cliauth::Account old = account("old@api.old.test");
  old.Server = "api.old.test";
  saveAccount(old, tokens("old-access", 3600s, "old-refresh"));
  const std::vector<std::string> files = {"accounts.yaml", "active",
                                          "accounts/old@api.old.test/auth.json"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = readFile(path(f));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its beginning when prefix
    bool prefix = false;
    bool visited = false;  // whether the browser got as far as the callback
  } cases[] = {
      {"discovery 404",
       [&] { cloud_.setCliConfig("{}", 404); },
       {},
       "tavrik: auth login: cliauth: API server auth/cli-config returned HTTP 404 (expected "
       "200)\n"},
      {"discovery without issuer",
       [&] { cloud_.setCliConfig(R"({"client_id":")" + idp_.clientID() + R"("})"); },
       {},
       "tavrik: auth login: cliauth: API server auth/cli-config response missing issuer field\n"},
      {"discovery not JSON",
       [&] { cloud_.setCliConfig("<html>sign in</html>"); },
       {},
       "tavrik: auth login: cliauth: parse API server auth/cli-config response: ",
       true},
      {"access denied",
       [&] {
         idp_.configure([](testkit::OIDCOptions& o) {
           o.authorizeError = "access_denied";
           o.authorizeErrorDescription = "The user said <no>";
         });
       },
       {},
       "tavrik: auth login: cliauth: authorization error: access_denied: The user said <no>\n",
       false,
       true},
      {"forged state",
       [&] { idp_.configure([](testkit::OIDCOptions& o) { o.authorizeState = "forged"; }); },
       {},
       "tavrik: auth login: cliauth: state mismatch — possible CSRF attack\n",
       false,
       true},
      {"no code",
       [&] { idp_.configure([](testkit::OIDCOptions& o) { o.authorizeOmitsCode = true; }); },
       {},
       "tavrik: auth login: cliauth: callback did not contain an authorization code\n",
       false,
       true},
      {"a subcommand's name",
       [] {},
       {"status"},
       "tavrik: auth login: \"status\" does not look like an API server address (expected "
       "host:port or hostname with a dot)\nDid you mean: tavrik auth status\n"},
      {"bare localhost",
       [] {},
       {"localhost"},
       "tavrik: auth login: \"localhost\" does not look like an API server address (expected "
       "host:port or hostname with a dot)\nDid you mean: tavrik auth localhost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.setCliConfig(idp_.cliConfigJSON());
    idp_.configure([](testkit::OIDCOptions& o) { o = testkit::OIDCOptions(); });
    fs::remove(visitLog());
    c.arrange();
    std::vector<std::string> args = {"auth", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty()) args.push_back(cloud_.address());

    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(contains(r.out, "Logged in successfully.")) << r.out;
    EXPECT_EQ(fs::exists(visitLog()), c.visited);
    if (c.name == "access denied") {
      const std::string page = readFile(visitLog());
      EXPECT_EQ(page.rfind("400\n", 0), 0u) << page;
      EXPECT_TRUE(contains(page, "The user said &lt;no&gt;")) << page;
    }
    for (const auto& f : files) EXPECT_EQ(readFile(path(f)), before[f]) << f;
    EXPECT_EQ(std::distance(fs::directory_iterator(path("accounts")), fs::directory_iterator()), 1);
  }
}

TEST_F(AuthCLI, ASignInThatCannotBeStoredFails) {
  struct Case {
    std::string inTheWay;  // a directory or file where the store writes
    bool isDirectory;
    std::string err;  // the beginning of the failure line
    std::string warning;
  } cases[] = {
      {"active", true, "tavrik: auth login: save account: ", ""},
      {"accounts.yaml", true, "tavrik: auth login: save account: cliauth: read accounts ",
       "warning: could not clean up malformed accounts: "},
      {"accounts", false, "tavrik: auth login: save tokens: cliauth: create account dir ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inTheWay);
    resetConfig();
    fs::create_directories(configDir());
    if (c.isDirectory) {
      fs::create_directories(path(c.inTheWay) + "/x");
    } else {
      writeFile(path(c.inTheWay), "");
    }
    auto r = run({"auth", "login", cloud_.address()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "Waiting for authentication to complete...\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Logged in successfully.")) << r.out;
    std::string err = r.err;
    if (!c.warning.empty()) {
      EXPECT_EQ(err.rfind(c.warning, 0), 0u) << err;
      err = err.substr(err.find('\n') + 1);
    }
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(AuthCLI, TokensAreRefreshedNearExpiryAndAnExpiredRefreshTokenFailsCleanly) {
  idp_.configure([](testkit::OIDCOptions& o) { o.accessTokenLifetime = 20s; });
  auto r = run({"auth", "login", cloud_.address()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = "acme-corp@127.0.0.1";
  auto first = storedTokens(key);
  ASSERT_TRUE(first);

  // Expiring within 30 s: the roles lookup refreshes the token before its call.
  r = run({"auth", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto refreshes = idp_.grants("refresh_token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].param("refresh_token"), first->RefreshToken);
  auto second = storedTokens(key);
  ASSERT_TRUE(second);
  EXPECT_NE(second->AccessToken, first->AccessToken);
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + second->AccessToken);
  EXPECT_TRUE(contains(r.out, "expired (will be refreshed automatically on next use)")) << r.out;

  // The provider no longer honours the refresh token.
  idp_.expireRefreshTokens();
  const std::string before = readFile(path("accounts/" + key + "/auth.json"));
  r = run({"station", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("tavrik: cliauth: token refresh failed (", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("): run 'tavrik auth login'\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(readFile(path("accounts/" + key + "/auth.json")), before);
  EXPECT_TRUE(cloud_.callsTo(kListAppliances).empty());
}

// ---- service account

TEST_F(AuthCLI, ServiceAccountSignIn) {
  const std::string server = cloud_.address();
  testkit::ServiceAccountKey key = idp_.addServiceAccount("sa-1");
  const std::string keyFile = home_.path() + "/key.json";
  writeFile(keyFile, key.json);
  cloud_.setWebConfig(R"({"tavrikProjectId":"proj-1"})");

  auto r = run({"auth", "login", server, "--service-account", keyFile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + server + " as a service account (account \"127.0.0.1\").\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(visitLog()));
  auto grants = idp_.grants("urn:ietf:params:oauth:grant-type:jwt-bearer");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_TRUE(contains(grants[0].param("scope"), "urn:zitadel:iam:org:project:id:proj-1:aud"));
  auto stored = activeAccount();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, account("127.0.0.1"));
  auto t = storedTokens("127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_TRUE(t->RefreshToken.empty());

  // No identity to show; the roles come from the cloud.
  r = run({"auth", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string left = validFor(r.out);
  EXPECT_TRUE(nearly(left, 3600s)) << r.out;
  EXPECT_EQ(r.out, "\nAuthentication status:\n" +
                       kv({{"Roles", "None — ask an Admin of your organization for a role"},
                           {"Server", server},
                           {"Access token", "valid for " + left},
                           {"Refresh token", "not present"}}));
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + t->AccessToken);

  // Bad keys and answers: one line, nothing stored beyond the first sign-in.
  const std::string registry = readFile(path("accounts.yaml"));
  writeFile(home_.path() + "/broken.json", "{\"userId\": ");
  struct Case {
    std::string keyFile;
    std::string webConfig;
    std::string err;
  } cases[] = {
      {home_.path() + "/missing.json", R"({"tavrikProjectId":"proj-1"})",
       "tavrik: auth login: cliauth: read service-account key " + home_.path() + "/missing.json: "},
      {home_.path() + "/broken.json", R"({"tavrikProjectId":"proj-1"})",
       "tavrik: auth login: cliauth: parse service-account key: "},
      {keyFile, R"({"tavrikProjectId":""})",
       "tavrik: auth login: cliauth: server did not report a project id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    cloud_.setWebConfig(c.webConfig);
    r = run({"auth", "login", server, "--service-account", c.keyFile});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readFile(path("accounts.yaml")), registry);
  }
}

// ---- status

TEST_F(AuthCLI, StatusShowsWhatIsKnown) {
  auto identity = [this](const std::string& name, const std::string& email,
                         const std::string& orgName, const std::string& role) {
    cliauth::Account a = account("k");
    a.DisplayName = name;
    a.Email = email;
    a.OrgName = orgName;
    a.OrgID = orgName.empty() ? "" : "org-1";
    a.Role = role;
    return a;
  };
  const std::string server = cloud_.address();
  const std::string kLeft = "<left>";  // stands for the time left of a valid token
  struct Case {
    std::string name;
    cliauth::Account account;
    std::optional<cliauth::CachedTokens> tokens;
    std::optional<cliauth::OrgSelection> override;
    grpc::Status roles;
    std::vector<Row> rows;
    bool askedRoles;
  } cases[] = {
      {"system administrator administering another organisation",
       identity("Root", "root@example.com", "Acme Corp", "system_admin"),
       tokens("t", 7200s, "r"),
       cliauth::OrgSelection{"org-2", "Beta Labs"},
       grpc::Status::OK,
       {{"Logged in as", "Root (root@example.com)"},
        {"Organization", "Acme Corp (impersonating Beta Labs)"},
        {"Platform role", "system_admin"},
        {"Server", server},
        {"Access token", kLeft},
        {"Refresh token", "present"}},
       false},
      {"identity read from the ID token",
       account("k"),
       [&] {
         auto t = tokens("t", 7200s);
         t.IDToken = idp_.makeIDToken();
         return t;
       }(),
       std::nullopt,
       grpc::Status::OK,
       {{"Logged in as", "Ada Lovelace (ada@example.com)"},
        {"Organization", "Acme Corp"},
        {"Roles", "None — ask an Admin of your organization for a role"},
        {"Server", server},
        {"Access token", kLeft},
        {"Refresh token", "not present"}},
       true},
      {"roles that cannot be fetched",
       identity("", "ada@example.com", "", "org_user"),
       tokens("t", 7200s, "r"),
       std::nullopt,
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
       {{"Logged in as", "ada@example.com"},
        {"Server", server},
        {"Access token", kLeft},
        {"Refresh token", "present"}},
       true},
      {"an override named by its id alone",
       identity("Ada", "", "", "org_user"),
       tokens("t", -60s),
       cliauth::OrgSelection{"org-9", ""},
       grpc::Status::OK,
       {{"Logged in as", "Ada"},
        {"Organization", "(unknown) (impersonating org-9)"},
        {"Server", server},
        {"Access token", "expired (run 'tavrik auth login' to re-authenticate)"},
        {"Refresh token", "not present"}},
       false},
      {"signed out",
       identity("Ada", "", "", "org_user"),
       std::nullopt,
       std::nullopt,
       grpc::Status::OK,
       {{"Logged in as", "Ada"},
        {"Server", server},
        {"Tokens", "not present (run 'tavrik auth login' to authenticate)"}},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfig();
    saveAccount(c.account, c.tokens);
    if (c.override) {
      testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
      ASSERT_FALSE(cliauth::SetOrgOverride("k", c.override->ID, c.override->Name));
    }
    rolesStatus_ = c.roles;
    const size_t callsBefore = cloud_.callsTo(kGetUserAccess).size();

    auto r = run({"auth", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (auto& row : c.rows) {
      if (row[1] != kLeft) continue;
      std::string left = validFor(r.out);
      EXPECT_TRUE(nearly(left, 7200s)) << r.out;
      row[1] = "valid for " + left;
    }
    EXPECT_EQ(r.out, "\nAuthentication status:\n" + kv(c.rows));
    EXPECT_EQ(cloud_.callsTo(kGetUserAccess).size() - callsBefore, c.askedRoles ? 1u : 0u);
  }

  // A second account adds the hint to switch.
  cliauth::Account other = account("other");
  other.Server = "api.other.test";
  saveAccount(other);
  {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetActiveAccount("k"));
  }
  auto r = run({"auth", "status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n\n2 accounts configured. Use 'tavrik auth switch' to change.\n"))
      << r.out;
}

TEST_F(AuthCLI, StatusWithAnAPIKeyOrWithoutAnAccount) {
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No active account. Run 'tavrik auth login <server>' to authenticate.\n");

  // API-key mode reads no account file: a broken registry does not matter.
  fs::create_directories(configDir());
  writeFile(path("accounts.yaml"), "accounts: [unclosed\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;
  } cases[] = {
      {{{"TAVRIK_API_KEY", kAPIKey}, {"TAVRIK_SERVER", "https://api.x.test:8443/"}},
       "api.x.test:8443"},
      {{{"TAVRIK_API_KEY", kAPIKey}}, "api.tavrik.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    r = run({"auth", "status"}, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\nAuthentication status:\n" +
                         kv({{"Credential", "API key from TAVRIK_API_KEY"}, {"Server", c.server}}) +
                         "\nRunning without a sign-in. 'tavrik auth login', 'logout' and 'switch' "
                         "do not apply.\n");
  }
  r = run({"auth", "status"}, {{"TAVRIK_API_KEY", "  "}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: TAVRIK_API_KEY is set but empty: check how the key reaches the environment\n");

  // Without the key, broken files are reported in one line and left alone.
  writeFile(path("active"), "k\n");
  r = run({"auth", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("tavrik: auth status: cliauth: parse accounts ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(readFile(path("accounts.yaml")), "accounts: [unclosed\n");

  resetConfig();
  saveAccount(account("k"), tokens("t", 3600s));
  writeFile(path("accounts/k/auth.json"), "{\"access_token\": 7");
  r = run({"auth", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("tavrik: auth status: cliauth: parse tokens for k: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(readFile(path("accounts/k/auth.json")), "{\"access_token\": 7");
}

// ---- switch and logout

TEST_F(AuthCLI, Switch) {
  auto r = run({"auth", "switch"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No accounts configured. Run 'tavrik auth login <server>' to add one.\n");

  auto acct = [](const std::string& key, const std::string& server, const std::string& email,
                 const std::string& name = "") {
    cliauth::Account a;
    a.Name = key;
    a.Server = server;
    a.Email = email;
    a.DisplayName = name;
    return a;
  };
  const std::vector<cliauth::Account> accounts = {
      acct("acme@api.a.test", "api.a.test", "ada@example.com"),
      acct("acme@api.b.test", "api.b.test", "ADA@example.com"),
      acct("ci@127.0.0.1", "127.0.0.1", "", "CI bot"),
      acct("localhost", "localhost", ""),
      acct("dev@x.test", "https://x.test:8443", "dev@example.com"),
  };
  for (const auto& a : accounts) saveAccount(a);
  auto activate = [this](const std::string& key) {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetActiveAccount(key));
  };
  activate("acme@api.a.test");

  const std::string rowA = accountRow("ada@example.com", "api.a.test");
  const std::string rowB = accountRow("ADA@example.com", "api.b.test");
  const std::string rowC = accountRow("CI bot", "127.0.0.1");
  const std::string rowD = accountRow("localhost", "localhost");
  const std::string rowE = accountRow("dev@example.com", "https://x.test:8443");
  r = run({"auth", "switch"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Configured accounts:\n\n  * " + rowA + "\n    " + rowB + "\n    " + rowC +
                       "\n    " + rowD + "\n    " + rowE +
                       "\n\nUse 'tavrik auth switch <account>' to switch.\n"
                       "Accounts that share a label also need '--server <server>'.\n");

  const std::string all =
      "\n  " + rowA + "\n  " + rowB + "\n  " + rowC + "\n  " + rowD + "\n  " + rowE;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string active;  // the active key afterwards
  } cases[] = {
      {{"ada@example.com"},
       "",
       "tavrik: account \"ada@example.com\" matches 2 accounts; pick one with --server:\n  " +
           rowA + "\n  " + rowB + "\n",
       "acme@api.a.test"},
      {{"Ada@Example.COM", "--server", "b.test"},
       "Switched to ADA@example.com (api.b.test)\n",
       "",
       "acme@api.b.test"},
      {{"ada@example.com", "--server", "api.a.test"},
       "Switched to ada@example.com (api.a.test)\n",
       "",
       "acme@api.a.test"},
      {{"ci@127.0.0.1", "--server", "127.0.0.1"},
       "Switched to CI bot (127.0.0.1)\n",
       "",
       "ci@127.0.0.1"},
      {{"localhost", "--server", "localhost"},
       "Switched to localhost (localhost)\n",
       "",
       "localhost"},
      {{"dev@example.com", "--server", "https://X.test:8443"},
       "Switched to dev@example.com (https://x.test:8443)\n",
       "",
       "dev@x.test"},
      {{"CI bot"},
       "",
       "tavrik: account \"CI bot\" not found. Available accounts:" + all + "\n",
       "acme@api.a.test"},
      {{"ada@example.com", "--server", "c.test"},
       "",
       "tavrik: account \"ada@example.com\" on api.c.test not found. Available accounts:" + all +
           "\n",
       "acme@api.a.test"},
      {{"--server", "a.test"},
       "",
       "tavrik: auth switch: --server needs an account argument\n",
       "acme@api.a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textfmt::join(c.args, " "));
    activate("acme@api.a.test");
    std::vector<std::string> args = {"auth", "switch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(path("active")), c.active + "\n");
  }

  // An active key that is not registered marks no row.
  activate("gone");
  r = run({"auth", "switch"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(contains(r.out, "* ")) << r.out;
}

TEST_F(AuthCLI, LogoutClearsTokensAndStationOnly) {
  auto r = run({"auth", "logout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No active account.\n");

  saveAccount(account("k"), tokens("t", 3600s, "r"));
  {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetActiveStation("k", "st-1", "lab-3"));
    ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
  }
  for (int i = 0; i < 2; ++i) {
    r = run({"auth", "logout"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Logged out of k. Credentials cleared.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(path("accounts/k/auth.json")));
  EXPECT_FALSE(fs::exists(path("accounts/k/active-appliance")));
  EXPECT_TRUE(fs::exists(path("accounts/k/org-override")));
  EXPECT_EQ(readFile(path("active")), "k\n");
  ASSERT_TRUE(activeAccount());
}

// ---- org

TEST_F(AuthCLI, OrgChoosesTheAdministeredOrganization) {
  cloud_.onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
      kListOrgs, [](const auto&, auto* resp, const auto&) {
        for (const auto& o : {org("org-1", "Acme Corp"), org("org-2", "Beta Labs"),
                              org("org-3", "Gamma"), org("org-4", "gamma"), org("Gamma", "x")}) {
          *resp->add_orgs() = o;
        }
        return grpc::Status::OK;
      });
  cliauth::Account admin = account("k");
  admin.OrgName = "Acme Corp";
  admin.OrgID = "org-1";
  admin.Role = "system_admin";
  saveAccount(admin, tokens("t", 3600s));
  {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetActiveStation("k", "st-1", "lab-3"));
  }

  auto r = run({"auth", "--help"});
  EXPECT_TRUE(contains(r.out, "\n  org ")) << r.out;

  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string override;  // the override's id afterwards, "" for none
  } steps[] = {
      {{}, "Administering your own organization (Acme Corp).\n", "", ""},
      {{"org-2"},
       "Now administering Beta Labs.\nEvery command acts on that organization until you run "
       "'tavrik auth org --clear'.\n",
       "",
       "org-2"},
      {{},
       "Administering Beta Labs.\nYour organization is Acme Corp. Run 'tavrik auth org "
       "--clear' to go back.\n",
       "",
       "org-2"},
      {{"gamma"},
       "",
       "tavrik: \"gamma\" matches 2 organizations; use an org ID instead (org-3, org-4)\n",
       "org-2"},
      {{"Gamma"},
       "Now administering x.\nEvery command acts on that organization until you run "
       "'tavrik auth org --clear'.\n",
       "",
       "Gamma"},
      {{"nope"},
       "",
       "tavrik: no organization named \"nope\" — run 'tavrik org list' to see them\n",
       "Gamma"},
      {{"ACME CORP"},
       "That is your own organization, so nothing is overridden (Acme Corp).\n",
       "",
       ""},
      {{"beta labs"},
       "Now administering Beta Labs.\nEvery command acts on that organization until you run "
       "'tavrik auth org --clear'.\n",
       "",
       "org-2"},
      {{"--clear", "x"}, "", "tavrik: --clear takes no organization name\n", "org-2"},
      {{"--clear"}, "Administering your own organization (Acme Corp).\n", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(textfmt::join(s.args, " "));
    std::vector<std::string> args = {"auth", "org"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    r = run(args);
    EXPECT_EQ(r.exitCode, s.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    auto sel = cliauth::ActiveOrgOverride("k");
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->has_value() ? (*sel)->ID : "", s.override);
  }
  EXPECT_FALSE(fs::exists(path("accounts/k/active-appliance")));

  // The lookup goes out with the override in force at the time.
  auto calls = cloud_.callsTo(kListOrgs);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer t");
  EXPECT_FALSE(calls[0].info.hasMeta("x-tavrik-org-override"));
  EXPECT_EQ(calls[1].info.meta("x-tavrik-org-override"), "org-2");

  // A refused lookup reads as the friendly sentence.
  cloud_.onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
      kListOrgs, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  r = run({"auth", "org", "org-2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: not authorized — ask an Admin of your organization for access\n");

  // Anyone else is refused before any call, and the command is hidden.
  admin.Role = "org_user";
  saveAccount(admin);
  const size_t before = cloud_.callsTo(kListOrgs).size();
  r = run({"auth", "org", "org-2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tavrik: this command requires the system_admin role (current role: org_user)\n");
  EXPECT_EQ(cloud_.callsTo(kListOrgs).size(), before);
  r = run({"auth", "--help"});
  EXPECT_FALSE(contains(r.out, "\n  org ")) << r.out;
}

// ---- call metadata and the feature gate

TEST_F(AuthCLI, CallsCarryTheTokenAndTheOverrideOnlyForAnAccount) {
  serveFeatures({});
  saveAccount(account("k"), tokens("acct-token", 3600s));
  {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
  }
  auto r = run({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runWithKey({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto calls = cloud_.callsTo(kListMyFeatures);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer acct-token");
  EXPECT_EQ(calls[0].info.metaAll("x-tavrik-org-override"), std::vector<std::string>{"org-2"});
  EXPECT_EQ(calls[1].info.meta("authorization"), std::string("Bearer ") + kAPIKey);
  EXPECT_FALSE(calls[1].info.hasMeta("x-tavrik-org-override"));

  // An active key that the registry does not hold is no account: an override
  // left in its directory is not in force.
  testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
  scope.set("TAVRIK_API_KEY", std::nullopt);
  auto overrideID = [] {
    AccountStore accounts;
    CloudSession cloud(accounts, [] { return callctx::Context(); });
    return cloud.orgOverrideID();
  };
  EXPECT_EQ(overrideID(), "org-2");
  ASSERT_FALSE(cliauth::SetOrgOverride("gone", "org-3", "Gone Org"));
  ASSERT_FALSE(cliauth::SetActiveAccount("gone"));
  EXPECT_EQ(overrideID(), "");
}

TEST_F(AuthCLI, FeatureGateRevealsTheShellOnlyWhenItsFeatureIsOn) {
  const std::string debugLine =
      "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: rpc "
      "error: code = PermissionDenied desc = features are off-limits\n";
  struct Case {
    std::string name;
    std::optional<std::vector<v1::Feature>> enabled;  // none: the lookup fails
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool listed;
    std::string err;
    bool looked;
  } cases[] = {
      {"on",
       std::vector{v1::FEATURE_RUN_DATA, v1::FEATURE_CONTAINER_SHELL},
       {"--help"},
       {},
       true,
       "",
       true},
      {"on, empty line", std::vector{v1::FEATURE_CONTAINER_SHELL}, {}, {}, true, "", true},
      {"off", std::vector{v1::FEATURE_RUN_DATA}, {"help"}, {}, false, "", true},
      {"failing", std::nullopt, {"--help"}, {}, false, "", true},
      {"failing, debug off",
       std::nullopt,
       {"--help"},
       {{"TAVRIK_DEBUG", "FALSE"}},
       false,
       "",
       true},
      {"failing, TAVRIK_DEBUG",
       std::nullopt,
       {"--help"},
       {{"TAVRIK_DEBUG", "1"}},
       false,
       debugLine,
       true},
      {"failing, --debug word", std::nullopt, {"--help", "--debug"}, {}, false, debugLine, true},
      {"inside a run",
       std::vector{v1::FEATURE_CONTAINER_SHELL},
       {"--help"},
       {{"TAVRIK_ENDPOINT", "127.0.0.1:9"}},
       false,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.enabled) {
      serveFeatures(*c.enabled);
    } else {
      cloud_.onUnary<v1::ListMyFeaturesRequest, v1::ListMyFeaturesResponse>(
          kListMyFeatures, [](const auto&, auto*, const auto&) {
            return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "features are off-limits");
          });
    }
    const size_t before = cloud_.callsTo(kListMyFeatures).size();
    auto r = runWithKey(c.args, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\n  station "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n  shell ") != std::string::npos, c.listed) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cloud_.callsTo(kListMyFeatures).size() - before, c.looked ? 1u : 0u);
  }

  // Completion asks too.
  for (bool on : {true, false}) {
    serveFeatures(on ? std::vector{v1::FEATURE_CONTAINER_SHELL} : std::vector<v1::Feature>{});
    auto r = runWithKey({"__complete", "sh"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(contains(r.out, "shell\t"), on) << r.out;
  }

  // Ordinary commands never ask.
  cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      kListAppliances, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  const size_t before = cloud_.callsTo(kListMyFeatures).size();
  auto r = runWithKey({"station", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(cloud_.callsTo(kListAppliances).size(), 1u);
  EXPECT_EQ(cloud_.callsTo(kListMyFeatures).size(), before);
}

TEST_F(AuthCLI, FeatureGateGivesUpOnASlowCloud) {
  cloud_.on(kListMyFeatures, [](testkit::RawStream& s) {
    std::string req;
    s.read(&req);
    if (!s.sleepFor(5s)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    v1::ListMyFeaturesResponse resp;
    resp.add_enabled(v1::FEATURE_CONTAINER_SHELL);
    s.write(resp.SerializeAsString());
    return grpc::Status::OK;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = runWithKey({"--help"}, {{"TAVRIK_DEBUG", "1"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("\n  shell "), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "tavrik: debug: feature lookup failed, gated commands stay hidden: ListMyFeatures: "
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

}  // namespace
}  // namespace tavrik
