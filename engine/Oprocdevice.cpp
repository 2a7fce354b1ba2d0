#include "engine/Oprocdevice.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "engine/Exchange_Trace.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/text_file.h"

namespace {

constexpr uint8_t kStartFixed = 0x10;
constexpr uint8_t kStartVar = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kSingleChar = 0xE5;
constexpr double kMinutesPerDay = 1440.0;
constexpr double kMsPerDayD = 86400000.0;
constexpr int64_t kPauseSliceMs = 50;

uint8_t byte_at(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

bool ends_with_end_byte(std::string_view s) {
  return !s.empty() && byte_at(s, s.size() - 1) == kEnd;
}

bool is_single_char(std::string_view s) {
  return s.size() == 1 && byte_at(s, 0) == kSingleChar;
}

// An answer that needs no further reading.
bool answer_done(std::string_view s, int32_t link_address_size) {
  return (ends_with_end_byte(s) && IsFrameComplete(s, link_address_size)) || is_single_char(s);
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The texts of the trace (Windows-1251).
struct TraceTexts {
  std::string send_error = orv::W(" ошибка отправки байт ");
  std::string partial = orv::W(" принят неполный пакет ");
  std::string no_connection = orv::W(" нет соединения c ");
  std::string dropping = orv::W(" пробую убрать соединение  ");
  std::string connecting = orv::W(" пробую соединиться с  ");
  std::string maybe_connected = orv::W(" Возможно соединение установлено  ");
  std::string read_error = orv::W(" ошибка при чтении пакета от ");
  std::string gi = orv::W(" Опрос КП ");
  std::string ci = orv::W(" Опрос счетчиков ");
  std::string read_addr = orv::W(" Опрос адреса ");
  std::string tu_error = orv::W(" Ошибка ТУ ");
  std::string tu_exec = orv::W(" Exec ТУ ");
  std::string tu_select = orv::W(" Иниц ТУ ");
  std::string tu_timeout = orv::W(" Таймаут ТУ ");
};

const TraceTexts& texts() {
  static const TraceTexts t;
  return t;
}

// strerror_r comes in two shapes; both end up as text.
[[maybe_unused]] std::string strerror_result(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string();
}
[[maybe_unused]] std::string strerror_result(const char* r, const char* /*buf*/) {
  return r != nullptr ? std::string(r) : std::string();
}

std::atomic<orv::CommandDropLog> command_drop_log{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

bool IsFrameComplete(std::string_view s, int32_t link_address_size) {
  if (s.empty()) return false;
  if (byte_at(s, 0) == kStartFixed) {
    return s.size() >= 4 + static_cast<size_t>(std::clamp(link_address_size, 0, 2));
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
// TCP client of a line: a non-blocking socket driven with poll().

class TcpLineClient {
 public:
  TcpLineClient(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
  ~TcpLineClient() { Disconnect(); }
  TcpLineClient(const TcpLineClient&) = delete;
  TcpLineClient& operator=(const TcpLineClient&) = delete;

  // Throws std::runtime_error when no address of the host accepts within timeout_ms.
  void Connect(int64_t timeout_ms, const std::atomic<bool>& cancel) {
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

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Open, and the peer has not closed its side.
  bool Connected() {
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
  void Write(std::string_view data, int64_t timeout_ms, const std::atomic<bool>& cancel) {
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
  void ReadByte(std::string& out, int64_t timeout_ms, const std::atomic<bool>& cancel) {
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
  void ReadBuffered(std::string& out, size_t max) {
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

 private:
  // Socket waits are real time, whatever clock the process runs on.
  static int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // revents of the first poll that reports, 0 on timeout or a stop request.
  static short wait_fd(int fd, short events, int64_t timeout_ms, const std::atomic<bool>& cancel) {
    const int64_t deadline = steady_now() + std::max<int64_t>(timeout_ms, 0);
    for (;;) {
      if (cancel.load()) return 0;
      const int64_t left = deadline - steady_now();
      if (left <= 0) return 0;
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kPauseSliceMs)));
      if (rc > 0) return p.revents;
      if (rc < 0 && errno != EINTR) return 0;
    }
  }

  std::string host_;
  int32_t port_;
  int fd_ = -1;
};

void set_command_drop_log(CommandDropLog log) {
  command_drop_log.store(log);
}

}  // namespace orv

// ---------------------------------------------------------------------------------------------
// TOpros_device: set-up and lifecycle

TOpros_device::TOpros_device() = default;

TOpros_device::~TOpros_device() {
  if (started_ && !joined_) {
    Terminate();
    ::pthread_join(thread_, nullptr);
    joined_ = true;
  }
  ClosePort();
}

bool TOpros_device::AddStation(const T_KP_thred& station) {
  if (setup_done_ || Kol_Devices_In_Thread() >= Max_Stations_Per_Line) return false;
  dev_Thread_.push_back(station);
  return true;
}

const T_KP_thred* TOpros_device::dev_Thread(int32_t k) const {
  if (k < 1 || k > Kol_Devices_In_Thread()) return nullptr;
  return &dev_Thread_[static_cast<size_t>(k)];
}

bool TOpros_device::StationAlarm(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) > stations_ || !Alarms_) return false;
  return Alarms_[static_cast<size_t>(k)].load();
}

int32_t TOpros_device::NullAnswers(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) > stations_ || !Kol_Null_otvets_) return 0;
  return Kol_Null_otvets_[static_cast<size_t>(k)].load();
}

TIEC101* TOpros_device::Link(int32_t k) const {
  if (k < 0 || static_cast<size_t>(k) >= iec101_.size()) return nullptr;
  return iec101_[static_cast<size_t>(k)].get();
}

void TOpros_device::Setup() {
  if (setup_done_) return;
  setup_done_ = true;
  stations_ = static_cast<size_t>(Kol_Devices_In_Thread());
  const size_t n = stations_ + 1;
  trace_path_ = Program_Dir() + "Thread" + std::to_string(Number_of_Thread) + ".txt";

  iec101_.clear();
  for (size_t k = 0; k < n; ++k) iec101_.push_back(std::make_unique<TIEC101>());
  r_asdu.assign(n, std::nullopt);
  t_asdu.assign(n, std::nullopt);
  r_asduBuf.assign(n, TASDUBuf());
  t_asduBuf.assign(n, TASDUBuf());
  Alarms_ = std::make_unique<std::atomic<bool>[]>(n);
  Kol_Null_otvets_ = std::make_unique<std::atomic<int32_t>[]>(n);
  for (size_t k = 0; k < n; ++k) {
    Alarms_[k].store(false);
    Kol_Null_otvets_[k].store(0);
  }
  Step_opros_102.assign(n, 0);
  date_time_Opros_asdu.assign(n, 0.0);
  date_time_Opros_counters_101.assign(n, 0.0);
  date_time_Opros_102.assign(n, 0.0);
  Good_CRC_101.assign(n, 0);
  CurrComm2.assign(n, 0);
  CurrCommStep2.assign(n, 0);
  CurrCommTimer2.assign(n, 0);
  seen_generation_.assign(n, 0);

  IecDeviceList.Clear();
  IecDeviceTmp = TIecDevice();
  IecDeviceTmp.SetParamDefault();
  for (size_t k = 1; k < n; ++k) {
    const T_KP_thred& rec = dev_Thread_[k];
    const TIecDeviceVV& vv = rec.IecDeviceVV;
    IecDeviceTmp.Name = rec.NameKP;
    IecDeviceTmp.LinkAddress = vv.LinkAddress;
    IecDeviceTmp.LinkTimeOut = vv.LinkTimeOut;
    IecDeviceTmp.PollingCycle = vv.PollingCycle;
    IecDeviceTmp.Retries = vv.Retries;
    IecDeviceTmp.sz_InfObjAddress = static_cast<uint32_t>(std::max(vv.sz_InfObjAddress, 0));
    IecDeviceTmp.sz_LinkAddress = vv.sz_LinkAddress;
    IecDeviceTmp.sz_ASDUAddress = vv.sz_ASDUAddress;
    IecDeviceTmp.tu_bit_QU = vv.bit_QU;
    IecDeviceTmp.sz_PrichinaPeredachi = vv.sz_PrichinaPeredachi;
    IecDeviceTmp.opros_na_ustr = vv.opros_na_ustr;
    IecDeviceTmp.KPAddress2 = vv.LinkAddress;
    IecDeviceTmp.ConfirmationTimeout = vv.ConfirmationTimeout;
    IecDeviceTmp.TerminationTimeout = vv.TerminationTimeout;
    IecDeviceTmp.Interval_opros_100 = std::max(vv.Interval_opros_100, 1);
    IecDeviceTmp.Interval_opros_counters_101 = vv.Interval_opros_counters_101;
    IecDeviceTmp.Interval_opros_address_102 = vv.Interval_opros_address_102;
    IecDeviceTmp.First_opros = true;
    IecDeviceList.AddDev(&IecDeviceTmp);
  }

  // First due times from the record's own periods: a general interrogation at once (one
  // minute after the start for a period of 0), counters after 11 s, reads after 16 s.
  const orv::TDateTime now = orv::Now();
  for (size_t k = 1; k < n; ++k) {
    const TIecDeviceVV& vv = dev_Thread_[k].IecDeviceVV;
    date_time_Opros_asdu[k] = now - vv.Interval_opros_100 / kMinutesPerDay + 10 / kMsPerDayD;
    date_time_Opros_counters_101[k] =
        now - vv.Interval_opros_counters_101 / kMinutesPerDay + 11000 / kMsPerDayD;
    date_time_Opros_102[k] =
        now - vv.Interval_opros_address_102 / kMinutesPerDay + 16000 / kMsPerDayD;
  }
}

bool TOpros_device::Start() {
  if (started_) return false;
  Setup();
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kStackSize);
  const int rc = ::pthread_create(&thread_, &attr, &TOpros_device::ThreadMain, this);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  started_ = true;
  return true;
}

void* TOpros_device::ThreadMain(void* self) {
  auto* t = static_cast<TOpros_device*>(self);
  try {
    t->Execute();
  } catch (...) {
    // The thread ends quietly; its owner sees Finished().
  }
  {
    std::lock_guard lock(t->done_mutex_);
    t->finished_.store(true);
  }
  t->done_cv_.notify_all();
  return nullptr;
}

bool TOpros_device::WaitFor(int64_t timeout_ms) {
  if (!started_ || joined_) return true;
  {
    std::unique_lock lock(done_mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                           [this] { return finished_.load(); })) {
      return false;
    }
  }
  ::pthread_join(thread_, nullptr);
  joined_ = true;
  return true;
}

namespace {

orv::Line_Pause& line_pause() {
  static orv::Line_Pause p;
  return p;
}

}  // namespace

void orv::set_line_pause(Line_Pause pause) {
  line_pause() = std::move(pause);
}

void TOpros_device::Pause(int64_t ms) const {
  while (ms > 0 && !Terminated()) {
    const int64_t step = std::min(ms, kPauseSliceMs);
    orv::SleepMs(step);
    ms -= step;
  }
}

// ---------------------------------------------------------------------------------------------
// Thread body

void TOpros_device::Execute() {
  orv::SleepMs(10);
  Setup();
  if (RTU_TCP_Thread == 1) {
    try {
      IdTCPClient_Thread = std::make_unique<orv::TcpLineClient>(Host_Thread, Port_Thread);
      IdTCPClient_Thread->Connect(TcpTiming.ConnectTimeout, terminated_);
    } catch (...) {
      // Retried by the reconnect rule of the reads.
    }
  }
  ComPortIsOpen = false;
  try {
    while (!Terminated()) {
      orv::SleepMs(1);
      if (line_pause().paused && line_pause().paused()) {
        if (IdTCPClient_Thread) IdTCPClient_Thread->Disconnect();
        Pause(line_pause().step_ms);
        continue;
      }
      try {
        Tekush_Nomer = 1;
        OpenPort();
        ConfigPort();
      } catch (...) {
      }
      for (int32_t k = 1; k <= static_cast<int32_t>(stations_) && !Terminated(); ++k) {
        PollStation(k);
      }
    }
  } catch (...) {
  }
  ClosePort();
  if (IdTCPClient_Thread) IdTCPClient_Thread->Disconnect();
}

void TOpros_device::PollStation(int32_t k) {
  try {
    Tekush_Nomer = k;
    OpenPort();
    ConfigPort();
    if (Terminated()) return;
    PollDevice(IecDeviceList.GetDev(k - 1));
    orv::SleepMs(1);
  } catch (...) {
    // One station's failure does not stop the line.
  }
}

void TOpros_device::SetCurrComm(uint8_t value) {
  const int32_t k = Tekush_Nomer;
  if (k < 1 || static_cast<size_t>(k) > stations_) return;
  CurrComm2[static_cast<size_t>(k)] = value;
  CurrCommStep2[static_cast<size_t>(k)] = 0;
}

// ---------------------------------------------------------------------------------------------
// One pass over a station

void TOpros_device::PollDevice(PIecDevice pdev) {
  const int32_t k = Tekush_Nomer;
  if (pdev == nullptr || k < 1 || static_cast<size_t>(k) > stations_) return;
  const auto ks = static_cast<size_t>(k);
  TIEC101& link = *iec101_[ks];
  if (TraceOn()) Trace(TraceF() + " Start polling dev " + pdev->Name);

  int32_t i = 0;
  bool first = true;
  bool early_stop = false;
  bool class2 = false;
  bool due_gi = false, due_ci = false, due_rd = false;
  link.fl101 |= fl_Active;
  std::string txs;

  for (;;) {
    ++i;
    if (link.isWaitSend() || first) {
      const int32_t len = std::clamp(link.TxLenkd, int32_t{0}, PROT_BUF_SIZE);
      txs.assign(reinterpret_cast<const char*>(link.TxBuf.data()), static_cast<size_t>(len));
    }
    if (txs.size() == 5 && (byte_at(txs, 1) == 0x7B || byte_at(txs, 1) == 0x5B) &&
        (byte_at(txs, 2) == 200 || byte_at(txs, 2) == 201)) {
      class2 = true;
    }
    if (!txs.empty()) SendBytes(txs);
    link.ClearWaitSend();
    sr.clear();
    if (!txs.empty()) {
      ReceiveBytes();
      CompleteAnswer(pdev->sz_LinkAddress);
    }
    if (TraceOn()) Trace(TraceF() + " sr= " + HexDump(sr));

    link.ReceivePut(as_bytes(sr));
    bool good = link.ReceiveGetKadr(pdev);
    if (sr.size() < 4 && !is_single_char(sr)) good = false;

    // Answer accounting: only a frame that passed every check and came from this station is
    // an answer. Noise, half frames, bad checksums and other stations' frames count as none.
    if (!good && !txs.empty()) {
      const int32_t silent = std::min(Kol_Null_otvets_[ks].load(), INT32_MAX - 1) + 1;
      Kol_Null_otvets_[ks].store(silent);
      Alarms_[ks].store(true);
      if (silent > kSilentPassesBeforeReset) LinkReset(k, pdev);
    } else {
      Kol_Null_otvets_[ks].store(0);
      Alarms_[ks].store(first && txs.empty());
    }

    // A station at link address 200/201 ends its pass at a short answer to a class 2 poll.
    if (!first && class2 && (sr.size() == 5 || (sr.size() == 6 && pdev->sz_LinkAddress == 2))) {
      early_stop = true;
    }

    first = false;
    Good_CRC_101[ks] = good ? 1 : 0;
    if (good) {
      link.SetReseiveKadr();
      if (TraceOn()) Trace(TraceF() + " Good CRC " + HexDump(sr));
    }
    link.last_good_crc = good;

    ScheduleRequests(k, pdev, i, due_gi, due_ci, due_rd);
    HandleCommandSlot(k, pdev);

    link.Work(pdev, r_asduBuf[ks], t_asduBuf[ks], pdev->First_opros);

    if (r_asduBuf[ks].Get(r_asdu[ks])) {
      if (good && r_asdu[ks]) {
        try {
          r_asdu[ks]->ReceiveRaspak(pdev, Number_of_Thread, TagSignalList2);
        } catch (...) {
          // A bad ASDU is dropped.
        }
      }
      early_stop = false;
    }

    if (!good && TraceOn()) Trace(TraceF() + " Error - " + HexDump(sr));

    if ((pdev->flASDU2 & fl_DeviceReady) != 0) {
      RunCommandSequence(k, pdev, due_gi);
    } else {
      SetCommandState(1);
    }
    if (pdev->opros_na_ustr < 1) pdev->opros_na_ustr = 10;

    if (Terminated() || i >= pdev->opros_na_ustr || early_stop || Alarms_[ks].load()) break;
  }
  if (TraceOn()) Trace(TraceF() + " Stop polling dev " + pdev->Name);
}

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

void TOpros_device::LinkReset(int32_t k, PIecDevice pdev) {
  SetCommandState(1);
  CurrComm2[static_cast<size_t>(k)] = 0;
  pdev->flASDU2 = 0;
  iec101_[static_cast<size_t>(k)]->fl101 = fl_Active;
}

void TOpros_device::ScheduleRequests(int32_t k, PIecDevice pdev, int32_t i, bool& due_gi,
                                     bool& due_ci, bool& due_rd) {
  const auto ks = static_cast<size_t>(k);
  const orv::TDateTime now = orv::Now();
  if (pdev->Interval_opros_100 > 0 &&
      now > date_time_Opros_asdu[ks] + pdev->Interval_opros_100 / kMinutesPerDay) {
    due_gi = true;
  }
  if (pdev->Interval_opros_counters_101 > 0 &&
      now > date_time_Opros_counters_101[ks] + pdev->Interval_opros_counters_101 / kMinutesPerDay) {
    due_ci = true;
  }
  if (pdev->Interval_opros_address_102 > 0 &&
      now > date_time_Opros_102[ks] + pdev->Interval_opros_address_102 / kMinutesPerDay) {
    due_rd = true;
  }

  if (due_rd) {
    std::lock_guard lock(TagSignalList2.Lock());
    const int32_t count = TagSignalList2.Count();
    if (must_opros_102.size() < static_cast<size_t>(count) + 1) {
      must_opros_102.resize(static_cast<size_t>(count) + 1, 0);
    }
    for (int32_t j = 0; j < count; ++j) {
      const PTagSignal tag = TagSignalList2.GetTag(j);
      if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2) {
        must_opros_102[static_cast<size_t>(j)] = 1;
      }
    }
    due_rd = false;
    date_time_Opros_102[ks] = now;
  }

  if (Good_CRC_101[ks] == 0 || i <= 1) return;
  bool queued = false;
  if (i == 40 || due_gi) {
    CreateAsduInterrogation(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    due_gi = false;
    if (TraceOn()) Trace(TraceT() + texts().gi);
    date_time_Opros_asdu[ks] = now;
    queued = true;
  } else if (due_ci) {
    CreateAsduCounterInterrogation(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    due_ci = false;
    if (TraceOn()) Trace(TraceT() + texts().ci);
    date_time_Opros_counters_101[ks] = now;
    queued = true;
  } else if (pdev->Interval_opros_address_102 > 0 && !must_opros_102.empty()) {
    int32_t asdu_addr = 0;
    int32_t obj_addr = 0;
    int32_t found = -1;
    {
      std::lock_guard lock(TagSignalList2.Lock());
      const int32_t count =
          std::min(TagSignalList2.Count(), static_cast<int32_t>(must_opros_102.size()));
      for (int32_t j = 0; j < count && found < 0; ++j) {
        const PTagSignal tag = TagSignalList2.GetTag(j);
        if (tag != nullptr && tag->FKPAddress == pdev->KPAddress2 &&
            must_opros_102[static_cast<size_t>(j)] != 0) {
          found = j;
          asdu_addr = tag->FAsduAddress;
          obj_addr = tag->FObjAddress;
        }
      }
    }
    if (found >= 0) {
      if (Step_opros_102[ks] < 6) {
        ++Step_opros_102[ks];
      } else {
        pdev->Adddres_obj_102 = obj_addr;
        CreateAsduRead(nullptr, pdev, t_asdu[ks], asdu_addr, obj_addr);
        if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
        if (TraceOn()) {
          Trace(TraceT() + texts().read_addr + std::to_string(asdu_addr) + "," +
                std::to_string(obj_addr));
        }
        must_opros_102[static_cast<size_t>(found)] = 0;
        Step_opros_102[ks] = 0;
        queued = true;
      }
    }
  }
  if (queued) CurrCommStep2[ks] = 2;
}

void TOpros_device::HandleCommandSlot(int32_t k, PIecDevice pdev) {
  const auto ks = static_cast<size_t>(k);
  TIEC101& link = *iec101_[ks];
  TIEC101::CommandSlot slot = link.GetCommand();
  auto addr_of = [](const TIEC101::CommandSlot& c) {
    return std::to_string(c.Asdu_Adr_TU) + "," + std::to_string(c.Obj_addr_TU);
  };

  // Timeout first, so that a command older than it never goes out: its whole age since it
  // was written.
  if (slot.Asdu_Adr_TU != 0 && orv::SteadyMs() - slot.dt_TU_steady_ms > kCommandTimeoutMs) {
    if (TraceOn()) Trace(TraceT() + texts().tu_timeout + addr_of(slot));
    if (!slot.done && !slot.Wait_otvet_exec) {
      LogCommandDrop(pdev, slot.Asdu_Adr_TU, slot.Obj_addr_TU, "not carried out in time");
    }
    ClearCommandSlot(k, pdev, slot.Generation);
    slot = link.GetCommand();
  }

  // The station has answered the last step sent: a confirmed or refused execute, or a refused
  // select, ends the command and lets the next queued one in.
  if (slot.Asdu_Adr_TU != 0 && !slot.done && slot.Generation == seen_generation_[ks] &&
      pdev->tu_answers != slot.answers_at_send &&
      (slot.Wait_otvet_exec || (slot.Wait_otvet_select && !pdev->select_get))) {
    if (pdev->error_tu && TraceOn()) Trace(TraceT() + texts().tu_error + addr_of(slot));
    std::vector<TIEC101::PendingCommand> stale;
    link.FinishCommand(slot.Generation, &stale);
    DropQueuedCommandAsdu(k);
    LogStaleCommands(pdev, stale);
    slot = link.GetCommand();
  }

  // A new command starts with a clean handshake: flags left by an earlier one must not
  // decide this one.
  if (slot.Generation != seen_generation_[ks]) {
    seen_generation_[ks] = slot.Generation;
    pdev->select_get = false;
    pdev->error_tu = false;
    pdev->exec_get = false;
  }
  if (slot.done) return;
  const bool good = Good_CRC_101[ks] != 0;
  const bool addressed = slot.Asdu_Adr_TU != 0 && slot.Obj_addr_TU != 0;
  const std::string addr = addr_of(slot);

  // Execute step (direct types need no select).
  if (slot.Type_TU_45_46 == 1 || slot.Type_TU_45_46 == 3) pdev->select_get = true;
  if (good && addressed && !slot.select_tu && slot.exec_tu && pdev->select_get) {
    pdev->tek_type_tu_t = slot.Type_TU_45_46;
    if (pdev->error_tu) {
      if (TraceOn()) Trace(TraceT() + texts().tu_error + addr);
      // Nothing goes out for a refused command, not even one already queued.
      ClearCommandSlot(k, pdev, slot.Generation);
    } else {
      if (TraceOn()) Trace(TraceT() + texts().tu_exec + addr);
      CreateAsduTuExec(nullptr, pdev, t_asdu[ks]);
      if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    }
  }

  // Select step.
  if (good && addressed && slot.select_tu) {
    pdev->tek_type_tu_t = slot.Type_TU_45_46;
    pdev->select_get = false;
    CreateAsduTuSelect(nullptr, pdev, t_asdu[ks]);
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
    if (TraceOn()) Trace(TraceT() + texts().tu_select + addr);
  }
}

void TOpros_device::ClearCommandSlot(int32_t k, PIecDevice pdev, uint64_t generation) {
  TIEC101& link = *iec101_[static_cast<size_t>(k)];
  // A command written meanwhile is a new one and stays.
  std::vector<TIEC101::PendingCommand> stale;
  link.ClearCommand(generation, &stale);
  pdev->select_get = false;
  DropQueuedCommandAsdu(k);
  LogStaleCommands(pdev, stale);
}

void TOpros_device::DropQueuedCommandAsdu(int32_t k) {
  // A command ASDU still waiting in the box belongs to the command that just left the slot.
  auto& queued = t_asduBuf[static_cast<size_t>(k)].Buf;
  if (queued && queued->ptid != nullptr &&
      (queued->ptid->Name == C_SC_NA || queued->ptid->Name == C_DC_NA)) {
    queued.reset();
  }
}

void TOpros_device::LogStaleCommands(PIecDevice pdev,
                                     const std::vector<TIEC101::PendingCommand>& stale) const {
  for (const auto& c : stale) {
    LogCommandDrop(pdev, c.asdu, c.obj,
                   "older than " + std::to_string(kCommandTimeoutMs / 1000) + " s");
  }
}

void TOpros_device::LogCommandDrop(PIecDevice pdev, int32_t asdu, int32_t obj,
                                   std::string_view why) const {
  const orv::CommandDropLog log = command_drop_log.load();
  if (log == nullptr) return;
  log("Command " + std::to_string(asdu) + "," + std::to_string(obj) + " for " + pdev->Name +
      " dropped: " + std::string(why));
}

void TOpros_device::RunCommandSequence(int32_t k, PIecDevice pdev, bool& due_gi) {
  const auto ks = static_cast<size_t>(k);
  uint8_t& comm = CurrComm2[ks];
  uint8_t& step = CurrCommStep2[ks];
  if (comm == 0) return;
  if (step == 0) {
    step = 1;
    CurrCommTimer2[ks] = orv::SteadyMs();
  }
  if (step == 2 && orv::SteadyMs() - CurrCommTimer2[ks] > 3000) step = 4;
  auto put = [&] {
    if (t_asdu[ks]) t_asduBuf[ks].Put(*t_asdu[ks]);
  };
  switch (comm) {
    case 1:
      if (step == 1)
        step = 2;
      else if (step == 3 || step == 4)
        SetCommandState(2);
      break;
    case 2:
      if (step == 1) {
        CreateAsduCommand(2, pdev, t_asdu[ks]);
        put();
        step = 2;
      } else if (step == 4) {
        SetCommandState(5);
      } else if (step == 3) {
        SetCommandState(4);
      }
      break;
    case 4:
      if (step == 1) {
        CreateAsduCommand(3, pdev, t_asdu[ks]);
        put();
        CreateAsduCommand(4, pdev, t_asdu[ks]);
        put();
        step = 2;
      } else if (step == 3 || step == 4) {
        SetCommandState(5);
      }
      break;
    case 5:
      if (step == 1) {
        CreateAsduInterrogation(nullptr, pdev, t_asdu[ks]);
        put();
        step = 2;
        due_gi = false;
      } else if (step == 3) {
        SetCommandState(0);
      } else if (step == 4) {
        SetCommandState(5);
      }
      break;
    default:
      break;
  }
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
    orv::SleepMs(10);
  } catch (...) {
    if (TraceOn()) Trace(TraceT() + "  " + Host_Thread + texts().send_error + HexDump(data));
    Pause(1000);
  }
}

void TOpros_device::TcpReadInto(std::string& out) {
  orv::TcpLineClient& c = *IdTCPClient_Thread;
  c.ReadByte(out, TcpTiming.ReadTimeout, terminated_);
  if (c.Connected())
    c.ReadBuffered(out, orv::kMaxSerialRead - std::min(out.size(), orv::kMaxSerialRead));
}

void TOpros_device::TcpReceive() {
  sr.clear();
  orv::SleepMs(Timeout_Merc230.load() + 8);
  bool connected = false;
  try {
    connected = IdTCPClient_Thread && IdTCPClient_Thread->Connected();
  } catch (...) {
    connected = false;
  }
  try {
    if (connected) {
      TcpReadInto(sr);
      if (TraceOn()) Trace(TraceF() + " <-- " + "  " + HexDump(sr));
      if (!sr.empty() && sr.size() < 4 && !is_single_char(sr)) {
        if (TraceOn()) Trace(TraceF() + texts().partial + HexDump(sr));
        orv::SleepMs(1);
        orv::SleepMs(300);
        if (IdTCPClient_Thread->Connected()) TcpReadInto(sr);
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
