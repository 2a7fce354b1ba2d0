#pragma once
// Frames exchanged with the server process over one stream socket. A frame is a little-endian u32
// length of what follows, one type byte, then the body. Library -> server: one init frame,
// then update batches and the verdicts on client writes; closing the socket tells the server
// to stop. Server -> library: ready, client writes, fatal errors and lines for the library's
// log.
//
// Init body: u32 version, u16 port, u8 flags (bit 0: login required), u16 len + user name,
// u16 len + password, u16 len + PKI folder, u32 group count, then per group i32 index,
// u16 len + name; u32 variable count, then per variable i32 index, i32 group, u8 type code,
// u8 access (bit 0 read, bit 1 write), u16 len + name, then the variable's value record
// without its index. Texts are UTF-8.
// Update body: u32 count, then per record i32 index, f64 value, u32 status, f64 source time,
// f64 server time (times in milliseconds since 1970-01-01 UTC).
// Write body: u32 ticket, i32 index, f64 value (Boolean as 0/1). Verdict body: u32 ticket of
// the write, u32 OPC UA status the client gets for it. Ready body: empty. Fatal and log
// bodies: a text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::fexlor4 {

inline constexpr uint8_t kMsgInit = 'I';
inline constexpr uint8_t kMsgUpdates = 'U';
inline constexpr uint8_t kMsgReady = 'R';
inline constexpr uint8_t kMsgWrite = 'W';
inline constexpr uint8_t kMsgFatal = 'F';
inline constexpr uint8_t kMsgLog = 'L';
inline constexpr uint8_t kMsgVerdict = 'V';

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr uint8_t kInitLoginRequired = 0x01;
inline constexpr uint8_t kAccessRead = 0x01;
inline constexpr uint8_t kAccessWrite = 0x02;

// The server sends only small frames; anything longer is a broken peer.
inline constexpr size_t kMaxInboundFrame = 64 * 1024;

inline constexpr size_t kUpdateRecordSize = 4 + 8 + 4 + 8 + 8;
inline constexpr size_t kWriteBodySize = 4 + 4 + 8;
inline constexpr size_t kVerdictBodySize = 4 + 4;

// OPC UA DateTime of 1970-01-01 and the largest DateTime OPC UA encodes (9999-12-31).
inline constexpr int64_t kUnixEpochAsUaTime = 116444736000000000;
inline constexpr int64_t kMaxUaTime = 2650467743990000000;

// Milliseconds since 1970 of an OPC UA DateTime, rounded down; times outside 1601..9999 are
// clamped into that range.
double ua_time_to_unix_ms(int64_t ua_time);

// Appends little-endian fields; frames are opened and closed to fill in their length.
class FrameWriter {
 public:
  void begin(uint8_t type);
  void end();
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void f64(double v);
  // u16 length then the bytes; longer texts are cut at 65535 bytes.
  void text16(std::string_view s);
  // The value record of one variable (the update record without its index).
  void value_record(double value, uint32_t status, int64_t source_time, int64_t server_time);

  std::string& data() { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
  size_t frame_start_ = 0;
  bool open_ = false;
};

// Splits a byte stream into frames. A frame longer than the limit or shorter than its type
// byte makes the stream malformed for good.
class FrameReader {
 public:
  enum class Result { kFrame, kNeedMore, kMalformed };

  explicit FrameReader(size_t max_frame) : max_frame_(max_frame) {}

  void feed(const char* data, size_t size);
  // On kFrame, type and body hold the next frame.
  Result next(uint8_t& type, std::string& body);

 private:
  size_t max_frame_;
  std::string buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

struct WriteEvent {
  uint32_t ticket = 0;  // names the write in its verdict
  int32_t index = 0;
  double value = 0;
};

struct Verdict {
  uint32_t ticket = 0;
  uint32_t status = 0;
};

// Decode the body of a write or a verdict frame; false when it is not exactly one record.
bool decode_write(std::string_view body, WriteEvent& out);
bool decode_verdict(std::string_view body, Verdict& out);

// Append one frame.
void write_frame(FrameWriter& out, const WriteEvent& w);
void verdict_frame(FrameWriter& out, const Verdict& v);

}  // namespace orv::fexlor4
