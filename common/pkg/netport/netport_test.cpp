#include "common/pkg/netport/netport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace netport {
namespace {

TEST(ParsePort, TakesDecimalDigitsFrom1To65535) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"1", 1}, {"22", 22}, {"443", 443}, {"7443", 7443}, {"65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = parsePort(c.text);
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_EQ(*port, c.want);
  }
}

TEST(ParsePort, RefusesAnythingElseInOneLine) {
  struct Case {
    std::string text;
    std::string quoted;  // as the message shows it
  };
  const Case cases[] = {
      {"", R"("")"},
      {"0", R"("0")"},
      // Past 65535: a reader that wraps would take 45999 for 111535.
      {"65536", R"("65536")"},
      {"111535", R"("111535")"},
      {"100000000000000000022", R"("100000000000000000022")"},
      // A leading zero, a sign, a blank: each read differently elsewhere.
      {"0022", R"("0022")"},
      {"080", R"("080")"},
      {"045999", R"("045999")"},
      {"+22", R"("+22")"},
      {"-1", R"("-1")"},
      {" 22", R"(" 22")"},
      {"22 ", R"("22 ")"},
      // Text after the digits.
      {"22\nmore", R"("22\nmore")"},
      {"45999/x", R"("45999/x")"},
      {"45999?a", R"("45999?a")"},
      {"22a", R"("22a")"},
      {"0x50", R"("0x50")"},
      {"https", R"("https")"},
      // Digits of other scripts are no decimal digits here.
      {"\xd9\xa2\xd9\xa2", R"("٢٢")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    auto port = parsePort(c.text);
    ASSERT_FALSE(port) << *port;
    EXPECT_EQ(port.error().text(), "port " + c.quoted + " must be between 1 and 65535");
  }
}

TEST(SplitHostPort, SplitsHostFromPort) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::string> port;
    bool bracketed;
  };
  const Case cases[] = {
      {"host", "host", std::nullopt, false},
      {"host:8443", "host", "8443", false},
      {"host:", "host", "", false},
      {"127.0.0.1:8443x", "127.0.0.1", "8443x", false},  // the port is the caller's to check
      // Two or more colons without brackets: an IPv6 literal, no port.
      {"::1", "::1", std::nullopt, false},
      {"fe80::1%eth0", "fe80::1%eth0", std::nullopt, false},
      {"[::1]", "::1", std::nullopt, true},
      {"[::1]:8443", "::1", "8443", true},
      {"[::1]:", "::1", "", true},
      {"[fe80::1%eth0]:7443", "fe80::1%eth0", "7443", true},
      {"[::1]:8443x", "::1", "8443x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = splitHostPort(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->bracketed, c.bracketed);
  }
}

TEST(SplitHostPort, TakesNothingButAPortAfterTheBracket) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // A colon forgotten: not "[::1]" on a default port.
      {"[::1]8443", R"(expected ":" and a port after "]", not "8443")"},
      {"[::1]abc", R"(expected ":" and a port after "]", not "abc")"},
      {"[::1]]:1", R"(expected ":" and a port after "]", not "]:1")"},
      {"[::1] :1", R"(expected ":" and a port after "]", not " :1")"},
      {"[::1", R"(the "[" of "[::1" has no "]")"},
      {"[::1:8443", R"(the "[" of "[::1:8443" has no "]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = splitHostPort(c.text);
    ASSERT_FALSE(got) << got->host;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace netport
