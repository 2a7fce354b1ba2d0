// The ports the end-to-end tests give to programs under test: held for them, so that a suite
// running beside this one cannot take them.

#include "support/test_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tools/sim/line_server.h"

namespace {

sockaddr_in any_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// errno of a bind to address:port without SO_REUSEADDR; 0 when it succeeded.
int plain_bind_error(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = any_address(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = any_address(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// How many of n binds to port 0, all held at once, were given `port`: on every address and on
// loopback addresses of their own (as a client choosing its source address binds), half of
// them with SO_REUSEADDR.
int ephemeral_hits(int port, int n) {
  std::vector<int> fds;
  int hits = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (i % 2 != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = any_address(0);
    if (i % 4 >= 2) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 20 + static_cast<uint32_t>(i % 50));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    sockaddr_in b{};
    socklen_t len = sizeof b;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len);
    if (ntohs(b.sin_port) == port) ++hits;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return hits;
}

// Nothing listens on a held port, no bind without SO_REUSEADDR and no bind to port 0 gets it,
// and a server that binds it by number gets it, also again after a restart.
TEST(TestPorts, AHeldPortGoesOnlyToTheServerNamedIt) {
  const int port = orv::test::held_port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(accepts(port));
  EXPECT_EQ(plain_bind_error("0.0.0.0", port), EADDRINUSE);
  EXPECT_EQ(plain_bind_error("127.0.0.20", port), EADDRINUSE);
  EXPECT_EQ(ephemeral_hits(port, 4000), 0);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    o.port = port;
    orv::sim::LineServer server(o);
    ASSERT_NO_THROW(server.start());
    EXPECT_EQ(server.tcp_port(), port);
    EXPECT_TRUE(accepts(port));
    server.stop();
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(plain_bind_error("0.0.0.0", port), EADDRINUSE);
  }
}

}  // namespace
