// The auth verbs run in-process as the whole program, against the fake cloud
// and the fake identity provider; the browser is the fake browser program.
// Per verb: what the command line hands the handler (or the error it ends
// with before any call goes out), then runs against the fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/cmd/tavrik/root.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/accounts.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/run.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/access_service.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/fakeoidc.h"
#include "testing/file_text.h"
#include "testing/process.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavrik::v1;
using testkit::CliResult;
using namespace std::chrono_literals;

// Full gRPC method paths used to filter the fake cloud's recorded calls.
constexpr char kGetUserAccess[] = "/tavrik.v1.AccessService/GetUserAccess";
constexpr char kListMyFeatures[] = "/tavrik.v1.AdminService/ListMyFeatures";
constexpr char kListOrgs[] = "/tavrik.v1.AdminService/ListOrgs";
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kURL[] = "<url>";  // stands for the sign-in URL in expected output

using testkit::readFile;
using testkit::writeFile;

// Takes the first vector by value and appends the second, so a command line can be prefixed with
// fixed words.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The key/value view as the program prints it.
std::string kv(const std::vector<Row>& rows) { return renderKV(rows) + "\n"; }

// Counts newline characters, so a single complete error line counts as 1.
size_t lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// The URL the login printed for the user to open.
std::string printedURL(const std::string& out) {
  // The URL is the text after this intro up to the next newline. Output without the intro yields
  // "".
  const std::string intro = "To sign in, open this URL in your browser:\n\n  ";
  size_t at = out.find(intro);
  if (at == std::string::npos) return "";
  at += intro.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The output with the sign-in URL replaced by kURL.
std::string withoutURL(std::string out) {
  const std::string url = printedURL(out);
  // Only the first occurrence is replaced, and an empty URL leaves the output unchanged.
  if (!url.empty()) out.replace(out.find(url), url.size(), kURL);
  return out;
}

// Everything below dir by its path relative to dir: a file with its text, a
// directory as "path/" with none.
using Files = std::map<std::string, std::string>;

// Directories are keyed with a trailing slash and empty text, so creating or removing an empty
// directory shows up in changes.
Files filesIn(const std::string& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to dir, matching paths such as "accounts/k/auth.json" in the expectations.
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      files[rel + "/"] = "";
    } else {
      files[rel] = readFile(e.path().string());
    }
  }
  return files;
}

// The files alone.
Files onlyFiles(Files files) {
  // Drops the directory entries, for runs that may create an account directory just by reading.
  std::erase_if(files, [](const auto& f) { return f.first.ends_with("/"); });
  return files;
}

// Files written (with their new text) or removed (none) between two looks.
using Changes = std::map<std::string, std::optional<std::string>>;

// A path that is new or whose text differs maps to its new text, and a path that is gone maps to
// nullopt. Equal entries are left out, so no change at all compares equal to an empty map.
Changes changes(const Files& before, const Files& after) {
  Changes c;
  for (const auto& [path, text] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != text) c[path] = text;
  }
  for (const auto& [path, text] : before) {
    if (!after.count(path)) c[path] = std::nullopt;
  }
  return c;
}

// Builds a role assignment over the given station IDs; an empty list leaves the controllers empty.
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

// What a verb's handler is handed: its positional arguments and the flags
// given on the command line with their values.
struct Handed {
  // The positional words as the handler received them.
  std::vector<std::string> args;
  // Only flags marked changed, keyed by name with their value as text, so a bool flag given bare
  // reads "true".
  std::map<std::string, std::string> flags;
  bool operator==(const Handed&) const = default;
};

// Lets gtest print a Handed value in failure messages.
void PrintTo(const Handed& h, std::ostream* os) {
  *os << "args [" << textfmt::join(h.args, ", ") << "] flags {";
  for (const auto& [k, v] : h.flags) *os << " " << k << "=" << v;
  *os << " }";
}

// A command line after "tavrik auth", and what it comes to before any call:
// the handler handed its options, or the error.
struct LineCase {
  std::vector<std::string> line;
  // Empty when the line must fail, and err then holds the whole standard error.
  std::optional<Handed> handed;
  std::string err;  // when not handed: the whole standard error (status 1)
};

class Auth : public ::testing::Test {
 protected:
  // Before every case: installs the roles handler, restricts the trusted certificates, installs
  // the fake browser and aligns the run clock.
  void SetUp() override {
    cloud_.onUnary<v1::GetUserAccessRequest, v1::GetUserAccessResponse>(
        kGetUserAccess, [this](const auto&, auto* resp, const auto&) {
          // A non-OK rolesStatus_ is returned before any assignment is added, which lets a case
          // make the roles call fail.
          if (!rolesStatus_.ok()) return rolesStatus_;
          for (const auto& a : roles_) *resp->add_assignments() = a;
          return grpc::Status::OK;
        });
    // The trust roots are read once per process: every run trusts the test CA.
    cli_.vars().set("SSL_CERT_FILE", cloud_.caFile());
    // Pointing the certificate directory at an empty directory keeps it from adding any roots.
    cli_.vars().set("SSL_CERT_DIR", noCerts_.path());
    useBrowser();
    // Expiry is judged on the system clock and the time left shown on the
    // run's, so the run's starts at the system's.
    cli_.clock().advance(std::chrono::system_clock::now() - cli_.clock().now());
  }

  // The whole program in-process. A sign-in that the browser never
  // completes gives up well inside the case's limit, not after minutes.
  CliResult run(const std::vector<std::string>& args) {
    // Every run gets a 20 s sign-in timeout, so a flow the browser never completes fails well
    // inside the per-case limit.
    return cli_.runWith(
        [](const std::vector<std::string>& words, Env& env) {
          env.signInTimeout = 20s;
          return runWithEnv(words, env);
        },
        args);
  }

  // Requests that reached the fakes so far.
  size_t reached() const {
    // Adds up cloud RPCs, cloud HTTP requests and, once the provider is started, its requests.
    // Cases compare the total before and after a run to prove that nothing went out.
    return cloud_.calls().size() + cloud_.httpRequests().size() +
           (idp_ ? idp_->requests().size() : 0);
  }

  // The identity provider the cloud's sign-in discovery names, started on
  // first use: making its keys takes a while.
  testkit::FakeOIDC& idp() {
    // The provider starts on the first call only. Pointing the cloud's CLI config at it is what
    // lets discovery find it.
    if (!idp_) {
      idp_.emplace();
      cloud_.setCliConfig(idp_->cliConfigJSON());
    }
    return *idp_;
  }

  const std::string& dir() const { return cli_.configDir(); }
  std::string path(const std::string& rel) const { return dir() + "/" + rel; }
  std::string visitLog() const { return scratch_.path() + "/visit.txt"; }
  // The callback page as the browser saw it: its status line and body.
  std::string visit() const { return fs::exists(visitLog()) ? readFile(visitLog()) : ""; }
  // The same, once the browser has written it: the sign-in goes on as soon
  // as the callback has its answer, before the browser has read the page.
  std::string awaitVisit() const {
    // Polls every 10 ms for up to 30 s, and returns "" if the browser never writes its log.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::string page = visit();
    while (page.empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
      page = visit();
    }
    return page;
  }
  void useBrowser(const std::string& flags = "") {
    // flags is placed between the program and --log, so it needs its own leading space, as in "
    // --exit 3".
    cli_.vars().set("BROWSER", std::string(FAKE_BROWSER) + flags + " --log " + visitLog());
  }
  // Empties the configuration directory, and forgets the last visit.
  void resetConfig() {
    // Removes the directory's contents but keeps the directory itself, then deletes the visit log
    // so the next case starts with no visit.
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    fs::remove(visitLog());
  }

  // Stores an account (made active) and, when given, its tokens.
  void saveAccount(const cliauth::Account& a,
                   const std::optional<cliauth::CachedTokens>& tokens = std::nullopt) {
    // Both store calls return an error value, and ASSERT_FALSE stops the case when either fails.
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    if (tokens) {
      ASSERT_FALSE(cliauth::SaveAccountTokens(a.Name, *tokens));
    }
  }
  // An account of the fake cloud whose identity provider is never asked.
  cliauth::Account account(const std::string& key) const {
    // Bound to the fake cloud's address.
    cliauth::Account a;
    a.Name = key;
    a.Server = cloud_.address();
    a.Issuer = "https://id.invalid";
    a.ClientID = "cli";
    return a;
  }
  // The account a sign-in to the fake cloud stores.
  cliauth::Account signedIn(const std::string& key) {
    // Uses the running provider's issuer and client ID, starting the provider if it is not running
    // yet.
    cliauth::Account a = account(key);
    a.Issuer = idp().issuer();
    a.ClientID = idp().clientID();
    return a;
  }
  // Ada of Acme Corp as a browser sign-in stores her.
  cliauth::Account ada() {
    // The key and profile equal what a browser login to the fake cloud stores for the provider's
    // default user, so whole registries can be compared with this account.
    cliauth::Account a = signedIn("acme-corp@127.0.0.1");
    a.DisplayName = "Ada Lovelace";
    a.Email = "ada@example.com";
    a.OrgName = "Acme Corp";
    a.OrgID = "org-1";
    a.Role = "org_user";
    return a;
  }
  // Expiry is set relative to the run clock. A negative value such as -60 s gives a token that is
  // already expired.
  cliauth::CachedTokens tokens(const std::string& access, std::chrono::seconds left,
                               const std::string& refresh = "") {
    cliauth::CachedTokens t;
    t.AccessToken = access;
    t.RefreshToken = refresh;
    t.TokenType = "Bearer";
    t.ExpiresAt = cli_.clock().now() + left;
    return t;
  }
  std::vector<cliauth::Account> registry() const {
    // A load failure fails the expectation and yields an empty list.
    auto reg = cliauth::LoadAccountRegistry();
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    return reg.ok() ? reg->Accounts : std::vector<cliauth::Account>{};
  }
  std::optional<cliauth::CachedTokens> storedTokens(const std::string& key) const {
    auto t = cliauth::LoadAccountTokens(key);
    EXPECT_TRUE(t.ok()) << t.error().text();
    // Yields nullopt both when loading fails and when no tokens are stored.
    return t.ok() ? *t : std::nullopt;
  }
  std::string accountRow(const std::string& label, const std::string& server) const {
    // Mirrors the program's row layout: a label padded to 34 columns, two spaces, then the server.
    return textfmt::padRight(label, 34) + "  " + server;
  }

  testing_support::TempDir scratch_;
  testing_support::TempDir noCerts_;
  // Assignments the roles handler returns on each call; every case resets them.
  std::vector<v1::Assignment> roles_;
  // When this is not OK, the roles handler returns it instead of any assignments.
  grpc::Status rolesStatus_ = grpc::Status::OK;
  testkit::FakeCloud cloud_;
  // Stays empty until idp() first starts the provider.
  std::optional<testkit::FakeOIDC> idp_;
  testkit::CliEnv cli_;
};

// An administrator signed in, and another account, for command lines that
// reach the handler's own checks.
class AuthLine : public Auth {
 protected:
  // The other account is saved first and the system administrator last, so "k" is active with live
  // tokens. That lets the org verb pass its role check.
  void SetUp() override {
    Auth::SetUp();
    cliauth::Account other = account("other");
    other.Server = "api.other.test";
    saveAccount(other);
    cliauth::Account admin = account("k");
    admin.Role = "system_admin";
    saveAccount(admin, tokens("t", 3600s, "r"));
  }

  // The program's tree with each auth verb's handler replaced by one that
  // records what it was handed.
  CliResult handOver(const std::vector<std::string>& args, std::optional<Handed>* handed) {
    return cli_.runWith(
        [handed](const std::vector<std::string>& words, Env& env) {
          // A fresh root tree for each run, with every auth verb's run replaced by a recorder that
          // returns no error.
          auto root = buildRootCommand();
          for (const auto& verb : root->findChild("auth")->commands()) {
            verb->run = [handed](cmdline::Command& cmd, const cmdline::Args& args) {
              Handed h{args, {}};
              for (const auto& f : cmd.flags().flags()) {
                // Only flags the parser marked changed are recorded, so default values never
                // appear in Handed.
                if (cmd.changed(f->name)) h.flags[f->name] = f->value->string();
              }
              *handed = h;
              return errs::Error();
            };
          }
          return executeCommandLine(*root, words, env);
        },
        args);
  }

  // A line the framework accepts reaches the handler; any other ends, in
  // the whole program, with its error before a request or a write.
  void checkLines(const std::vector<LineCase>& cases) {
    // Lines expected to reach the handler run through handOver, and the rest run the real program,
    // so a handler's own early refusals also count as rejections. In both cases nothing may appear
    // on standard output, no request may go out and no file may be written.
    for (const auto& c : cases) {
      const auto args = concat({"auth"}, c.line);
      SCOPED_TRACE(textfmt::join(args, " "));
      const Files before = filesIn(dir());
      const size_t calls = reached();
      std::optional<Handed> handed;
      CliResult r = c.handed ? handOver(args, &handed) : run(args);
      // Lines that reach the handler exit with status 0, and rejected lines exit with status 1.
      EXPECT_EQ(r.status, c.handed ? 0 : 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(handed, c.handed);
      EXPECT_EQ(reached(), calls);
      EXPECT_EQ(changes(before, filesIn(dir())), Changes{});
    }
  }
};

// Sign-ins, with the identity provider running.
class SignIn : public Auth {
 protected:
  void SetUp() override {
    Auth::SetUp();
    // Starts the provider in SetUp, so its slow start does not fall inside a timed sign-in.
    idp();
  }
};

// ---- login

TEST_F(AuthLine, LoginCommandLine) {
  const std::string notAServer =
      "\" does not look like an API server address (expected host:port or hostname with a "
      "dot)\nDid you mean: tavrik auth ";
  // A bare "--insecure" is handed as "true", and "--client-id=cli-1" parses the same as the spaced
  // form.
  checkLines({
      {{"login"}, Handed{}},
      {{"login", "acme-corp.com", "--issuer", "https://id.acme-corp.com", "--client-id=cli-1"},
       Handed{{"acme-corp.com"}, {{"issuer", "https://id.acme-corp.com"}, {"client-id", "cli-1"}}}},
      {{"login", "--service-account", "key.json", "--insecure", "127.0.0.1:8443"},
       Handed{{"127.0.0.1:8443"}, {{"service-account", "key.json"}, {"insecure", "true"}}}},
      {{"login", "a.test", "b.test"}, {}, "tavrik: accepts at most 1 arg(s), received 2\n"},
      {{"login", "--issuer"}, {}, "tavrik: flag needs an argument: --issuer\n"},
      {{"login", "--browser", "a.test"}, {}, "tavrik: unknown flag: --browser\n"},
      {{"login", "a.test", "--insecure=7"},
       {},
       "tavrik: invalid argument \"7\" for \"--insecure\" flag: \"7\" is not true or false\n"},
      // A subcommand's name or a host without a dot is refused before any lookup.
      {{"login", "status"}, {}, "tavrik: auth login: \"status" + notAServer + "status\n"},
      {{"login", "localhost"}, {}, "tavrik: auth login: \"localhost" + notAServer + "localhost\n"},
  });
}

TEST_F(SignIn, BrowserSignInThenStatusShowsTheAccount) {
  // Two assignments that status renders as "operator: lab-3, lab-7; viewer".
  roles_ = {assignment("operator", {"lab-3", "lab-7"}), assignment("viewer", {})};
  const std::string server = cloud_.address();

  // The times before and after the login bound the stored expiry to between start and end plus the
  // 3600 s lifetime.
  const auto start = std::chrono::system_clock::now();
  auto r = run({"auth", "login", server});
  const auto end = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The printed URL must begin at the provider's authorize endpoint.
  EXPECT_EQ(printedURL(r.out).rfind(idp().issuer() + "/oauth/v2/authorize?", 0), 0u) << r.out;
  EXPECT_EQ(
      withoutURL(r.out),
      "Fetching auth configuration from API server " + server +
          "...\n"
          "To sign in, open this URL in your browser:\n\n  <url>\n\n"
          "Opened your default browser. If nothing happened, copy the URL above.\n"
          "Waiting for authentication to complete...\n"
          "Logged in successfully.\n\n" +
          kv({{"Logged in as", "Ada Lovelace (ada@example.com)"}, {"Organization", "Acme Corp"}}));
  const std::string page = awaitVisit();
  EXPECT_EQ(page.rfind("200\n", 0), 0u) << page;
  // The callback page the user sees reports success.
  EXPECT_NE(page.find("Login successful"), std::string::npos) << page;

  // The registry holds exactly the signed-in account, and the active file names its key followed
  // by a newline.
  EXPECT_EQ(registry(), std::vector{ada()});
  EXPECT_EQ(readFile(path("active")), ada().Name + "\n");
  auto t = storedTokens(ada().Name);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->RefreshToken.empty());
  EXPECT_FALSE(t->IDToken.empty());
  EXPECT_GE(t->ExpiresAt, start + 3600s);
  EXPECT_LE(t->ExpiresAt, end + 3600s);

  auto exchanges = idp().grants("authorization_code");
  ASSERT_EQ(exchanges.size(), 1u);
  // The code exchange must carry a PKCE code verifier of 43 characters.
  EXPECT_EQ(exchanges[0].param("code_verifier").size(), 43u);
  bool askedWho = false;
  // The profile must come from the userinfo endpoint, requested with the new access token as
  // bearer.
  for (const auto& req : idp().requests()) {
    askedWho = askedWho || (req.path == "/oidc/v1/userinfo" &&
                            req.header("Authorization") == "Bearer " + t->AccessToken);
  }
  EXPECT_TRUE(askedWho);

  // An hour before the token expires.
  cli_.clock().advance(t->ExpiresAt - 1h - cli_.clock().now());
  r = run({"auth", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With exactly one hour left, the token reads "valid for 1h0m0s", and the Roles row renders
  // roles_.
  EXPECT_EQ(r.out,
            "\nAuthentication status:\n" + kv({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                                               {"Organization", "Acme Corp"},
                                               {"Roles", "operator: lab-3, lab-7; viewer"},
                                               {"Server", server},
                                               {"Access token", "valid for 1h0m0s"},
                                               {"Refresh token", "present"}}));
  // Status made exactly one roles call, carrying the access token and no override header because
  // none is set.
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + t->AccessToken);
  EXPECT_FALSE(calls[0].info.hasMeta("x-tavrik-org-override"));
}

TEST_F(SignIn, ServiceAccountSignInThenStatusShowsTheRolesOnly) {
  const std::string server = cloud_.address();
  const std::string keyFile = scratch_.path() + "/key.json";
  // A service account registered with the provider, written out as its key file.
  writeFile(keyFile, idp().addServiceAccount("sa-1").json);
  // The project ID the cloud reports, which the grant's scope must contain as an audience.
  cloud_.setWebConfig(R"({"tavrikProjectId":"proj-1"})");

  auto r = run({"auth", "login", server, "--service-account", keyFile});
  ASSERT_EQ(r.status, 0) << r.err;
  auto grants = idp().grants("urn:ietf:params:oauth:grant-type:jwt-bearer");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_NE(grants[0].param("scope").find("urn:zitadel:iam:org:project:id:proj-1:aud"),
            std::string::npos);
  auto t = storedTokens("127.0.0.1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_TRUE(t->RefreshToken.empty());

  // Moves the run clock to one hour before expiry.
  cli_.clock().advance(t->ExpiresAt - 1h - cli_.clock().now());
  r = run({"auth", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No identity rows appear, because the service-account account stores no profile. With roles_
  // empty, the Roles row reads "None".
  EXPECT_EQ(r.out, "\nAuthentication status:\n" +
                       kv({{"Roles", "None — ask an Admin of your organization for a role"},
                           {"Server", server},
                           {"Access token", "valid for 1h0m0s"},
                           {"Refresh token", "not present"}}));
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + t->AccessToken);
}

TEST_F(SignIn, LoginRuns) {
  const std::string server = cloud_.address();
  const std::string fetching = "Fetching auth configuration from API server " + server + "...\n";
  const std::string waiting =
      "To sign in, open this URL in your browser:\n\n  <url>\n\n"
      "Opened your default browser. If nothing happened, copy the URL above.\n"
      "Waiting for authentication to complete...\n";
  const std::string signedInAsAda =
      "Logged in successfully.\n\n" +
      kv({{"Logged in as", "Ada Lovelace (ada@example.com)"}, {"Organization", "Acme Corp"}});

  // Signed in to another cloud before each case.
  cliauth::Account old = account("old@api.old.test");
  // Its own server keeps this account apart from the sign-ins to the fake cloud, and every
  // successful case must keep it beside the new account.
  old.Server = "api.old.test";
  // An account with no server, which the login prunes.
  cliauth::Account broken;
  broken.Name = "broken";
  // What a sign-in as the provider's administrator user stores.
  cliauth::Account root = signedIn("beta-labs@127.0.0.1");
  root.DisplayName = "Root";
  root.Email = "root@beta.example";
  root.OrgName = "Beta Labs";
  root.OrgID = "org-2";
  root.Role = "system_admin";
  const std::string keyFile = scratch_.path() + "/key.json";
  writeFile(keyFile, idp().addServiceAccount("sa-1").json);
  // An incomplete JSON document for the broken-key case.
  writeFile(scratch_.path() + "/broken.json", "{\"userId\": ");
  auto withServiceAccount = [&](const std::string& key) {
    return std::vector<std::string>{server, "--service-account", key};
  };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;  // after "auth login"; none: the fake cloud's address
    std::string out;                // kURL stands for the sign-in URL
    std::string err;                // the whole standard error, or its beginning when errPrefix
    bool errPrefix = false;
    // When set, this account must be added after old and made active. nullopt means no file under
    // the config directory may change.
    std::optional<cliauth::Account> signedIn;  // added to old and active; none: no file changed
    bool refreshToken = true;
    std::string page;      // the callback page's status line; "" when never visited
    std::string pageSays;  // part of its body
  } cases[] = {
      {"no refresh token, after an account without a server is removed",
       [&] {
         // The registry holds the serverless account, and a directory exists for it. The login
         // must drop both and report that it removed one account.
         ASSERT_FALSE(cliauth::SaveAccountRegistry({{old, broken}}));
         fs::create_directories(path("accounts/broken"));
         // The provider issues no refresh token, so the login warns on standard error and still
         // succeeds.
         idp().configure([](testkit::OIDCOptions& o) { o.issueRefreshToken = false; });
       },
       {},
       "Removed 1 unusable account(s) that had no server address.\n" + fetching + waiting +
           signedInAsAda,
       "warning: the identity provider returned no refresh token — you will be prompted to log "
       "in again when this session expires. Verify the CLI application has the refresh-token "
       "grant enabled.\n",
       false,
       ada(),
       false,
       "200\n",
       "Login successful"},
      {"a browser that fails to start, and the same server's account replaced",
       [&] {
         // An account for the same fake cloud is already stored with tokens. After the sign-in as
         // the administrator user, the registry holds only old and root, so the earlier account is
         // replaced.
         saveAccount(ada(), tokens("a", 3600s, "r"));
         // The fake browser exits with status 3, so the login prints the copy-the-URL message and
         // still completes when the callback arrives.
         useBrowser(" --exit 3");
         // The provider's user is now a system administrator of another org, so the stored role
         // appears as the Platform role row.
         idp().setUser(testkit::OIDCUser{
             "root-1", "root@beta.example", "Root", "org-2", "Beta Labs", {"system_admin"}});
       },
       {},
       fetching +
           "To sign in, open this URL in your browser:\n\n  <url>\n\n"
           "(Couldn't open a browser automatically — copy the URL above.)\n"
           "Waiting for authentication to complete...\n"
           "Logged in successfully.\n\n" +
           kv({{"Logged in as", "Root (root@beta.example)"},
               {"Organization", "Beta Labs"},
               {"Platform role", "system_admin"}}),
       "",
       false,
       root,
       true,
       "200\n",
       "Login successful"},
      {"discovery 404",
       [&] { cloud_.setCliConfig("{}", 404); },
       {},
       fetching,
       "tavrik: auth login: cliauth: API server auth/cli-config returned HTTP 404 (expected "
       "200)\n"},
      {"discovery without issuer",
       [&] { cloud_.setCliConfig(R"({"client_id":")" + idp().clientID() + R"("})"); },
       {},
       fetching,
       "tavrik: auth login: cliauth: API server auth/cli-config response missing issuer field\n"},
      {"discovery not JSON",
       [&] { cloud_.setCliConfig("<html>sign in</html>"); },
       {},
       fetching,
       "tavrik: auth login: cliauth: parse API server auth/cli-config response: ",
       true},
      {"access denied",
       [&] {
         // The provider redirects with an error. The callback page answers 400 with the
         // description HTML-escaped, and the login fails with nothing stored.
         idp().configure([](testkit::OIDCOptions& o) {
           o.authorizeError = "access_denied";
           o.authorizeErrorDescription = "The user said <no>";
         });
       },
       {},
       fetching + waiting,
       "tavrik: auth login: cliauth: authorization error: access_denied: The user said <no>\n",
       false,
       std::nullopt,
       true,
       "400\n",
       "The user said &lt;no&gt;"},
      {"forged state",
       [&] { idp().configure([](testkit::OIDCOptions& o) { o.authorizeState = "forged"; }); },
       {},
       fetching + waiting,
       "tavrik: auth login: cliauth: state mismatch — possible CSRF attack\n",
       false,
       std::nullopt,
       true,
       "400\n"},
      {"no code",
       [&] { idp().configure([](testkit::OIDCOptions& o) { o.authorizeOmitsCode = true; }); },
       {},
       fetching + waiting,
       "tavrik: auth login: cliauth: callback did not contain an authorization code\n",
       false,
       std::nullopt,
       true,
       "400\n"},
      {"service account", [&] { cloud_.setWebConfig(R"({"tavrikProjectId":"proj-1"})"); },
       withServiceAccount(keyFile),
       "Logged in to " + server + " as a service account (account \"127.0.0.1\").\n", "", false,
       signedIn("127.0.0.1"), false},
      {"service-account key missing",
       [&] { cloud_.setWebConfig(R"({"tavrikProjectId":"proj-1"})"); },
       withServiceAccount(scratch_.path() + "/missing.json"), "",
       "tavrik: auth login: cliauth: read service-account key " + scratch_.path() +
           "/missing.json: ",
       true},
      {"service-account key broken",
       [&] { cloud_.setWebConfig(R"({"tavrikProjectId":"proj-1"})"); },
       withServiceAccount(scratch_.path() + "/broken.json"), "",
       "tavrik: auth login: cliauth: parse service-account key: ", true},
      {"no project id for the service account",
       [&] { cloud_.setWebConfig(R"({"tavrikProjectId":""})"); }, withServiceAccount(keyFile), "",
       "tavrik: auth login: cliauth: server did not report a project id\n"},
  };
  // Each case starts from an empty config directory holding only old. The provider's options, its
  // user, the discovery answer and the browser are all back at their defaults before arrange runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfig();
    saveAccount(old, tokens("old-access", 3600s, "old-refresh"));
    cloud_.setCliConfig(idp().cliConfigJSON());
    idp().configure([](testkit::OIDCOptions& o) { o = testkit::OIDCOptions(); });
    idp().setUser(testkit::OIDCUser());
    useBrowser();
    c.arrange();
    const Files before = filesIn(dir());

    // Cases without their own arguments sign in to the fake cloud's address.
    auto r = run(concat({"auth", "login"}, c.args.empty() ? std::vector{server} : c.args));
    // Success is expected when there is no error text or when an account is signed in, so warnings
    // can accompany a successful login.
    EXPECT_EQ(r.status, c.err.empty() || c.signedIn ? 0 : 1);
    EXPECT_EQ(withoutURL(r.out), c.out);
    // Prefix cases end in text from the operating system or a parser, so only the start is matched
    // and the error must be exactly one line.
    if (c.errPrefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(lines(r.err), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.page.empty()) {
      EXPECT_EQ(visit(), "");
    } else {
      const std::string page = awaitVisit();
      EXPECT_EQ(page.rfind(c.page, 0), 0u) << page;
      EXPECT_NE(page.find(c.pageSays), std::string::npos) << page;
    }
    // A failed login leaves every file as it was.
    if (!c.signedIn) {
      EXPECT_EQ(changes(before, filesIn(dir())), Changes{});
      continue;
    }
    EXPECT_EQ(registry(), (std::vector{old, *c.signedIn}));
    EXPECT_EQ(readFile(path("active")), c.signedIn->Name + "\n");
    auto t = storedTokens(c.signedIn->Name);
    ASSERT_TRUE(t);
    // The stored access token must still be valid, and whether a refresh token is present must
    // match the case.
    EXPECT_FALSE(t->IsAccessTokenExpired());
    EXPECT_EQ(!t->RefreshToken.empty(), c.refreshToken);
    // The pruned account's directory must be gone after every successful login.
    EXPECT_FALSE(fs::exists(path("accounts/broken")));
  }
}

TEST_F(SignIn, ASignInThatCannotBeStoredFails) {
  const std::string server = cloud_.address();
  struct Case {
    // Something of the wrong kind is placed at a path the store writes to.
    std::string inTheWay;  // a directory or file where the store writes
    bool isDirectory;
    std::string err;  // the beginning of the failure line
    // The warning expected before the failure when pruning also trips over the obstacle, or ""
    // when there is none.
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
    if (c.isDirectory) {
      // Creating a child makes the path a non-empty directory.
      fs::create_directories(path(c.inTheWay) + "/x");
    } else {
      writeFile(path(c.inTheWay), "");
    }
    auto r = run({"auth", "login", server});
    EXPECT_EQ(r.status, 1);
    // The whole browser flow finishes before the failure, because storing is the last step, and
    // nothing reports a successful login.
    EXPECT_EQ(withoutURL(r.out),
              "Fetching auth configuration from API server " + server +
                  "...\n"
                  "To sign in, open this URL in your browser:\n\n  <url>\n\n"
                  "Opened your default browser. If nothing happened, copy the URL above.\n"
                  "Waiting for authentication to complete...\n");
    std::string err = r.err;
    // With accounts.yaml unreadable, pruning warns first. That warning line is checked and removed
    // before the failure line is examined.
    if (!c.warning.empty()) {
      EXPECT_EQ(err.rfind(c.warning, 0), 0u) << err;
      err = err.substr(err.find('\n') + 1);
    }
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(lines(err), 1u) << r.err;
  }
}

TEST_F(SignIn, TokensAreRefreshedNearExpiryAndAnExpiredRefreshTokenFailsCleanly) {
  // Within 30 s of expiry by the system clock from the start: no waiting.
  idp().configure([](testkit::OIDCOptions& o) { o.accessTokenLifetime = 20s; });
  auto r = run({"auth", "login", cloud_.address()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string key = ada().Name;
  auto first = storedTokens(key);
  ASSERT_TRUE(first);

  // The roles lookup refreshes the token before its call; the state shown
  // is of the token read before it.
  r = run({"auth", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The Access token row shows the state of the token read before the roles lookup refreshed it.
  EXPECT_EQ(r.out,
            "\nAuthentication status:\n" +
                kv({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                    {"Organization", "Acme Corp"},
                    {"Roles", "None — ask an Admin of your organization for a role"},
                    {"Server", cloud_.address()},
                    {"Access token", "expired (will be refreshed automatically on next use)"},
                    {"Refresh token", "present"}}));
  // Exactly one refresh grant is made, using the refresh token from the login.
  auto refreshes = idp().grants("refresh_token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].param("refresh_token"), first->RefreshToken);
  auto second = storedTokens(key);
  ASSERT_TRUE(second);
  // The refreshed token replaces the stored one and is the bearer on the roles call.
  EXPECT_NE(second->AccessToken, first->AccessToken);
  auto calls = cloud_.callsTo(kGetUserAccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer " + second->AccessToken);

  // The provider no longer honours the refresh token.
  idp().expireRefreshTokens();
  // The tokens file is captured so the test can show that a failed refresh leaves it untouched.
  const std::string before = readFile(path("accounts/" + key + "/auth.json"));
  // A refresh the provider rejects ends the command with one line that points to login, and the
  // appliance list is never called.
  r = run({"station", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tavrik: cliauth: token refresh failed (", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("): run 'tavrik auth login'\n")) << r.err;
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_EQ(readFile(path("accounts/" + key + "/auth.json")), before);
  EXPECT_TRUE(cloud_.callsTo(kListAppliances).empty());
}

// ---- status

TEST_F(AuthLine, StatusCommandLine) {
  checkLines({
      {{"status"}, Handed{}},
      {{"status", "--verbose"}, {}, "tavrik: unknown flag: --verbose\n"},
  });
}

TEST_F(Auth, StatusRuns) {
  const std::string server = cloud_.address();
  // Builds account "k" with the given profile. The org ID is set only when an org name is given.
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
  const std::string apiKeyNote =
      "\nRunning without a sign-in. 'tavrik auth login', 'logout' and 'switch' do not apply.\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string out;
    std::string err;  // the whole standard error, or its beginning when errPrefix
    bool errPrefix = false;
    // nullopt means no roles call is expected. Otherwise it is the value the call's override
    // header must carry.
    std::optional<std::string> askedRoles;  // the override the roles call carried ("" none)
  } cases[] = {
      {"no account", [] {},
       "No active account. Run 'tavrik auth login <server>' to authenticate.\n"},
      {"a system administrator administering another organisation",
       [&] {
         saveAccount(identity("Root", "root@example.com", "Acme Corp", "system_admin"),
                     tokens("t", 7200s, "r"));
         // The override names another organization. Because the account is a system administrator,
         // no roles call is made.
         ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
       },
       "\nAuthentication status:\n" + kv({{"Logged in as", "Root (root@example.com)"},
                                          {"Organization", "Acme Corp (impersonating Beta Labs)"},
                                          {"Platform role", "system_admin"},
                                          {"Server", server},
                                          {"Access token", "valid for 2h0m0s"},
                                          {"Refresh token", "present"}})},
      {"identity read from the ID token, roles from the cloud",
       [&] {
         auto t = tokens("t", 7200s);
         // Account k has no stored profile, so the identity comes from this ID token's claims.
         t.IDToken = idp().makeIDToken();
         saveAccount(account("k"), t);
         roles_ = {assignment("operator", {"lab-3"})};
       },
       "\nAuthentication status:\n" + kv({{"Logged in as", "Ada Lovelace (ada@example.com)"},
                                          {"Organization", "Acme Corp"},
                                          {"Roles", "operator: lab-3"},
                                          {"Server", server},
                                          {"Access token", "valid for 2h0m0s"},
                                          {"Refresh token", "not present"}}),
       "", false, ""},
      {"an override the roles call carries",
       [&] {
         saveAccount(identity("", "ada@example.com", "", "org_user"), tokens("t", 7200s, "r"));
         // The roles call made for this org_user must carry the override in its header.
         ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
       },
       "\nAuthentication status:\n" +
           kv({{"Logged in as", "ada@example.com"},
               {"Organization", "(unknown) (impersonating Beta Labs)"},
               {"Roles", "None — ask an Admin of your organization for a role"},
               {"Server", server},
               {"Access token", "valid for 2h0m0s"},
               {"Refresh token", "present"}}),
       "", false, "org-2"},
      {"roles that cannot be fetched",
       [&] {
         saveAccount(identity("", "ada@example.com", "", "org_user"), tokens("t", 7200s, "r"));
         // The failing roles call drops the Roles row and leaves standard error empty.
         rolesStatus_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
       },
       "\nAuthentication status:\n" + kv({{"Logged in as", "ada@example.com"},
                                          {"Server", server},
                                          {"Access token", "valid for 2h0m0s"},
                                          {"Refresh token", "present"}}),
       "", false, ""},
      {"an override named by its id alone, and a token past its time",
       [&] {
         // An expired token with no refresh token, and an override stored with an empty name, so
         // its ID is shown.
         saveAccount(identity("Ada", "", "", "org_user"), tokens("t", -60s));
         ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-9", ""));
       },
       "\nAuthentication status:\n" +
           kv({{"Logged in as", "Ada"},
               {"Organization", "(unknown) (impersonating org-9)"},
               {"Server", server},
               {"Access token", "expired (run 'tavrik auth login' to re-authenticate)"},
               {"Refresh token", "not present"}})},
      {"signed out", [&] { saveAccount(identity("Ada", "", "", "org_user")); },
       "\nAuthentication status:\n" +
           kv({{"Logged in as", "Ada"},
               {"Server", server},
               {"Tokens", "not present (run 'tavrik auth login' to authenticate)"}})},
      {"a second account adds the hint to switch",
       [&] {
         cliauth::Account other = account("other");
         other.Server = "api.other.test";
         saveAccount(other);
         saveAccount(identity("Root", "", "", "system_admin"), tokens("t", 7200s, "r"));
       },
       "\nAuthentication status:\n" +
           kv({{"Logged in as", "Root"},
               {"Platform role", "system_admin"},
               {"Server", server},
               {"Access token", "valid for 2h0m0s"},
               {"Refresh token", "present"}}) +
           "\n2 accounts configured. Use 'tavrik auth switch' to change.\n"},
      // An API key reads no account file: a broken registry does not matter.
      {"API key",
       [&] {
         // A registry that fails to parse, which the API-key path never reads.
         writeFile(path("accounts.yaml"), "accounts: [unclosed\n");
         cli_.vars().set("TAVRIK_API_KEY", "key-123");
         // The server shown is this value without its scheme and trailing slash, as the expected
         // row shows.
         cli_.vars().set("TAVRIK_SERVER", "https://api.x.test:8443/");
       },
       "\nAuthentication status:\n" +
           kv({{"Credential", "API key from TAVRIK_API_KEY"}, {"Server", "api.x.test:8443"}}) +
           apiKeyNote},
      {"API key for the production cloud",
       [&] {
         writeFile(path("accounts.yaml"), "accounts: [unclosed\n");
         // Without TAVRIK_SERVER, the server shown is api.tavrik.io.
         cli_.vars().set("TAVRIK_API_KEY", "key-123");
       },
       "\nAuthentication status:\n" +
           kv({{"Credential", "API key from TAVRIK_API_KEY"}, {"Server", "api.tavrik.io"}}) +
           apiKeyNote},
      {"API key empty", [&] { cli_.vars().set("TAVRIK_API_KEY", "  "); }, "",
       "tavrik: TAVRIK_API_KEY is set but empty: check how the key reaches the environment\n"},
      // Without the key, files that cannot be read are reported in one line.
      {"registry broken",
       [&] {
         writeFile(path("accounts.yaml"), "accounts: [unclosed\n");
         // The active key names an account but the registry cannot be parsed, so status reports
         // the parse error instead of saying there is no account.
         writeFile(path("active"), "k\n");
       },
       "", "tavrik: auth status: cliauth: parse accounts ", true},
      {"tokens broken",
       [&] {
         saveAccount(account("k"), tokens("t", 3600s));
         // Tokens that fail to parse end status with an error.
         writeFile(path("accounts/k/auth.json"), "{\"access_token\": 7");
       },
       "", "tavrik: auth status: cliauth: parse tokens for k: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfig();
    roles_.clear();
    rolesStatus_ = grpc::Status::OK;
    // The key and server variables are unset before each case, so only the cases that set them
    // take the API-key path.
    cli_.vars().unset("TAVRIK_API_KEY");
    cli_.vars().unset("TAVRIK_SERVER");
    c.arrange();
    // Reading an account's files may make its directory.
    const Files before = onlyFiles(filesIn(dir()));
    // Roles calls made before this run, so the count afterwards can be checked for each case.
    const size_t calls = cloud_.callsTo(kGetUserAccess).size();

    auto r = run({"auth", "status"});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    if (c.errPrefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(lines(r.err), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(changes(before, onlyFiles(filesIn(dir()))), Changes{});
    auto asked = cloud_.callsTo(kGetUserAccess);
    // Exactly one new roles call when one is expected and none otherwise, with the stored token
    // "t" as bearer.
    ASSERT_EQ(asked.size() - calls, c.askedRoles ? 1u : 0u);
    if (c.askedRoles) {
      EXPECT_EQ(asked.back().info.meta("authorization"), "Bearer t");
      EXPECT_EQ(asked.back().info.meta("x-tavrik-org-override"), *c.askedRoles);
    }
  }
}

// ---- switch

TEST_F(AuthLine, SwitchCommandLine) {
  // "--server=" is handed as changed with an empty value, which the handler then treats as given.
  checkLines({
      {{"switch"}, Handed{}},
      {{"switch", "ada@example.com", "--server", "b.test"},
       Handed{{"ada@example.com"}, {{"server", "b.test"}}}},
      {{"switch", "--server=", "ci"}, Handed{{"ci"}, {{"server", ""}}}},
      {{"switch", "a", "b"}, {}, "tavrik: accepts at most 1 arg(s), received 2\n"},
      {{"switch", "--server"}, {}, "tavrik: flag needs an argument: --server\n"},
      {{"switch", "--email", "a"}, {}, "tavrik: unknown flag: --email\n"},
      {{"switch", "--server", "a.test"},
       {},
       "tavrik: auth switch: --server needs an account argument\n"},
  });
}

TEST_F(Auth, SwitchRuns) {
  auto acct = [](const std::string& key, const std::string& server, const std::string& email,
                 const std::string& name = "") {
    cliauth::Account a;
    a.Name = key;
    a.Server = server;
    a.Email = email;
    a.DisplayName = name;
    return a;
  };
  // Two accounts share an email in different case on two servers. One has only a display name, one
  // only a key, and one has a server with a scheme and a port.
  const std::vector<cliauth::Account> accounts = {
      acct("acme@api.a.test", "api.a.test", "ada@example.com"),
      acct("acme@api.b.test", "api.b.test", "ADA@example.com"),
      acct("ci@127.0.0.1", "127.0.0.1", "", "CI bot"),
      acct("localhost", "localhost", ""),
      acct("dev@x.test", "https://x.test:8443", "dev@example.com"),
  };
  const std::string rowA = accountRow("ada@example.com", "api.a.test");
  const std::string rowB = accountRow("ADA@example.com", "api.b.test");
  const std::string rowC = accountRow("CI bot", "127.0.0.1");
  const std::string rowD = accountRow("localhost", "localhost");
  const std::string rowE = accountRow("dev@example.com", "https://x.test:8443");
  const std::string all =
      "\n  " + rowA + "\n  " + rowB + "\n  " + rowC + "\n  " + rowD + "\n  " + rowE;
  const std::string hint = "\nUse 'tavrik auth switch <account>' to switch.\n";

  struct Case {
    std::vector<std::string> args;  // after "auth switch"
    // "" also means the registry is not written, so the verb sees no accounts.
    std::string active;             // the active key before; "" for no account at all
    std::string out;
    std::string err;
    std::string switchedTo;  // the active file afterwards; "" when unchanged
  } cases[] = {
      {{}, "", "No accounts configured. Run 'tavrik auth login <server>' to add one.\n"},
      {{},
       "acme@api.a.test",
       "Configured accounts:\n\n  * " + rowA + "\n    " + rowB + "\n    " + rowC + "\n    " + rowD +
           "\n    " + rowE + "\n" + hint +
           "Accounts that share a label also need '--server <server>'.\n"},
      // An active key that is not registered marks no row.
      {{},
       "gone",
       "Configured accounts:\n\n    " + rowA + "\n    " + rowB + "\n    " + rowC + "\n    " + rowD +
           "\n    " + rowE + "\n" + hint +
           "Accounts that share a label also need '--server <server>'.\n"},
      {{"ada@example.com"},
       "acme@api.a.test",
       "",
       "tavrik: account \"ada@example.com\" matches 2 accounts; pick one with --server:\n  " +
           rowA + "\n  " + rowB + "\n"},
      {{"Ada@Example.COM", "--server", "b.test"},
       "acme@api.a.test",
       "Switched to ADA@example.com (api.b.test)\n",
       "",
       "acme@api.b.test"},
      {{"ada@example.com", "--server", "api.a.test"},
       "acme@api.b.test",
       "Switched to ada@example.com (api.a.test)\n",
       "",
       "acme@api.a.test"},
      {{"ci@127.0.0.1", "--server", "127.0.0.1"},
       "acme@api.a.test",
       "Switched to CI bot (127.0.0.1)\n",
       "",
       "ci@127.0.0.1"},
      {{"localhost", "--server", "localhost"},
       "acme@api.a.test",
       "Switched to localhost (localhost)\n",
       "",
       "localhost"},
      {{"dev@example.com", "--server", "https://X.test:8443"},
       "acme@api.a.test",
       "Switched to dev@example.com (https://x.test:8443)\n",
       "",
       "dev@x.test"},
      {{"CI bot"},
       "acme@api.a.test",
       "",
       "tavrik: account \"CI bot\" not found. Available accounts:" + all + "\n"},
      {{"ada@example.com", "--server", "c.test"},
       "acme@api.a.test",
       "",
       "tavrik: account \"ada@example.com\" on api.c.test not found. Available accounts:" + all +
           "\n"},
      {{"--server", "a.test"},
       "acme@api.a.test",
       "",
       "tavrik: auth switch: --server needs an account argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textfmt::join(c.args, " ") + " from " + c.active);
    resetConfig();
    // The registry and the active key are written only for cases that name an active key. "gone"
    // is an active key that the registry does not hold.
    if (!c.active.empty()) {
      ASSERT_FALSE(cliauth::SaveAccountRegistry({accounts}));
      ASSERT_FALSE(cliauth::SetActiveAccount(c.active));
    }
    const Files before = filesIn(dir());

    auto r = run(concat({"auth", "switch"}, c.args));
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    Changes want;
    // A switch changes only the active file, and every other case must change nothing.
    if (!c.switchedTo.empty()) want["active"] = c.switchedTo + "\n";
    EXPECT_EQ(changes(before, filesIn(dir())), want);
  }
}

// ---- logout

TEST_F(AuthLine, LogoutCommandLine) {
  checkLines({
      {{"logout"}, Handed{}},
      {{"logout", "--all"}, {}, "tavrik: unknown flag: --all\n"},
  });
}

TEST_F(Auth, LogoutRuns) {
  struct Case {
    std::string name;
    bool account;
    bool tokens;
    std::string out;
    Changes changed;
    // Extra files written into the account directory before the run.
    std::vector<std::string> leftovers = {};  // in the account's directory
  } cases[] = {
      {"no account", false, false, "No active account.\n", {}},
      // The organisation override stays; the account stays active.
      {"signed in",
       true,
       true,
       "Logged out of k. Credentials cleared.\n",
       {{"accounts/k/auth.json", std::nullopt}, {"accounts/k/active-appliance", std::nullopt}}},
      {"signed out already",
       true,
       false,
       "Logged out of k. Credentials cleared.\n",
       {{"accounts/k/active-appliance", std::nullopt}}},
      // Copies that a killed save left go with the files they stood for.
      {"copies left by a killed save",
       true,
       true,
       "Logged out of k. Credentials cleared.\n",
       {{"accounts/k/auth.json", std::nullopt},
        {"accounts/k/.auth.json.tmp-Ab3xYz", std::nullopt},
        {"accounts/k/.auth.json.tmp-000000", std::nullopt},
        {"accounts/k/active-appliance", std::nullopt},
        {"accounts/k/.active-appliance.tmp-q7Rt2W", std::nullopt}},
       {".auth.json.tmp-Ab3xYz", ".auth.json.tmp-000000", ".active-appliance.tmp-q7Rt2W",
        ".org-override.tmp-Ab3xYz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfig();
    // Each account case starts with a station and an org override stored, so the expectations show
    // which of them logout removes.
    if (c.account) {
      saveAccount(account("k"));
      if (c.tokens) {
        ASSERT_FALSE(cliauth::SaveAccountTokens("k", tokens("t", 3600s, "r")));
      }
      ASSERT_FALSE(cliauth::SetActiveStation("k", "st-1", "lab-3"));
      ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
    }
    for (const std::string& name : c.leftovers) {
      // Leftover temporary copies, named like those a save leaves. Logout removes the ones beside
      // auth.json and active-appliance and keeps the one beside org-override.
      writeFile(dir() + "/accounts/k/" + name, R"({"access_token":"t","refresh_token":"r"})");
    }
    const Files before = filesIn(dir());

    auto r = run({"auth", "logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(changes(before, filesIn(dir())), c.changed);
    // Logout sends no request anywhere.
    EXPECT_EQ(reached(), 0u);
  }
}

// ---- org

TEST_F(AuthLine, OrgCommandLine) {
  checkLines({
      {{"org"}, Handed{}},
      {{"org", "Beta Labs"}, Handed{{"Beta Labs"}, {}}},
      {{"org", "--clear"}, Handed{{}, {{"clear", "true"}}}},
      {{"org", "a", "b"}, {}, "tavrik: accepts at most 1 arg(s), received 2\n"},
      {{"org", "--clear=maybe"},
       {},
       "tavrik: invalid argument \"maybe\" for \"--clear\" flag: \"maybe\" is not true or "
       "false\n"},
      {{"org", "--clear", "x"}, {}, "tavrik: --clear takes no organization name\n"},
  });
}

TEST_F(Auth, OrgRuns) {
  // Five orgs: two whose names differ only in case, and one whose ID equals another org's name.
  // This exercises both ID-over-name matching and ambiguity.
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
  // A station is active at the start, so the first switch must remove it.
  ASSERT_FALSE(cliauth::SetActiveStation("k", "st-1", "lab-3"));

  const std::string override = "accounts/k/org-override";
  const std::string station = "accounts/k/active-appliance";
  const std::string nowBeta =
      "Now administering Beta Labs.\nEvery command acts on that organization until you run "
      "'tavrik auth org --clear'.\n";
  // The override file's text as the store writes it.
  const std::string beta = "{\"id\":\"org-2\",\"name\":\"Beta Labs\"}\n";
  // One after another: each starts where the last left off.
  struct Step {
    std::vector<std::string> args;  // after "auth org"
    std::string out;
    std::string err;
    Changes changed;
    // nullopt means no ListOrgs call. Otherwise it is the override the call must carry, with ""
    // meaning none.
    std::optional<std::string> lookup;  // the override the ListOrgs call carried ("" none)
  } steps[] = {
      {{}, "Administering your own organization (Acme Corp).\n"},
      {{"org-2"}, nowBeta, "", {{override, beta}, {station, std::nullopt}}, ""},
      {{},
       "Administering Beta Labs.\nYour organization is Acme Corp. Run 'tavrik auth org "
       "--clear' to go back.\n"},
      {{"gamma"},
       "",
       "tavrik: \"gamma\" matches 2 organizations; use an org ID instead (org-3, org-4)\n",
       {},
       "org-2"},
      {{"Gamma"},
       "Now administering x.\nEvery command acts on that organization until you run "
       "'tavrik auth org --clear'.\n",
       "",
       {{override, "{\"id\":\"Gamma\",\"name\":\"x\"}\n"}},
       "org-2"},
      {{"nope"},
       "",
       "tavrik: no organization named \"nope\" — run 'tavrik org list' to see them\n",
       {},
       "Gamma"},
      {{"ACME CORP"},
       "That is your own organization, so nothing is overridden (Acme Corp).\n",
       "",
       {{override, std::nullopt}},
       "Gamma"},
      {{"beta labs"}, nowBeta, "", {{override, beta}}, ""},
      {{"--clear", "x"}, "", "tavrik: --clear takes no organization name\n"},
      {{"--clear"},
       "Administering your own organization (Acme Corp).\n",
       "",
       {{override, std::nullopt}}},
  };
  // Steps run in order against the same directory, so each step's expected changes assume the
  // state the previous steps left.
  for (const auto& s : steps) {
    SCOPED_TRACE(textfmt::join(s.args, " "));
    const Files before = filesIn(dir());
    const size_t calls = cloud_.callsTo(kListOrgs).size();
    auto r = run(concat({"auth", "org"}, s.args));
    EXPECT_EQ(r.status, s.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
    // Each step's file changes are compared with the state just before that step.
    EXPECT_EQ(changes(before, filesIn(dir())), s.changed);
    auto lookups = cloud_.callsTo(kListOrgs);
    // Exactly one ListOrgs call for steps that look up an org, and none for the rest.
    ASSERT_EQ(lookups.size() - calls, s.lookup ? 1u : 0u);
    if (s.lookup) {
      EXPECT_EQ(lookups.back().info.meta("authorization"), "Bearer t");
      // The lookup carries the override that was in force before the step, and no header at all
      // when none is stored.
      EXPECT_EQ(lookups.back().info.metaAll("x-tavrik-org-override"),
                s.lookup->empty() ? std::vector<std::string>{} : std::vector{*s.lookup});
    }
  }

  // A refused lookup reads as the friendly sentence.
  cloud_.onUnary<v1::ListOrgsRequest, v1::ListOrgsResponse>(
      kListOrgs, [](const auto&, auto*, const auto&) {
        // From here on, the handler refuses every ListOrgs call with PERMISSION_DENIED.
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  auto r = run({"auth", "org", "org-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: not authorized — ask an Admin of your organization for access\n");
}

// The command is listed for system administrators only, and refuses anyone
// else before any call.
TEST_F(Auth, OrgIsForSystemAdministrators) {
  // Runs once as a system administrator and once as an org_user.
  for (const std::string role : {"system_admin", "org_user"}) {
    SCOPED_TRACE(role);
    resetConfig();
    cliauth::Account a = account("k");
    a.Role = role;
    saveAccount(a, tokens("t", 3600s));
    const bool admin = role == "system_admin";

    auto r = run({"auth", "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The help lists the org verb only for the administrator.
    EXPECT_EQ(r.out.find("\n  org ") != std::string::npos, admin) << r.out;

    if (admin) continue;
    const size_t calls = reached();
    // The org_user is refused by the role check before any request goes out.
    r = run({"auth", "org", "org-2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tavrik: this command requires the system_admin role (current role: org_user)\n");
    EXPECT_EQ(reached(), calls);
  }
}

// ---- the credential on calls

TEST_F(Auth, CallsCarryTheTokenAndTheOverrideOnlyForAnAccount) {
  // The root help makes a ListMyFeatures call, and this handler accepts it so the call's metadata
  // can be inspected.
  cloud_.onUnary<v1::ListMyFeaturesRequest, v1::ListMyFeaturesResponse>(
      kListMyFeatures, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  saveAccount(account("k"), tokens("acct-token", 3600s));
  ASSERT_FALSE(cliauth::SetOrgOverride("k", "org-2", "Beta Labs"));
  // The first help run uses the stored account and its org override.
  auto r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  cli_.vars().set("TAVRIK_API_KEY", "key-123");
  // The second help run uses the API key against the same fake cloud.
  cli_.vars().set("TAVRIK_SERVER", cloud_.address());
  r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto calls = cloud_.callsTo(kListMyFeatures);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer acct-token");
  // With an account, the call carries its token and exactly one override header.
  EXPECT_EQ(calls[0].info.metaAll("x-tavrik-org-override"), std::vector<std::string>{"org-2"});
  // With an API key, the key is the bearer and the stored override is not sent.
  EXPECT_EQ(calls[1].info.meta("authorization"), "Bearer key-123");
  EXPECT_FALSE(calls[1].info.hasMeta("x-tavrik-org-override"));

  // An active key that the registry does not hold is no account: an override
  // left in its directory is not in force.
  cli_.vars().unset("TAVRIK_API_KEY");
  // Builds a fresh store and session on every call, so each read sees the files as they are at
  // that moment.
  auto overrideID = [] {
    AccountStore accounts;
    CloudSession cloud(accounts, [] { return callctx::Context(); });
    return cloud.orgOverrideID();
  };
  // The active account k is registered, so its stored override org-2 is read.
  EXPECT_EQ(overrideID(), "org-2");
  ASSERT_FALSE(cliauth::SetOrgOverride("gone", "org-3", "Gone Org"));
  ASSERT_FALSE(cliauth::SetActiveAccount("gone"));
  // Once the unregistered key "gone" is active, the read returns an empty ID, even though k's
  // override file is still on disk.
  EXPECT_EQ(overrideID(), "");
}

}  // namespace
}  // namespace tavrik
