#pragma once
// Sockets and epoll for the single-threaded event loop.

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::ua::server {

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A non-blocking listening socket on `port` of every address: IPv6 with IPv4 mapped where
// the system has IPv6, IPv4 otherwise. An invalid Fd with the reason in `error` on failure.
Fd listen_on(uint16_t port, std::string& error);

// The next connection of a listening socket (non-blocking, close-on-exec), with the peer's
// address as text (an IPv4 client of the IPv6 socket without its "::ffff:"). Invalid when
// there is none.
Fd accept_from(int listener, std::string& peer);

bool set_non_blocking(int fd);

class Epoll {
 public:
  Epoll();
  bool ok() const { return static_cast<bool>(fd_); }
  bool add(int fd, uint32_t events, uint64_t tag);
  bool modify(int fd, uint32_t events, uint64_t tag);
  void remove(int fd);
  // Waits at most timeout_ms (-1: no limit); the number of events, 0 on EINTR.
  int wait(epoll_event* events, int max, int timeout_ms);

 private:
  Fd fd_;
};

}  // namespace orv::ua::server
