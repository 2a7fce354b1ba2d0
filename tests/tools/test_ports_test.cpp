// The ports the end-to-end tests give to programs under test: held by the kernel until the
// server named to them binds them, so that a suite running beside this one cannot take them.

#include "support/test_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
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

// A listener on `port` with SO_REUSEADDR (as every server of the system binds), or -1.
int server_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = any_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// errno of a bind to `port` without SO_REUSEADDR; 0 when it succeeded.
int plain_bind_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = any_address(port);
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

// How many of `n` binds to port 0, all held at once, were given `port`.
int ephemeral_hits(int port, int n) {
  std::vector<int> fds;
  int hits = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = any_address(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    if (port_of(fd) == port) ++hits;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return hits;
}

// A server that answers one request with a line and closes, as a web server answers
// "HTTP/1.0"; its port.
int answering_server(std::thread& runner) {
  const int fd = server_socket(0);
  const int port = port_of(fd);
  runner = std::thread([fd] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    if (c >= 0 && ::recv(c, buf, sizeof buf, 0) > 0) ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    if (c >= 0) ::close(c);
    ::close(fd);
  });
  return port;
}

struct Way {
  const char* name;
  std::function<int()> held_port;  // 0 when the hold failed
};

// However a port was held: nothing listens on it, a bind without SO_REUSEADDR and the binds to
// port 0 of other programs do not get it, and a server that binds it by number does.
TEST(TestPorts, AHeldPortGoesOnlyToTheServerNamedIt) {
  const std::vector<Way> ways = {
      {"chosen by the kernel", [] { return orv::test::reserved_port(); }},
      {"after its server stopped",
       [] {
         const int fd = server_socket(0);
         const int port = port_of(fd);
         ::close(fd);
         return orv::test::hold_port(port) ? port : 0;
       }},
      {"a blocking listener given up",
       [] {
         const int fd = server_socket(0);
         const int port = port_of(fd);
         return orv::test::release_to_hold(fd) ? port : 0;
       }},
      {"through an answer of its running server",
       [] {
         std::thread runner;
         const int port = answering_server(runner);
         const bool held = orv::test::hold_port_of(port, "hello\n");
         runner.join();
         return held ? port : 0;
       }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    const int port = w.held_port();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(plain_bind_error(port), EADDRINUSE);
    EXPECT_EQ(ephemeral_hits(port, 2000), 0);
    orv::sim::LineOptions o;
    o.transport = orv::sim::Transport::kTcp;
    o.port = port;
    orv::sim::LineServer server(o);
    ASSERT_NO_THROW(server.start());
    EXPECT_EQ(server.tcp_port(), port);
    EXPECT_TRUE(accepts(port));
    server.stop();
  }
}

// A running server keeps its port: holding it by number fails.
TEST(TestPorts, APortInUseIsNotTaken) {
  const int fd = server_socket(0);
  ASSERT_GE(fd, 0);
  const int port = port_of(fd);
  EXPECT_FALSE(orv::test::hold_port(port));
  ::close(fd);
}

}  // namespace
