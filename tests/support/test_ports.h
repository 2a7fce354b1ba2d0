#pragma once
// TCP ports for servers that a test does not bind itself: a program under test that takes its
// port from a configuration file, or a server that stops and starts again on the same port.
// A port that is merely found free and closed again can be taken by anyone meanwhile (another
// test of a suite that runs beside this one); these ports are held by the kernel instead.
//
// The hold is a connection on the loopback whose server end was closed first: that end stays in
// TIME_WAIT for 60 s (a reset would end it early: every hold reads its connection to the end).
// Meanwhile the kernel gives the port to no bind to port 0 and to no outgoing connection, and a
// bind by number without SO_REUSEADDR fails; a server that binds the port by number with
// SO_REUSEADDR gets it (libmicrohttpd, Qt's QTcpServer, the OPC UA server process and the station
// simulator all set it). Nothing listens on a held port: a connection to it is refused. Free of
// GoogleTest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace orv::test {

namespace port_detail {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// One connection over the loopback to the listening socket (bound to every address, IPv4 or
// dual-stack IPv6), its server end closed first; the port of the listener, 0 on failure.
// The port of a socket's own (local) or peer address, IPv4 or IPv6; 0 on failure.
inline int port_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return 0;
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

inline int leave_server_end_in_time_wait(int listener) {
  const int port = port_of(listener, false);
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  if (port == 0 || client.get() < 0 ||
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return 0;
  }
  const int own = port_of(client.get(), false);
  // A client of the real server that reconnects meanwhile may come first: its connection is
  // closed the same way, which holds the port as well.
  for (;;) {
    const Fd server_end(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (server_end.get() < 0) return 0;
    if (port_of(server_end.get(), true) == own) break;
  }
  // The server end's FIN has come when the client reads the end of the stream; closing the
  // client then moves the server end from FIN_WAIT2 to TIME_WAIT.
  char byte = 0;
  if (::recv(client.get(), &byte, 1, 0) != 0) return 0;
  return port;
}

// A listener with SO_REUSEADDR (the TIME_WAIT end inherits it, so that the server binding the
// port later with SO_REUSEADDR is not refused) on `port` of every address; port 0 = any.
inline int listener_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace port_detail

// A port the kernel chose, held for 60 s for the server that a test names it to. Take it right
// before the program that binds it starts. 0 on failure.
inline int reserved_port() {
  const port_detail::Fd listener(port_detail::listener_on(0));
  return listener.get() < 0 ? 0 : port_detail::leave_server_end_in_time_wait(listener.get());
}

// Holds `port` (again) for 60 s: the port of a server that has gone and will come back, or a held
// port that is used later than planned. False when something listens on it.
inline bool hold_port(int port) {
  const port_detail::Fd listener(port_detail::listener_on(port));
  return listener.get() >= 0 && port_detail::leave_server_end_in_time_wait(listener.get()) != 0;
}

// Turns a listening socket of the test (one that kept a port busy) into a hold of its port for
// 60 s, and closes it: the server that waited for the port gets it and nothing else does. The
// socket must have been bound with SO_REUSEADDR. False when the hold could not be made (the
// socket is closed all the same).
inline bool release_to_hold(int listener) {
  const bool held = port_detail::leave_server_end_in_time_wait(listener) != 0;
  ::close(listener);
  return held;
}

// Holds the port of a running server through its stop and restart: `request` is sent, and the
// server's answer read to its end, where the server closes the connection; its end then stays
// in TIME_WAIT for 60 s after the server has gone. For a web server "GET / HTTP/1.0" with an
// empty line. False when the server did not close within 10 s (then nothing is held).
inline bool hold_port_of(int port, const std::string& request) {
  const port_detail::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = port_detail::loopback(port);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return false;
  timeval limit{};
  limit.tv_sec = 10;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return true;  // read to the end: closing now sends no reset
    if (n < 0) return false;
  }
}

// hold_port_of for a web server.
inline bool hold_web_port(int port) {
  return hold_port_of(port, "GET / HTTP/1.0\r\n\r\n");
}

// hold_port_of for an OPC UA server: a first message that is no HEL, which it answers with ERR
// and a close.
inline bool hold_opcua_port(int port) {
  return hold_port_of(port, std::string("MSGF\x08\x00\x00\x00", 8));
}

}  // namespace orv::test
