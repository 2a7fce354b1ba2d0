/*
 * Encodes and decodes the OPC UA binary form of the built-in types, plus request and response
 * headers and the conversion between Unix milliseconds and DateTime ticks. Encoder appends
 * little-endian bytes to its out_ string, picking the shortest NodeId form and writing optional
 * fields only when their mask bit is set. Decoder reads from in_ at pos_ and never reads past the
 * end: take() bounds each read, length() bounds each array count by the bytes left, charge()
 * deducts array and node allocations from heap_left_, and depth_ limits recursion to kMaxNesting.
 * Any malformed input throws DecodeError.
 */
#include "opcua/ua/codec/binary.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace orv::ua {

namespace {

// NodeId encoding bytes.
constexpr uint8_t kTwoByte = 0x00, kFourByte = 0x01, kNumeric = 0x02, kString = 0x03, kGuid = 0x04,
                  kByteString = 0x05;
constexpr uint8_t kNamespaceUriFlag = 0x80, kServerIndexFlag = 0x40;

// DataValue mask bits.
constexpr uint8_t kDvValue = 0x01, kDvStatus = 0x02, kDvSourceTime = 0x04, kDvServerTime = 0x08,
                  kDvSourcePico = 0x10, kDvServerPico = 0x20;

// Variant mask bits.
constexpr uint8_t kVarArray = 0x80, kVarDimensions = 0x40, kVarTypeMask = 0x3F;

// DiagnosticInfo mask bits.
constexpr uint8_t kDiSymbolicId = 0x01, kDiNamespaceUri = 0x02, kDiLocalizedText = 0x04,
                  kDiLocale = 0x08, kDiAdditionalInfo = 0x10, kDiInnerStatus = 0x20,
                  kDiInner = 0x40;

// The control block and allocator header that come with each make_shared.
constexpr size_t kSharedOverhead = 32;

constexpr uint8_t kMaxBuiltinType = static_cast<uint8_t>(BuiltinType::DiagnosticInfo);

// The fewest bytes one encoded value of a type takes; bounds array counts before allocating.
size_t min_encoded_size(BuiltinType t) {
  // Each count is the smallest possible encoding. NodeId takes 2 (the two-byte form),
  // ExtensionObject 3 (a two-byte NodeId plus the encoding byte), QualifiedName 6 (u16 namespace
  // plus i32 length), and LocalizedText, DataValue, Variant and DiagnosticInfo 1 (their mask byte
  // alone).
  switch (t) {
    case BuiltinType::Null:
      return 0;
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::LocalizedText:
    case BuiltinType::DataValue:
    case BuiltinType::Variant:
    case BuiltinType::DiagnosticInfo:
      return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::NodeId:
    case BuiltinType::ExpandedNodeId:
      return 2;
    case BuiltinType::ExtensionObject:
      return 3;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Float:
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement:
    case BuiltinType::StatusCode:
      return 4;
    case BuiltinType::QualifiedName:
      return 6;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double:
    case BuiltinType::DateTime:
      return 8;
    case BuiltinType::Guid:
      return 16;
  }
  return 1;
}

// Lengths go on the wire as int32, so anything above INT32_MAX throws std::length_error instead of
// being written as a negative count.
int32_t checked_length(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("value too long to encode");
  }
  return static_cast<int32_t>(n);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March, so that February, with its leap day, comes last.
  // Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A tick is 100 nanoseconds, so a day is 86400 * 10^7 ticks.
constexpr int64_t kTicksPerDay = 864000000000;
// The last tick of 9999-12-31.
constexpr int64_t kMaxDateTimeTicks =
    kUnixEpochTicks + days_from_civil(10000, 1, 1) * kTicksPerDay - 1;
// Checks that kUnixEpochTicks is exactly the tick count from 1601-01-01 to 1970-01-01:
// days_from_civil gives a negative day count for 1601, and negating it yields the offset.
static_assert(days_from_civil(1601, 1, 1) * -kTicksPerDay == kUnixEpochTicks);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

void Encoder::u16(uint16_t v) {
  // Little-endian, low byte first. For example, 0x1234 is written as 0x34 0x12.
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out_.append(b, 2);
}

void Encoder::u32(uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out_.append(b, 4);
}

void Encoder::u64(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out_.append(b, 8);
}

void Encoder::f32(float v) {
  // Writes the raw IEEE bit pattern, so NaN payloads and negative zero survive the round trip.
  u32(std::bit_cast<uint32_t>(v));
}
void Encoder::f64(double v) {
  u64(std::bit_cast<uint64_t>(v));
}

void Encoder::string(const UaString& s) {
  // A null string has its own null_string() form, kept apart from an empty string, which has
  // length 0.
  if (s.null) {
    null_string();
  } else {
    string(std::string_view(s.data));
  }
}

void Encoder::string(std::string_view s) {
  // An int32 length prefix followed by the raw bytes, with no terminator.
  i32(checked_length(s.size()));
  out_.append(s);
}

void Encoder::byte_string(const ByteString& s) {
  if (s.null) {
    null_string();
  } else {
    byte_string(std::string_view(s.data));
  }
}

void Encoder::byte_string(std::string_view s) {
  string(s);
}

void Encoder::guid(const Guid& g) {
  // Writes the 16 stored bytes as they are, with no reordering of fields.
  out_.append(reinterpret_cast<const char*>(g.bytes.data()), g.bytes.size());
}

namespace {

// Writes a NodeId with extra flag bits in its encoding byte (for ExpandedNodeId).
void encode_node_id(Encoder& e, const NodeId& id, uint8_t flags) {
  switch (id.kind) {
    case NodeId::Kind::Numeric:
      // Picks the shortest numeric form. For example, ns 0 and id 85 take two bytes (0x00 0x55),
      // ns 2 and id 1000 take four (0x01 0x02 0xE8 0x03), and ns 0 and id 70000 take the full
      // seven-byte form.
      if (id.ns == 0 && id.numeric <= 0xFF) {
        e.u8(kTwoByte | flags);
        e.u8(static_cast<uint8_t>(id.numeric));
      } else if (id.ns <= 0xFF && id.numeric <= 0xFFFF) {
        e.u8(kFourByte | flags);
        e.u8(static_cast<uint8_t>(id.ns));
        e.u16(static_cast<uint16_t>(id.numeric));
      } else {
        e.u8(kNumeric | flags);
        e.u16(id.ns);
        e.u32(id.numeric);
      }
      return;
    case NodeId::Kind::String:
      // The ExpandedNodeId flags share this encoding byte, so node_id() passes 0 and
      // expanded_node_id() passes its bits.
      e.u8(kString | flags);
      e.u16(id.ns);
      e.string(std::string_view(id.text));
      return;
    case NodeId::Kind::Guid: {
      e.u8(kGuid | flags);
      e.u16(id.ns);
      // Exactly 16 bytes whatever the text holds.
      std::string bytes = id.text.substr(0, 16);
      bytes.resize(16, '\0');
      e.buffer().append(bytes);
      return;
    }
    case NodeId::Kind::Opaque:
      e.u8(kByteString | flags);
      e.u16(id.ns);
      e.byte_string(std::string_view(id.text));
      return;
  }
}

}  // namespace

void Encoder::node_id(const NodeId& id) {
  encode_node_id(*this, id, 0);
}

void Encoder::expanded_node_id(const ExpandedNodeId& id) {
  // The namespace URI and server index are written only when present. They follow the NodeId body
  // in that order, which matches the reading order in Decoder::expanded_node_id().
  uint8_t flags = 0;
  if (!id.namespace_uri.null) flags |= kNamespaceUriFlag;
  if (id.server_index != 0) flags |= kServerIndexFlag;
  encode_node_id(*this, id.id, flags);
  if (!id.namespace_uri.null) string(id.namespace_uri);
  if (id.server_index != 0) u32(id.server_index);
}

void Encoder::qualified_name(const QualifiedName& q) {
  u16(q.ns);
  string(q.name);
}

void Encoder::localized_text(const LocalizedText& t) {
  // Bit 0x01 marks a locale and bit 0x02 marks text. Decoder::localized_text() reads the same
  // bits.
  uint8_t mask = 0;
  if (!t.locale.null) mask |= 0x01;
  if (!t.text.null) mask |= 0x02;
  u8(mask);
  if (!t.locale.null) string(t.locale);
  if (!t.text.null) string(t.text);
}

void Encoder::extension_object(const ExtensionObject& e) {
  node_id(e.type_id);
  // Only encodings 1 and 2 carry a body. Any other value is written as 0 with no body, so the
  // decoder never meets an encoding it rejects.
  if (e.encoding == 1 || e.encoding == 2) {
    u8(e.encoding);
    byte_string(std::string_view(e.body));
  } else {
    u8(0);
  }
}

void Encoder::data_value(const DataValue& v) {
  uint8_t mask = 0;
  if (v.has_value) mask |= kDvValue;
  if (v.has_status) mask |= kDvStatus;
  if (v.has_source_time) mask |= kDvSourceTime;
  if (v.has_server_time) mask |= kDvServerTime;
  // A picoseconds field is written only when its timestamp is present and the value is nonzero, so
  // zero picoseconds cost no bytes.
  const bool source_pico = v.has_source_time && v.source_picoseconds != 0;
  const bool server_pico = v.has_server_time && v.server_picoseconds != 0;
  if (source_pico) mask |= kDvSourcePico;
  if (server_pico) mask |= kDvServerPico;
  u8(mask);
  if (v.has_value) variant(v.value);
  if (v.has_status) u32(v.status);
  if (v.has_source_time) date_time(v.source_time);
  if (source_pico) u16(v.source_picoseconds);
  if (v.has_server_time) date_time(v.server_time);
  if (server_pico) u16(v.server_picoseconds);
}

void Encoder::variant(const Variant& v) {
  // A scalar writes its type byte, followed by the value unless the type is Null (0).
  if (!v.is_array) {
    const auto t = static_cast<uint8_t>(type_of(v.scalar));
    u8(t);
    if (t != 0) value(v.scalar);
    return;
  }
  // Arrays take the type from v.type, keeping its low six bits, rather than from the elements. The
  // dimensions follow all the elements, which is the order Decoder::variant() reads them in.
  uint8_t mask = static_cast<uint8_t>(static_cast<uint8_t>(v.type) & kVarTypeMask) | kVarArray;
  if (!v.dimensions.empty()) mask |= kVarDimensions;
  u8(mask);
  length(checked_length(v.array.size()));
  for (const Value& item : v.array) value(item);
  if (!v.dimensions.empty()) {
    length(checked_length(v.dimensions.size()));
    for (int32_t d : v.dimensions) i32(d);
  }
}

void Encoder::value(const Value& v) {
  struct Visitor {
    Encoder& e;
    // An empty variant alternative writes nothing. The enclosing type byte already says Null.
    void operator()(std::monostate) {}
    void operator()(bool x) { e.boolean(x); }
    void operator()(int8_t x) { e.i8(x); }
    void operator()(uint8_t x) { e.u8(x); }
    void operator()(int16_t x) { e.i16(x); }
    void operator()(uint16_t x) { e.u16(x); }
    void operator()(int32_t x) { e.i32(x); }
    void operator()(uint32_t x) { e.u32(x); }
    void operator()(int64_t x) { e.i64(x); }
    void operator()(uint64_t x) { e.u64(x); }
    void operator()(float x) { e.f32(x); }
    void operator()(double x) { e.f64(x); }
    void operator()(const UaString& x) { e.string(x); }
    void operator()(DateTime x) { e.date_time(x); }
    void operator()(const Guid& x) { e.guid(x); }
    void operator()(const ByteString& x) { e.byte_string(x); }
    void operator()(const XmlElement& x) { e.string(std::string_view(x.data)); }
    void operator()(const NodeId& x) { e.node_id(x); }
    void operator()(const ExpandedNodeId& x) { e.expanded_node_id(x); }
    void operator()(StatusCode x) { e.status_code(x.code); }
    void operator()(const QualifiedName& x) { e.qualified_name(x); }
    void operator()(const LocalizedText& x) { e.localized_text(x); }
    void operator()(const ExtensionObject& x) { e.extension_object(x); }
    // A missing DataValue is written as one zero byte, which is an empty mask.
    void operator()(const std::shared_ptr<const DataValue>& x) {
      if (x) {
        e.data_value(*x);
      } else {
        e.u8(0);
      }
    }
    // A missing Variant is written as one zero byte, which is type Null.
    void operator()(const std::shared_ptr<const Variant>& x) {
      if (x) {
        e.variant(*x);
      } else {
        e.u8(0);
      }
    }
    // A DiagnosticInfo always goes out empty, whatever it holds.
    void operator()(const DiagnosticInfo&) { e.diagnostic_info_empty(); }
  };
  std::visit(Visitor{*this}, v);
}

// ---------------------------------------------------------------------------------------------
// Decoder

namespace {

// Counts one level of nesting for as long as it lives.
class NestingGuard {
 public:
  // The count is undone before throwing, so the destructor, which never runs for a constructor
  // that throws, leaves no count behind.
  explicit NestingGuard(int& depth) : depth_(depth) {
    if (++depth_ > kMaxNesting) {
      --depth_;
      throw DecodeError("nesting too deep");
    }
  }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

const char* Decoder::take(size_t n) {
  // The only place that moves pos_, so every read is bounds-checked here. The returned pointer
  // points into in_ and is valid only as long as in_ is.
  if (n > remaining()) throw DecodeError("message ends early");
  const char* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

void Decoder::skip(size_t n) {
  take(n);
}

void Decoder::charge(size_t count, size_t size) {
  // Divides rather than multiplies: a peer's count times a size may wrap a 32-bit size_t.
  if (count > heap_left_ / size) throw DecodeError("message holds too many values");
  // With the check passed, count * size fits in heap_left_. For example, a count of 10^9 at 48
  // bytes each fails unless heap_left_ holds at least 48 * 10^9.
  heap_left_ -= count * size;
}

uint8_t Decoder::u8() {
  return static_cast<uint8_t>(*take(1));
}

uint16_t Decoder::u16() {
  const auto* p = reinterpret_cast<const uint8_t*>(take(2));
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Decoder::u32() {
  const auto* p = reinterpret_cast<const uint8_t*>(take(4));
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Decoder::u64() {
  const auto* p = reinterpret_cast<const uint8_t*>(take(8));
  uint64_t v = 0;
  // Reads from the highest byte down, shifting each one in, which rebuilds the little-endian
  // value.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float Decoder::f32() {
  return std::bit_cast<float>(u32());
}
double Decoder::f64() {
  return std::bit_cast<double>(u64());
}

UaString Decoder::string() {
  const int32_t n = i32();
  // Length -1 is a null string, and other negative lengths are errors. A positive length larger
  // than the bytes left is rejected by take().
  if (n == -1) return UaString();
  if (n < -1) throw DecodeError("negative string length");
  const char* p = take(static_cast<size_t>(n));
  return UaString(std::string(p, static_cast<size_t>(n)));
}

ByteString Decoder::byte_string() {
  UaString s = string();
  if (s.null) return ByteString();
  return ByteString(std::move(s.data));
}

Guid Decoder::guid() {
  Guid g;
  std::memcpy(g.bytes.data(), take(16), 16);
  return g;
}

namespace {

NodeId decode_node_id_body(Decoder& d, uint8_t form) {
  NodeId id;
  // The form byte here has its flag bits cleared. The two-byte form sets only numeric, so it has
  // namespace 0. A GUID form stores its 16 raw bytes in text, which is the layout encode_node_id
  // writes back.
  switch (form) {
    case kTwoByte:
      id.numeric = d.u8();
      return id;
    case kFourByte:
      id.ns = d.u8();
      id.numeric = d.u16();
      return id;
    case kNumeric:
      id.ns = d.u16();
      id.numeric = d.u32();
      return id;
    case kString:
      id.ns = d.u16();
      id.kind = NodeId::Kind::String;
      id.text = std::move(d.string().data);
      return id;
    case kGuid: {
      id.ns = d.u16();
      id.kind = NodeId::Kind::Guid;
      const Guid g = d.guid();
      id.text.assign(reinterpret_cast<const char*>(g.bytes.data()), g.bytes.size());
      return id;
    }
    case kByteString:
      id.ns = d.u16();
      id.kind = NodeId::Kind::Opaque;
      id.text = std::move(d.byte_string().data);
      return id;
    default:
      throw DecodeError("unknown NodeId encoding");
  }
}

}  // namespace

NodeId Decoder::node_id() {
  const uint8_t form = u8();
  // A plain NodeId must not carry the ExpandedNodeId bits, 0x80 and 0x40.
  if (form & (kNamespaceUriFlag | kServerIndexFlag)) {
    throw DecodeError("ExpandedNodeId flags in a NodeId");
  }
  return decode_node_id_body(*this, form);
}

ExpandedNodeId Decoder::expanded_node_id() {
  const uint8_t form = u8();
  ExpandedNodeId r;
  // Clears the two flag bits, leaving only the form for decode_node_id_body. The flags themselves
  // say which trailing fields follow.
  r.id = decode_node_id_body(*this, form & 0x3F);
  if (form & kNamespaceUriFlag) r.namespace_uri = string();
  if (form & kServerIndexFlag) r.server_index = u32();
  return r;
}

QualifiedName Decoder::qualified_name() {
  QualifiedName q;
  q.ns = u16();
  q.name = string();
  return q;
}

LocalizedText Decoder::localized_text() {
  const uint8_t mask = u8();
  LocalizedText t;
  if (mask & 0x01) t.locale = string();
  if (mask & 0x02) t.text = string();
  return t;
}

ExtensionObject Decoder::extension_object() {
  // Each ExtensionObject counts as one level of nesting. Its body stays an undecoded byte string.
  NestingGuard guard(depth_);
  ExtensionObject e;
  e.type_id = node_id();
  e.encoding = u8();
  // The body is kept for encodings 1 and 2. Encoding 0 has no body, and any other value is
  // rejected.
  if (e.encoding == 1 || e.encoding == 2) {
    e.body = std::move(byte_string().data);
  } else if (e.encoding != 0) {
    throw DecodeError("unknown ExtensionObject encoding");
  }
  return e;
}

DataValue Decoder::data_value() {
  NestingGuard guard(depth_);
  const uint8_t mask = u8();
  DataValue v;
  if (mask & kDvValue) {
    v.has_value = true;
    v.value = variant();
  }
  if (mask & kDvStatus) {
    v.has_status = true;
    v.status = u32();
  }
  if (mask & kDvSourceTime) {
    v.has_source_time = true;
    v.source_time = date_time();
  }
  // A picoseconds field is read whenever its bit is set, even without the matching timestamp bit.
  // The encoder never writes that combination.
  if (mask & kDvSourcePico) v.source_picoseconds = u16();
  if (mask & kDvServerTime) {
    v.has_server_time = true;
    v.server_time = date_time();
  }
  if (mask & kDvServerPico) v.server_picoseconds = u16();
  return v;
}

Variant Decoder::variant() {
  NestingGuard guard(depth_);
  const uint8_t mask = u8();
  const uint8_t type_id = mask & kVarTypeMask;
  // The type lies in the low six bits, and values above DiagnosticInfo have no decoder in value().
  if (type_id > kMaxBuiltinType) throw DecodeError("unknown Variant type");
  const auto type = static_cast<BuiltinType>(type_id);
  Variant v;
  v.type = type;
  if (!(mask & kVarArray)) {
    // A scalar with the dimensions bit set is malformed.
    if (mask & kVarDimensions) throw DecodeError("dimensions on a scalar Variant");
    if (type != BuiltinType::Null) v.scalar = value(type);
    return v;
  }
  v.is_array = true;
  const size_t min_size = min_encoded_size(type);
  // Null has a minimum size of 0 and is bounded as if it took 1 byte. For example, with 100 bytes
  // left and Int64 elements, at most 12 elements are accepted.
  const int32_t n = length(min_size == 0 ? 1 : min_size);
  if (n > 0 && type == BuiltinType::Null) throw DecodeError("array of null values");
  // Charges the whole array of Value before reserving, so a count that passes length() but would
  // exhaust the heap budget fails before any allocation.
  charge(static_cast<size_t>(n), sizeof(Value));
  v.array.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v.array.push_back(value(type));
  if (mask & kVarDimensions) {
    const int32_t dims = length(4);
    // No dimensions give a product of 0, so a dimensions bit with an empty or null list matches
    // only an empty array.
    int64_t product = dims > 0 ? 1 : 0;
    v.dimensions.reserve(static_cast<size_t>(dims));
    for (int32_t i = 0; i < dims; ++i) {
      const int32_t d = i32();
      if (d < 0) throw DecodeError("negative array dimension");
      v.dimensions.push_back(d);
      product *= d;
      // Capping at n + 1 keeps the product from overflowing int64. With n = 6 and dimensions 1000,
      // 1000, 1000, the product becomes 7, then stays at 7, and the check below rejects it.
      if (product > n) product = static_cast<int64_t>(n) + 1;  // stays small; mismatch anyway
    }
    if (product != n) throw DecodeError("array dimensions do not match the element count");
  }
  return v;
}

DiagnosticInfo Decoder::diagnostic_info() {
  // Inner infos are walked in a loop; each counts as one level of nesting.
  const int start_depth = depth_;
  struct Restore {
    int& depth;
    int value;
    ~Restore() { depth = value; }
  } restore{depth_, start_depth};
  for (;;) {
    // The Restore struct puts depth_ back on every exit, including a throw. A chain of inner infos
    // is read in a loop with no recursion, while still counting toward kMaxNesting.
    if (++depth_ > kMaxNesting) throw DecodeError("nesting too deep");
    const uint8_t mask = u8();
    if (mask & kDiSymbolicId) i32();
    if (mask & kDiNamespaceUri) i32();
    // Reads in the wire order, locale before localized text, even though the locale's bit (0x08)
    // is higher than the localized text's (0x04).
    if (mask & kDiLocale) i32();
    if (mask & kDiLocalizedText) i32();
    if (mask & kDiAdditionalInfo) string();
    if (mask & kDiInnerStatus) u32();
    if (!(mask & kDiInner)) break;
  }
  // The fields are read only to skip them. The result is always an empty DiagnosticInfo.
  return DiagnosticInfo{};
}

Value Decoder::value(BuiltinType type) {
  switch (type) {
    case BuiltinType::Null:
      return std::monostate{};
    case BuiltinType::Boolean:
      return boolean();
    case BuiltinType::SByte:
      return i8();
    case BuiltinType::Byte:
      return u8();
    case BuiltinType::Int16:
      return i16();
    case BuiltinType::UInt16:
      return u16();
    case BuiltinType::Int32:
      return i32();
    case BuiltinType::UInt32:
      return u32();
    case BuiltinType::Int64:
      return i64();
    case BuiltinType::UInt64:
      return u64();
    case BuiltinType::Float:
      return f32();
    case BuiltinType::Double:
      return f64();
    case BuiltinType::String:
      return string();
    case BuiltinType::DateTime:
      return date_time();
    case BuiltinType::Guid:
      return guid();
    case BuiltinType::ByteString:
      return byte_string();
    case BuiltinType::XmlElement:
      return XmlElement{std::move(string().data)};
    case BuiltinType::NodeId:
      return node_id();
    case BuiltinType::ExpandedNodeId:
      return expanded_node_id();
    case BuiltinType::StatusCode:
      return StatusCode{status_code()};
    case BuiltinType::QualifiedName:
      return qualified_name();
    case BuiltinType::LocalizedText:
      return localized_text();
    case BuiltinType::ExtensionObject:
      return extension_object();
    case BuiltinType::DataValue:
      // DataValue and Variant are the recursive, heap-held alternatives. Each node charges its
      // object plus the make_shared overhead before it is decoded, so deep or wide nesting
      // exhausts heap_left_.
      charge(1, sizeof(DataValue) + kSharedOverhead);
      return std::make_shared<const DataValue>(data_value());
    case BuiltinType::Variant:
      charge(1, sizeof(Variant) + kSharedOverhead);
      return std::make_shared<const Variant>(variant());
    case BuiltinType::DiagnosticInfo:
      return diagnostic_info();
  }
  throw DecodeError("unknown built-in type");
}

int32_t Decoder::length(size_t min_element_size) {
  const int32_t n = i32();
  // A null array (-1) is read as empty.
  if (n == -1) return 0;
  if (n < -1) throw DecodeError("negative array length");
  if (min_element_size == 0) min_element_size = 1;
  // Dividing keeps the check free of overflow. For example, 40 bytes left with 4-byte elements
  // allows at most 10.
  if (static_cast<size_t>(n) > remaining() / min_element_size) {
    throw DecodeError("array longer than the message");
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Headers

RequestHeader decode_request_header(Decoder& d) {
  RequestHeader h;
  // Fields are read in the fixed wire order, which encode_request_header writes in the same order.
  h.authentication_token = d.node_id();
  h.timestamp = d.date_time();
  h.request_handle = d.u32();
  h.return_diagnostics = d.u32();
  h.audit_entry_id = d.string();
  h.timeout_hint = d.u32();
  h.additional_header = d.extension_object();
  return h;
}

void encode_request_header(Encoder& e, const RequestHeader& h) {
  e.node_id(h.authentication_token);
  e.date_time(h.timestamp);
  e.u32(h.request_handle);
  e.u32(h.return_diagnostics);
  e.string(h.audit_entry_id);
  e.u32(h.timeout_hint);
  e.extension_object(h.additional_header);
}

void encode_response_header(Encoder& e, DateTime now, uint32_t request_handle,
                            uint32_t service_result) {
  // The response header is the timestamp, handle and result, followed by an empty diagnostic, an
  // empty string table and an empty additional header.
  e.date_time(now);
  e.u32(request_handle);
  e.status_code(service_result);
  e.diagnostic_info_empty();
  e.length(0);                            // string table
  e.extension_object(ExtensionObject{});  // additional header
}

uint32_t decode_message_type(Decoder& d) {
  const NodeId id = d.node_id();
  // Only a namespace-0 numeric NodeId names a message type. Anything else returns 0.
  if (id.ns != 0 || id.kind != NodeId::Kind::Numeric) return 0;
  return id.numeric;
}

void encode_message_type(Encoder& e, uint32_t encoding_id) {
  e.node_id(NodeId(0, encoding_id));
}

// ---------------------------------------------------------------------------------------------
// Time

DateTime now() {
  // system_clock counts from the Unix epoch. Converted to 100 ns ticks and offset by
  // kUnixEpochTicks, this gives ticks since 1601.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          since_epoch);
  return DateTime{kUnixEpochTicks + ticks.count()};
}

DateTime from_unix_ms(double ms) {
  // NaN and times at or before 1601 map to tick 0, and times after the end of 9999 map to
  // kMaxDateTimeTicks.
  if (std::isnan(ms)) return DateTime{0};
  constexpr double kMinMs = -static_cast<double>(kUnixEpochTicks / 10000);
  constexpr double kMaxMs = static_cast<double>((kMaxDateTimeTicks - kUnixEpochTicks) / 10000);
  if (ms <= kMinMs) return DateTime{0};
  if (ms > kMaxMs) return DateTime{kMaxDateTimeTicks};
  // Whole milliseconds in integers: their tick count can pass what a double holds exactly.
  const double whole = std::floor(ms);
  // floor keeps the fraction in [0, 1). For example, -1.25 ms gives whole -2 and fraction 7500, so
  // ticks = epoch - 20000 + 7500 = epoch - 12500.
  const auto fraction = static_cast<int64_t>(std::round((ms - whole) * 10000.0));
  const int64_t ticks = kUnixEpochTicks + static_cast<int64_t>(whole) * 10000 + fraction;
  return DateTime{std::clamp<int64_t>(ticks, 0, kMaxDateTimeTicks)};
}

double to_unix_ms(DateTime t) {
  // Split so that any tick count from a peer stays clear of overflow.
  constexpr int64_t kEpochMs = kUnixEpochTicks / 10000;
  static_assert(kUnixEpochTicks % 10000 == 0);
  // Integer division and remainder both truncate toward zero, so the two parts carry the same
  // sign. For example, ticks = epoch + 15000 gives 1 + 0.5 = 1.5 ms.
  return static_cast<double>(t.ticks / 10000 - kEpochMs) +
         static_cast<double>(t.ticks % 10000) / 10000.0;
}

}  // namespace orv::ua
