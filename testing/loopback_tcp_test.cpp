#include "testing/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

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

// Test programs run side by side: a port one of them was given is not
// given again, to it or to another, while it may still bind it.
TEST(FreePort, NoTwoCallersGetTheSamePort) {
  constexpr int kEach = 300;
  int ports[2], hold[2];
  ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another program: it takes its ports, tells them and lives on.
    ::close(ports[0]);
    ::close(hold[1]);
    for (int i = 0; i < kEach; ++i) {
      const int port = freePort();
      if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    }
    ::close(ports[1]);
    char c = 0;
    (void)!::read(hold[0], &c, 1);
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(hold[0]);
  std::multiset<int> given;
  for (int port = 0; ::read(ports[0], &port, sizeof port) == sizeof port;) given.insert(port);
  ::close(ports[0]);
  const size_t fromOther = given.size();
  for (int i = 0; i < kEach; ++i) given.insert(freePort());
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(fromOther, size_t{kEach});
  for (int port : given) EXPECT_EQ(given.count(port), 1u) << port;
}

}  // namespace
}  // namespace testkit
