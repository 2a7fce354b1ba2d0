#pragma once
// Line transport of a polling thread: the serial line's settings and waits (termios), the loss
// of its device, and the TCP transport of a line (TcpLineTransport) that carries the same FT1.2
// frames: one frame out, one answer in. The polling thread owns its transport; the transport needs
// nothing back from it. Everything here runs on the line's polling thread unless a comment says
// otherwise.

#include <sys/types.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Complete FT1.2 frame: a fixed frame (0x10) of at least 4 + link_address_size bytes, or a
// variable frame whose length bytes agree, second start byte 0x68, total length L + 6.
bool IsFrameComplete(std::string_view s, int32_t link_address_size = 1);
// Each byte as two upper-case hex digits followed by a blank.
std::string HexDump(std::string_view s);
// Appends one line to the file of that name in the program directory; errors are swallowed.
void AppendLineToFile(std::string_view line, const std::string& file_name);

namespace orv {

// Upper bound of the bytes gathered by one serial read of an answer.
constexpr size_t kMaxSerialRead = 4096;
// Slice of the serial line's waits, so that a stop request is seen.
constexpr int64_t kStopCheckMs = 50;

// The termios speed constant of a rate; B0 (hang-up) for a rate without one.
speed_t speed_to_termios(int32_t baud);
// VTIME in tenths of a second for the answer timeout setting: (t + 400) / 100, 12 when that
// is 5 or less, at most 255.
cc_t vtime_for(int64_t timeout_merc);
// Serial attributes of the line: raw, receiver on, modem lines ignored, hang-up on close,
// 8 data bits, the parity letter (E O N M S, any case; anything else none), stop_code 0 = one
// stop bit, else two; VMIN 0, VTIME from timeout_merc.
termios build_serial_termios(int32_t baud, char parity, int32_t stop_code, int64_t timeout_merc);
// Wait after writing n bytes: n * (9600 div baud) + 1 ms; a baud below 1 counts as 300.
int64_t post_write_wait_ms(size_t nbytes, int32_t baud);
// Wait before each serial read: timeout_merc + 96000 / baud rounded half to even; a baud
// below 1 counts as 300.
int64_t read_wait_ms(int64_t timeout_merc, int32_t baud);
// Text of a system error code; "OK" for 0.
std::string serial_error_text(int code);
// Why the device behind a serial port is gone after a read or write on fd returned `result`
// with errno `err`: the error's text for a device error (EIO, ENXIO, ENODEV), "hang-up" for a
// transfer of nothing on a terminal that reports a hang-up; empty while the device is there.
std::string serial_device_gone(int fd, ssize_t result, int err);
// Bytes of the link address in a frame for the configured size (0, 1 or 2).
inline int32_t link_address_bytes(int32_t configured) {
  return std::clamp(configured, 0, 2);
}

namespace ft12 {

constexpr uint8_t kStartFixed = 0x10;
constexpr uint8_t kStartVar = 0x68;
constexpr uint8_t kEnd = 0x16;
constexpr uint8_t kSingleChar = 0xE5;

inline uint8_t byte_at(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

inline bool ends_with_end_byte(std::string_view s) {
  return !s.empty() && byte_at(s, s.size() - 1) == kEnd;
}

inline bool is_single_char(std::string_view s) {
  return s.size() == 1 && byte_at(s, 0) == kSingleChar;
}

// An answer that needs no further reading.
inline bool answer_done(std::string_view s, int32_t link_address_size) {
  return (ends_with_end_byte(s) && IsFrameComplete(s, link_address_size)) || is_single_char(s);
}

// Reading a TCP answer may stop: a single character, a frame whose length has arrived, or an
// end byte (the polling thread reads on when that was inside a frame).
inline bool answer_whole(std::string_view s, int32_t link_address_size) {
  if (s.empty()) return false;
  if (is_single_char(s) || ends_with_end_byte(s)) return true;
  if (byte_at(s, 0) == kStartFixed) return s.size() >= 4 + static_cast<size_t>(link_address_size);
  return byte_at(s, 0) == kStartVar && s.size() >= 4 &&
         s.size() >= static_cast<size_t>(byte_at(s, 1)) + 6;
}

}  // namespace ft12

// A line's own lines for the operator: warning for a fault, otherwise the end of one. Called on
// the line's polling thread.
using LineLog = std::function<void(bool warning, const std::string& text)>;

// The operator's account of a serial line's device: one warning when it is lost or its port
// cannot be opened, one line once it takes a frame, however many attempts lie between.
class SerialDeviceLog {
 public:
  // The device was found gone for `why` and its port closed.
  void Lost(int32_t line, const std::string& path, const std::string& why, const LineLog& log);
  // The port could not be opened for `why`.
  void NotOpened(int32_t line, const std::string& path, const std::string& why, const LineLog& log);
  // A frame went out on the port.
  void Worked(int32_t line, const std::string& path, const LineLog& log);

 private:
  enum class State { kFine, kLost, kNotOpened };
  State state_ = State::kFine;
};

// Ends the waits of a polling thread: a stop request, or a command written for one of its
// stations. A wait on a line's socket watches fd() too, so that it needs no time slices.
class LineWake {
 public:
  LineWake();
  ~LineWake();
  LineWake(const LineWake&) = delete;
  LineWake& operator=(const LineWake&) = delete;

  // Any thread.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  void Wake();

  // Polling thread: readable while a stop or a wake is signalled.
  int fd() const { return fd_; }
  // fd() was readable: takes the signal and notes a wake.
  void Drain();
  // Takes the wake noted since the last call.
  bool TakeWake();
  // Waits up to ms for a stop or a wake (one noted earlier counts at once); false on timeout.
  bool WaitWake(int64_t ms);
  // Waits ms, ending early only at a stop; wakes meanwhile are noted.
  void Pause(int64_t ms);

 private:
  int fd_ = -1;
  std::atomic<bool> stopped_{false};
  bool woken_ = false;
};

// TCP client of a line: a non-blocking socket driven with poll(). Waits are real time and end
// early at a stop request of `wake`.
class TcpLineClient {
 public:
  TcpLineClient(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
  ~TcpLineClient() { Disconnect(); }
  TcpLineClient(const TcpLineClient&) = delete;
  TcpLineClient& operator=(const TcpLineClient&) = delete;

  // Throws std::runtime_error when no address of the host accepts within timeout_ms.
  void Connect(int64_t timeout_ms, LineWake& wake);
  void Disconnect();
  // A socket is open (a closed peer is found by the next read).
  bool Open() const { return fd_ >= 0; }
  // Throws std::runtime_error when the bytes cannot all be sent within timeout_ms.
  void Write(std::string_view data, int64_t timeout_ms, LineWake& wake);
  // Waits up to timeout_ms for bytes and appends what has arrived, at most max. Throws
  // std::runtime_error on a timeout, a stop request or a closed connection.
  void Read(std::string& out, size_t max, int64_t timeout_ms, LineWake& wake);

 private:
  static int64_t steady_now();
  // revents of fd once it reports, 0 on timeout or a stop request.
  static short wait_fd(int fd, short events, int64_t timeout_ms, LineWake& wake);

  std::string host_;
  int32_t port_;
  int fd_ = -1;
};

// Timing of a TCP line and of its reconnect rule, in milliseconds.
struct TcpTimes {
  int64_t ReadTimeout = 4000;      // waiting for the first byte of an answer
  int64_t ConnectTimeout = 10000;  // one connect attempt
  int64_t NotConnectedWait = 800;  // each read while not connected
  int64_t ReconnectAfter = 20000;  // since the last good send (or reconnect attempt)
  int64_t ReconnectPause = 4000;   // between dropping and reconnecting
  int64_t Silence = 300;           // within an answer: no further byte ends it
  // A station whose last answer brought no data and no ACD is polled again after this.
  int64_t IdlePause = kDefaultIdlePause;
  static constexpr int64_t kDefaultIdlePause = 250;
};

// The TCP transport of a line: the connection, its reconnect rule and the reading of answers.
// Owned and driven by the polling thread; Stop() of the wake ends its waits.
class TcpLineTransport {
 public:
  // Receives the trace lines while tracing is switched on.
  using TraceSink = std::function<void(std::string_view)>;

  TcpLineTransport(std::string host, int32_t port, LineWake& wake)
      : host_(std::move(host)), port_(port), wake_(wake) {}

  TcpTimes Timing;
  TraceSink trace;

  // The first connect of the line; a failure is left to the reconnect rule of the reads.
  void Connect();
  void Disconnect();
  // Sends a frame; a failure is traced and followed by a pause of a second.
  void Send(std::string_view data);
  // One answer into out (emptied first): one wait and one read while the answer comes whole;
  // more reads only for an answer that comes in pieces, each ended by Timing.Silence. Without
  // a connection: waits, and reconnects after Timing.ReconnectAfter without a good send.
  void Receive(std::string& out, int32_t link_address_bytes);
  // When the last frame went out (steady ms), 0 before any.
  int64_t LastGoodSend() const { return last_good_send_; }

 private:
  bool TraceOn() const;
  void Trace(const std::string& line) const;
  void Reconnect();

  std::string host_;
  int32_t port_;
  LineWake& wake_;
  std::unique_ptr<TcpLineClient> client_;
  int64_t last_good_send_ = 0;
  bool ever_sent_ = false;  // no good send yet: a lost connection is retried at once
};

// Time prefixes of the exchange trace: F "dd-mm-yyyy hh:nn:ss.zzz", T "hh:nn:ss".
std::string TraceTimeF();
std::string TraceTimeT();

}  // namespace orv
