/*
 * Carries the FT1.2 frames of one polling line over a serial port or TCP, with helpers that judge
 * frame completeness, hex-dump traffic and build serial settings. LineWake is an eventfd that the
 * polling thread waits on: other threads poke it with Wake, Stop ends every wait, and a wake that
 * arrives during a TCP wait is only noted for TakeWake. TcpLineTransport builds its TcpLineClient
 * on first use. Receive reads one answer and, finding no connection, calls Reconnect, which spaces
 * attempts by the time since the last send. SerialDeviceLog keeps each outage of a port to one log
 * line.
 */
#include "engine/u_LineTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/text_file.h"

using orv::ft12::answer_done;
using orv::ft12::byte_at;
using orv::ft12::ends_with_end_byte;
using orv::ft12::is_single_char;
using orv::ft12::kStartFixed;
using orv::ft12::kStartVar;

namespace {

// The texts of the trace (Windows-1251).
struct TransportTexts {
  std::string send_error = orv::W(" ошибка отправки байт ");
  std::string partial = orv::W(" принят неполный пакет ");
  std::string no_connection = orv::W(" нет соединения c ");
  std::string dropping = orv::W(" пробую убрать соединение  ");
  std::string connecting = orv::W(" пробую соединиться с  ");
  std::string maybe_connected = orv::W(" Возможно соединение установлено  ");
  std::string read_error = orv::W(" ошибка при чтении пакета от ");
};

// A function-local static: it is converted once on first use, and its first initialisation is
// thread-safe.
const TransportTexts& texts() {
  static const TransportTexts t;
  return t;
}

// strerror_r comes in two shapes; both end up as text.
[[maybe_unused]] std::string strerror_result(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string();
}
[[maybe_unused]] std::string strerror_result(const char* r, const char* /*buf*/) {
  return r != nullptr ? std::string(r) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

bool IsFrameComplete(std::string_view s, int32_t link_address_size) {
  // A fixed frame counts as whole once it holds four bytes plus the link address bytes, e.g. 5
  // bytes with a one-byte address. Its checksum and end byte are not checked here.
  if (s.empty()) return false;
  if (byte_at(s, 0) == kStartFixed) {
    return s.size() >= 4 + static_cast<size_t>(orv::link_address_bytes(link_address_size));
  }
  if (byte_at(s, 0) != kStartVar || s.size() < 5) return false;
  // Both length bytes must agree and the size must be exact: L = 9 needs 9 + 6 = 15 bytes, so a
  // gathering with bytes past the frame is not complete.
  return byte_at(s, 1) == byte_at(s, 2) && byte_at(s, 3) == kStartVar &&
         s.size() == static_cast<size_t>(byte_at(s, 1)) + 6;
}

std::string HexDump(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte: 0x0A 0xFF gives "0A FF ", trailing space included.
  out.reserve(s.size() * 3);
  for (const char c : s) {
    const auto b = static_cast<uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
    out += ' ';
  }
  return out;
}

void AppendLineToFile(std::string_view line, const std::string& file_name) {
  // Written under Program_Dir(); no exception from the file reaches the caller.
  try {
    orv::append_text_line(Program_Dir() + file_name, line);
  } catch (...) {
    // A trace line that cannot be written is lost.
  }
}

namespace orv {

// Any rate not listed, 0 and negatives included, maps to B0.
speed_t speed_to_termios(int32_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

// VTIME is counted in tenths of a second: (timeout + 400) / 100, so 1000 ms gives 14, i.e. 1.4 s.
// Results of 5 or less (timeouts under 200 ms, negatives too) become 12, and the value is capped
// at 255.
cc_t vtime_for(int64_t timeout_merc) {
  int64_t v = (timeout_merc + 400) / 100;
  if (v <= 5) v = 12;
  return static_cast<cc_t>(std::min<int64_t>(v, 255));
}

// Raw 8-bit mode with the receiver on, modem status ignored and no hardware or software flow
// control. Parity letters are case-insensitive, and any other letter means no parity. stop_code 0
// gives one stop bit, any other value two.
termios build_serial_termios(int32_t baud, char parity, int32_t stop_code, int64_t timeout_merc) {
  termios t{};
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL | HUPCL;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  t.c_cflag |= CS8;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'E':
      t.c_cflag |= PARENB;
      break;
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      break;
    case 'M':  // parity bit always 1
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':  // parity bit always 0
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (stop_code == 0)
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  else
    t.c_cflag |= CSTOPB;
  const speed_t sp = speed_to_termios(baud);
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  // With VMIN 0, a read returns as soon as any byte is there, or returns empty after VTIME tenths
  // of silence.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = vtime_for(timeout_merc);
  return t;
}

// Milliseconds for the sent bytes to leave the line: nbytes * (9600 / baud) in integer division,
// plus 1. At 2400 baud, 10 bytes give 41 ms. From 19200 up the per-byte share is 0, leaving 1 ms.
// A rate below 1 counts as 300, i.e. 32 ms per byte.
int64_t post_write_wait_ms(size_t nbytes, int32_t baud) {
  if (baud < 1) baud = 300;
  return static_cast<int64_t>(nbytes) * (9600 / baud) + 1;
}

// Adds to the timeout 96000 / baud, rounded to nearest with ties to even. 9600 adds 10. 57600
// gives 1 remainder 38400, and 76800 > 57600 lifts it to 2. 64000 is an exact half on an odd
// quotient, so also 2. A rate below 1 counts as 300, adding 320.
int64_t read_wait_ms(int64_t timeout_merc, int32_t baud) {
  if (baud < 1) baud = 300;
  int64_t q = 96000 / baud;
  const int64_t r2 = 2 * static_cast<int64_t>(96000 % baud);
  if (r2 > baud || (r2 == baud && (q & 1) != 0)) ++q;
  return timeout_merc + q;
}

std::string serial_error_text(int code) {
  if (code == 0) return "OK";
  char buf[256] = {};
  std::string text = strerror_result(::strerror_r(code, buf, sizeof buf), buf);
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Non-empty text means the port itself is gone. A failed read counts only for EIO, ENXIO or
// ENODEV; a read that got bytes, or an fd below 0, never does.
std::string serial_device_gone(int fd, ssize_t result, int err) {
  if (result < 0) {
    return err == EIO || err == ENXIO || err == ENODEV ? serial_error_text(err) : std::string();
  }
  if (result > 0 || fd < 0) return {};
  // A hung-up terminal reads nothing at once, as a silent line does after its wait.
  pollfd p{fd, POLLIN, 0};
  // A zero read is told apart from a silent line by a non-waiting poll that reports hang-up, error
  // or an invalid descriptor.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return "hang-up";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Serial device log

void SerialDeviceLog::Lost(int32_t line, const std::string& path, const std::string& why,
                           const LineLog& log) {
  // A device that fails again before it took a frame is still the same loss.
  if (state_ != State::kFine) return;
  state_ = State::kLost;
  if (!log) return;
  log(true, "line " + std::to_string(line) + ": serial port " + path + " lost (" + why +
                "): closed, trying to open it again before each pass");
}

void SerialDeviceLog::NotOpened(int32_t line, const std::string& path, const std::string& why,
                                const LineLog& log) {
  // Each attempt fails alike (a lost device's too): one line for all of them.
  if (state_ != State::kFine) return;
  state_ = State::kNotOpened;
  if (!log) return;
  log(true, "line " + std::to_string(line) + ": serial port " + path + " cannot be opened (" + why +
                "): trying to open it again before each pass");
}

void SerialDeviceLog::Worked(int32_t line, const std::string& path, const LineLog& log) {
  // Every call returns the state to kFine. Only a recovery from kLost or kNotOpened is logged,
  // worded by which of the two it was.
  const State was = std::exchange(state_, State::kFine);
  if (was == State::kFine || !log) return;
  log(false, "line " + std::to_string(line) + ": serial port " + path +
                 (was == State::kLost ? " open again" : " open"));
}

// ---------------------------------------------------------------------------------------------
// Wake of a polling thread

LineWake::LineWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

LineWake::~LineWake() {
  ::close(fd_);
}

void LineWake::Stop() {
  stopped_.store(true);
  Wake();
}

void LineWake::Wake() {
  // Adds 1 to the eventfd counter; wakes sent before the next Drain merge into one.
  const uint64_t one = 1;
  // A full counter is already readable: nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// An eventfd read returns the counter and zeroes it. A successful read is noted in woken_; an
// empty counter changes nothing.
void LineWake::Drain() {
  uint64_t v = 0;
  if (::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) woken_ = true;
}

bool LineWake::TakeWake() {
  return std::exchange(woken_, false);
}

// True at once for a noted wake or a stop. Otherwise it waits up to ms (negative counts as 0) and
// returns false only when the time ran out without either.
bool LineWake::WaitWake(int64_t ms) {
  if (TakeWake() || Stopped()) return true;
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  if (rc > 0) Drain();
  return TakeWake() || Stopped();
}

// Sleeps ms on the steady clock and ends early only on Stop. Wakes arriving meanwhile are drained
// but stay noted, so the next TakeWake or WaitWake still sees them.
void LineWake::Pause(int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Stopped()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX))) > 0) Drain();
  }
}

// ---------------------------------------------------------------------------------------------
// TCP client of a line

// Throws std::runtime_error when no address of the host accepts within timeout_ms.
void TcpLineClient::Connect(int64_t timeout_ms, LineWake& wake) {
  Disconnect();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port_);
  if (host_.empty() || ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list) != 0 ||
      list == nullptr) {
    throw std::runtime_error("host not found");
  }
  // One deadline covers all resolved addresses, so a slow first address leaves less time for the
  // rest.
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      const short ev = wait_fd(fd, POLLOUT, deadline - steady_now(), wake);
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone is not success: SO_ERROR must also be 0. A timeout or stop during the
      // wait (ev 0) fails this address.
      ok = (ev & POLLOUT) != 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    if (ok) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

void TcpLineClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Throws std::runtime_error when the bytes cannot all be sent within timeout_ms.
void TcpLineClient::Write(std::string_view data, int64_t timeout_ms, LineWake& wake) {
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  while (!data.empty()) {
    if (fd_ < 0) throw std::runtime_error("not connected");
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (wait_fd(fd_, POLLOUT, deadline - steady_now(), wake) & POLLOUT) != 0) {
      continue;
    }
    // Reached on timeout, stop, a zero-byte send or any other error. The socket is closed, so the
    // next Receive turns to Reconnect.
    Disconnect();
    throw std::runtime_error("send failed");
  }
}

// One wait, then one read takes what has arrived.
void TcpLineClient::Read(std::string& out, size_t max, int64_t timeout_ms, LineWake& wake) {
  if (fd_ < 0) throw std::runtime_error("not connected");
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  char buf[kMaxSerialRead];
  max = std::min(max, sizeof buf);
  for (;;) {
    const short ev = wait_fd(fd_, POLLIN, deadline - steady_now(), wake);
    // A timeout or stop throws without closing the socket; the connection stays for the next
    // exchange.
    if (ev == 0) throw std::runtime_error("read timeout");
    const ssize_t n = ::recv(fd_, buf, std::max<size_t>(max, 1), MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, std::min(static_cast<size_t>(n), max));
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    Disconnect();
    throw std::runtime_error(n == 0 ? "connection closed" : "read failed");
  }
}

// Socket waits are real time, whatever clock the process runs on.
int64_t TcpLineClient::steady_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One poll on the socket and the wake; a wake for a command is noted and the wait goes on.
short TcpLineClient::wait_fd(int fd, short events, int64_t timeout_ms, LineWake& wake) {
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  for (;;) {
    if (wake.Stopped()) return 0;
    const int64_t left = deadline - steady_now();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const int rc = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (rc < 0 && errno != EINTR) return 0;
    // Draining keeps poll from returning at once again, and leaves the wake noted for the next
    // TakeWake.
    if (rc > 0 && (p[1].revents & POLLIN) != 0) wake.Drain();
    // Any socket event is returned, hang-up and error included; callers test for the bit they
    // waited on.
    if (rc > 0 && p[0].revents != 0) return p[0].revents;
  }
}

// ---------------------------------------------------------------------------------------------
// TCP transport of a line

bool TcpLineTransport::TraceOn() const {
  return trace && Save_Obmen_v_File.load();
}

void TcpLineTransport::Trace(const std::string& line) const {
  if (TraceOn()) trace(line);
}

void TcpLineTransport::Connect() {
  try {
    if (!client_) client_ = std::make_unique<TcpLineClient>(host_, port_);
    client_->Connect(Timing.ConnectTimeout, wake_);
  } catch (...) {
    // Retried by the reconnect rule of the reads.
  }
}

void TcpLineTransport::Disconnect() {
  if (client_) client_->Disconnect();
}

void TcpLineTransport::Send(std::string_view data) {
  try {
    if (client_ && client_->Open()) {
      client_->Write(data, Timing.ReadTimeout, wake_);
      last_good_send_ = SteadyMs();
      ever_sent_ = true;
    }
  } catch (...) {
    if (TraceOn()) Trace(TraceTimeT() + "  " + host_ + texts().send_error + HexDump(data));
    // Write has already closed the socket on failure; this one-second pause is cut short only by
    // Stop.
    wake_.Pause(1000);
  }
}

// The serial line's waits (turn-around, character times) mean nothing on TCP: the answer is
// read as soon as it is there, and its end found by a whole frame, the end byte or silence.
void TcpLineTransport::Receive(std::string& out, int32_t link_address_bytes) {
  // out stays empty when the first read fails; failures of later reads keep what had already
  // arrived.
  out.clear();
  try {
    if (client_ && client_->Open()) {
      client_->Read(out, kMaxSerialRead, Timing.ReadTimeout, wake_);
      if (TraceOn()) Trace(TraceTimeF() + " <-- " + "  " + HexDump(out));
      if (!out.empty() && out.size() < 4 && !ft12::is_single_char(out) && TraceOn())
        Trace(TraceTimeF() + texts().partial + HexDump(out));
      // Silence-long reads then add to the answer until answer_whole accepts it, kMaxSerialRead is
      // reached or the connection closes.
      while (!ft12::answer_whole(out, link_address_bytes) && out.size() < kMaxSerialRead &&
             client_->Open()) {
        try {
          client_->Read(out, kMaxSerialRead - out.size(), Timing.Silence, wake_);
        } catch (...) {
          break;  // silence: the answer is what came
        }
      }
    } else {
      Reconnect();
    }
  } catch (...) {
    // A first-read timeout, a dropped connection and a failed reconnect each end here with one
    // trace line.
    if (TraceOn()) Trace(TraceTimeT() + texts().read_error + host_);
  }
}

void TcpLineTransport::Reconnect() {
  wake_.Pause(Timing.NotConnectedWait);
  if (TraceOn()) Trace(TraceTimeT() + texts().no_connection + host_);
  // Within ReconnectAfter of the last send (or attempt), the line only waits. With no send ever
  // made, the first call reconnects right after the NotConnectedWait pause.
  if (ever_sent_ && SteadyMs() - last_good_send_ <= Timing.ReconnectAfter) return;
  if (TraceOn()) Trace(TraceTimeT() + texts().dropping + host_);
  if (!client_) client_ = std::make_unique<TcpLineClient>(host_, port_);
  client_->Disconnect();
  wake_.Pause(Timing.ReconnectPause);
  if (TraceOn()) Trace(TraceTimeT() + texts().connecting + host_);
  // A failed attempt counts as one: the next waits ReconnectAfter again.
  last_good_send_ = SteadyMs();
  ever_sent_ = true;
  // May throw; Receive's catch traces the failure, and the socket stays closed until a later
  // Reconnect.
  client_->Connect(Timing.ConnectTimeout, wake_);
  if (TraceOn()) Trace(TraceTimeT() + texts().maybe_connected + host_);
}

std::string TraceTimeF() {
  return FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", Now());
}

std::string TraceTimeT() {
  return FormatDateTime("hh:nn:ss", Now());
}

}  // namespace orv
