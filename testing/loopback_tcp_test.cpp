#include "testing/loopback_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "common/pkg/fd/fd.h"

namespace testkit {
namespace {

// The port is one no outgoing connection or port-0 listener can be given
// meanwhile, and a program can listen on it.
TEST(FreePort, LiesBelowTheEphemeralRangeAndCanBeListenedOn) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  for (int i = 0; i < 20; ++i) {
    const int port = freePort();
    if (low > 11024) {
      EXPECT_LT(port, low);
    }
    EXPECT_GE(port, 1024);
    fd::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
    EXPECT_EQ(::listen(s.get(), 1), 0);
    EXPECT_TRUE(isListening(port)) << port;
  }
}

}  // namespace
}  // namespace testkit
