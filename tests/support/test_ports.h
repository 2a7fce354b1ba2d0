#pragma once
// TCP ports for servers that a test does not bind itself: a program under test that takes its
// port from a configuration file, or a server that stops and starts again on the same port.
// A port that is merely found free and closed again can be taken by anyone meanwhile (another
// test of a suite that runs beside this one); these ports are held instead. Free of GoogleTest.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::test {

// A port the kernel chooses, held for the rest of this process: a socket of this process bound
// to it on every address with SO_REUSEADDR, never listening. While it is open the kernel gives
// the port to no bind to port 0 (on any address) and to no outgoing connection, and a bind
// without SO_REUSEADDR fails; a server that binds it by number with SO_REUSEADDR (libmicrohttpd,
// Qt's QTcpServer, the OPC UA server process and the station simulator all set it) gets it, and
// gets it again after each restart. Nothing listens on it otherwise: a connection is refused.
// Programs started from this process do not inherit the socket. 0 on failure.
inline int held_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(a.sin_port);  // the socket stays open until the process ends
}

}  // namespace orv::test
