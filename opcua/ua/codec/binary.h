#pragma once
// The OPC UA binary encoding of the built-in types, and the request and response headers
// every service shares. Decoding throws DecodeError on anything short, too long or
// malformed: a peer's bytes never run past their buffer or nest without bound.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/ua/codec/types.h"

namespace orv::ua {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void boolean(bool v) { u8(v ? 1 : 0); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
  void u16(uint16_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u32(uint32_t v);
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void u64(uint64_t v);
  void f32(float v);
  void f64(double v);
  void string(const UaString& s);
  void string(std::string_view s);  // never null
  void byte_string(const ByteString& s);
  void byte_string(std::string_view s);  // never null
  void null_string() { i32(-1); }
  void date_time(DateTime t) { i64(t.ticks); }
  void guid(const Guid& g);
  void node_id(const NodeId& id);  // the shortest form that holds it
  void expanded_node_id(const ExpandedNodeId& id);
  void status_code(uint32_t code) { u32(code); }
  void qualified_name(const QualifiedName& q);
  void localized_text(const LocalizedText& t);
  void extension_object(const ExtensionObject& e);
  void data_value(const DataValue& v);
  void variant(const Variant& v);
  void diagnostic_info_empty() { u8(0); }
  void value(const Value& v);  // the value alone, by its type (no variant mask)

  // An array length (-1 for a null array).
  void length(int32_t n) { i32(n); }

  size_t size() const { return out_.size(); }
  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

// Limits on what a peer may make the decoder allocate or nest.
inline constexpr int kMaxNesting = 32;
// Memory one Decoder may spend in all on Variant arrays and nested Variants/DataValues: one
// encoded byte can cost a hundred held ones, so the bytes left alone do not bound it.
inline constexpr size_t kMaxDecodedHeap = 16 << 20;

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  bool boolean() { return u8() != 0; }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint8_t u8();
  int16_t i16() { return static_cast<int16_t>(u16()); }
  uint16_t u16();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint32_t u32();
  int64_t i64() { return static_cast<int64_t>(u64()); }
  uint64_t u64();
  float f32();
  double f64();
  UaString string();
  ByteString byte_string();
  DateTime date_time() { return DateTime{i64()}; }
  Guid guid();
  NodeId node_id();
  ExpandedNodeId expanded_node_id();
  uint32_t status_code() { return u32(); }
  QualifiedName qualified_name();
  LocalizedText localized_text();
  ExtensionObject extension_object();
  DataValue data_value();
  Variant variant();
  DiagnosticInfo diagnostic_info();
  Value value(BuiltinType type);  // one value of that type (no variant mask)

  // An array length: -1 (null) becomes 0. Throws when the count could not fit in what is
  // left (each element takes at least `min_element_size` bytes) or is below -1.
  int32_t length(size_t min_element_size = 1);

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  std::string_view rest() const { return in_.substr(pos_); }
  void skip(size_t n);

 private:
  const char* take(size_t n);
  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  void charge(size_t count, size_t size);
  size_t heap_left_ = kMaxDecodedHeap;
};

// An array: its length (each element takes at least `min_element_size` encoded bytes, so a
// count beyond the message throws before anything is allocated), then `read(d)` per element.
template <typename Read>
auto decode_array(Decoder& d, size_t min_element_size, Read&& read) {
  const int32_t n = d.length(min_element_size);
  std::vector<std::invoke_result_t<Read&, Decoder&>> out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out.push_back(read(d));
  return out;
}

// An array: its length, then `write(e, item)` per element.
template <typename Items, typename Write>
void encode_array(Encoder& e, const Items& items, Write&& write) {
  e.length(static_cast<int32_t>(std::size(items)));
  for (const auto& item : items) write(e, item);
}

struct RequestHeader {
  NodeId authentication_token;
  DateTime timestamp;
  uint32_t request_handle = 0;
  uint32_t return_diagnostics = 0;
  UaString audit_entry_id;
  uint32_t timeout_hint = 0;
  ExtensionObject additional_header;
};

RequestHeader decode_request_header(Decoder& d);
void encode_request_header(Encoder& e, const RequestHeader& h);  // for tests and clients

// Response header: timestamp, request handle, service result, empty diagnostics, no string
// table, no additional header.
void encode_response_header(Encoder& e, DateTime now, uint32_t request_handle,
                            uint32_t service_result);

// Reads the NodeId that opens an encoded message and returns its numeric id (ns 0), or 0.
uint32_t decode_message_type(Decoder& d);
// Writes the NodeId of a message's binary encoding (ns 0, numeric).
void encode_message_type(Encoder& e, uint32_t encoding_id);

// The current time as a DateTime.
DateTime now();
DateTime from_unix_ms(double ms);  // clamped to 1601..9999
double to_unix_ms(DateTime t);

}  // namespace orv::ua
