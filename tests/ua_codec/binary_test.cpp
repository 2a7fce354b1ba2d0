// Binary encoding: exact layouts, round trips of every built-in type, headers and times.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"

namespace orv::ua {
namespace {

// Renders bytes as lowercase two-digit hex separated by spaces, for example {0x01, 0xff} gives "01
// ff"; empty input gives an empty string.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Runs the callback on an Encoder over a fresh string and returns the bytes it wrote.
template <typename F>
std::string encode(F&& write) {
  std::string out;
  Encoder e(out);
  write(e);
  return out;
}

NodeId string_id(uint16_t ns, std::string text) {
  NodeId id;
  id.ns = ns;
  id.kind = NodeId::Kind::String;
  id.text = std::move(text);
  return id;
}

// Opaque and guid ids reuse the string id's `text` field to hold their raw bytes.
NodeId opaque_id(uint16_t ns, std::string bytes) {
  NodeId id = string_id(ns, std::move(bytes));
  id.kind = NodeId::Kind::Opaque;
  return id;
}

// The encoded bytes of the guid 72962B91-FA75-4AE6-8D28-B404DC7DAF63.
const std::string kGuidBytes("\x91\x2b\x96\x72\x75\xfa\xe6\x4a\x8d\x28\xb4\x04\xdc\x7d\xaf\x63",
                             16);

NodeId guid_id(uint16_t ns) {
  // The 16 bytes are stored exactly as they are encoded, so the encoder writes them unchanged.
  NodeId id = string_id(ns, kGuidBytes);
  id.kind = NodeId::Kind::Guid;
  return id;
}

TEST(UaCodecLayout, NodeIdTakesTheShortestForm) {
  struct Case {
    NodeId id;
    std::string bytes;
  };
  // The cases sit at the edges where the form changes. NodeId(0,255) still fits the two-byte form
  // "00 ff", and NodeId(0,256) needs the four-byte form. NodeId(5,1025) becomes 01, the namespace
  // byte 05, then 1025 = 0x0401 little-endian as "01 04". A namespace of 256 exceeds one byte and
  // forces form 02 with a u16 namespace and a u32 id.
  const Case cases[] = {
      {NodeId(0, 0), "00 00"},
      {NodeId(0, 72), "00 48"},
      {NodeId(0, 255), "00 ff"},
      {NodeId(0, 256), "01 00 00 01"},
      {NodeId(5, 1025), "01 05 01 04"},
      {NodeId(255, 65535), "01 ff ff ff"},
      {NodeId(256, 1), "02 00 01 01 00 00 00"},
      {NodeId(1, 65536), "02 01 00 00 00 01 00"},
      {NodeId(0, 0xFFFFFFFF), "02 00 00 ff ff ff ff"},
      {string_id(1, "Hot\xe6\xb0\xb4"), "03 01 00 06 00 00 00 48 6f 74 e6 b0 b4"},
      {string_id(0, ""), "03 00 00 00 00 00 00"},
      {guid_id(4), "04 04 00 91 2b 96 72 75 fa e6 4a 8d 28 b4 04 dc 7d af 63"},
      {opaque_id(2, std::string("\x00\xff", 2)), "05 02 00 02 00 00 00 00 ff"},
  };
  for (const Case& c : cases) {
    const std::string bytes = encode([&](Encoder& e) { e.node_id(c.id); });
    EXPECT_EQ(hex(bytes), c.bytes) << c.id.to_string();
    Decoder d(bytes);
    // Each case must also decode back to an equal id and consume every byte.
    EXPECT_EQ(d.node_id(), c.id) << c.id.to_string();
    EXPECT_EQ(d.remaining(), 0u);
  }
}

TEST(UaCodecLayout, ExpandedNodeIdFlagsCarryUriAndServerIndex) {
  ExpandedNodeId x;
  x.id = NodeId(0, 85);
  EXPECT_EQ(hex(encode([&](Encoder& e) { e.expanded_node_id(x); })), "00 55");

  x.namespace_uri = "u";
  x.server_index = 2;
  const std::string bytes = encode([&](Encoder& e) { e.expanded_node_id(x); });
  // The flags are ORed into the id's form byte: 0x00 | 0x80 | 0x40 = 0xc0. The id comes first,
  // then the uri "u" with length 1, then server index 2.
  EXPECT_EQ(hex(bytes), "c0 55 01 00 00 00 75 02 00 00 00");
  Decoder d(bytes);
  EXPECT_EQ(d.expanded_node_id(), x);

  x.server_index = 0;
  x.id = string_id(3, "a");
  const std::string uri_only = encode([&](Encoder& e) { e.expanded_node_id(x); });
  // With server index 0 only the uri flag is set: string form 0x03 | 0x80 = 0x83.
  EXPECT_EQ(hex(uri_only), "83 03 00 01 00 00 00 61 01 00 00 00 75");
  Decoder d2(uri_only);
  EXPECT_EQ(d2.expanded_node_id(), x);

  // The flags belong to ExpandedNodeId only.
  Decoder plain(bytes);
  EXPECT_THROW(plain.node_id(), DecodeError);
}

TEST(UaCodecLayout, ScalarsStringsAndStructures) {
  EXPECT_EQ(hex(encode([](Encoder& e) {
              e.string(
                  std::string_view("\xe6\xb0\xb4"
                                   "Boy"));
            })),
            "06 00 00 00 e6 b0 b4 42 6f 79");
  // Strings and byte strings carry an i32 length prefix, and a null value has length -1 (ff ff ff
  // ff) with no bytes.
  EXPECT_EQ(hex(encode([](Encoder& e) { e.string(UaString()); })), "ff ff ff ff");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.byte_string(ByteString()); })), "ff ff ff ff");
  // Integers and floats are little-endian, as the byte order of u64 and i32 shows.
  EXPECT_EQ(hex(encode([](Encoder& e) { e.i32(-2); })), "fe ff ff ff");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.u64(0x0102030405060708); })), "08 07 06 05 04 03 02 01");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.f32(1.0f); })), "00 00 80 3f");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.f64(-2.5); })), "00 00 00 00 00 00 04 c0");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.qualified_name({1, "N"}); })), "01 00 01 00 00 00 4e");
  EXPECT_EQ(hex(encode([](Encoder& e) {
              // The localized text's first byte is a mask: 03 has both locale and text, 02 has
              // text only, 00 has neither.
              e.localized_text({"en", "Hi"});
            })),
            "03 02 00 00 00 65 6e 02 00 00 00 48 69");
  EXPECT_EQ(hex(encode([](Encoder& e) {
              e.localized_text({UaString(), "Hi"});
            })),
            "02 02 00 00 00 48 69");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.localized_text({}); })), "00");
  // An empty extension object is a two-byte null NodeId followed by an encoding byte of 00; with a
  // body the encoding byte is 01, followed by a length and the bytes.
  EXPECT_EQ(hex(encode([](Encoder& e) { e.extension_object({}); })), "00 00 00");
  EXPECT_EQ(hex(encode([](Encoder& e) {
              e.extension_object({NodeId(0, id::AnonymousIdentityToken), 1, "ab"});
            })),
            "01 00 41 01 01 02 00 00 00 61 62");
  // A scalar variant is a type byte followed by the value; 0x80 marks an array, so Boolean arrays
  // start with 81, then a count of 2, then one byte per element.
  EXPECT_EQ(hex(encode([](Encoder& e) { e.variant(Variant::of(int32_t{-1})); })), "06 ff ff ff ff");
  EXPECT_EQ(hex(encode([](Encoder& e) { e.variant(Variant()); })), "00");
  EXPECT_EQ(hex(encode([](Encoder& e) {
              e.variant(Variant::array_of(BuiltinType::Boolean, {true, false}));
            })),
            "81 02 00 00 00 01 00");
}

TEST(UaCodecLayout, DataValueMaskAndFieldOrder) {
  DataValue v;
  v.has_value = true;
  v.value = Variant::of(true);
  v.has_status = true;
  v.status = status::BadNodeIdUnknown;
  v.has_source_time = true;
  v.source_time = DateTime{1};
  v.source_picoseconds = 7;
  v.has_server_time = true;
  v.server_time = DateTime{2};
  v.server_picoseconds = 9;
  const std::string bytes = encode([&](Encoder& e) { e.data_value(v); });
  // The mask 3f sets one bit for each of the six fields. The fields follow in the order value,
  // status, source time, source picoseconds, server time, server picoseconds.
  EXPECT_EQ(hex(bytes),
            "3f 01 01 00 00 34 80 01 00 00 00 00 00 00 00 07 00 02 00 00 00 00 00 00 00 09 00");
  Decoder d(bytes);
  const DataValue back = d.data_value();
  EXPECT_EQ(std::get<bool>(back.value.scalar), true);
  EXPECT_EQ(back.status, v.status);
  EXPECT_EQ(back.source_time, v.source_time);
  EXPECT_EQ(back.source_picoseconds, 7);
  EXPECT_EQ(back.server_time, v.server_time);
  EXPECT_EQ(back.server_picoseconds, 9);
  EXPECT_EQ(d.remaining(), 0u);

  // Picoseconds only travel with their time; an empty DataValue is its mask alone.
  DataValue bare;
  bare.source_picoseconds = 5;
  EXPECT_EQ(hex(encode([&](Encoder& e) { e.data_value(bare); })), "00");
  bare.has_server_time = true;
  EXPECT_EQ(hex(encode([&](Encoder& e) { e.data_value(bare); })), "08 00 00 00 00 00 00 00 00");
}

TEST(UaCodecLayout, HeadersAndMessageType) {
  const std::string header =
      encode([](Encoder& e) { encode_response_header(e, DateTime{0x10}, 7, status::BadTimeout); });
  // 24 bytes: an 8-byte time, handle 7, the status, an empty diagnostic mask 00, a string table
  // count of 0, and a null extension object 00 00 00.
  EXPECT_EQ(hex(header), "10 00 00 00 00 00 00 00 07 00 00 00 00 00 0a 80 00 00 00 00 00 00 00 00");

  const std::string type = encode([](Encoder& e) { encode_message_type(e, id::ReadRequest); });
  // The message type is a NodeId in four-byte form, and its id is 0x0277 = 631.
  EXPECT_EQ(hex(type), "01 00 77 02");
  Decoder d(type);
  EXPECT_EQ(decode_message_type(d), id::ReadRequest);
  const std::string other_ns = encode([](Encoder& e) { e.node_id(NodeId(1, 631)); });
  Decoder d2(other_ns);
  // The same id 631 in namespace 1 decodes to 0, so only namespace 0 names a message type.
  EXPECT_EQ(decode_message_type(d2), 0u);

  RequestHeader h;
  // Every field is set away from its default so that any field dropped in the round trip would
  // show.
  h.authentication_token = opaque_id(0, std::string(32, '\x5a'));
  h.timestamp = DateTime{123456789};
  h.request_handle = 42;
  h.return_diagnostics = 0x3FF;
  h.audit_entry_id = "audit";
  h.timeout_hint = 10000;
  h.additional_header = ExtensionObject{NodeId(0, 1), 1, "xyz"};
  const std::string bytes = encode([&](Encoder& e) { encode_request_header(e, h); });
  Decoder d3(bytes);
  const RequestHeader back = decode_request_header(d3);
  EXPECT_EQ(back.authentication_token, h.authentication_token);
  EXPECT_EQ(back.timestamp, h.timestamp);
  EXPECT_EQ(back.request_handle, 42u);
  EXPECT_EQ(back.return_diagnostics, 0x3FFu);
  EXPECT_EQ(back.audit_entry_id, h.audit_entry_id);
  EXPECT_EQ(back.timeout_hint, 10000u);
  EXPECT_EQ(back.additional_header, h.additional_header);
  EXPECT_EQ(d3.remaining(), 0u);
}

// One scalar of every built-in type, as Variant round trips compare them.
std::vector<Value> one_of_each() {
  auto inner = std::make_shared<DataValue>();
  inner->has_value = true;
  inner->value = Variant::of(UaString("in"));
  Guid g;
  for (size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(kGuidBytes[i]);
  ExpandedNodeId x;
  x.id = string_id(2, "x");
  x.namespace_uri = "urn:x";
  x.server_index = 3;
  // The entries follow the Value alternatives in order; the round-trip test checks that each
  // alternative index equals the type byte the encoder writes. -0.0 is used because == cannot tell
  // it from 0.0.
  return {
      true,
      int8_t{-5},
      uint8_t{250},
      int16_t{-30000},
      uint16_t{60000},
      int32_t{std::numeric_limits<int32_t>::min()},
      uint32_t{4000000000},
      int64_t{std::numeric_limits<int64_t>::min()},
      uint64_t{std::numeric_limits<uint64_t>::max()},
      1.5f,
      -0.0,
      UaString("text"),
      DateTime{kUnixEpochTicks},
      g,
      ByteString(std::string("\x00\x01", 2)),
      XmlElement{"<a/>"},
      guid_id(7),
      x,
      StatusCode{status::BadTypeMismatch},
      QualifiedName{3, "q"},
      LocalizedText{"de", "Wert"},
      ExtensionObject{NodeId(0, id::DataChangeFilter), 1, std::string("\x01\x00", 2)},
      std::shared_ptr<const DataValue>(inner),
      std::make_shared<const Variant>(Variant::of(uint16_t{9})),
      DiagnosticInfo{},
  };
}

// Values compare by content, shared pointers by what they point to.
void expect_same(const Value& a, const Value& b) {
  ASSERT_EQ(a.index(), b.index());
  // Shared pointers are followed and their scalars compared recursively, because comparing the
  // pointers would only match the same object.
  if (const auto* dv = std::get_if<std::shared_ptr<const DataValue>>(&a)) {
    const auto& other = std::get<std::shared_ptr<const DataValue>>(b);
    ASSERT_TRUE(*dv && other);
    EXPECT_EQ((*dv)->has_value, other->has_value);
    expect_same((*dv)->value.scalar, other->value.scalar);
  } else if (const auto* v = std::get_if<std::shared_ptr<const Variant>>(&a)) {
    const auto& other = std::get<std::shared_ptr<const Variant>>(b);
    ASSERT_TRUE(*v && other);
    expect_same((*v)->scalar, other->scalar);
  } else if (const auto* d = std::get_if<double>(&a)) {
    // Doubles are compared bit by bit, so -0.0 differs from 0.0 and NaN payloads must match
    // exactly.
    EXPECT_EQ(std::bit_cast<uint64_t>(*d), std::bit_cast<uint64_t>(std::get<double>(b)));
  } else {
    EXPECT_TRUE(a == b) << "type " << a.index();
  }
}

TEST(UaCodecRoundTrip, EveryBuiltinTypeAsScalarAndArray) {
  for (const Value& item : one_of_each()) {
    Variant scalar;
    scalar.scalar = item;
    scalar.type = type_of(item);
    const std::string bytes = encode([&](Encoder& e) { e.variant(scalar); });
    // For a scalar the first byte is the type byte alone, with no array bits.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), item.index());
    Decoder d(bytes);
    const Variant back = d.variant();
    EXPECT_FALSE(back.is_array);
    EXPECT_EQ(back.type, type_of(item));
    expect_same(back.scalar, item);
    EXPECT_EQ(d.remaining(), 0u) << "type " << item.index();

    // Three copies as an array also check the element count and that every element decodes.
    const Variant array = Variant::array_of(type_of(item), {item, item, item});
    const std::string array_bytes = encode([&](Encoder& e) { e.variant(array); });
    Decoder da(array_bytes);
    const Variant array_back = da.variant();
    ASSERT_TRUE(array_back.is_array);
    ASSERT_EQ(array_back.array.size(), 3u);
    for (const Value& v : array_back.array) expect_same(v, item);
    EXPECT_EQ(da.remaining(), 0u) << "type " << item.index();
  }
}

TEST(UaCodecRoundTrip, FloatingPointKeepsEveryBit) {
  // A NaN with a payload, negative infinity, negative zero, the smallest subnormal and the largest
  // finite double must all survive encoding unchanged.
  const uint64_t doubles[] = {0x7ff8000000000001, 0xfff0000000000000, 0x8000000000000000,
                              0x0000000000000001, 0x7fefffffffffffff};
  for (uint64_t bits : doubles) {
    const std::string bytes = encode([&](Encoder& e) { e.f64(std::bit_cast<double>(bits)); });
    Decoder d(bytes);
    EXPECT_EQ(std::bit_cast<uint64_t>(d.f64()), bits);
  }
  const uint32_t floats[] = {0x7fc00001, 0xff800000, 0x80000000, 0x00000001};
  for (uint32_t bits : floats) {
    const std::string bytes = encode([&](Encoder& e) { e.f32(std::bit_cast<float>(bits)); });
    Decoder d(bytes);
    EXPECT_EQ(std::bit_cast<uint32_t>(d.f32()), bits);
  }
}

// A null string is length -1 and an empty one is length 0; the decoder keeps them apart through
// the `null` flag.
TEST(UaCodecRoundTrip, NullAndEmptyStayApart) {
  const std::string bytes = encode([](Encoder& e) {
    e.string(UaString());
    e.string(UaString(""));
    e.byte_string(ByteString());
    e.byte_string(ByteString(""));
  });
  Decoder d(bytes);
  EXPECT_TRUE(d.string().null);
  const UaString empty = d.string();
  EXPECT_FALSE(empty.null);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(d.byte_string().null);
  EXPECT_FALSE(d.byte_string().null);
}

TEST(UaCodecRoundTrip, EmptyPointersEncodeAsEmptyValues) {
  const Variant v = Variant::array_of(BuiltinType::Variant, {std::shared_ptr<const Variant>()});
  const Variant dv =
      Variant::array_of(BuiltinType::DataValue, {std::shared_ptr<const DataValue>()});
  // A null pointer element is written as an empty value: 98 is the array bit plus the Variant
  // type, count 1, then 00 for an empty variant. In 97, the trailing 00 is an empty DataValue
  // mask.
  EXPECT_EQ(hex(encode([&](Encoder& e) { e.variant(v); })), "98 01 00 00 00 00");
  EXPECT_EQ(hex(encode([&](Encoder& e) { e.variant(dv); })), "97 01 00 00 00 00");
}

TEST(UaCodecRoundTrip, ArrayHelpers) {
  const std::vector<uint32_t> ids = {1, 0x80000000, 7};
  const std::string bytes =
      encode([&](Encoder& e) { encode_array(e, ids, [](Encoder& x, uint32_t v) { x.u32(v); }); });
  // The array is a u32 count of 3 followed by each element as written by the callback.
  EXPECT_EQ(hex(bytes), "03 00 00 00 01 00 00 00 00 00 00 80 07 00 00 00");
  Decoder d(bytes);
  // The 4 is the smallest size of one element, which the decoder uses to check the count against
  // the bytes left.
  EXPECT_EQ(decode_array(d, 4, [](Decoder& x) { return x.u32(); }), ids);
  EXPECT_EQ(d.remaining(), 0u);

  // Three elements of at least 4 bytes cannot fit in 11 bytes: refused before any is read.
  Decoder cut(std::string_view(bytes).substr(0, 15));
  int reads = 0;
  EXPECT_THROW(decode_array(cut, 4,
                            [&](Decoder& x) {
                              ++reads;
                              return x.u32();
                            }),
               DecodeError);
  EXPECT_EQ(reads, 0);
}

TEST(UaCodecRoundTrip, MatrixKeepsItsDimensions) {
  std::vector<Value> items;
  for (int32_t i = 0; i < 6; ++i) items.emplace_back(i);
  Variant m = Variant::array_of(BuiltinType::Int32, items);
  m.dimensions = {2, 3};
  const std::string bytes = encode([&](Encoder& e) { e.variant(m); });
  // 0xC6 combines the array bit 0x80, the dimensions bit 0x40 and the Int32 type 6; the dimensions
  // are written after the elements.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xC6);
  Decoder d(bytes);
  const Variant back = d.variant();
  EXPECT_EQ(back.dimensions, (std::vector<int32_t>{2, 3}));
  ASSERT_EQ(back.array.size(), 6u);
  EXPECT_EQ(std::get<int32_t>(back.array[5]), 5);
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(UaCodecRoundTrip, NullArrayDecodesAsEmptyArray) {
  // An Int32 array with length -1 decodes as an empty array rather than failing.
  Decoder d(std::string_view("\x86\xff\xff\xff\xff", 5));
  const Variant v = d.variant();
  EXPECT_TRUE(v.is_array);
  EXPECT_EQ(v.type, BuiltinType::Int32);
  EXPECT_TRUE(v.array.empty());
}

TEST(UaCodecRoundTrip, DiagnosticInfoWithEveryFieldIsSkipped) {
  // symbolic id, namespace, locale, localized text, additional info, inner status, then an
  // inner info with a symbolic id; a byte after it must be where the decoder stops.
  const std::string bytes = encode([](Encoder& e) {
    // Mask 0x7F sets all seven fields; the inner info's mask 0x01 carries only a symbolic id.
    e.u8(0x7F);
    e.i32(1);
    e.i32(2);
    e.i32(3);
    e.i32(4);
    e.string(std::string_view("more"));
    e.u32(status::BadTimeout);
    e.u8(0x01);
    e.i32(5);
    e.u8(0xAB);
  });
  Decoder d(bytes);
  d.diagnostic_info();
  EXPECT_EQ(d.u8(), 0xAB);
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(UaCodecNodeId, TextFormsAndHash) {
  struct Case {
    NodeId id;
    const char* text;
  };
  const Case cases[] = {
      {NodeId(0, 85), "i=85"},
      {NodeId(1, 5), "ns=1;i=5"},
      {string_id(2, "text"), "ns=2;s=text"},
      {opaque_id(1, "abcd"), "ns=1;b=YWJjZA=="},
      {opaque_id(1, "abcde"), "ns=1;b=YWJjZGU="},
      {opaque_id(1, "abcdef"), "ns=1;b=YWJjZGVm"},
      {guid_id(1), "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.to_string(), c.text);

  const NodeIdHash hash;
  // The hash must differ when only the namespace differs, and when only the kind differs with the
  // same text.
  EXPECT_EQ(hash(NodeId(1, 5)), hash(NodeId(1, 5)));
  EXPECT_NE(hash(NodeId(1, 5)), hash(NodeId(2, 5)));
  EXPECT_NE(hash(string_id(1, "a")), hash(opaque_id(1, "a")));
}

TEST(UaCodecTime, UnixMillisecondsConvertAndClamp) {
  EXPECT_EQ(from_unix_ms(0).ticks, kUnixEpochTicks);
  // One millisecond is 10000 ticks, so 1 ms after the epoch is kUnixEpochTicks + 10000.
  EXPECT_EQ(from_unix_ms(1).ticks, kUnixEpochTicks + 10000);
  EXPECT_EQ(from_unix_ms(1700000000123.0).ticks, kUnixEpochTicks + 17000000001230000);
  // NaN and very large negative values clamp to tick 0.
  EXPECT_EQ(from_unix_ms(std::nan("")).ticks, 0);
  EXPECT_EQ(from_unix_ms(-1e30).ticks, 0);
  EXPECT_EQ(from_unix_ms(-std::numeric_limits<double>::infinity()).ticks, 0);
  // 9999-12-31 ends at 253402300800000 ms after 1970.
  const int64_t last = kUnixEpochTicks + 253402300800000 * 10000 - 1;
  EXPECT_EQ(from_unix_ms(1e30).ticks, last);
  EXPECT_EQ(from_unix_ms(std::numeric_limits<double>::infinity()).ticks, last);
  // The last whole millisecond starts 9999 ticks before the last tick, because one millisecond
  // spans ticks 0 to 9999.
  EXPECT_EQ(from_unix_ms(253402300799999.0).ticks, last - 9999);

  EXPECT_EQ(to_unix_ms(DateTime{kUnixEpochTicks}), 0.0);
  EXPECT_EQ(to_unix_ms(DateTime{kUnixEpochTicks + 15000}), 1.5);
  EXPECT_EQ(to_unix_ms(from_unix_ms(1700000000123.0)), 1700000000123.0);
  // Tick 0 lies kUnixEpochTicks / 10000 ms before 1970, so it maps to a negative millisecond
  // count.
  EXPECT_EQ(to_unix_ms(DateTime{0}), -11644473600000.0);
  // Even the smallest int64 must convert to a finite double.
  EXPECT_TRUE(std::isfinite(to_unix_ms(DateTime{std::numeric_limits<int64_t>::min()})));

  const DateTime t = now();
  EXPECT_GT(to_unix_ms(t), 1.6e12);  // after 2020
  EXPECT_LT(to_unix_ms(t), 4.1e12);  // before 2100
}

}  // namespace
}  // namespace orv::ua
