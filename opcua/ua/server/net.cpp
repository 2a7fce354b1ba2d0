/*
 * Sets up the server's sockets. listen_on() opens a dual-stack IPv6 listener and falls back to
 * IPv4 alone when the system has no IPv6. accept_from() takes a connection and gives its peer
 * address as text. Fd owns one descriptor and closes it on reset, and Epoll wraps epoll's add,
 * modify, remove and wait calls.
 */
#include "opcua/ua/server/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::ua::server {

namespace {

std::string reason(const char* what, int err) {
  return std::string(what) + ": " + strerror(err);
}

// The errno is passed back in `err` as well as in the text, so that listen_on can tell a missing
// IPv6 from other failures.
Fd listen_family(int family, uint16_t port, std::string& error, int& err) {
  Fd s(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) {
    err = errno;
    error = reason("socket", err);
    return {};
  }
  const int one = 1;
  // SO_REUSEADDR lets a restarted server bind its port again while old connections are still in
  // TIME_WAIT.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (family == AF_INET6) {
    const int zero = 0;
    // With V6ONLY off, IPv4 clients reach the same socket as IPv4-mapped addresses.
    setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    err = errno;
    error = "cannot listen on port " + std::to_string(port) + ": " + strerror(err);
    return {};
  }
  if (listen(s.get(), SOMAXCONN) != 0) {
    err = errno;
    error = "cannot listen on port " + std::to_string(port) + ": " + strerror(err);
    return {};
  }
  return s;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Fd listen_on(uint16_t port, std::string& error) {
  int err = 0;
  Fd s = listen_family(AF_INET6, port, error, err);
  if (s) return s;
  // No IPv6 on this system: IPv4 alone.
  if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT) {
    return listen_family(AF_INET, port, error, err);
  }
  return {};
}

Fd accept_from(int listener, std::string& peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  Fd c(accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!c) return c;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    // A mapped address is printed from its last 4 bytes as dotted IPv4, so an IPv4 client gets the
    // same text as over a plain IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    }
  } else if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  }
  // Other address families leave the buffer empty and are named "unknown".
  peer = text[0] != '\0' ? text : "unknown";
  const int one = 1;
  // TCP_NODELAY sends small responses at once instead of holding them back to be merged.
  setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

bool set_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Epoll::Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

bool Epoll::add(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Epoll::modify(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Epoll::remove(int fd) {
  epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

int Epoll::wait(epoll_event* events, int max, int timeout_ms) {
  const int n = epoll_wait(fd_.get(), events, max, timeout_ms);
  // Errors, including an interruption by a signal, count as zero events, so the caller's loop just
  // goes round again.
  return n < 0 ? 0 : n;
}

}  // namespace orv::ua::server
