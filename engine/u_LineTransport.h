#pragma once
// Line transport of a polling thread: the serial port (termios) or a raw TCP connection that
// carries the same FT1.2 frames; one frame out, one answer in with the waits of the line, and
// the exchange trace. TOpros_device's transport methods (OpenPort, ConfigPort, SendBytes,
// ReceiveBytes, Trace, ...) live in u_LineTransport.cpp; this header holds what stands alone.
// Everything here runs on the line's polling thread.

#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
// Slice of every wait of a polling thread, so that a stop request is seen.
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

// TCP client of a line: a non-blocking socket driven with poll(). Waits are real time and end
// early when `cancel` is set.
class TcpLineClient {
 public:
  TcpLineClient(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
  ~TcpLineClient() { Disconnect(); }
  TcpLineClient(const TcpLineClient&) = delete;
  TcpLineClient& operator=(const TcpLineClient&) = delete;

  // Throws std::runtime_error when no address of the host accepts within timeout_ms.
  void Connect(int64_t timeout_ms, const std::atomic<bool>& cancel);
  void Disconnect();
  // Open, and the peer has not closed its side.
  bool Connected();
  // Throws std::runtime_error when the bytes cannot all be sent within timeout_ms.
  void Write(std::string_view data, int64_t timeout_ms, const std::atomic<bool>& cancel);
  // Waits up to timeout_ms for one byte and appends it. Throws on a timeout or a closed
  // connection.
  void ReadByte(std::string& out, int64_t timeout_ms, const std::atomic<bool>& cancel);
  // Appends what has arrived, up to max bytes, without waiting.
  void ReadBuffered(std::string& out, size_t max);

 private:
  static int64_t steady_now();
  // revents of the first poll that reports, 0 on timeout or a stop request.
  static short wait_fd(int fd, short events, int64_t timeout_ms, const std::atomic<bool>& cancel);

  std::string host_;
  int32_t port_;
  int fd_ = -1;
};

}  // namespace orv
