/*
 * Encodes and decodes the little-endian frames exchanged with the server process. FrameWriter
 * appends fields to one growing buffer, reserving a frame's length in begin and patching it in
 * end, so only one frame can be open at a time. FrameReader collects stream bytes through feed and
 * cuts complete frames off with next, keeping a partial frame until the rest arrives. decode_write
 * and decode_verdict accept only bodies of their exact fixed size.
 */
#include "opcua/fexlor4_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orv::fexlor4 {

namespace {

// Byte 3 is the most significant, so the value is read little-endian.
uint32_t load_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t load_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

double ua_time_to_unix_ms(int64_t ua_time) {
  // OPC UA DateTime counts 100-ns ticks, 10000 per millisecond. Division truncates toward zero, so
  // a negative remainder steps ms down once. For example, one tick before 1970 gives since_epoch
  // -1, ms 0, then -1.
  const int64_t t = std::clamp<int64_t>(ua_time, 0, kMaxUaTime);
  const int64_t since_epoch = t - kUnixEpochAsUaTime;
  int64_t ms = since_epoch / 10000;
  if (since_epoch % 10000 < 0) --ms;
  return static_cast<double>(ms);
}

void FrameWriter::begin(uint8_t type) {
  frame_start_ = buf_.size();
  open_ = true;
  // Length placeholder; end() overwrites it.
  u32(0);
  u8(type);
}

void FrameWriter::end() {
  if (!open_) return;
  // The length covers the type byte and the body but not the length field itself.
  const uint32_t len = static_cast<uint32_t>(buf_.size() - frame_start_ - 4);
  for (int i = 0; i < 4; ++i) buf_[frame_start_ + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  open_ = false;
}

void FrameWriter::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
}

void FrameWriter::u16(uint16_t v) {
  buf_.push_back(static_cast<char>(v & 0xFF));
  buf_.push_back(static_cast<char>(v >> 8));
}

void FrameWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void FrameWriter::f64(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void FrameWriter::text16(std::string_view s) {
  const size_t n = std::min<size_t>(s.size(), 0xFFFF);
  u16(static_cast<uint16_t>(n));
  buf_.append(s.data(), n);
}

void FrameWriter::value_record(double value, uint32_t status, int64_t source_time,
                               int64_t server_time) {
  f64(value);
  u32(status);
  f64(ua_time_to_unix_ms(source_time));
  f64(ua_time_to_unix_ms(server_time));
}

void FrameReader::feed(const char* data, size_t size) {
  if (broken_ || size == 0) return;
  // Drop consumed bytes before growing, so the buffer stays near one frame.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, size);
}

FrameReader::Result FrameReader::next(uint8_t& type, std::string& body) {
  if (broken_) return Result::kMalformed;
  const size_t avail = buf_.size() - pos_;
  if (avail < 4) return Result::kNeedMore;
  const uint32_t len = load_u32(buf_.data() + pos_);
  // The length includes the type byte, so 0 cannot be a frame. The broken state is sticky, and
  // later calls return kMalformed too.
  if (len < 1 || len > max_frame_) {
    broken_ = true;
    return Result::kMalformed;
  }
  // A partial frame leaves pos_ unchanged, so the same header is read again after the next feed.
  if (avail - 4 < len) return Result::kNeedMore;
  type = static_cast<uint8_t>(buf_[pos_ + 4]);
  body.assign(buf_.data() + pos_ + 5, len - 1);
  pos_ += 4 + static_cast<size_t>(len);
  return Result::kFrame;
}

bool decode_write(std::string_view body, WriteEvent& out) {
  if (body.size() != kWriteBodySize) return false;
  out.ticket = load_u32(body.data());
  out.index = static_cast<int32_t>(load_u32(body.data() + 4));
  out.value = std::bit_cast<double>(load_u64(body.data() + 8));
  return true;
}

bool decode_verdict(std::string_view body, Verdict& out) {
  if (body.size() != kVerdictBodySize) return false;
  out.ticket = load_u32(body.data());
  out.status = load_u32(body.data() + 4);
  return true;
}

void write_frame(FrameWriter& out, const WriteEvent& w) {
  out.begin(kMsgWrite);
  out.u32(w.ticket);
  out.i32(w.index);
  out.f64(w.value);
  out.end();
}

void verdict_frame(FrameWriter& out, const Verdict& v) {
  out.begin(kMsgVerdict);
  out.u32(v.ticket);
  out.u32(v.status);
  out.end();
}

}  // namespace orv::fexlor4
