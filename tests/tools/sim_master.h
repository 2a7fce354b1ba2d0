#pragma once
// A minimal master for the simulator tests: frames written out byte by byte here, so that a
// mistake in the simulator's own framing is not repeated on this side.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim_test {

using Bytes = std::vector<uint8_t>;

// How long an answer that must come is waited for: only a hang runs into it.
constexpr int kAnswerMs = 30000;

inline uint8_t sum8(const Bytes& b, size_t from, size_t to) {
  unsigned s = 0;
  for (size_t i = from; i < to; ++i) s += b[i];
  return static_cast<uint8_t>(s);
}

// 10 C A.. CS 16
inline Bytes fixed(uint8_t control, int address, int la_size = 1) {
  Bytes f{0x10, control};
  if (la_size >= 1) f.push_back(static_cast<uint8_t>(address & 0xFF));
  if (la_size == 2) f.push_back(static_cast<uint8_t>(address >> 8));
  f.push_back(sum8(f, 1, f.size()));
  f.push_back(0x16);
  return f;
}

// 68 L L 68 C A.. ASDU CS 16
inline Bytes variable(uint8_t control, int address, const Bytes& asdu, int la_size = 1) {
  Bytes f{0x68, 0, 0, 0x68, control};
  if (la_size >= 1) f.push_back(static_cast<uint8_t>(address & 0xFF));
  if (la_size == 2) f.push_back(static_cast<uint8_t>(address >> 8));
  f.insert(f.end(), asdu.begin(), asdu.end());
  f[1] = f[2] = static_cast<uint8_t>(f.size() - 4);
  f.push_back(sum8(f, 4, f.size()));
  f.push_back(0x16);
  return f;
}

// The ASDU of a variable answer frame (empty for anything else).
inline Bytes asdu_of(const Bytes& frame, int la_size = 1) {
  if (frame.size() < 7 || frame[0] != 0x68) return {};
  return Bytes(frame.begin() + 5 + la_size, frame.end() - 2);
}

inline bool checksum_ok(const Bytes& f) {
  if (f.size() == 1) return f[0] == 0xE5;
  if (f.size() < 4) return false;
  const size_t from = f[0] == 0x68 ? 4 : 1;
  return f.back() == 0x16 && f[f.size() - 2] == sum8(f, from, f.size() - 2);
}

// One end of a byte stream (socket or pty) with frame-wise reads.
class Master {
 public:
  explicit Master(int la_size = 1) : la_size_(la_size) {}
  ~Master() { close(); }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  bool connect_tcp(int port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool open_pty(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) return false;
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer: 0xE5, a fixed frame or a variable frame; whatever arrived by the timeout
  // otherwise (empty for silence).
  Bytes read_answer(int timeout_ms = kAnswerMs) {
    return read_until([this](const Bytes& b) { return complete(b); }, timeout_ms);
  }

  Bytes exchange(const Bytes& request, int timeout_ms = kAnswerMs) {
    if (!send(request)) return {};
    return read_answer(timeout_ms);
  }

  // Exactly n bytes (fewer only when the timeout passed first), for answers that are no frame.
  Bytes read_bytes(size_t n, int timeout_ms = kAnswerMs) {
    return read_until([n](const Bytes& b) { return b.size() >= n; }, timeout_ms);
  }

  int fd() const { return fd_; }

 private:
  template <class Done>
  Bytes read_until(Done done, int timeout_ms) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(got)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t c = 0;
      // Byte by byte so that nothing of a following answer is taken.
      if (::read(fd_, &c, 1) != 1) break;
      got.push_back(c);
    }
    return got;
  }

  bool complete(const Bytes& b) const {
    if (b.empty()) return false;
    if (b[0] == 0xE5) return true;
    if (b[0] == 0x10) return b.size() >= 4 + static_cast<size_t>(la_size_);
    if (b[0] == 0x68) return b.size() >= 4 && b.size() >= static_cast<size_t>(b[1]) + 6;
    return true;  // not a start byte: hand it to the test as it is
  }

  int la_size_;
  int fd_ = -1;
};

}  // namespace sim_test
