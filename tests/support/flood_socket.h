#pragma once
// What the floods of the web port share: many loopback source addresses, and connections from
// them. Free of GoogleTest (the benchmarks use it too).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orv::test {

// The a-th of a flood's source addresses: 127.0.<third + a / 200>.<1 + a % 200>.
inline std::string flood_address(int third, int a) {
  return "127.0." + std::to_string(third + a / 200) + "." + std::to_string(1 + a % 200);
}

// A connection to 127.0.0.1:port from the loopback address `from`; -1 on failure. With
// send_timeout_s > 0 it is blocking, its connect and each send bounded by that; with 0 it is
// non-blocking and maybe still being established.
inline int connect_from(const std::string& from, int port, int send_timeout_s = 0) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (send_timeout_s > 0 ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (send_timeout_s > 0) {
    const timeval tv{send_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
       (send_timeout_s > 0 || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orv::test
