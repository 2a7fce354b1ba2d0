#pragma once
// Slow clients against a web port: `addresses` loopback source addresses (127.0.50.1 on) with
// `per_address` connections each; every connection sends a request head one byte every
// `byte_every` and opens again as soon as the server closes it. All on the thread that calls
// run(). Free of GoogleTest (the benchmarks use it too).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "flood_socket.h"

namespace orv::test {

class SlowFlood {
 public:
  using Clock = std::chrono::steady_clock;

  SlowFlood(int port, int addresses, int per_address,
            Clock::duration byte_every = std::chrono::seconds(10))
      : port_(port),
        byte_every_(byte_every),
        clients_(static_cast<size_t>(addresses * per_address)) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].from = flood_address(50, static_cast<int>(i) / per_address);
    }
  }
  ~SlowFlood() {
    for (Client& c : clients_) close_client(c);
  }
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

  // Until `stop`.
  void run(const std::atomic<bool>& stop) {
    static const std::string head =
        "GET /titek.php HTTP/1.1\r\nHost: board\r\nUser-Agent: slow\r\n\r\n";
    std::vector<pollfd> fds(clients_.size());
    while (!stop) {
      const auto now = Clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.fd < 0) open_client(c, now);
        if (c.fd >= 0 && now >= c.next_byte) {
          // Never the whole head: a connection stays one that waits for its headers.
          const char b = head[c.sent % (head.size() - 2)];
          if (::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            ++c.sent;
            c.next_byte = now + byte_every_;
          } else if (errno != EAGAIN && errno != ENOTCONN) {
            close_client(c);
          }
        }
        fds[i] = {c.fd, POLLIN, 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_client(clients_[i]);
      }
    }
  }

  // Connections opened so far.
  long opened() const { return opened_; }

 private:
  struct Client {
    std::string from;
    int fd = -1;
    size_t sent = 0;
    Clock::time_point next_byte{};
  };

  void open_client(Client& c, Clock::time_point now) {
    const int fd = connect_from(c.from, port_);
    if (fd < 0) return;
    c.fd = fd;
    c.sent = 0;
    c.next_byte = now;  // the first byte as soon as the connection is up
    ++opened_;
  }

  static void close_client(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  int port_;
  Clock::duration byte_every_;
  std::vector<Client> clients_;
  long opened_ = 0;
};

}  // namespace orv::test
