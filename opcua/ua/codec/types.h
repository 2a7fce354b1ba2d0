#pragma once
// The OPC UA built-in types as the server holds them. A Value's alternative index is the
// built-in type id of the binary encoding (0 = null, 1 = Boolean ... 25 = DiagnosticInfo).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orv::ua {

enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

// A UA String or ByteString that may be null (length -1), which differs from empty.
struct UaString {
  std::string data;
  bool null = true;
  UaString() = default;
  UaString(std::string s) : data(std::move(s)), null(false) {}  // NOLINT: implicit on purpose
  UaString(const char* s) : data(s), null(false) {}             // NOLINT
  bool operator==(const UaString&) const = default;
};

struct ByteString {
  std::string data;
  bool null = true;
  ByteString() = default;
  explicit ByteString(std::string s) : data(std::move(s)), null(false) {}
  bool operator==(const ByteString&) const = default;
};

struct XmlElement {
  std::string data;
  bool operator==(const XmlElement&) const = default;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;
};

struct StatusCode {
  uint32_t code = 0;
  bool operator==(const StatusCode&) const = default;
};

struct Guid {
  std::array<uint8_t, 16> bytes{};  // Data1..Data4 as they are encoded (little-endian parts)
  bool operator==(const Guid&) const = default;
};

struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Kind kind = Kind::Numeric;
  uint32_t numeric = 0;
  std::string text;  // String: UTF-8; Opaque: the bytes; Guid: the 16 encoded bytes
  NodeId() = default;
  NodeId(uint16_t n, uint32_t id) : ns(n), numeric(id) {}
  bool is_null() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
  // "ns=1;i=5", "i=85", "ns=2;s=text", "ns=1;b=<base64>", "ns=1;g=<guid>"
  std::string to_string() const;
};

struct NodeIdHash {
  size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
  NodeId id;
  UaString namespace_uri;  // null unless given
  uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  UaString name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  UaString locale;  // null = not encoded
  UaString text;    // null = not encoded
  bool operator==(const LocalizedText&) const = default;
};

// An encoded structure: its encoding's NodeId and the body as it is on the wire.
struct ExtensionObject {
  NodeId type_id;
  uint8_t encoding = 0;  // 0 no body, 1 binary, 2 XML
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

// Decoded so that it can be skipped; the server never sends one (always encoded empty).
struct DiagnosticInfo {
  bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

using Value =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, UaString, DateTime, Guid, ByteString, XmlElement,
                 NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText, ExtensionObject,
                 std::shared_ptr<const DataValue>, std::shared_ptr<const Variant>, DiagnosticInfo>;

inline BuiltinType type_of(const Value& v) {
  return static_cast<BuiltinType>(v.index());
}

struct Variant {
  // Scalar: `scalar` holds the value (monostate = null variant). Array: `type` names the
  // element type and `array` the elements, each holding that type.
  bool is_array = false;
  BuiltinType type = BuiltinType::Null;
  Value scalar;
  std::vector<Value> array;
  std::vector<int32_t> dimensions;  // only for matrices

  Variant() = default;
  template <typename T>
  static Variant of(T v) {
    Variant r;
    r.scalar = Value(std::move(v));
    r.type = type_of(r.scalar);
    return r;
  }
  static Variant array_of(BuiltinType t, std::vector<Value> items) {
    Variant r;
    r.is_array = true;
    r.type = t;
    r.array = std::move(items);
    return r;
  }
  bool is_null() const { return !is_array && type == BuiltinType::Null; }
};

struct DataValue {
  bool has_value = false;
  Variant value;
  bool has_status = false;  // a Good status is usually left out
  uint32_t status = 0;
  bool has_source_time = false;
  DateTime source_time;
  uint16_t source_picoseconds = 0;
  bool has_server_time = false;
  DateTime server_time;
  uint16_t server_picoseconds = 0;
};

// 1970-01-01 in DateTime ticks.
inline constexpr int64_t kUnixEpochTicks = 116444736000000000;

}  // namespace orv::ua
