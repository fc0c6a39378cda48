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
    EXPECT_EQ(DialAddress(c.server), c.dial);
  }
}

}  // namespace
}  // namespace cliauth
