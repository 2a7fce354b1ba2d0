#include "engine/u_LineTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/Exchange_Trace.h"
#include "engine/Oprocdevice.h"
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
  if (s.empty()) return false;
  if (byte_at(s, 0) == kStartFixed) {
    return s.size() >= 4 + static_cast<size_t>(orv::link_address_bytes(link_address_size));
  }
  if (byte_at(s, 0) != kStartVar || s.size() < 5) return false;
  return byte_at(s, 1) == byte_at(s, 2) && byte_at(s, 3) == kStartVar &&
         s.size() == static_cast<size_t>(byte_at(s, 1)) + 6;
}

std::string HexDump(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  try {
    orv::append_text_line(Program_Dir() + file_name, line);
  } catch (...) {
    // A trace line that cannot be written is lost.
  }
}

namespace orv {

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

cc_t vtime_for(int64_t timeout_merc) {
  int64_t v = (timeout_merc + 400) / 100;
  if (v <= 5) v = 12;
  return static_cast<cc_t>(std::min<int64_t>(v, 255));
}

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
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = vtime_for(timeout_merc);
  return t;
}

int64_t post_write_wait_ms(size_t nbytes, int32_t baud) {
  if (baud < 1) baud = 300;
  return static_cast<int64_t>(nbytes) * (9600 / baud) + 1;
}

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

// ---------------------------------------------------------------------------------------------
// TCP client of a line

// Throws std::runtime_error when no address of the host accepts within timeout_ms.
void TcpLineClient::Connect(int64_t timeout_ms, const std::atomic<bool>& cancel) {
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
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      const short ev = wait_fd(fd, POLLOUT, deadline - steady_now(), cancel);
      int err = 0;
      socklen_t len = sizeof err;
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

// Open, and the peer has not closed its side.
bool TcpLineClient::Connected() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if ((p.revents & POLLNVAL) != 0) {
    fd_ = -1;
    return false;
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  char c = 0;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
    return true;
  }
  Disconnect();
  return false;
}

// Throws std::runtime_error when the bytes cannot all be sent within timeout_ms.
void TcpLineClient::Write(std::string_view data, int64_t timeout_ms,
                          const std::atomic<bool>& cancel) {
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  while (!data.empty()) {
    if (fd_ < 0) throw std::runtime_error("not connected");
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (wait_fd(fd_, POLLOUT, deadline - steady_now(), cancel) & POLLOUT) != 0) {
      continue;
    }
    Disconnect();
    throw std::runtime_error("send failed");
  }
}

// Waits up to timeout_ms for one byte and appends it. Throws on a timeout or a closed
// connection.
void TcpLineClient::ReadByte(std::string& out, int64_t timeout_ms,
                             const std::atomic<bool>& cancel) {
  if (fd_ < 0) throw std::runtime_error("not connected");
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  for (;;) {
    char c = 0;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    if (n == 1) {
      out += c;
      return;
    }
    if (n == 0) {
      Disconnect();
      throw std::runtime_error("connection closed");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Disconnect();
      throw std::runtime_error("read failed");
    }
    const int64_t left = deadline - steady_now();
    if (left <= 0 || cancel.load()) throw std::runtime_error("read timeout");
    wait_fd(fd_, POLLIN, left, cancel);
  }
}

// Appends what has arrived, up to max bytes, without waiting.
void TcpLineClient::ReadBuffered(std::string& out, size_t max) {
  char buf[1024];
  while (fd_ >= 0 && max > 0) {
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max), MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      max -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Disconnect();
    return;
  }
}

// Socket waits are real time, whatever clock the process runs on.
int64_t TcpLineClient::steady_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// revents of the first poll that reports, 0 on timeout or a stop request.
short TcpLineClient::wait_fd(int fd, short events, int64_t timeout_ms,
                             const std::atomic<bool>& cancel) {
  const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
  for (;;) {
    if (cancel.load()) return 0;
    const int64_t left = deadline - steady_now();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheckMs)));
    if (rc > 0) return p.revents;
    if (rc < 0 && errno != EINTR) return 0;
  }
}

}  // namespace orv

// Reads the rest of a frame that came in pieces; at most five more reads.
void TOpros_device::CompleteAnswer(int32_t link_address_size) {
  if (sr.size() <= 1 || answer_done(sr, link_address_size)) return;
  if (byte_at(sr, 0) != kStartVar && byte_at(sr, 0) != kStartFixed) {
    sr.clear();
    return;
  }
  std::string joined = sr;
  ReceiveBytes();
  joined += sr;
  if (!answer_done(joined, link_address_size)) {
    ReceiveBytes();
    joined += sr;
    for (int n = 0; n < 3 && sr.size() > 1 && !ends_with_end_byte(sr); ++n) {
      ReceiveBytes();
      joined += sr;
    }
  }
  sr = std::move(joined);
}

// ---------------------------------------------------------------------------------------------
// Trace

bool TOpros_device::TraceOn() const {
  return Save_Obmen_v_File.load();
}

void TOpros_device::Trace(std::string_view line) const {
  if (!TraceOn()) return;
  const std::string path =
      trace_path_.empty() ? Program_Dir() + "Thread" + std::to_string(Number_of_Thread) + ".txt"
                          : trace_path_;
  orv::exchange_traces().append(path, line, static_cast<uint64_t>(TraceCapBytes));
}

std::string TOpros_device::TraceF() {
  return orv::FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", orv::Now());
}

std::string TOpros_device::TraceT() {
  return orv::FormatDateTime("hh:nn:ss", orv::Now());
}

// ---------------------------------------------------------------------------------------------
// Serial port

bool TOpros_device::OpenPort() {
  if (ComPortIsOpen || RTU_TCP_Thread == 1) return true;
  int fd = ::open(Port.c_str(), O_RDWR | O_NOCTTY | O_DSYNC | O_CLOEXEC, 0666);
  // Only a terminal is a serial line; any other file is refused.
  if (fd >= 0 && ::isatty(fd) == 0) {
    ::close(fd);
    fd = -1;
  }
  if (TraceOn()) Trace(TraceT() + " ComHandle " + std::to_string(fd));
  if (fd == 0) {
    ::close(fd);
    fd = -1;
  }
  ComFile = fd;
  Fhandle = fd;
  if (fd < 0) {
    ComPortIsOpen = false;
    Pause(1000);
    return false;
  }
  // Bytes left on the line from before (a late answer to an earlier master) would spoil the
  // first answer.
  ::tcflush(fd, TCIOFLUSH);
  ComPortIsOpen = true;
  // A fresh handle has none of our settings yet.
  Tekush_Config_string_ComPort.clear();
  return true;
}

void TOpros_device::ClosePort() {
  if (ComPortIsOpen && ComFile >= 0) ::close(ComFile);
  ComPortIsOpen = false;
  ComFile = -1;
  Fhandle = -1;
}

bool TOpros_device::ConfigPort() {
  if (RTU_TCP_Thread == 1) return true;
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  if (rec == nullptr) return false;
  const TIecDeviceVV& vv = rec->IecDeviceVV;
  const std::string cfg =
      "baud=" + std::to_string(vv.BaudRate) + "parity=" + vv.Parity + "data=8stop=1";
  if (cfg == Tekush_Config_string_ComPort) return true;
  Tekush_Config_string_ComPort = cfg;
  try {
    SetSerialRequest(vv.BaudRate, 8, vv.Parity.empty() ? 'N' : vv.Parity[0], 0, false, false);
    return true;
  } catch (...) {
    return false;
  }
}

void TOpros_device::SetSerialRequest(int32_t speed, int32_t byte_size, char parity,
                                     int32_t stop_code, bool soft_flow, bool hard_flow) {
  SerialRequest = TSerialRequest{};
  SerialRequest.Speed = speed;
  SerialRequest.ByteSize = byte_size;
  SerialRequest.StopCode = stop_code;
  SerialRequest.Flags = kFlagBinary;
  switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'E':
    case 'O':
    case 'M':
    case 'S':
      SerialRequest.Parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
      SerialRequest.Flags |= kFlagParityCheck;
      break;
    default:
      SerialRequest.Parity = 'N';
      break;
  }
  if (soft_flow) SerialRequest.Flags |= kFlagSoftFlow;
  if (hard_flow) SerialRequest.Flags |= kFlagHardFlow;
  ApplySerialRequest();
}

void TOpros_device::ApplySerialRequest() {
  RequestToTermios();
  if (Fhandle >= 0) ::tcsetattr(Fhandle, TCSANOW, &SerialTermios);  // errors are not reported
}

void TOpros_device::RequestToTermios() {
  SerialTermios = orv::build_serial_termios(SerialRequest.Speed, SerialRequest.Parity,
                                            SerialRequest.StopCode, Timeout_Merc230.load());
  if (SerialSilenceOverride > 0) SerialTermios.c_cc[VTIME] = SerialSilenceOverride;
}

void TOpros_device::SetSerialError(ssize_t result, int err) {
  FLastError = result == -1 ? err : 0;
  FLastErrorDesc = SerialErrorText(FLastError);
}

int32_t TOpros_device::current_link_address_size() const {
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  return rec != nullptr ? rec->IecDeviceVV.sz_LinkAddress : 1;
}

int32_t TOpros_device::current_baud() const {
  const T_KP_thred* rec = dev_Thread(Tekush_Nomer);
  return rec != nullptr ? rec->IecDeviceVV.BaudRate : 0;
}

void TOpros_device::SendBytes(const std::string& data) {
  if (RTU_TCP_Thread == 1)
    TcpSend(data);
  else
    SerialSend(data);
  if (TraceOn()) Trace(TraceF() + " -> " + HexDump(data));
}

void TOpros_device::ReceiveBytes() {
  if (RTU_TCP_Thread == 1)
    TcpReceive();
  else
    SerialReceive();
  if (TraceOn()) Trace(TraceF() + " <- " + HexDump(sr));
}

void TOpros_device::SerialSend(const std::string& data) {
  const ssize_t n = ::write(ComFile, data.data(), data.size());
  SetSerialError(n, errno);
  if (FLastErrorDesc != "OK" && TraceOn()) Trace(TraceT() + " Error = " + FLastErrorDesc);
  if (Tekush_Nomer > 0) orv::SleepMs(orv::post_write_wait_ms(data.size(), current_baud()));
}

void TOpros_device::SerialReceive() {
  if (TraceOn()) Trace(TraceF() + " Start read ");
  sr.clear();
  std::string got;
  if (ComPortIsOpen) {
    const int64_t tm = Timeout_Merc230.load();
    const int64_t w = Tekush_Nomer > 0 ? orv::read_wait_ms(tm, current_baud()) : 0;
    char buf[orv::kMaxSerialRead];
    auto read_once = [&]() -> uint32_t {
      const size_t room = orv::kMaxSerialRead - got.size();
      return static_cast<uint32_t>(::read(ComFile, buf, room));
    };
    uint32_t n = 0;
    do {
      if (got.size() >= orv::kMaxSerialRead) break;  // a flood without silence is cut here
      if (w > 0) orv::SleepMs(w);
      n = read_once();
      if (n > 50000) {
        // A read error: wait a little longer and try once more.
        orv::SleepMs(w + tm);
        if (TraceOn())
          Trace(TraceT() + " Wait -> sleep ->" + std::to_string(n) +
                " ComFile=" + std::to_string(ComFile));
        n = read_once();
        if (n < 290 && TraceOn()) Trace(TraceT() + " BytesRead OK " + std::to_string(n));
      } else if (n > 0 && TraceOn()) {
        Trace(TraceT() + " BytesRead " + std::to_string(n));
      }
      if (n > 2000) {
        if (TraceOn()) Trace(TraceT() + " BytesRead " + std::to_string(n));
        if (n > 45000) {
          if (TraceOn()) Trace(TraceT() + " Bad DATA. sllep BytesRead=" + std::to_string(n));
          orv::SleepMs(5);
        }
      }
      if (n > 0 && n < 2000) got.append(buf, n);
      if (ends_with_end_byte(got) || is_single_char(got)) break;
    } while (n != 0 && n <= 310 && !Terminated());
  }
  if (got.size() < 2000) sr = got;
  sr_Kol_Data_Receive = static_cast<int32_t>(got.size());
  sr_data.assign(got.begin(), got.end());
}

// ---------------------------------------------------------------------------------------------
// TCP

void TOpros_device::TcpSend(const std::string& data) {
  try {
    if (IdTCPClient_Thread && IdTCPClient_Thread->Connected()) {
      IdTCPClient_Thread->Write(data, TcpTiming.ReadTimeout, terminated_);
      Date_TimeLastOprosGood = orv::Now();
      last_good_send_steady_ = orv::SteadyMs();
      ever_sent_ = true;
    }
  } catch (...) {
    if (TraceOn()) Trace(TraceT() + "  " + Host_Thread + texts().send_error + HexDump(data));
    Pause(1000);
  }
}

void TOpros_device::TcpReadInto(std::string& out, int64_t wait_ms) {
  orv::TcpLineClient& c = *IdTCPClient_Thread;
  c.ReadByte(out, wait_ms, terminated_);
  if (c.Connected())
    c.ReadBuffered(out, orv::kMaxSerialRead - std::min(out.size(), orv::kMaxSerialRead));
}

// The serial line's waits (turn-around, character times) mean nothing on TCP: the answer is
// read as soon as it is there, and its end found by a whole frame, the end byte or silence.
void TOpros_device::TcpReceive() {
  sr.clear();
  bool connected = false;
  try {
    connected = IdTCPClient_Thread && IdTCPClient_Thread->Connected();
  } catch (...) {
    connected = false;
  }
  try {
    if (connected) {
      TcpReadInto(sr, TcpTiming.ReadTimeout);
      if (TraceOn()) Trace(TraceF() + " <-- " + "  " + HexDump(sr));
      if (!sr.empty() && sr.size() < 4 && !is_single_char(sr) && TraceOn())
        Trace(TraceF() + texts().partial + HexDump(sr));
      const int32_t la = orv::link_address_bytes(current_link_address_size());
      while (!orv::ft12::answer_whole(sr, la) && sr.size() < orv::kMaxSerialRead &&
             IdTCPClient_Thread->Connected()) {
        try {
          TcpReadInto(sr, TcpTiming.Silence);
        } catch (...) {
          break;  // silence: the answer is what came
        }
      }
    } else {
      Pause(TcpTiming.NotConnectedWait);
      if (TraceOn()) Trace(TraceT() + texts().no_connection + Host_Thread);
      if (!ever_sent_ || orv::SteadyMs() - last_good_send_steady_ > TcpTiming.ReconnectAfter) {
        if (TraceOn()) Trace(TraceT() + texts().dropping + Host_Thread);
        if (!IdTCPClient_Thread)
          IdTCPClient_Thread = std::make_unique<orv::TcpLineClient>(Host_Thread, Port_Thread);
        IdTCPClient_Thread->Disconnect();
        Pause(TcpTiming.ReconnectPause);
        if (TraceOn()) Trace(TraceT() + texts().connecting + Host_Thread);
        IdTCPClient_Thread->Connect(TcpTiming.ConnectTimeout, terminated_);
        Date_TimeLastOprosGood = orv::Now();
        last_good_send_steady_ = orv::SteadyMs();
        ever_sent_ = true;
        if (TraceOn()) Trace(TraceT() + texts().maybe_connected + Host_Thread);
      }
    }
  } catch (...) {
    if (TraceOn()) Trace(TraceT() + texts().read_error + Host_Thread);
  }
}
