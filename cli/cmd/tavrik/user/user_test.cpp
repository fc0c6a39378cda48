// The user verbs and the API-key verbs run in-process against the fake
// cloud's administration service: command lines refused before any call,
// then each verb's runs with the calls they make and what they print.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/admin_runs.h"

namespace tavrik {

namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// The full gRPC method paths for ListUsers and CreateApiKey. onUnary uses them to replace the
// fake's handler, and callsTo uses them to read back the requests it received. The expected call
// lists instead use the short forms below.
constexpr char kListUsers[] = "/tavrik.v1.AdminService/ListUsers";
constexpr char kCreateApiKey[] = "/tavrik.v1.AdminService/CreateApiKey";

// A call with no fields set is written as the bare method name. The first ListUsers of a run sends
// no page, so it appears as kList, and a later page appears as the name followed by its page
// token.
const std::string kList = "ListUsers";

using testkit::tableRule;
using Case = testkit::AdminCase;

// Ana (a person holding Operator on two Stations), ci-bot (an API user
// holding Observer) and Bo (a disabled person without roles); u-1 to u-3.
class UserTest : public testkit::AdminRuns {
 protected:
  // The order of these calls fixes the ids the cases expect: Ana gets u-1, ci-bot gets u-2 and Bo
  // gets u-3. Bo is returned as a local copy, so setting its state changes nothing in the fake
  // until putUser stores the disabled copy back.
  void seed(testkit::FakeAdmin& admin) override {
    admin.addController("line-2a");
    admin.addController("line-2b");
    admin.addRole(testkit::roleSpec("Operator", {"controller.operate"}));
    admin.addRole(testkit::roleSpec("Observer", {"controller.read"}));
    admin.addPerson("Ana Lima", "ana@example.com", {{"Operator", {"line-2a", "line-2b"}}});
    admin.addApiUser("ci-bot", {{"Observer"}});
    v1::User bo = admin.addPerson("Bo Chen", "bo@example.com");
    bo.set_state("STATE_DISABLED");
    admin.putUser(bo);
  }
  // Only the user group is added to the root, so every run in this suite reaches just the user
  // verbs and their key subgroup.
  void addGroups(cmdline::Command& root) override { root.add(newUserCommand()); }
};

// None of these cases lists calls, so each one expects the command to be refused before anything
// reaches the fake cloud.
TEST_F(UserTest, CommandLineMistakes) {
  const std::string format = "tavrik: unknown --format \"yaml\" (want text or json)\n";
  std::vector<Case> cases;
  // --format is read before anything is sent, so a mistake in it changes
  // nothing (and mints no key whose secret would go unseen).
  for (const Args& verb : std::vector<Args>{{"list"},
                                            {"add", "Cy Diaz", "--email", "cy@example.com"},
                                            {"edit", "u-1", "--name", "Ana Maria Lima"},
                                            {"enable", "u-3"},
                                            {"disable", "u-1"},
                                            {"reset-password", "u-1"},
                                            {"key", "create", "ci-bot"},
                                            {"key", "list", "ci-bot"},
                                            {"key", "revoke", "ci-bot", "key-9"}}) {
    // Each case builds "user <verb...> --format yaml", with the flag placed after the verb's own
    // arguments. Even "key revoke ci-bot key-9" must be refused on the format alone, before ci-bot
    // is looked up or key-9 is sent.
    Args args = {"user"};
    args.insert(args.end(), verb.begin(), verb.end());
    args.insert(args.end(), {"--format", "yaml"});
    cases.push_back({.name = "an unknown format", .args = args, .err = format, .status = 1});
  }
  // "ci@bot" contains @, so it is refused. resolveUser also matches references against e-mail, so
  // an API user with such a name could collide with a person's address.
  cases.push_back({.name = "an API user named like an address",
                   .args = {"user", "add", "ci@bot", "--api-user"},
                   .err = "tavrik: an API user's name cannot contain @, so it can never be "
                          "mistaken for an email\n",
                   .status = 1});
  cases.push_back({.name = "an API user with a mailbox",
                   .args = {"user", "add", "ci-bot-2", "--api-user", "--email", "ci@example.com"},
                   .err = "tavrik: an API user has no mailbox, so --email does not apply\n",
                   .status = 1});
  // An empty --email counts as absent for a person, and the error points to --api-user as the
  // alternative.
  cases.push_back({.name = "a person without one",
                   .args = {"user", "add", "Cy Diaz", "--email", ""},
                   .err = "tavrik: --email is required; use --api-user for an account that signs "
                          "in with a key instead\n",
                   .status = 1});
  // A negative lifetime is refused before any call. The message shows the duration in normalised
  // form, so "-720h" is printed as "-720h0m0s".
  cases.push_back({.name = "a lifetime already over",
                   .args = {"user", "key", "create", "ci-bot", "--expires-in", "-720h"},
                   .err = "tavrik: --expires-in -720h0m0s is in the past: give how long the key "
                          "lasts, or leave the flag out for the server's default\n",
                   .status = 1});
  // revoke needs both the user and the key id. With one positional argument the argument check
  // rejects it, and its generic count message is passed through unchanged.
  cases.push_back({.name = "a key id missing",
                   .args = {"user", "key", "revoke", "ci-bot"},
                   .err = "tavrik: accepts 2 arg(s), received 1\n",
                   .status = 1});
  expectRuns(cases);
}

// Users are named by id, e-mail or display name; an id wins, several
// matches are refused, and the whole list is searched, every page of it.
TEST_F(UserTest, References) {
  // Builds a user of type "human", so the verbs treat it as a person. Cases insert it with putUser
  // after the three seeded users.
  auto person = [](const std::string& id, const std::string& name, const std::string& email) {
    v1::User u;
    u.set_user_id(id);
    u.set_display_name(name);
    u.set_email(email);
    u.set_user_type("human");
    return u;
  };
  expectRuns({
      {.name = "by e-mail in another case",
       .args = {"user", "disable", "ANA@Example.com"},
       .calls = {kList, R"(DeactivateUser user_id: "u-1")"},
       .out = "Disabled Ana Lima. Its identity, grants and history are kept.\n"},
      {.name = "by display name, folding case beyond ASCII",
       .setup = [&](auto&, auto& admin) { admin.putUser(person("u-9", "Åsa Öberg", "asa@x")); },
       .args = {"user", "enable", "åSA öBERG"},
       .calls = {kList, R"(ReactivateUser user_id: "u-9")"},
       .out = "Enabled Åsa Öberg.\n"},
      {.name = "an id wins over an earlier user's e-mail",
       .setup =
           [&](auto&, auto& admin) {
             // Decoy (u-7) has the e-mail "u-8" and comes first in the list. resolveUser only
             // collects e-mail matches but returns at once on an id match, so the reference u-8
             // picks Dee rather than reporting two matches.
             admin.putUser(person("u-7", "Decoy", "u-8"));
             admin.putUser(person("u-8", "Dee", "dee@x"));
           },
       .args = {"user", "disable", "u-8"},
       .calls = {kList, R"(DeactivateUser user_id: "u-8")"},
       .out = "Disabled Dee. Its identity, grants and history are kept.\n"},
      {.name = "two people of one name",
       .setup = [&](auto&, auto& admin) { admin.putUser(person("u-9", "ana lima", "al@x")); },
       .args = {"user", "disable", "Ana Lima"},
       .calls = {kList},
       .err = "tavrik: \"Ana Lima\" matches 2 users; name one by id: u-1, u-9\n",
       .status = 1},
      {.name = "the second of them on a later page",
       .setup =
           [&](auto&, auto& admin) {
             // With a page size of 2, the first page holds u-1 and u-2 and the second holds u-3
             // and u-9. The second "ana lima" is therefore found only by following token "2",
             // which shows the search does not stop after the first page.
             admin.putUser(person("u-9", "ana lima", "al@x"));
             admin.setPageSize(2);
           },
       .args = {"user", "disable", "Ana Lima"},
       .calls = {kList, R"(ListUsers page { page_token: "2" })"},
       .err = "tavrik: \"Ana Lima\" matches 2 users; name one by id: u-1, u-9\n",
       .status = 1},
      {.name = "a user on a later page",
       .setup = [&](auto&, auto& admin) { admin.setPageSize(1); },
       .args = {"user", "enable", "bo@example.com"},
       .calls = {kList, R"(ListUsers page { page_token: "1" })",
                 R"(ListUsers page { page_token: "2" })", R"(ReactivateUser user_id: "u-3")"},
       .out = "Enabled Bo Chen.\n"},
      {.name = "nobody",
       .args = {"user", "reset-password", "cy@example.com"},
       .calls = {kList},
       .err = "tavrik: no user matches \"cy@example.com\" in your organization\n",
       .status = 1},
      {.name = "an unknown reference comes before nothing to change",
       .args = {"user", "edit", "cy@example.com"},
       .calls = {kList},
       .err = "tavrik: no user matches \"cy@example.com\" in your organization\n",
       .status = 1},
      {.name = "ids from the cloud are escaped",
       .setup =
           [&](auto&, auto& admin) {
             // This id carries a control character. resolveUser passes every listed id through
             // terminalSafe, so the error shows it as a literal \x1b. "Twin" and "twin" both match
             // "TWIN" by case folding.
             admin.putUser(person("u\x1b[2J", "Twin", "t1@x"));
             admin.putUser(person("u-10", "twin", "t2@x"));
           },
       .args = {"user", "disable", "TWIN"},
       .calls = {kList},
       .err = "tavrik: \"TWIN\" matches 2 users; name one by id: u\\x1b[2J, u-10\n",
       .status = 1},
  });
}

// A person without roles shows "none", and an API user's EMAIL cell is left blank. The rule under
// the header comes from tableRule at the table's width.
TEST_F(UserTest, List) {
  const std::string table =
      " NAME      TYPE      EMAIL            ROLES                         STATE     USER ID\n" +
      tableRule(86) +
      " Ana Lima  person    ana@example.com  Operator on line-2a, line-2b  ACTIVE    u-1\n"
      " ci-bot    API user                   Observer                      ACTIVE    u-2\n"
      " Bo Chen   person    bo@example.com   none                          DISABLED  u-3\n";
  // The "every page" case must print the same table as the single-page case, because listAllUsers
  // merges the pages before anything is printed.
  expectRuns({
      {.name = "the table", .args = {"user", "list"}, .calls = {kList}, .out = table},
      {.name = "every page",
       .setup = [](auto&, auto& admin) { admin.setPageSize(2); },
       .args = {"user", "list"},
       .calls = {kList, R"(ListUsers page { page_token: "2" })"},
       .out = table},
      {.name = "nobody",
       .setup =
           [](auto& cloud, auto&) {
             // The handler returns OK without filling the response, so the list is empty and the
             // text output prints its empty-list sentence instead of a table.
             cloud.template onUnary<v1::ListUsersRequest, v1::ListUsersResponse>(
                 kListUsers, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
           },
       .args = {"user", "list"},
       .calls = {kList},
       .out = "No users found.\n"},
      {.name = "a refusal",
       .setup =
           [](auto& cloud, auto&) {
             // A PERMISSION_DENIED status keeps the server's message, and the command appends a
             // hint to ask an Admin for the permission.
             cloud.template onUnary<v1::ListUsersRequest, v1::ListUsersResponse>(
                 kListUsers, [](const auto&, auto*, const auto&) {
                   return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                       "this needs the users.read permission");
                 });
           },
       .args = {"user", "list"},
       .calls = {kList},
       .err = "tavrik: this needs the users.read permission — ask an Admin of your organization "
              "for it\n",
       .status = 1},
  });
}

// JSON is the whole answer in the protocol's mapping, every page in one.
TEST_F(UserTest, ListJSON) {
  // A page size of 2 makes the three users arrive on two pages. The JSON must still be one answer,
  // with nextPageToken "" because listAllUsers clears it. totalCount comes from the first page,
  // which listAllUsers keeps whole.
  admin_->setPageSize(2);
  auto r = run({"user", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["users"].size(), 3u);
  // Ana's Operator assignment holds both seeded controllers, in the order they were given to
  // addPerson.
  EXPECT_EQ(j["users"][0]["assignments"][0]["benches"], (nlohmann::json{"line-2a", "line-2b"}));
  EXPECT_EQ(j["users"][2]["state"], "STATE_DISABLED");
  EXPECT_EQ(j["page"]["nextPageToken"], "") << "nothing left to ask for";
  EXPECT_EQ(j["page"]["totalCount"], 3);
}

// "Cy  de la Cruz" is split on whitespace, so the double space disappears: "Cy de la" is the given
// name and "Cruz" the family name. The value "Operator, Observer" becomes two assignments, and the
// empty --role adds none. The unknown-role case shows that the request is still sent and the
// server's refusal becomes the error.
TEST_F(UserTest, Add) {
  expectRuns({
      {.name = "a person: all words but the last are the given name",
       .args = {"user", "add", "Cy  de la Cruz", "--email", "cy@example.com", "--role",
                "Operator, Observer", "--role", ""},
       .calls =
           {R"(CreateUser given_name: "Cy de la" family_name: "Cruz" email: "cy@example.com" assignments { role: "Operator" } assignments { role: "Observer" })"},
       .out = " User     Cy de la Cruz\n"
              " Email    cy@example.com\n"
              " Roles    Operator; Observer\n"
              " User ID  u-4\n"},
      {.name = "a one-word name has no family name",
       .args = {"user", "add", "Cher", "--email", "cher@example.com"},
       .calls = {R"(CreateUser given_name: "Cher" email: "cher@example.com")"},
       .out = " User     Cher\n"
              " Email    cher@example.com\n"
              " Roles    none\n"
              " User ID  u-4\n"},
      {.name = "an API user",
       .args = {"user", "add", "nightly-ci", "--api-user", "--role", "Observer"},
       .calls = {R"(CreateApiUser name: "nightly-ci" assignments { role: "Observer" })"},
       .out = " API user  nightly-ci\n"
              " Roles     Observer\n"
              " User ID   u-4\n"
              "\n"
              "It holds no key yet. Create one with:\n"
              "  tavrik user key create nightly-ci\n"},
      {.name = "a role the cloud does not know",
       .args = {"user", "add", "nightly-ci", "--api-user", "--role", "Lead"},
       .calls = {R"(CreateApiUser name: "nightly-ci" assignments { role: "Lead" })"},
       .err = "tavrik: no role named \"Lead\"\n",
       .status = 1},
  });

  // The JSON output includes fields left at their defaults, so an API user created without roles
  // still has an empty assignments array rather than no key.
  auto r = run({"user", "add", "nightly-ci", "--api-user", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["user"]["userType"], "api");
  EXPECT_EQ(j["user"]["assignments"], nlohmann::json::array()) << "defaults are emitted";
}

// Every verb here except one resolves the reference first, hence kList leading each call list.
// Edit sends only the fields that were given, and an API user can be disabled but not renamed.
TEST_F(UserTest, EditEnableDisable) {
  expectRuns({
      {.name = "a new name only sends no e-mail",
       .args = {"user", "edit", "ana@example.com", "--name", "Ana Maria Lima"},
       .calls = {kList, R"(UpdateUser user_id: "u-1" given_name: "Ana Maria" family_name: "Lima")"},
       .out = "Updated Ana Maria Lima.\n"},
      {.name = "a new e-mail only",
       .args = {"user", "edit", "u-1", "--email", "ana.lima@example.com"},
       .calls = {kList, R"(UpdateUser user_id: "u-1" email: "ana.lima@example.com")"},
       .out = "Updated Ana Lima.\n"},
      {.name = "nothing to change, after the user was found",
       .args = {"user", "edit", "u-1", "--name", "", "--email", ""},
       .calls = {kList},
       .err = "tavrik: nothing to change: pass --name or --email\n",
       .status = 1},
      {.name = "an API user has no name or e-mail",
       .args = {"user", "edit", "CI-BOT", "--email", "ci@example.com"},
       .calls = {kList},
       .err = "tavrik: \"CI-BOT\" is an API user: it has no name or email to change, and is "
              "identified by its keys\n",
       .status = 1},
      {.name = "an API user may be disabled",
       .args = {"user", "disable", "ci-bot"},
       .calls = {kList, R"(DeactivateUser user_id: "u-2")"},
       .out = "Disabled ci-bot. Its identity, grants and history are kept.\n"},
      {.name = "enabled, as JSON",
       .args = {"user", "enable", "bo@example.com", "--format", "json"},
       .calls = {kList, R"(ReactivateUser user_id: "u-3")"},
       .out = "{}\n"},
  });
  // The JSON enable case above reactivated Bo, and the fake's stored state for u-3 reflects that
  // after the runs.
  EXPECT_EQ(admin_->user("u-3").state(), "USER_STATE_ACTIVE");

  // For edit, JSON output carries the updated user as the server returned it, including the new
  // e-mail.
  auto r = run({"user", "edit", "u-1", "--email", "ana.lima@example.com", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["user"]["email"], "ana.lima@example.com");
}

// The server either returns a temporary password, shown once in a two-row table, or mails it.
// setResetSendsEmail switches the fake to mailing, and the Email row then reads "sent". An API
// user is refused after lookup, with no reset call made.
TEST_F(UserTest, ResetPassword) {
  expectRuns({
      {.name = "a temporary password, shown once",
       .args = {"user", "reset-password", "Ana Lima"},
       .calls = {kList, R"(ResetUserPassword user_id: "u-1")"},
       .out = " User                Ana Lima\n"
              " Temporary password  Tmp-pass-4\n"},
      {.name = "mailed instead",
       .setup = [](auto&, auto& admin) { admin.setResetSendsEmail(true); },
       .args = {"user", "reset-password", "Ana Lima"},
       .calls = {kList, R"(ResetUserPassword user_id: "u-1")"},
       .out = " User   Ana Lima\n"
              " Email  sent\n"},
      {.name = "an API user holds none",
       .args = {"user", "reset-password", "ci-bot"},
       .calls = {kList},
       .err = "tavrik: \"ci-bot\" holds no password; replace its key with 'tavrik user key "
              "create' instead\n",
       .status = 1},
      {.name = "as JSON",
       .args = {"user", "reset-password", "u-1", "--format", "json"},
       .calls = {kList, R"(ResetUserPassword user_id: "u-1")"},
       .out = "{\n  \"emailSent\": false,\n  \"temporaryPassword\": \"Tmp-pass-4\"\n}\n"},
  });
}

// The notice goes to standard error so that standard output holds only the table and the secret
// line. The person case lists only kList, which shows no key is minted for a password user.
TEST_F(UserTest, Keys) {
  const std::string notice =
      "\nThis is the only time the key is shown. Store it now.\n"
      "Set TAVRIK_API_KEY in the environment that runs tavrik.\n"
      "To capture it in a script, use --format json.\n";
  expectRuns({
      {.name = "the server's lifetime",
       .args = {"user", "key", "create", "ci-bot"},
       .calls = {kList, R"(CreateApiKey user_id: "u-2")"},
       .out = " API user  ci-bot\n"
              " Key ID    key-4\n"
              " Expires   never\n"
              "tvk_key-4_s3cr3t\n",
       .err = notice},
      {.name = "a person holds no keys, and none is minted",
       .args = {"user", "key", "create", "ana@example.com"},
       .calls = {kList},
       .err = "tavrik: \"ana@example.com\" signs in with a password, so it holds no API keys\n",
       .status = 1},
      {.name = "a list",
       .setup =
           [](auto&, auto& admin) {
             // The first key has no expiry and prints "never". The second expires 90*86400+3600
             // seconds after the fake's now, that is 90 days and one hour later, which the list
             // shows as a time one hour past the created time's midnight.
             admin.addKey("u-2");
             admin.addKey("u-2", testkit::kFakeAdminNow + 90 * 86400 + 3600);
           },
       .args = {"user", "key", "list", "ci-bot"},
       .calls = {kList, R"(ListApiKeys user_id: "u-2")"},
       .out = " KEY ID  CREATED           EXPIRES\n" + tableRule(44) +
              " key-4   2026-01-01 00:00  never\n"
              " key-5   2026-01-01 00:00  2026-04-01 01:00\n"},
      {.name = "no keys",
       .args = {"user", "key", "list", "u-2"},
       .calls = {kList, R"(ListApiKeys user_id: "u-2")"},
       .out = "ci-bot holds no keys.\n"},
      {.name = "revoked as typed, without looking it up",
       .setup = [](auto&, auto& admin) { admin.addKey("u-2"); },
       .args = {"user", "key", "revoke", "ci-bot", "key-4"},
       .calls = {kList, R"(RevokeApiKey user_id: "u-2" key_id: "key-4")"},
       .out = "Revoked key key-4. A caller already holding it keeps working for up to a "
              "minute.\n"},
      {.name = "a key the user does not hold",
       .args = {"user", "key", "revoke", "ci-bot", "KEY-4"},
       .calls = {kList, R"(RevokeApiKey user_id: "u-2" key_id: "KEY-4")"},
       .err = "tavrik: no key \"KEY-4\" for that user\n",
       .status = 1},
      {.name = "revoked, as JSON",
       .setup = [](auto&, auto& admin) { admin.addKey("u-2"); },
       .args = {"user", "key", "revoke", "ci-bot", "key-4", "--format", "json"},
       .calls = {kList, R"(RevokeApiKey user_id: "u-2" key_id: "key-4")"},
       .out = "{}\n"},
  });
}

// --expires-in counts from the command's clock, to the nanosecond; the
// Expires row is that instant in the local zone.
TEST_F(UserTest, KeyLifetime) {
  // Asia/Kolkata is UTC+5:30, so an expiry at midnight UTC reads 05:30 in the Expires row.
  // Advancing the clock by 250 ns checks that the nanoseconds reach expires_at unrounded.
  zone("Asia/Kolkata");
  cli_->clock().advance(std::chrono::nanoseconds(250));
  auto r = run({"user", "key", "create", "ci-bot", "--expires-in", "720h"});
  ASSERT_EQ(r.status, 0) << r.err;
  // back() is the most recent CreateApiKey request the fake received. 720h is 30*86400 = 2592000
  // seconds added to the command's clock.
  auto sent = cloud_.callsTo(kCreateApiKey).back().request<v1::CreateApiKeyRequest>();
  ASSERT_TRUE(sent.has_expires_at());
  EXPECT_EQ(sent.expires_at().seconds(), testkit::kFakeAdminNow + 30 * 86400);
  EXPECT_EQ(sent.expires_at().nanos(), 250);
  // withoutBold strips the bold codes and trimLines strips the padding, so only the Expires row's
  // text is compared.
  EXPECT_NE(testkit::trimLines(testkit::withoutBold(r.out)).find(" Expires   2026-01-31 05:30\n"),
            std::string::npos)
      << r.out;

  // JSON carries the secret: the way a script captures it.
  r = run({"user", "key", "create", "ci-bot", "--format", "json"});
  // The second create omits --expires-in, so no expires_at is sent and the server picks the
  // lifetime. Its key id follows the one minted above.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["secret"], "tvk_key-5_s3cr3t");
  EXPECT_EQ(j["apiKey"]["keyId"], "key-5");
  EXPECT_FALSE(
      cloud_.callsTo(kCreateApiKey).back().request<v1::CreateApiKeyRequest>().has_expires_at());
}

}  // namespace
}  // namespace tavrik
