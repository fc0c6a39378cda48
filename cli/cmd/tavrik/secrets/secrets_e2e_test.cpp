// What only the built program shows: exit statuses, and a value typed at a
// real terminal that never appears on it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tavrik/v1/admin_service.pb.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/pty_run.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;

// The fake cloud records calls under this full gRPC method path, and the tests read back what
// SetSecret received through it.
constexpr char kSetMethod[] = "/tavrik.v1.AdminService/SetSecret";

class SecretsProgram : public ::testing::Test {
 protected:
  // Every test starts with SetSecret answering OK, so a set verb that reaches the cloud succeeds;
  // tests that need another method register it themselves.
  void SetUp() override {
    cloud_.onUnary<v1::SetSecretRequest, v1::SetSecretResponse>(
        kSetMethod, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  }
  // Environment for each launched program: a temporary home and config folder so no real user
  // settings are read, a fixed PATH, the fake cloud's CA file so its TLS certificate verifies, an
  // API key so no sign-in is needed, and the fake cloud as server.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},      {"TAVRIK_CONFIG_DIR", home_.path() + "/config"},
            {"PATH", "/usr/bin:/bin"},   {"SSL_CERT_FILE", cloud_.caFile()},
            {"TAVRIK_API_KEY", "key-1"}, {"TAVRIK_SERVER", cloud_.address()}};
  }
  // Value of the newest SetSecret request, or "" when none arrived; a sent empty value would also
  // read as "".
  std::string lastValue() const {
    auto calls = cloud_.callsTo(kSetMethod);
    return calls.empty() ? "" : calls.back().request<v1::SetSecretRequest>().value();
  }

  testing_support::TempDir home_;
  testkit::FakeCloud cloud_;
};

// Three cases run in order against one fake cloud, and only the first may reach SetSecret.
TEST_F(SecretsProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"secrets", "set", "TOKEN"}, "piped\n", "Set secret \"TOKEN\".\n", "", 0},
      {{"secrets", "set", "TOKEN"},
       "\n",
       "",
       "tavrik: empty secret value; provide it via stdin or --from-file\n",
       1},
      {{"secrets", "rm", "TOKEN"},
       "y\n",
       "",
       "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
       "without it\n",
       1},
  };
  for (const auto& c : cases) {
    // The trace names the verb and its input, for example "set piped" followed by its line feed.
    SCOPED_TRACE(c.args[1] + " " + c.input);
    testing_support::ProcessOptions opts;
    opts.env = env();
    // Standard input is these bytes, not a terminal, which is why the rm case is refused even
    // though it answers y.
    opts.stdinData = c.input;
    auto r = testing_support::runProcess(TAVRIK_BINARY, c.args, opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.status);
  }
  // The first case's value arrives without its line feed, and because it is still the newest,
  // neither the empty value nor the rm case sent a SetSecret.
  EXPECT_EQ(lastValue(), "piped");
}

TEST_F(SecretsProgram, AValueTypedAtTheTerminalIsNotShown) {
  // On a pseudo-terminal the program sees a real terminal on standard input and prompts for the
  // value.
  testkit::PtyRun pty(TAVRIK_BINARY, {"secrets", "set", "TOKEN"}, env(), 80);
  ASSERT_TRUE(pty.started());
  // Typing waits for the prompt, since text sent earlier could be echoed before the program turns
  // echo off.
  ASSERT_TRUE(pty.readUntil("(it is not shown):")) << pty.output();
  pty.type("hunter2\n");
  // \x04 is the terminal's end-of-input key (Ctrl+D), which ends the value after its line.
  pty.type("\x04");
  EXPECT_EQ(pty.finish(), 0) << pty.output();
  // The typed value must appear nowhere in the captured output, yet the last check shows the cloud
  // received it without the line feed.
  EXPECT_EQ(pty.output().find("hunter2"), std::string::npos) << pty.output();
  EXPECT_NE(pty.output().find("Set secret \"TOKEN\"."), std::string::npos) << pty.output();
  EXPECT_EQ(lastValue(), "hunter2");
}

TEST_F(SecretsProgram, CtrlCWhileTypingLeavesTheTerminalEchoing) {
  // The shell ignores the interrupt, then shows the terminal's settings.
  testkit::PtyRun pty(
      "/bin/sh",
      {"-c", "trap '' INT; \"$0\" secrets set TOKEN; echo \"status=$?\"; stty -a", TAVRIK_BINARY},
      env(), 200);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.readUntil("(it is not shown):")) << pty.output();
  pty.type("half typed");
  // \x03 is Ctrl+C, pressed while the value is still half typed.
  pty.type("\x03");
  // This is the shell's status, taken from its last command, stty; the program's own status is the
  // printed status=1.
  EXPECT_EQ(pty.finish(), 0) << pty.output();
  const std::string out = pty.output();
  EXPECT_NE(out.find("tavrik: read value from stdin: interrupted\nstatus=1\n"), std::string::npos)
      << out;
  // Only the stty -a output printed after the program exits is searched, so settings shown earlier
  // cannot satisfy the checks.
  const std::string settings = out.substr(out.find("status=1"));
  // The spaces around echo keep flags such as echoe or echonl from matching, and a "-echo " entry
  // would mean echo was left off.
  EXPECT_NE(settings.find(" echo "), std::string::npos) << settings;
  EXPECT_EQ(settings.find("-echo "), std::string::npos) << settings;
  EXPECT_EQ(out.find("half typed"), std::string::npos) << out;
  // The interrupted, partial value never reaches SetSecret.
  EXPECT_TRUE(cloud_.callsTo(kSetMethod).empty());
}

TEST_F(SecretsProgram, AnInputThatNeverEndsIsRefused) {
  testing_support::ProcessOptions opts;
  opts.env = env();
  // exec makes the program replace the shell, so the status and output are the program's own;
  // /dev/zero never ends, so the run finishes only because the read stops at the 64 KiB limit.
  auto r = testing_support::runProcess(
      "/bin/sh", {"-c", "exec \"$0\" secrets set TOKEN </dev/zero", TAVRIK_BINARY}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: read value from stdin: the value is longer than 64 KiB\n");
  EXPECT_TRUE(cloud_.callsTo(kSetMethod).empty());
}

// protobuf reports a text field that is not UTF-8 on a line of its own; the
// user sees only the failure it causes.
TEST_F(SecretsProgram, NoLibraryLogLineReachesStandardError) {
  // A raw handler lets the reply be hand-made bytes instead of a message the library would check
  // before sending.
  cloud_.on("/tavrik.v1.AdminService/ListSecrets", [](testkit::RawStream& s) {
    v1::ListSecretsRequest req;
    // A request that cannot be read ends the call as cancelled without a reply.
    if (!testkit::readMessage(s, &req)) return grpc::Status::CANCELLED;
    v1::ListSecretsResponse resp;
    resp.add_secrets()->set_key("caf@");
    // The key's text sits unchanged in the serialized bytes, so replacing its '@' byte puts a
    // non-UTF-8 byte into a string field.
    std::string bytes = resp.SerializeAsString();
    bytes[bytes.find('@')] = '\xe9';  // Latin-1, past the encoder's check
    s.write(bytes);
    return grpc::Status::OK;
  });
  testing_support::ProcessOptions opts;
  opts.env = env();
  auto r = testing_support::runProcess(TAVRIK_BINARY, {"secrets", "list"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // gRPC takes a reply it cannot parse for none at all.
  EXPECT_EQ(r.err, "tavrik: this cloud does not support that operation — it may need an upgrade\n");
}

}  // namespace
}  // namespace tavrik
