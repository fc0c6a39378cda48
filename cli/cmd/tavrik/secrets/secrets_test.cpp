// The secrets verbs in-process against the fake cloud: what each sends, what
// it prints, and that a value never shows.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Full method paths by which the fake cloud registers handlers and records calls.
constexpr char kList[] = "/tavrik.v1.AdminService/ListSecrets";
constexpr char kSet[] = "/tavrik.v1.AdminService/SetSecret";
constexpr char kDelete[] = "/tavrik.v1.AdminService/DeleteSecret";

// The secret's ID is "id-" plus its key, and an updated of 0 leaves updated_at unset, so the table
// shows no date and JSON leaves the field out.
v1::Secret secret(const std::string& key, int64_t updated, std::vector<std::string> users) {
  v1::Secret s;
  s.set_secret_id("id-" + key);
  s.set_key(key);
  if (updated != 0) s.mutable_updated_at()->set_seconds(updated);
  for (const auto& u : users) s.add_used_by_runbook_names(u);
  return s;
}

// TimeZoneTest supplies zone(), which fixes the local time zone a test's dates are read in.
class Secrets : public testkit::TimeZoneTest {
 protected:
  // Every CLI run in these tests talks to this fixture's fake cloud.
  void SetUp() override { cli_.useCloud(cloud_); }

  // Runs the CLI in-process with only the secrets group added and returns its stdout, stderr and
  // status.
  testkit::CliResult run(const Args& args) { return cli_.run(testkit::addGroup<newSecretsCommand>, args); }
  // Every call the fake cloud recorded, in order, as text such as ListSecrets or the DeleteSecret
  // key lines expected in the Remove cases.
  Calls calls() const {
    Calls out;
    for (const auto& c : cloud_.calls()) out.push_back(testkit::callText(c));
    return out;
  }
  // The list is captured by value so the handler keeps its own copy; each case registers anew, and
  // the output checks rely on the newest handler answering.
  void serveList(std::vector<v1::Secret> secrets) {
    cloud_.onUnary<v1::ListSecretsRequest, v1::ListSecretsResponse>(
        kList, [secrets](const auto&, auto* resp, const auto&) {
          for (const auto& s : secrets) *resp->add_secrets() = s;
          return grpc::Status::OK;
        });
  }
  // SetSecret answers every request with the given status, OK by default.
  void serveSet(grpc::Status status = grpc::Status::OK) {
    cloud_.onUnary<v1::SetSecretRequest, v1::SetSecretResponse>(
        kSet, [status](const auto&, auto*, const auto&) { return status; });
  }

  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;
};

TEST_F(Secrets, List) {
  // 2026-03-04 23:30 in New York is already the 5th in UTC.
  zone("America/New_York");
  // The UPDATED column expects the UTC day, one later than New York's, so a date taken in the
  // local zone fails the table case.
  const int64_t lateEvening = 1772685000;  // 2026-03-05T04:30:00Z
  // The second key holds an escape byte, which the table prints as the four characters \x1b; the
  // KEY column is sized to that 13-character text plus a two-space gap, 15 in all.
  const std::vector<v1::Secret> two = {
      secret("API_TOKEN", lateEvening, {"acme/fw/flash", "acme/fw/burn-in"}),
      secret("UNUSED\x1b[2J", 0, {}),
  };
  struct Case {
    std::string name;
    std::vector<v1::Secret> secrets;
    Args args;
    std::string out;
  } cases[] = {
      {"the table",
       two,
       {"secrets", "list"},
       " KEY            UPDATED     USED BY                        \n"
       "───────────────────────────────────────────────────────────\n"
       " API_TOKEN      2026-03-05  acme/fw/flash, acme/fw/burn-in \n"
       " UNUSED\\x1b[2J                                             \n"},
      {"any format but json is the table",
       {secret("K", 0, {})},
       {"secrets", "list", "--format", "yaml"},
       " KEY  UPDATED  USED BY \n"
       "───────────────────────\n"
       " K                     \n"},
      {"none", {}, {"secrets", "list"}, "No secrets.\n"},
      {"none as JSON", {}, {"secrets", "list", "--format", "json"}, "{}\n"},
      {"JSON leaves default values out",
       {secret("K", 0, {})},
       {"secrets", "list", "--format", "json", "extra", "words"},
       "{\n  \"secrets\": [\n    {\n      \"secretId\": \"id-K\",\n      \"key\": \"K\"\n    }\n  "
       "]\n}\n"},
  };
  // Each case serves its own list, and every one must succeed with nothing on stderr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveList(c.secrets);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // Five cases make five ListSecrets calls and nothing else, so neither the format choice nor
  // extra words adds or skips a call.
  EXPECT_EQ(calls(), Calls(std::size(cases), "ListSecrets"));

  // A refusal from the cloud becomes a readable message and exit status 1.
  cloud_.onUnary<v1::ListSecretsRequest, v1::ListSecretsResponse>(
      kList, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  auto r = run({"secrets", "list"});
  EXPECT_EQ(r.err, "tavrik: not authorized — ask an Admin of your organization for access\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Secrets, SetReadsTheValueWithoutItsLineBreaks) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/key.pem";
  // The file ends in CR LF and a blank line; both are removed, while its inner line breaks stay.
  std::ofstream(file) << "-----BEGIN KEY-----\nabc\n-----END KEY-----\r\n\n";
  // Only trailing CR and LF are removed, so spaces and inner line breaks survive, and a value of
  // exactly 64 KiB with no line break is accepted, while the failure test refuses a longer one.
  struct Case {
    std::string name;
    Args args;
    std::string input;
    std::string value;  // as sent
  } cases[] = {
      {"a line feed", {"secrets", "set", "TOKEN"}, "s3cret\n", "s3cret"},
      {"CR LF", {"secrets", "set", "TOKEN"}, "s3cret\r\n", "s3cret"},
      {"blanks and inner lines stay", {"secrets", "set", "TOKEN"}, " a\nb \n\n", " a\nb "},
      {"- is standard input", {"secrets", "set", "TOKEN", "--from-file", "-"}, "x\n", "x"},
      {"a file",
       {"secrets", "set", "KEY", "--from-file", file},
       "ignored",
       "-----BEGIN KEY-----\nabc\n-----END KEY-----"},
      {"UTF-8 text",
       {"secrets", "set", "TOKEN"},
       "p\u00e4ssw\u00f6rd \U0001F511\n",
       "p\u00e4ssw\u00f6rd \U0001F511"},
      {"as long as a value may be",
       {"secrets", "set", "TOKEN"},
       std::string(64 * 1024, 'v'),
       std::string(64 * 1024, 'v')},
  };
  // One OK handler serves every case.
  serveSet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before the run lets the checks below prove that this case made exactly one call.
    const size_t before = cloud_.calls().size();
    cli_.input = c.input;
    auto r = run(c.args);
    // The confirmation names the key, which is args[2] in every case.
    EXPECT_EQ(r.out, "Set secret \"" + c.args[2] + "\".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const auto all = cloud_.callsTo(kSet);
    ASSERT_EQ(cloud_.calls().size(), before + 1);
    // Only the newest SetSecret request belongs to this case.
    auto req = all.back().request<v1::SetSecretRequest>();
    EXPECT_EQ(req.key(), c.args[2]);
    EXPECT_EQ(req.value(), c.value);
    // No organization is chosen here, so org_id is left empty.
    EXPECT_EQ(req.org_id(), "");
  }
}

TEST_F(Secrets, SetFailuresNeverShowTheValue) {
  testing_support::TempDir dir;
  const std::string value = "hunter2-value";
  const std::string latin1 = dir.path() + "/latin1.txt";
  // Binary mode writes the 0xE9 byte to the file unchanged, and on its own that byte is not valid
  // UTF-8.
  std::ofstream(latin1, std::ios::binary) << "hunter2-caf\xe9\n";
  // called says whether the request should reach SetSecret; only the refused-key case does, since
  // every other failure is found before any call.
  struct Case {
    std::string name;
    Args args;
    std::string input;
    grpc::Status status;
    std::string err;
    bool called;
  } cases[] = {
      {"only line breaks",
       {"secrets", "set", "K"},
       "\r\n\n",
       grpc::Status::OK,
       "tavrik: empty secret value; provide it via stdin or --from-file\n",
       false},
      {"no input",
       {"secrets", "set", "K"},
       "",
       grpc::Status::OK,
       "tavrik: empty secret value; provide it via stdin or --from-file\n",
       false},
      {"a missing file",
       {"secrets", "set", "K", "--from-file", dir.path() + "/nope"},
       value,
       grpc::Status::OK,
       "tavrik: read value file \"" + dir.path() + "/nope\": open " + dir.path() +
           "/nope: no such file or directory\n",
       false},
      {"a folder",
       {"secrets", "set", "K", "--from-file", dir.path()},
       value,
       grpc::Status::OK,
       "tavrik: read value file \"" + dir.path() + "\": read " + dir.path() + ": is a directory\n",
       false},
      {"an endless file",
       {"secrets", "set", "K", "--from-file", "/dev/zero"},
       value,
       grpc::Status::OK,
       "tavrik: read value file \"/dev/zero\": the value is longer than 64 KiB\n",
       false},
      {"more than a value may hold",
       {"secrets", "set", "K"},
       value + std::string(64 * 1024, 'v'),
       grpc::Status::OK,
       "tavrik: read value from stdin: the value is longer than 64 KiB\n",
       false},
      {"Latin-1 from a file",
       {"secrets", "set", "K", "--from-file", latin1},
       value,
       grpc::Status::OK,
       "tavrik: the secret value is not UTF-8 text; encode binary data first, for example with "
       "base64\n",
       false},
      {"binary bytes",
       {"secrets", "set", "K"},
       value + "\xff\xfe\n",
       grpc::Status::OK,
       "tavrik: the secret value is not UTF-8 text; encode binary data first, for example with "
       "base64\n",
       false},
      {"a refused key, with debug lines",
       {"secrets", "set", "bad key", "--debug"},
       value,
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid secret key"),
       "tavrik: invalid secret key\n"
       "tavrik: debug: SetSecret: rpc error: code = InvalidArgument desc = invalid secret key\n",
       true},
  };
  // Each case sets the cloud's answer and feeds its own standard input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveSet(c.status);
    const size_t before = cloud_.callsTo(kSet).size();
    cli_.input = c.input;
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    // Counting SetSecret calls before and after shows whether this case reached the cloud.
    EXPECT_EQ(cloud_.callsTo(kSet).size(), before + (c.called ? 1 : 0));
    // No error text, debug lines included, may contain the value that was fed in.
    EXPECT_EQ(r.err.find(value), std::string::npos);
  }
}

TEST_F(Secrets, Remove) {
  // DeleteSecret always succeeds here, so only the CLI's confirmation decides whether a call is
  // made.
  cloud_.onUnary<v1::DeleteSecretRequest, v1::DeleteSecretResponse>(
      kDelete, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  struct Case {
    std::string name;
    Args args;
    bool terminal;
    std::string answer;
    Calls calls;
    std::string out;
    std::string err;
    // The status defaults to 0, so only the refusal case states one.
    int status = 0;
  } cases[] = {
      {"forced",
       {"secrets", "rm", "K", "--force"},
       false,
       "",
       {R"(DeleteSecret key: "K")"},
       "Removed secret \"K\".\n",
       ""},
      {"confirmed, by its alias",
       {"secrets", "delete", "K"},
       true,
       "YES\n",
       {R"(DeleteSecret key: "K")"},
       "Removed secret \"K\".\n",
       "Remove secret \"K\"? [y/N] "},
      {"declined",
       {"secrets", "rm", "K"},
       true,
       "n\n",
       {},
       "",
       "Remove secret \"K\"? [y/N] Aborted.\n"},
      {"no terminal to ask at",
       {"secrets", "rm", "K"},
       false,
       "y\n",
       {},
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
       "without it\n",
       1},
      {"a key that needs quoting",
       {"secrets", "rm", "a\"b", "--force"},
       false,
       "",
       {R"(DeleteSecret key: "a\"b")"},
       "Removed secret \"a\\\"b\".\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cloud_.calls().size();
    // Sets whether the CLI takes its standard input for a terminal; rm asks only then, its prompt
    // and "Aborted." go to stderr, and declining still exits 0.
    cli_.stdinIsTerminal = c.terminal;
    cli_.input = c.answer;
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    Calls got;
    const auto all = cloud_.calls();
    // Only calls made after this case started count; a key holding a quote shows it escaped both
    // here and in the confirmation.
    for (size_t i = before; i < all.size(); ++i) got.push_back(testkit::callText(all[i]));
    EXPECT_EQ(got, c.calls);
  }
}

}  // namespace
}  // namespace tavrik
