/*
 * Table tests for parseTunnelTarget. Accepted arguments are checked for the host, port and text()
 * they yield. Refused ones are checked for the exact error text, which fixes both the order of the
 * checks and the wording users see.
 */
#include "cli/cmd/tavrik/tunnel/target.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

TEST(ParseTunnelTarget, SplitsHostAndPort) {
  struct Case {
    const char* arg;
    const char* host;
    uint32_t port;
    const char* text;
  };
  // text() re-adds brackets only for a host with a colon, so "[::1]:22" round-trips while
  // "[dut.local]:80" comes back as "dut.local:80".
  const Case cases[] = {
      {"192.168.100.20:22", "192.168.100.20", 22, "192.168.100.20:22"},
      {"dut.local:80", "dut.local", 80, "dut.local:80"},
      {"unit_7-a:65535", "unit_7-a", 65535, "unit_7-a:65535"},
      {"[::1]:22", "::1", 22, "[::1]:22"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", 443, "[fe80::1%eth0]:443"},
      {"[dut.local]:80", "dut.local", 80, "dut.local:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto t = parseTunnelTarget(c.arg);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->text(), c.text);
  }
}

TEST(ParseTunnelTarget, RefusesWhatTheStationCouldNotDial) {
  struct Case {
    const char* arg;
    const char* want;
  };
  // parsePort refuses 0, values above 65535, empty, signed, leading-zero and non-numeric ports
  // with one message. A host holding a bracket fails as a malformed pair rather than as a bad
  // name, because the bracket check runs first.
  const Case cases[] = {
      {"dut.local", "invalid target \"dut.local\": expected <host>:<port>"},
      {"::1:22", "invalid target \"::1:22\": expected <host>:<port>"},
      {"[::1]22", "invalid target \"[::1]22\": expected <host>:<port>"},
      {"[::1:22", "invalid target \"[::1:22\": expected <host>:<port>"},
      {"a]:22", "invalid target \"a]:22\": expected <host>:<port>"},
      {":22", "invalid target \":22\": host is empty"},
      {"[]:22", "invalid target \"[]:22\": host is empty"},
      {"dut:0", "invalid target \"dut:0\": port \"0\" must be between 1 and 65535"},
      {"dut:65536", "invalid target \"dut:65536\": port \"65536\" must be between 1 and 65535"},
      {"dut:", "invalid target \"dut:\": port \"\" must be between 1 and 65535"},
      {"dut:-22", "invalid target \"dut:-22\": port \"-22\" must be between 1 and 65535"},
      {"dut:022", "invalid target \"dut:022\": port \"022\" must be between 1 and 65535"},
      {"dut:65558", "invalid target \"dut:65558\": port \"65558\" must be between 1 and 65535"},
      {"dut:ssh", "invalid target \"dut:ssh\": port \"ssh\" must be between 1 and 65535"},
      {"my host:22", "invalid target \"my host:22\": \"my host\" is not a host name or IP address"},
      {"dut\x1b[2J:22", "invalid target \"dut\\x1b[2J:22\": expected <host>:<port>"},
      {"dut\n:22", "invalid target \"dut\\n:22\": \"dut\\n\" is not a host name or IP address"},
      {"[not-v6 addr]:22",
       "invalid target \"[not-v6 addr]:22\": \"not-v6 addr\" is not a host name or IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto t = parseTunnelTarget(c.arg);
    // ASSERT_FALSE ends the case before error() is read on a result that unexpectedly holds a
    // value.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tavrik
