// The rest verbs are declared but not built: each parses its command line,
// --path required, prints one line and succeeds without contacting anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "testing/cli_env.h"

namespace tavrik {
namespace {

using Args = std::vector<std::string>;

// Every case, passing or failing, must leave stdout empty, because the not-implemented line and
// parse errors both go to stderr. Stub runs exit 0, and parse failures exit 1. The put and delete
// cases omit -p and still parse, and the delete case shows extra positional words are accepted.
TEST(Rest, VerbsSayTheyAreNotImplementedAndSucceed) {
  struct Case {
    Args args;
    std::string err;
    int status;
  } cases[] = {
      {{"rest", "-p", "api.rest0", "get", "--path", "/status"},
       "tavrik rest get: not yet implemented\n",
       0},
      {{"rest", "-p", "api.rest0", "post", "--path", "/x", "--body", "{\"a\":1}", "--header",
        "Accept: a,b", "--header", "X-Trace: 1", "--expect-status", "201", "--timeout", "2s"},
       "tavrik rest post: not yet implemented\n",
       0},
      {{"rest", "put", "--path", "/x", "--body", "{}"},
       "tavrik rest put: not yet implemented\n",
       0},
      {{"rest", "delete", "--path", "/x", "extra", "words"},
       "tavrik rest delete: not yet implemented\n",
       0},
      {{"rest", "get"}, "tavrik: required flag(s) \"path\" not set\n", 1},
      {{"rest", "get", "--path", "/x", "--body", "{}"}, "tavrik: unknown flag: --body\n", 1},
      {{"rest", "delete", "--path", "/x", "--body", "{}"}, "tavrik: unknown flag: --body\n", 1},
  };
  // One CliEnv serves every case; each run returns that run's out, err and status.
  testkit::CliEnv cli;
  for (const auto& c : cases) {
    // Labels any failing expectation with the argument list of its case.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // addGroup<newRestCommand> builds a command tree holding only the rest group for this run.
    auto r = cli.run(testkit::addGroup<newRestCommand>, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Checks that the group help carries its short description and an example with the peripheral
// placed before the verb.
TEST(Rest, HelpListsTheFlagsOfEachVerb) {
  testkit::CliEnv cli;
  auto group = cli.run(testkit::addGroup<newRestCommand>, {"rest", "--help"});
  EXPECT_NE(group.out.find("HTTP/REST endpoint commands\n"), std::string::npos) << group.out;
  EXPECT_NE(group.out.find("Examples:\n  tavrik rest api.rest0 <command>\n"), std::string::npos)
      << group.out;

  auto post = cli.run(testkit::addGroup<newRestCommand>, {"rest", "post", "--help"});
  auto get = cli.run(testkit::addGroup<newRestCommand>, {"rest", "get", "--help"});
  // The column padding is part of each expected string, so changing a flag's name or type can
  // shift the alignment and break every match.
  for (const char* flag :
       {"--path string          URL path appended to the peripheral's base_url (required)",
        "--header stringArray   additional header as key:value (repeatable)",
        "--expect-status int    expected HTTP status code",
        "--expect-json string   jq-style expression to evaluate on JSON response",
        "--timeout duration     request timeout (overrides peripheral default)"}) {
    EXPECT_NE(post.out.find(flag), std::string::npos) << flag;
    EXPECT_NE(get.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(post.out.find("--body string          request body (JSON)"), std::string::npos);
  // get's help must not mention --body anywhere, matching bindRestRequest leaving it out.
  EXPECT_EQ(get.out.find("--body"), std::string::npos);
}

}  // namespace
}  // namespace tavrik
