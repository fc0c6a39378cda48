/*
 * Tests three things against a fake cloud: that CloudSession rejects bad header values before
 * sending, that dialCloud leaves gRPC running after its channel closes, and that followPages stops
 * correctly. Each header case builds a fresh CliEnv and puts one bad or good value in one source:
 * the API key variable, the stored token or the override file. It then makes one call through a
 * fresh session and compares the fake cloud's call count before and after, which shows whether the
 * request went out.
 */
#include "cli/internal/cmdutil/cloud.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/internal/cliauth/credential.h"
#include "cli/internal/cliauth/store.h"
#include "cli/internal/cmdutil/accounts.h"
#include "tavrik/v1/admin_service.grpc.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";

// One ListAppliances call through a fresh session, as one run makes it.
errs::Error listOnce() {
  // A new store and session for each call, so nothing cached by an earlier case carries over; the
  // base context carries nothing of its own.
  AccountStore accounts;
  CloudSession cloud(accounts, [] { return callctx::Context(); });
  v1::ListAppliancesResponse resp;
  return cloud.call("ListAppliances", &v1::AdminService::Stub::ListAppliances,
                    v1::ListAppliancesRequest(), &resp);
}

// Signs account "k" in to the cloud with the access token.
void signIn(const testkit::FakeCloud& cloud, const std::string& token) {
  cliauth::SignIn s;
  s.account.Name = "k";
  s.account.Server = cloud.address();
  s.tokens.AccessToken = token;
  s.tokens.TokenType = "Bearer";
  // ExpiresAt lies an hour ahead, so the saved token is still current while the case runs.
  s.tokens.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
  // An ASSERT inside a void helper only leaves the helper; the test itself goes on.
  ASSERT_FALSE(cliauth::SaveSignIn(s));
}

// Values gRPC would abort the process on become one line naming their
// source, and no call goes out.
TEST(CloudSession, HeaderValuesAreCheckedBeforeTheyAreSent) {
  testkit::FakeCloud cloud;
  cloud.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      kListAppliances, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  enum class Source { kEnvironment, kTokenFile, kOverrideFile };
  struct Case {
    Source source;
    std::string value;
    // Blanks are accepted. Only line breaks, control characters and non-ASCII bytes are refused,
    // as the "key with blanks" case shows.
    std::string want;  // "" : the call goes out
  } cases[] = {
      {Source::kEnvironment, "key\nmore",
       "TAVRIK_API_KEY holds a line break: set it to the API key alone, as it was issued"},
      {Source::kEnvironment, "key\x01",
       "TAVRIK_API_KEY holds a control character: set it to the "
       "API key alone, as it was issued"},
      {Source::kEnvironment, "k\xc3\xa9y",
       "TAVRIK_API_KEY holds a non-ASCII byte: set it to the "
       "API key alone, as it was issued"},
      {Source::kEnvironment, "key with blanks", ""},
      {Source::kTokenFile, "tok\r\nen",
       "the stored access token of account \"k\" holds a line break: run 'tavrik auth login' "
       "again"},
      {Source::kTokenFile, "t\x7fok",
       "the stored access token of account \"k\" holds a control character: run 'tavrik auth "
       "login' again"},
      {Source::kOverrideFile, "org\n2",
       "the organization override holds a line break: run 'tavrik auth org --clear' and choose "
       "it again"},
      {Source::kOverrideFile, "org\xe2\x80\x8b",
       "the organization override holds a non-ASCII "
       "byte: run 'tavrik auth org --clear' and choose "
       "it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    testkit::CliEnv cli;
    // Points OpenSSL's standard certificate-file variable at the fake cloud's CA, so the TLS
    // channel can verify it.
    cli.vars().set("SSL_CERT_FILE", cloud.caFile());
    switch (c.source) {
      case Source::kEnvironment:
        cli.useCloud(cloud, c.value);
        break;
      case Source::kTokenFile:
        signIn(cloud, c.value);
        break;
      case Source::kOverrideFile:
        signIn(cloud, "good-token");
        // A good token is saved first, so any failure in this case comes from the override value
        // alone.
        ASSERT_FALSE(cliauth::SetOrgOverride("k", c.value, "Other"));
        break;
    }
    // The fake cloud keeps its calls across cases, so each case compares against its own starting
    // count.
    const size_t before = cloud.callsTo(kListAppliances).size();
    errs::Error err = listOnce();
    EXPECT_EQ(err.text(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(err.isUser());
    }
    EXPECT_EQ(cloud.callsTo(kListAppliances).size(), before + (c.want.empty() ? 1 : 0));
  }
}

TEST(DialCloud, GrpcStaysUpWhenTheChannelCloses) {
  {
    // gRPC channels connect lazily, so dialling a loopback port where nothing listens still gives
    // a channel. The inner scope then destroys that channel before the check.
    auto channel = dialCloud("127.0.0.1:1");
    ASSERT_TRUE(channel.ok()) << channel.error().text();
  }
  // gRPC's shutdown joins its threads: a command must not wait for it.
  EXPECT_TRUE(grpc_is_initialized());
}

// In the last case, the first page returns "a", the next returns "b" and the third returns "a"
// again, which was already seen. The walk stops after three pages, and the fourth token is never
// used.
TEST(FollowPages, EndsAtTheLastPageOrATokenSeenBefore) {
  struct Case {
    std::vector<std::string> next;  // the token each page gives
    size_t pages;
  } cases[] = {
      {{""}, 1},
      {{"a", "b", ""}, 3},
      {{"a", "b", "a", "b"}, 3},
  };
  for (const auto& c : cases) {
    size_t pages = 0;
    std::vector<std::string> asked;
    errs::Error err = followPages([&](const std::string& token) -> errs::Result<std::string> {
      asked.push_back(token);
      return c.next[pages++];
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(asked.front(), "");
  }
  // A page error comes back as it is, with no prefix added by followPages.
  errs::Error err = followPages([](const std::string&) -> errs::Result<std::string> {
    return errs::New("ListAppliances: refused");
  });
  EXPECT_EQ(err.text(), "ListAppliances: refused");
}

}  // namespace
}  // namespace tavrik
