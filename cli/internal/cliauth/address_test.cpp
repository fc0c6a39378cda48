/*
 * Table tests of the address functions. Each written form is checked for the parts
 * ParseServerAddress gives and for the dial string DialAddress builds with its default port.
 * CheckServerAddress gets a list of addresses it must accept and a list it must refuse, each with
 * an exact error text.
 */
#include "cli/internal/cliauth/address.h"

#include <gtest/gtest.h>

namespace cliauth {
namespace {

TEST(ServerAddress, PartsAndDialAddress) {
  struct Case {
    std::string server;
    ServerAddress want;
    std::string dial;
  };
  // Each row holds the input, the expected scheme, host, port and path in ServerAddress field
  // order, and the dial string. The IPv6 rows show the brackets dropped from the host and added
  // back when dialled.
  const Case cases[] = {
      {"api.example.com", {"", "api.example.com", "", ""}, "api.example.com:443"},
      {"api.example.com:8443", {"", "api.example.com", "8443", ""}, "api.example.com:8443"},
      {"https://api.example.com", {"https", "api.example.com", "", ""}, "api.example.com:443"},
      {"https://api.example.com:8443/base/",
       {"https", "api.example.com", "8443", "/base/"},
       "api.example.com:8443"},
      {"http://localhost:8080", {"http", "localhost", "8080", ""}, "localhost:8080"},
      {"127.0.0.1", {"", "127.0.0.1", "", ""}, "127.0.0.1:443"},
      {"::1", {"", "::1", "", ""}, "[::1]:443"},
      {"[::1]", {"", "::1", "", ""}, "[::1]:443"},
      {"[2001:db8::1]:9443", {"", "2001:db8::1", "9443", ""}, "[2001:db8::1]:9443"},
      {"https://[2001:db8::1]/x", {"https", "2001:db8::1", "", "/x"}, "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ServerAddress got = ParseServerAddress(c.server);
    EXPECT_EQ(got.scheme, c.want.scheme);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.path, c.want.path);
    // Called without a port, so every row written without one expects ":443".
    EXPECT_EQ(DialAddress(c.server), c.dial);
  }
}

TEST(ServerAddress, CheckTakesOnlyWhatCanBeDialledAsWritten) {
  // The accepted forms cover bare IPv6 with a zone, bracketed IPv6 with and without a port, the
  // port bounds 1 and 65535, and paths with a trailing "/".
  for (const char* server :
       {"api.example.com", "api.example.com:8443", "https://api.example.com:8443/", "localhost:1",
        "127.0.0.1:65535", "::1", "fe80::1%eth0", "[::1]", "[2001:db8::1]:9443",
        "api.example.com/", "http://h:8080/base", "https://[::1]:8443/base/"}) {
    SCOPED_TRACE(server);
    errs::Error err = CheckServerAddress(server);
    EXPECT_FALSE(err) << err.text();
  }
  struct Case {
    std::string server;
    std::string want;
  };
  // Each refused row names the part at fault. Ports can be zero, too large, empty, zero-led,
  // signed or followed by other text. Other rows have a blank or control byte in the path or host,
  // no ":" after "]", or an unclosed "[".
  const Case cases[] = {
      {"h:0", R"(port "0" must be between 1 and 65535)"},
      {"h:65537", R"(port "65537" must be between 1 and 65535)"},
      {"h:", R"(port "" must be between 1 and 65535)"},
      {"h:08443", R"(port "08443" must be between 1 and 65535)"},
      {"http://h:08080/base", R"(port "08080" must be between 1 and 65535)"},
      {"h:443?a", R"(port "443?a" must be between 1 and 65535)"},
      {"h:443/x\ny", R"(the path "/x\ny" holds a blank or a control character)"},
      {"h/a b", R"(the path "/a b" holds a blank or a control character)"},
      {"[::1]:", R"(port "" must be between 1 and 65535)"},
      {"[::1]:+1", R"(port "+1" must be between 1 and 65535)"},
      // A colon forgotten after "]" would send the key to the default port.
      {"[::1]8443", R"(expected ":" and a port after "]", not "8443")"},
      {"https://[::1]abc/base", R"(expected ":" and a port after "]", not "abc")"},
      {"[::1]:8443x", R"(port "8443x" must be between 1 and 65535)"},
      {"[::1", R"(the "[" of "[::1" has no "]")"},
      {"h\t:443", R"(the host "h\t" holds a blank or a control character)"},
      {"my host", R"(the host "my host" holds a blank or a control character)"},
      {"h\xc2\x85", R"(the host "h\u0085" holds a blank or a control character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    errs::Error err = CheckServerAddress(c.server);
    // ASSERT ends the row when no error came back, so err.text() is read only on an error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
  }
}

}  // namespace
}  // namespace cliauth
