/*
 * Exercises the cliauth store, which keeps sign-in state under one configuration directory: the
 * accounts.yaml registry, an active file naming the current account, and an accounts/<key>
 * directory per account holding auth.json, active-appliance, org-override and a names/ cache. The
 * ConfigDirTest fixture supplies a temporary directory, environment control, cfg() for the
 * configuration directory and accountPath() for files under an account. The tests check exact file
 * text and modes, refusal of keys and symbolic links that could reach outside the tree, and that
 * failed or interrupted writes leave the earlier file. The last group checks that a
 * ScopedReadCache run reads each file from disk only once, and that taking a lock makes the next
 * reads fresh.
 */
#include "cli/internal/cliauth/store.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "cli/internal/cliauth/cliauth_test_fixture.h"
#include "cli/internal/cliauth/internal.h"
#include "common/pkg/fd/fd.h"
#include "testing/held_write.h"

namespace cliauth {
namespace {

using cliauth_test::ConfigDirTest;
using cliauth_test::exists;
using cliauth_test::modeOf;
using cliauth_test::readFile;
using cliauth_test::writeFile;
using Clock = std::chrono::system_clock;

// Sets every Account field, in the order the registry writes its keys: name, server, issuer,
// client_id, display_name, email, org_name, org_id, role. org_id "123" would read back as a number
// unless the writer quotes it.
Account fullAccount() {
  return Account{"acme-corp@api.example.com",
                 "api.example.com",
                 "https://auth.example.com",
                 "cli-1",
                 "Ada Lovelace",
                 "ada@example.com",
                 "Acme Corp",
                 "123",
                 "system_admin"};
}

// Only Name and Server are set. RegistryFileLayout shows that empty issuer and client_id are still
// written as "", while the other empty fields are left out.
Account minimalAccount(const std::string& name, const std::string& server) {
  Account a;
  a.Name = name;
  a.Server = server;
  return a;
}

using StoreTest = ConfigDirTest;

// Precedence is TAVRIK_CONFIG_DIR if non-empty, then XDG_CONFIG_HOME/tavrik if non-empty, then
// HOME/.config/tavrik. Whichever directory is chosen is created with mode 0700.
TEST_F(StoreTest, ConfigDirFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> tavrikDir, xdg;
    std::string home;
    std::string want;  // relative to the temporary directory
  };
  const Case cases[] = {
      {"explicit dir", "explicit", "xdg", "home", "explicit"},
      {"empty explicit dir counts as unset", "", "xdg", "home", "xdg/tavrik"},
      {"xdg", std::nullopt, "xdg", "home", "xdg/tavrik"},
      {"home", std::nullopt, "", "home", "home/.config/tavrik"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own base, so a directory created by one case cannot be the answer for the
    // next, and the 0700 check applies to a directory ConfigDir created itself.
    std::string base = tmp.path() + "/case" + std::to_string(i++) + "/";
    auto rel = [&](const std::string& p) { return base + p; };
    // An empty value is set as "" rather than passed through rel(), which would turn it into the
    // non-empty base path and defeat the "empty counts as unset" case.
    if (c.tavrikDir)
      env.set("TAVRIK_CONFIG_DIR", c.tavrikDir->empty() ? "" : rel(*c.tavrikDir));
    else
      env.unset("TAVRIK_CONFIG_DIR");
    if (c.xdg)
      env.set("XDG_CONFIG_HOME", c.xdg->empty() ? "" : rel(*c.xdg));
    else
      env.unset("XDG_CONFIG_HOME");
    env.set("HOME", rel(c.home));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(*dir, rel(c.want));
    EXPECT_EQ(modeOf(*dir), 0700u);
  }
  // XDG_CONFIG_HOME is still "" from the last case, so with HOME also removed, no source is left
  // and ConfigDir must fail.
  env.unset("TAVRIK_CONFIG_DIR");
  env.unset("HOME");
  EXPECT_EQ(ConfigDir().error().text(), "cliauth: determine home directory: $HOME is not defined");
}

// A fresh directory holds no accounts. ActiveAccountName gives "" rather than an error, while
// ActiveAccount fails with ErrNoActiveAccount and a login hint. Reading still creates the
// configuration directory. A missing auth.json loads as ok with no value, and the account
// directory is created on the way.
TEST_F(StoreTest, NothingSignedInYet) {
  auto reg = LoadAccountRegistry();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_TRUE(reg->Accounts.empty());
  EXPECT_EQ(*ActiveAccountName(), "");
  auto active = ActiveAccount();
  ASSERT_FALSE(active.ok());
  EXPECT_TRUE(errs::Is(active.error(), ErrNoActiveAccount()));
  EXPECT_EQ(active.error().text(), "no active account: run 'tavrik auth login <server>'");
  EXPECT_TRUE(std::filesystem::is_directory(cfg()));

  auto tokens = LoadAccountTokens("api.example.com");
  ASSERT_TRUE(tokens.ok());
  EXPECT_FALSE(tokens->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(accountPath("api.example.com")));
}

TEST_F(StoreTest, RegistryFileLayout) {
  Account odd = minimalAccount("api.other.com", "https://api.other.com:8443");
  odd.Role = "true";  // would read back as a boolean unquoted
  // The store's errs::Error converts to false on success, which is why success is asserted with
  // ASSERT_FALSE throughout.
  ASSERT_FALSE(SaveAccountRegistry(AccountRegistry{{fullAccount(), odd}}));
  EXPECT_EQ(readFile(cfg() + "/accounts.yaml"),
            "accounts:\n"
            "  - name: acme-corp@api.example.com\n"
            "    server: api.example.com\n"
            "    issuer: https://auth.example.com\n"
            "    client_id: cli-1\n"
            "    display_name: Ada Lovelace\n"
            "    email: ada@example.com\n"
            "    org_name: Acme Corp\n"
            "    org_id: \"123\"\n"
            "    role: system_admin\n"
            "  - name: api.other.com\n"
            "    server: https://api.other.com:8443\n"
            "    issuer: \"\"\n"
            "    client_id: \"\"\n"
            "    role: \"true\"\n");
  // The registry is written 0600 even though it holds no tokens.
  EXPECT_EQ(modeOf(cfg() + "/accounts.yaml"), 0600u);
  auto back = LoadAccountRegistry();
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->Accounts.size(), 2u);
  EXPECT_EQ(back->Accounts[0], fullAccount());
  EXPECT_EQ(back->Accounts[1], odd);

  // An empty registry is written in flow form rather than as a bare "accounts:", which YAML would
  // read as null.
  ASSERT_FALSE(SaveAccountRegistry(AccountRegistry{}));
  EXPECT_EQ(readFile(cfg() + "/accounts.yaml"), "accounts: []\n");
}

// An unknown top-level key (version) and an unknown account key are skipped. A bare "email:" is
// YAML null and reads back as an empty string, so the entry equals minimalAccount.
TEST_F(StoreTest, RegistryReaderIgnoresUnknownKeys) {
  writeFile(cfg() + "/accounts.yaml",
            "version: 3\n"
            "accounts:\n"
            "- name: k\n  server: s\n  favourite_colour: blue\n  email:\n");
  auto reg = LoadAccountRegistry();
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  ASSERT_EQ(reg->Accounts.size(), 1u);
  EXPECT_EQ(reg->Accounts[0], minimalAccount("k", "s"));
}

// Whitespace around the name in active is trimmed. A name that is absent from the registry gives
// its own error, not ErrNoActiveAccount.
TEST_F(StoreTest, ActiveFileIsTrimmed) {
  ASSERT_FALSE(SaveAccountRegistry(AccountRegistry{{fullAccount()}}));
  writeFile(cfg() + "/active", "  acme-corp@api.example.com \n");
  auto a = ActiveAccount();
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->Name, "acme-corp@api.example.com");

  writeFile(cfg() + "/active", "gone@api.example.com\n");
  EXPECT_EQ(ActiveAccount().error().text(),
            "cliauth: active account \"gone@api.example.com\" not found in registry");
}

// Each upsert of a new server appends an entry and makes it active, writing the name and a newline
// to active. A second account for server "one" replaces the first at index 0 instead of appending,
// and it becomes active.
TEST_F(StoreTest, UpsertReplacesTheSameServerInPlace) {
  ASSERT_FALSE(UpsertAccount(minimalAccount("a@one", "one")));
  ASSERT_FALSE(UpsertAccount(minimalAccount("two", "two")));
  ASSERT_FALSE(UpsertAccount(minimalAccount("three", "three")));
  EXPECT_EQ(*ActiveAccountName(), "three");
  EXPECT_EQ(readFile(cfg() + "/active"), "three\n");

  Account again = minimalAccount("b@one", "one");
  again.Email = "b@example.com";
  ASSERT_FALSE(UpsertAccount(again));
  auto reg = LoadAccountRegistry();
  ASSERT_EQ(reg->Accounts.size(), 3u);
  EXPECT_EQ(reg->Accounts[0], again);
  EXPECT_EQ(reg->Accounts[1].Name, "two");
  EXPECT_EQ(*ActiveAccountName(), "b@one");

  // The same server written another way is still that server.
  Account spelled = minimalAccount("two", "https://TWO:443/");
  // Upper case, an https scheme, port 443 and a trailing slash still match the stored "two". The
  // entry keeps its slot and takes the new spelling.
  ASSERT_FALSE(UpsertAccount(spelled));
  reg = LoadAccountRegistry();
  ASSERT_EQ(reg->Accounts.size(), 3u);
  EXPECT_EQ(reg->Accounts[1], spelled);
}

// Each refusal must leave both accounts.yaml and active byte-for-byte as they were. So the checks
// run before anything is written.
TEST_F(StoreTest, UpsertRefusesWhatCannotBeUsed) {
  ASSERT_FALSE(UpsertAccount(minimalAccount("keep", "keep.example.com")));
  std::string before = readFile(cfg() + "/accounts.yaml");
  struct Case {
    Account account;
    std::string wantErr;
  };
  // The last case reuses the key "keep" for keep.example.com:8443. A different port makes it a
  // different server, so the key is refused instead of replacing the entry.
  const Case cases[] = {
      {minimalAccount("x", ""), "cliauth: refusing to save an account with no server address"},
      {minimalAccount("../x", "evil"),
       "cliauth: refusing to save an account whose key \"../x\" cannot name a directory"},
      {minimalAccount("..", "evil"),
       "cliauth: refusing to save an account whose key \"..\" cannot name a directory"},
      {minimalAccount("keep", "keep.example.com:8443"),
       "cliauth: refusing to save the account \"keep\" of keep.example.com:8443: that key "
       "belongs to the account of keep.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.Name);
    EXPECT_EQ(UpsertAccount(c.account).text(), c.wantErr);
    EXPECT_EQ(readFile(cfg() + "/accounts.yaml"), before);
    EXPECT_EQ(readFile(cfg() + "/active"), "keep\n");
  }
}

// Forgetting an account removes its registry entry and its accounts/<key> directory. The active
// file is removed only when it named that account.
TEST_F(StoreTest, ForgetAccount) {
  ASSERT_FALSE(UpsertAccount(minimalAccount("one", "one")));
  ASSERT_FALSE(UpsertAccount(minimalAccount("two", "two")));
  ASSERT_FALSE(SaveAccountTokens("one", CachedTokens{"at", "", "", "Bearer", {}}));
  ASSERT_FALSE(SaveAccountTokens("two", CachedTokens{"at", "", "", "Bearer", {}}));

  ASSERT_FALSE(ForgetAccount("one"));  // not the active one
  EXPECT_FALSE(exists(accountPath("one")));
  EXPECT_EQ(*ActiveAccountName(), "two");

  ASSERT_FALSE(ForgetAccount("two"));  // the active one
  EXPECT_FALSE(exists(cfg() + "/active"));
  EXPECT_FALSE(exists(accountPath("two")));
  EXPECT_TRUE(LoadAccountRegistry()->Accounts.empty());

  std::string before = readFile(cfg() + "/accounts.yaml");
  // Forgetting an unknown name gives ErrAccountNotFound and does not rewrite the registry.
  EXPECT_TRUE(errs::Is(ForgetAccount("two"), ErrAccountNotFound()));
  EXPECT_EQ(readFile(cfg() + "/accounts.yaml"), before);
}

// PruneMalformedAccounts drops every entry with an empty server and returns the dropped names in
// registry order. It deletes a directory only for a key that is a safe single component, so
// "stale" goes while victim/keep.txt survives. The active file is removed because it named a
// pruned account.
TEST_F(StoreTest, PruneRemovesAccountsWithoutServerButNothingOutsideAccounts) {
  // A hand-edited registry: keys that are not one path component.
  std::filesystem::create_directories(cfg() + "/victim");
  writeFile(cfg() + "/victim/keep.txt", "precious");
  std::filesystem::create_directories(accountPath("good"));
  writeFile(accountPath("good", "auth.json"), "{}");
  std::filesystem::create_directories(accountPath("stale"));
  writeFile(cfg() + "/accounts.yaml",
            "accounts:\n"
            "  - {name: stale, server: ''}\n"
            "  - {name: good, server: api.example.com}\n"
            "  - {name: ../../victim, server: ''}\n"
            "  - {name: '', server: ''}\n"
            "  - {name: ., server: ''}\n");
  writeFile(cfg() + "/active", "stale\n");

  auto pruned = PruneMalformedAccounts();
  ASSERT_TRUE(pruned.ok()) << pruned.error().text();
  EXPECT_EQ(*pruned, (std::vector<std::string>{"stale", "../../victim", "", "."}));
  EXPECT_EQ(readFile(cfg() + "/victim/keep.txt"), "precious");
  EXPECT_EQ(readFile(accountPath("good", "auth.json")), "{}");
  EXPECT_FALSE(exists(accountPath("stale")));
  EXPECT_FALSE(exists(cfg() + "/active"));
  auto reg = LoadAccountRegistry();
  ASSERT_EQ(reg->Accounts.size(), 1u);
  EXPECT_EQ(reg->Accounts[0].Name, "good");
}

// Refused keys are empty, ".", "..", any key holding "/", and one with an embedded NUL (built with
// an explicit length of 3 so the NUL is kept). For these, accountDir fails, and both writers
// return an error instead of touching disk.
TEST_F(StoreTest, UnsafeKeysNameNoDirectory) {
  for (std::string key : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../up"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsSafeAccountKey(key));
    auto dir = accountDir(key);
    ASSERT_FALSE(dir.ok());
    EXPECT_NE(dir.error().text().find("cannot name a directory"), std::string::npos);
    EXPECT_TRUE(SaveAccountTokens(key, CachedTokens{"at", "", "", "Bearer", {}}));
    EXPECT_TRUE(SetActiveStation(key, "st-1", ""));
  }
  // No write may land above the temporary directory, in the configuration directory itself, or
  // directly in accounts/.
  EXPECT_FALSE(exists(tmp.path() + "/up"));
  EXPECT_FALSE(exists(cfg() + "/auth.json"));
  EXPECT_FALSE(exists(cfg() + "/accounts/auth.json"));
  // Only the whole components "." and ".." are unsafe. A leading "..a", colons, brackets and
  // spaces are all accepted.
  for (std::string key : {"api.example.com", "acme@[::1]", "acme@::1", "..a", "a b"}) {
    EXPECT_TRUE(IsSafeAccountKey(key)) << key;
  }
}

// The label is lower-cased. Bytes outside a-z, 0-9, "_" and "-" become "-" (the "&" in
// "R&D_team-2" gives "r-d_team-2"), and the result is joined with "@" to the bare host. Scheme,
// port, path and IPv6 brackets are stripped from the server, and an empty label gives just the
// host. In "Zürich" the two-byte ü yields a single "-".
TEST(GenerateAccountName, LabelAndHost) {
  struct Case {
    std::string label, server, want;
  };
  const Case cases[] = {
      {"", "api.example.com", "api.example.com"},
      {"", "api.example.com:8443", "api.example.com"},
      {"Acme Corp", "https://api.example.com:8443/base/", "acme-corp@api.example.com"},
      {"Acme Corp", "http://localhost:8080", "acme-corp@localhost"},
      {"R&D_team-2", "api.example.com", "r-d_team-2@api.example.com"},
      {"Zürich", "api.example.com", "z-rich@api.example.com"},
      // Letters whose lower case is ASCII keep it; each bad byte is one "-".
      {"\u212Aiel", "api.example.com", "kiel@api.example.com"},
      {"\u0130zmir", "api.example.com", "izmir@api.example.com"},
      {"a\xFF\xED\xA0\x80"
       "b",
       "api.example.com", "a----b@api.example.com"},
      {"", "[::1]:8443", "::1"},
      {"Acme", "https://[2001:db8::1]:8443/x", "acme@2001:db8::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateAccountName(c.label, c.server), c.want) << c.label << " " << c.server;
  }
}

// AccountNameFor starts from GenerateAccountName. It keeps that key if it is free or already
// belongs to the same server. If another server holds it, "_" and the port are appended, using the
// scheme's port when none is written (http gives 80). If that key is taken too, "_" and eight hex
// digits follow.
TEST_F(StoreTest, AccountNameForKeepsServersApart) {
  struct Case {
    const char* name;
    std::vector<Account> registry;
    std::string label, server;
    std::string want;
    // Digest cases are matched by pattern, since the hex digits are not spelled out here.
    bool digest = false;  // want is followed by "_" and eight hex digits
  };
  const Case cases[] = {
      {"no accounts", {}, "", "127.0.0.1:38545", "127.0.0.1"},
      {"the same server again",
       {minimalAccount("127.0.0.1", "127.0.0.1:38545")},
       "",
       "127.0.0.1:38545",
       "127.0.0.1"},
      {"the same server written otherwise",
       {minimalAccount("api.example.com", "https://api.example.com/")},
       "",
       "api.example.com",
       "api.example.com"},
      {"another port on the host",
       {minimalAccount("127.0.0.1", "127.0.0.1:38545")},
       "",
       "127.0.0.1:35825",
       "127.0.0.1_35825"},
      {"a port beside the default one",
       {minimalAccount("host.example", "https://host.example")},
       "",
       "host.example:8443",
       "host.example_8443"},
      {"no port: the scheme's",
       {minimalAccount("host.example", "host.example:8443")},
       "",
       "http://host.example",
       "host.example_80"},
      {"with a label",
       {minimalAccount("acme-corp@127.0.0.1", "127.0.0.1:1")},
       "Acme Corp",
       "127.0.0.1:2",
       "acme-corp@127.0.0.1_2"},
      {"a key the server has stays",
       {minimalAccount("127.0.0.1_35825", "127.0.0.1:35825")},
       "",
       "127.0.0.1:35825",
       "127.0.0.1_35825"},
      {"the port key taken as well",
       {minimalAccount("host.example", "host.example"),
        minimalAccount("host.example_443", "https://host.example/other")},
       "",
       "https://host.example/api",
       "host.example_443",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole registry, so entries from earlier cases cannot take keys.
    ASSERT_FALSE(SaveAccountRegistry(AccountRegistry{c.registry}));
    auto got = AccountNameFor(c.label, c.server);
    ASSERT_TRUE(got.ok()) << got.error().text();
    if (c.digest) {
      EXPECT_TRUE(RE2::FullMatch(*got, RE2::QuoteMeta(c.want) + "_[0-9a-f]{8}")) << *got;
    } else {
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_TRUE(IsSafeAccountKey(*got));
  }
  // An unparsable registry makes AccountNameFor fail with the parse error instead of picking a
  // name it cannot check.
  writeFile(cfg() + "/accounts.yaml", "accounts: [\n");
  EXPECT_EQ(AccountNameFor("", "h").error().text().rfind("cliauth: parse accounts ", 0), 0u);
}

// A symbolic link at accounts, at accounts/k or at accounts/k/names is refused by every operation
// that would pass through it, dangling links included. The error names the link.
TEST_F(StoreTest, SymbolicLinksForDirectoriesAreRefused) {
  // Where the links lead: a directory of someone else's, with its own mode.
  std::string target = tmp.path() + "/elsewhere";
  std::filesystem::create_directories(target);
  writeFile(target + "/keep.txt", "precious", 0644);
  chmod(target.c_str(), 0755);
  auto listing = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    return names;
  };

  CachedTokens tokens{"at", "rt", "", "Bearer", {}};
  const std::vector<std::pair<const char*, std::function<errs::Error()>>> accountOps = {
      {"save tokens", [&] { return SaveAccountTokens("k", tokens); }},
      {"load tokens", [] { return LoadAccountTokens("k").error(); }},
      {"set station", [] { return SetActiveStation("k", "st-1", ""); }},
      {"set override", [] { return SetOrgOverride("k", "org-1", ""); }},
      {"save names",
       [] {
         return SaveNameCache("k", "st-1", "gpio", {{"led", "gpio/4"}});
       }},
  };
  const std::vector<std::pair<const char*, std::function<errs::Error()>>> nameOps = {
      {"save names",
       [] {
         return SaveNameCache("k", "st-1", "gpio", {{"led", "gpio/4"}});
       }},
      {"load names", [] { return LoadNameCache("k", "st-1", "gpio").error(); }},
  };
  struct Case {
    const char* link;  // below the configuration directory
    std::string to;
    const std::vector<std::pair<const char*, std::function<errs::Error()>>>* ops;
  };
  const Case cases[] = {
      {"accounts", target, &accountOps},
      {"accounts/k", target, &accountOps},
      {"accounts/k/names", target, &nameOps},
      {"accounts", tmp.path() + "/not-yet", &accountOps},  // a dangling link
  };
  for (const Case& c : cases) {
    for (const auto& [what, op] : *c.ops) {
      SCOPED_TRACE(std::string(c.link) + ": " + what);
      // remove_all deletes the link itself and not the directory it points to, so target and
      // keep.txt survive between iterations.
      std::filesystem::remove_all(cfg());
      std::string link = cfg() + "/" + c.link;
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      std::filesystem::create_symlink(c.to, link);

      errs::Error err = op();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), "cliauth: " + link +
                                " is a symbolic link, not a directory: remove the link, or set "
                                "TAVRIK_CONFIG_DIR to another directory");
      EXPECT_TRUE(std::filesystem::is_symlink(link));
      // The target keeps its 0755 mode and its single file, so the store neither tightened the
      // mode nor wrote through the link. The dangling target is never created.
      EXPECT_EQ(modeOf(target), 0755u);
      EXPECT_EQ(listing(target), std::vector<std::string>{"keep.txt"});
      EXPECT_FALSE(exists(tmp.path() + "/not-yet"));
    }
  }
}

// Unlike the directories below it, the configuration directory may be a link, whether it is named
// by TAVRIK_CONFIG_DIR or reached through XDG_CONFIG_HOME. ConfigDir returns the link path
// unresolved, and the target's 0750 mode is left alone.
TEST_F(StoreTest, AConfigDirThatIsALinkIsUsedAsItStands) {
  std::string target = tmp.path() + "/dotfiles/tavrik";
  std::filesystem::create_directories(target);
  chmod(target.c_str(), 0750);
  for (bool explicitDir : {true, false}) {
    SCOPED_TRACE(explicitDir ? "TAVRIK_CONFIG_DIR" : "XDG_CONFIG_HOME");
    std::string link = tmp.path() + (explicitDir ? "/cfg-link" : "/xdg/tavrik");
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink(target, link);
    if (explicitDir) {
      env.set("TAVRIK_CONFIG_DIR", link);
    } else {
      env.unset("TAVRIK_CONFIG_DIR");
      env.set("XDG_CONFIG_HOME", tmp.path() + "/xdg");
    }
    ASSERT_EQ(*ConfigDir(), link);
    ASSERT_FALSE(SaveAccountTokens("k", CachedTokens{"at", "", "", "Bearer", {}}));
    EXPECT_EQ(modeOf(target), 0750u);
    // Directories the store creates under a linked configuration directory still get 0700.
    EXPECT_EQ(modeOf(target + "/accounts/k"), 0700u);
    EXPECT_TRUE(exists(target + "/accounts/k/auth.json"));
    // Removing accounts lets the second iteration create accounts/k afresh, so its 0700 check is
    // not satisfied by the first iteration's directory.
    std::filesystem::remove_all(target + "/accounts");
  }
}

TEST_F(StoreTest, TokensFileLayoutAndRoundTrip) {
  // 1700000000 s is 2023-11-14T22:13:20Z, and the added 500 ms is written as the fraction ".5".
  CachedTokens t{
      "at-1", "rt-1", "", "Bearer",
      Clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500))};
  ASSERT_FALSE(SaveAccountTokens("k", t));
  std::string text = readFile(accountPath("k", "auth.json"));
  // The file is indented JSON with the empty id_token left out. The expiry is matched loosely
  // because it is written with a local offset: the day is 14 or 15 and the hour varies, but the
  // seconds and fraction do not.
  EXPECT_TRUE(RE2::FullMatch(
      text,
      "\\{\n"
      "  \"access_token\": \"at-1\",\n"
      "  \"refresh_token\": \"rt-1\",\n"
      "  \"token_type\": \"Bearer\",\n"
      "  \"expires_at\": \"2023-11-1\\dT\\d\\d:\\d\\d:20\\.5(Z|[+-]\\d\\d:\\d\\d)\"\n"
      "\\}"))
      << text;
  // auth.json holds the tokens and is 0600 inside a 0700 account directory.
  EXPECT_EQ(modeOf(accountPath("k", "auth.json")), 0600u);
  EXPECT_EQ(modeOf(accountPath("k")), 0700u);
  auto back = LoadAccountTokens("k");
  ASSERT_TRUE(back.ok() && back->has_value()) << back.error().text();
  EXPECT_EQ((*back)->AccessToken, "at-1");
  EXPECT_EQ((*back)->RefreshToken, "rt-1");
  EXPECT_EQ((*back)->IDToken, "");
  EXPECT_EQ((*back)->ExpiresAt, t.ExpiresAt);

  // Written by other clients: offsets and no fraction.
  writeFile(
      accountPath("k", "auth.json"),
      R"({"access_token":"a","id_token":"i","token_type":"Bearer","expires_at":"2023-11-15T00:13:20+02:00","extra":1})");
  // Compact JSON, an unknown "extra" key and an offset form are all read. 00:13:20+02:00 on the
  // 15th is 22:13:20Z on the 14th, which is 1700000000 again.
  back = LoadAccountTokens("k");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ((*back)->ExpiresAt, Clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ((*back)->IDToken, "i");

  ASSERT_FALSE(ClearAccountTokens("k"));
  EXPECT_FALSE(exists(accountPath("k", "auth.json")));
  // Clearing tokens that are already gone is not an error.
  EXPECT_FALSE(ClearAccountTokens("k"));
}

// A token counts as expired once fewer than 30 seconds remain, so 31 s left is fresh and 29 s is
// not. A default (zero) ExpiresAt also counts as expired.
TEST(CachedTokens, ExpiredFrom30SecondsBefore) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> in;
    bool want;
  };
  const Case cases[] = {
      {"31 s left", std::chrono::seconds(31), false},
      {"29 s left", std::chrono::seconds(29), true},
      {"an hour ago", std::chrono::seconds(-3600), true},
      {"unset", std::nullopt, true},
  };
  for (const Case& c : cases) {
    CachedTokens t;
    if (c.in) t.ExpiresAt = Clock::now() + *c.in;
    EXPECT_EQ(t.IsAccessTokenExpired(), c.want) << c.name;
  }
  CachedTokens unset;
  // The zero time_point is written as year 1 and read back as zero, so "unset" survives a save and
  // load.
  EXPECT_EQ(formatExpiry(unset.ExpiresAt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*parseExpiry("0001-01-01T00:00:00Z"), Clock::time_point{});
}

// expires_at as this and other clients write it: lower-case letters and a
// leap second are read; times the clock cannot hold are unset or held at
// its limit.
TEST(ParseExpiry, FormsAndFarTimes) {
  struct Case {
    std::string text;
    std::optional<int64_t> wantSeconds;  // none: refused
    int64_t wantNanos = 0;
  };
  // The leap second 23:59:60 on 2016-12-31 reads as 1483228800, the first second of 2017. The
  // pre-1900 check looks at the written time: 00:30+01:00 on 1900-01-01 is 23:30Z the day before
  // and is still kept. Both far-future cases are held at 9000000000 s, with any fraction kept.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-15T00:13:20.5+02:00", 1700000000, 500000000},
      {"2023-11-14t22:13:20z", 1700000000},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"0001-01-01T00:00:00Z", 0},  // unset: the clock's zero
      {"1899-12-31T23:59:59Z", 0},
      {"1900-01-01T00:30:00+01:00", -2208990600},  // 1900 as written
      {"2262-01-01T00:00:00Z", 9000000000},
      {"9999-12-31T23:59:59.25Z", 9000000000, 250000000},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.1234567891Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseExpiry(c.text);
    if (!c.wantSeconds) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "parsing time \"" + c.text + "\": not an RFC 3339 date-time");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, Clock::time_point(std::chrono::seconds(*c.wantSeconds) +
                                      std::chrono::nanoseconds(c.wantNanos)));
  }
}

// Directories and files that already exist with looser modes, including 0777 and 0666, are
// tightened when the store writes through them. The active-appliance file created by
// SetActiveStation also ends 0600.
TEST_F(StoreTest, ModesAreTightenedWhenFilesExistedLooser) {
  env.unset("TAVRIK_CONFIG_DIR");
  env.set("XDG_CONFIG_HOME", tmp.path() + "/xdg");
  std::string dir = tmp.path() + "/xdg/tavrik";
  std::filesystem::create_directories(dir + "/accounts/k");
  chmod(dir.c_str(), 0755);
  chmod((dir + "/accounts").c_str(), 0755);
  chmod((dir + "/accounts/k").c_str(), 0777);
  writeFile(dir + "/accounts.yaml", "accounts: []\n", 0644);
  writeFile(dir + "/active", "k\n", 0666);
  writeFile(dir + "/accounts/k/auth.json", "{}", 0644);

  ASSERT_FALSE(UpsertAccount(minimalAccount("k", "api.example.com")));
  ASSERT_FALSE(SaveAccountTokens("k", CachedTokens{"at", "", "", "Bearer", {}}));
  ASSERT_FALSE(SetActiveStation("k", "st-1", ""));
  for (const char* f : {"", "/accounts", "/accounts/k"}) EXPECT_EQ(modeOf(dir + f), 0700u) << f;
  for (const char* f :
       {"/accounts.yaml", "/active", "/accounts/k/auth.json", "/accounts/k/active-appliance"}) {
    EXPECT_EQ(modeOf(dir + f), 0600u) << f;
  }
}

TEST_F(StoreTest, AFailedWriteLeavesTheEarlierFile) {
  ASSERT_FALSE(UpsertAccount(minimalAccount("keep", "keep.example.com")));
  std::string before = readFile(cfg() + "/accounts.yaml");
  AccountRegistry big;
  // Fifty entries make the registry far larger than the 64-byte limit set below, so its write is
  // sure to fail partway.
  for (int i = 0; i < 50; ++i) {
    big.Accounts.push_back(minimalAccount("k" + std::to_string(i), "s" + std::to_string(i)));
  }
  // A full disk: writes past 64 bytes fail.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which would kill the test process. Ignoring it makes
  // the write fail with an error instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  errs::Error err = SaveAccountRegistry(big);
  // The limit covers the whole process, so it is restored right after the one save, before any
  // assertion output is written.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("write " + cfg() + "/accounts.yaml: "), std::string::npos)
      << err.text();
  // The failure names accounts.yaml, the earlier text is intact, and no ".accounts.yaml.tmp" copy
  // remains in the directory.
  EXPECT_EQ(readFile(cfg() + "/accounts.yaml"), before);
  for (const auto& entry : std::filesystem::directory_iterator(cfg())) {
    EXPECT_EQ(entry.path().filename().string().find(".accounts.yaml.tmp"), std::string::npos);
  }
}

// A child held inside the write of auth.json ends by SIGTERM or SIGHUP: the
// temporary copy, tokens and all, goes with it and the earlier file stays.
TEST_F(StoreTest, ASignalDuringASaveLeavesNoTemporaryCopy) {
  const CachedTokens before{"old-at", "old-rt", "", "Bearer", {}};
  const CachedTokens after{"new-access-token", "new-refresh-token", "", "Bearer", {}};
  const std::string dir = accountPath("k");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_FALSE(SaveAccountTokens("k", before));
    const std::string saved = readFile(accountPath("k", "auth.json"));
    testkit::HeldWrite child([&] { (void)SaveAccountTokens("k", after); }, 16);
    ASSERT_TRUE(child.held()) << "the child never reached the write";
    // While the child is held, the account directory holds exactly auth.json and one temporary
    // copy.
    ASSERT_EQ(names().size(), 2u) << "no temporary copy while the write is held";
    // The child must still die by the very signal sent, not exit normally, once its temporary copy
    // has been removed.
    const int status = child.signal(sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(names(), std::vector<std::string>{"auth.json"});
    EXPECT_EQ(readFile(accountPath("k", "auth.json")), saved);
  }
}

// Clearing a file also removes the temporary copies of it that a killed
// process left, and only those.
TEST_F(StoreTest, ClearingRemovesLeftoverCopies) {
  // Only names of the form "." + file + ".tmp-" plus exactly six letters or digits are treated as
  // leftover copies. The kept list covers three and seven characters, a missing leading dot, and
  // another file's copy.
  struct Case {
    const char* file;
    std::function<errs::Error()> clear;
  };
  const Case cases[] = {
      {"auth.json", [] { return ClearAccountTokens("k"); }},
      {"active-appliance", [] { return ClearActiveStation("k"); }},
      {"org-override", [] { return ClearOrgOverride("k"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    const std::vector<std::string> kept = {
        "." + file + ".tmp-abc",  // not a name a copy is given
        "." + file + ".tmp-Ab3xYz7",
        file + ".tmp-Ab3xYz",
        ".other.tmp-Ab3xYz",
    };
    writeFile(accountPath("k", file), R"({"id":"x"})");
    for (const std::string& name : {"." + file + ".tmp-Ab3xYz", "." + file + ".tmp-000000"}) {
      writeFile(accountPath("k", name), R"({"access_token":"leaked"})");
    }
    for (const std::string& name : kept) writeFile(accountPath("k", name), "x");
    // Without the file itself the copies go all the same.
    for (int round = 0; round < 2; ++round) {
      ASSERT_FALSE(c.clear());
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(accountPath("k"))) {
        left.push_back(e.path().filename().string());
      }
      std::sort(left.begin(), left.end());
      std::vector<std::string> want = kept;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(left, want);
      // A fresh copy is planted for round two, which then runs with the file itself already gone.
      writeFile(accountPath("k", "." + file + ".tmp-Zz9Zz9"), "x");
    }
    std::filesystem::remove_all(accountPath("k"));
  }
}

// ActiveStation gives nothing for a missing or whitespace-only file. A bare line is read as an id
// with no name, and a JSON object gives both. Broken JSON or a non-string id is an error, and the
// file is left as it was.
TEST_F(StoreTest, ActiveStationFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<StationSelection> want;
    std::string wantErr;
    std::string cause;  // what follows wantErr
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, ""},
      {"bare id", "st-123\n", StationSelection{"st-123", ""}, ""},
      {"object", R"({"id":"st-1","name":"rig A"})", StationSelection{"st-1", "rig A"}, ""},
      {"blank", "  \n\t", std::nullopt, ""},
      {"broken object", "{\"id\": ", std::nullopt, "cliauth: parse active station for k: ", ""},
      {"id not text", R"({"id": 7})", std::nullopt,
       "cliauth: parse active station for k: ", "field id is not a string"},
  };
  std::string path = accountPath("k", "active-appliance");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is cleared before each case, so the "missing" case does not see the previous case's
    // file.
    ASSERT_FALSE(ClearActiveStation("k"));
    if (c.file) writeFile(path, *c.file);
    auto got = ActiveStation("k");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind(c.wantErr, 0), 0u) << got.error().text();
      if (!c.cause.empty()) {
        EXPECT_EQ(got.error().text(), c.wantErr + c.cause);
      }
      EXPECT_EQ(readFile(path), *c.file);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->ID, c.want->ID);
      EXPECT_EQ((*got)->Name, c.want->Name);
    }
  }
  // SetActiveStation writes compact JSON and a newline. An empty name is left out, and quotes in a
  // name are escaped.
  ASSERT_FALSE(SetActiveStation("k", "st-9", ""));
  EXPECT_EQ(readFile(path), "{\"id\":\"st-9\"}\n");
  ASSERT_FALSE(SetActiveStation("k", "st-9", "rig \"B\""));
  EXPECT_EQ(readFile(path), "{\"id\":\"st-9\",\"name\":\"rig \\\"B\\\"\"}\n");
}

// The org override is stricter than the station file: it has no bare-id form, so "org-2" alone
// fails to parse. JSON null means no override, and clearing twice is not an error.
TEST_F(StoreTest, OrgOverrideFile) {
  auto none = ActiveOrgOverride("k");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(SetOrgOverride("k", "org-2", "Other Org"));
  EXPECT_EQ(readFile(accountPath("k", "org-override")),
            "{\"id\":\"org-2\",\"name\":\"Other Org\"}\n");
  auto got = ActiveOrgOverride("k");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ID, "org-2");
  EXPECT_EQ((*got)->Name, "Other Org");

  writeFile(accountPath("k", "org-override"), "{\"id\": [1]}\n");
  got = ActiveOrgOverride("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "cliauth: parse org override for k: field id is not a string");
  writeFile(accountPath("k", "org-override"), "org-2\n");  // no bare-id form here
  got = ActiveOrgOverride("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("cliauth: parse org override for k: ", 0), 0u);
  writeFile(accountPath("k", "org-override"), "null\n");  // JSON null: nothing set
  got = ActiveOrgOverride("k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());

  ASSERT_FALSE(ClearOrgOverride("k"));
  ASSERT_FALSE(ClearOrgOverride("k"));
  EXPECT_FALSE(ActiveOrgOverride("k")->has_value());
}

TEST_F(StoreTest, NameCache) {
  // "/" and " " in the station and kind become "_", the two parts are joined with "-" under
  // names/, and ".json" is added. Computing the path creates names/ with 0700.
  auto path = nameCachePath("k", "st/1", "gpio pins");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, accountPath("k", "names/st_1-gpio_pins.json"));
  EXPECT_EQ(modeOf(accountPath("k", "names")), 0700u);

  // A cache that was never written loads as an empty list, not an error.
  EXPECT_TRUE(LoadNameCache("k", "st/1", "gpio pins")->empty());
  std::vector<NameCacheEntry> entries = {{"led", "gpio/4"}, {"fan", "relay/1"}};
  ASSERT_FALSE(SaveNameCache("k", "st/1", "gpio pins", entries));
  // The cache is a compact JSON array of name and location pairs, with no trailing newline.
  EXPECT_EQ(readFile(*path),
            R"([{"name":"led","location":"gpio/4"},{"name":"fan","location":"relay/1"}])");
  EXPECT_EQ(*LoadNameCache("k", "st/1", "gpio pins"), entries);

  writeFile(*path, "[{\"name\": 1}]");
  auto bad = LoadNameCache("k", "st/1", "gpio pins");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "cliauth: parse name cache " + *path + ": field name is not a string");
}

// Each malformed file gives one error prefixed with the file or account it came from. YAML shape
// errors carry the line number. The file is never rewritten, not even by UpsertAccount, which must
// read the registry before it can write.
TEST_F(StoreTest, MalformedFilesGiveOneClearErrorAndStayAsTheyWere) {
  struct Case {
    const char* name;
    const char* file;  // below the configuration directory
    std::string text;
    std::function<errs::Error()> read;
    std::string wantPrefix;
    bool whole;  // wantPrefix is the whole text: nothing is added after the cause
  };
  auto loadRegistry = [] { return LoadAccountRegistry().error(); };
  auto upsert = [] { return UpsertAccount(cliauth_test::makeAccount("n", "new.example.com")); };
  auto loadTokens = [] { return LoadAccountTokens("k").error(); };
  std::string accounts = cfg() + "/accounts.yaml";
  const Case cases[] = {
      {"yaml syntax", "accounts.yaml", "accounts: [\n  - name: x\n", loadRegistry,
       "cliauth: parse accounts " + accounts + ": ", false},
      {"top level list", "accounts.yaml", "- a\n- b\n", loadRegistry,
       "cliauth: parse accounts " + accounts +
           ": the file is not a YAML mapping with an accounts list",
       true},
      {"accounts not a list", "accounts.yaml", "accounts: 3\n", loadRegistry,
       "cliauth: parse accounts " + accounts + ": line 1: accounts is not a list", true},
      {"account not a mapping", "accounts.yaml", "accounts:\n  - just-a-name\n", upsert,
       "cliauth: parse accounts " + accounts + ": line 2: an account is not a mapping", true},
      {"name not text", "accounts.yaml", "accounts:\n  - name: {a: b}\n    server: s\n",
       loadRegistry, "cliauth: parse accounts " + accounts + ": line 2: name is not a text value",
       true},
      {"tokens not JSON", "accounts/k/auth.json", "{\"access_token\": \"at\"", loadTokens,
       "cliauth: parse tokens for k: ", false},
      {"tokens truncated to nothing", "accounts/k/auth.json", "", loadTokens,
       "cliauth: parse tokens for k: ", false},
      {"token not text", "accounts/k/auth.json", R"({"access_token": 5})", loadTokens,
       "cliauth: parse tokens for k: field access_token is not a string", true},
      {"expiry not a time", "accounts/k/auth.json", R"({"access_token":"a","expires_at":"soon"})",
       loadTokens, "cliauth: parse tokens for k: parsing time \"soon\"", false},
  };
  std::filesystem::create_directories(accountPath("k"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = cfg() + "/" + c.file;
    writeFile(path, c.text);
    errs::Error err = c.read();
    ASSERT_TRUE(err);
    // The error must begin with wantPrefix. When whole is set it must also end there, so no second
    // cause is appended.
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << err.text();
    if (c.whole) {
      EXPECT_EQ(err.text(), c.wantPrefix);
    }
    EXPECT_EQ(readFile(path), c.text);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace cliauth

namespace cliauth {
namespace {

// Within one run each file is read from disk once; writes and removals
// through the store are seen at once; a lock makes the next reads fresh.
TEST_F(StoreTest, ARunReadsEachFileOnce) {
  ASSERT_FALSE(UpsertAccount(minimalAccount("k", "api.example.com")));
  ASSERT_FALSE(SetActiveAccount("k"));
  ASSERT_FALSE(SetActiveStation("k", "st-1", "rig A"));
  const std::string active = cfg() + "/active";
  const std::string station = accountPath("k", "active-appliance");

  // While cache is in scope its diskReads map counts the disk reads per path. Three passes over
  // every reader must read each path once.
  ScopedReadCache cache;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ActiveAccount().ok());
    ASSERT_TRUE(ActiveAccountName().ok());
    ASSERT_TRUE(LoadAccountRegistry().ok());
    ASSERT_EQ(ActiveStation("k").value()->ID, "st-1");
    ASSERT_TRUE(LoadAccountTokens("k").ok());  // absent, and remembered so
  }
  for (const auto& [path, reads] : cache.diskReads()) EXPECT_EQ(reads, 1) << path;
  // ActiveAccount and ActiveAccountName both read active, yet it is counted as one path with one
  // read.
  EXPECT_EQ(cache.diskReads().count(active), 1u);

  // Another process's change is not seen within the run...
  writeFile(station, "st-2\n");
  // The cached "st-1" wins over the bare id written directly to disk.
  EXPECT_EQ(ActiveStation("k").value()->ID, "st-1");
  // ...but the run's own writes and removals are, without reading again.
  ASSERT_FALSE(SetActiveStation("k", "st-3", ""));
  EXPECT_EQ(ActiveStation("k").value()->ID, "st-3");
  ASSERT_FALSE(ClearActiveStation("k"));
  EXPECT_FALSE(ActiveStation("k").value().has_value());
  // The run's own set and clear updated what it holds, so the station file is still at one disk
  // read.
  EXPECT_EQ(cache.diskReads().at(station), 1);

  // Under a lock every file is read afresh.
  writeFile(station, "st-4\n");
  // Taking lockFile, with a 100 ms limit, makes the following reads go to disk, so the external
  // "st-4" is seen and the count rises to 2.
  auto lock = lockFile(callctx::Context(), cfg() + "/test.lock", std::chrono::milliseconds(100));
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_EQ(ActiveStation("k").value()->ID, "st-4");
  EXPECT_EQ(cache.diskReads().at(station), 2);
}

// With no ScopedReadCache in scope, a file changed on disk after the store's own write is read
// back as changed.
TEST_F(StoreTest, WithoutARunEveryReadGoesToDisk) {
  ASSERT_FALSE(SetActiveStation("k", "st-1", ""));
  writeFile(accountPath("k", "active-appliance"), "st-2\n");
  EXPECT_EQ(ActiveStation("k").value()->ID, "st-2");
}

}  // namespace
}  // namespace cliauth
