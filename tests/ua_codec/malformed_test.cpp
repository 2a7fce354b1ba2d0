// A peer's bytes: cut, oversized counts, unknown forms and deep nesting all end in DecodeError,
// never in a read past the buffer or a huge allocation.

#include <gtest/gtest.h>

#include <string>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/ids.h"

namespace orv::ua {
namespace {

// A request as a client sends it: type, header, then a body touching most decoders.
std::string sample_message() {
  std::string out;
  Encoder e(out);
  encode_message_type(e, id::WriteRequest);
  RequestHeader h;
  NodeId token;
  token.kind = NodeId::Kind::Opaque;
  token.text = "0123456789abcdef";
  h.authentication_token = token;
  h.request_handle = 9;
  h.audit_entry_id = "who";
  h.additional_header = ExtensionObject{NodeId(0, 1), 1, "body"};
  encode_request_header(e, h);
  DataValue dv;
  dv.has_value = true;
  dv.value = Variant::array_of(BuiltinType::String, {UaString("a"), UaString("bc")});
  dv.has_source_time = true;
  dv.source_picoseconds = 1;
  e.data_value(dv);
  ExpandedNodeId x;
  x.id.kind = NodeId::Kind::Guid;
  x.id.text = std::string(16, 'g');
  x.namespace_uri = "urn:n";
  x.server_index = 1;
  e.expanded_node_id(x);
  e.localized_text({"en", "text"});
  e.qualified_name({1, "name"});
  Variant matrix = Variant::array_of(BuiltinType::Double, {1.0, 2.0});
  matrix.dimensions = {1, 2};
  e.variant(matrix);
  e.u8(0x21);  // diagnostic info: symbolic id, inner status
  e.i32(1);
  e.u32(2);
  return out;
}

void decode_sample(Decoder& d) {
  EXPECT_EQ(decode_message_type(d), id::WriteRequest);
  decode_request_header(d);
  d.data_value();
  d.expanded_node_id();
  d.localized_text();
  d.qualified_name();
  d.variant();
  d.diagnostic_info();
}

TEST(UaCodecMalformed, SampleCutAtEveryLengthThrows) {
  const std::string full = sample_message();
  {
    Decoder d(full);
    decode_sample(d);
    EXPECT_EQ(d.remaining(), 0u);
  }
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past the cut.
    const std::string cut = full.substr(0, n);
    Decoder d(cut);
    EXPECT_THROW(decode_sample(d), DecodeError) << "cut at " << n;
  }
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(UaCodecMalformed, BadCountsAndFormsThrow) {
  struct Case {
    const char* what;
    std::string input;
    void (*decode)(Decoder&);
  };
  const Case cases[] = {
      {"string longer than the rest", bytes({5, 0, 0, 0, 'a', 'b'}),
       [](Decoder& d) { d.string(); }},
      {"huge string length", bytes({0xff, 0xff, 0xff, 0x7f}), [](Decoder& d) { d.string(); }},
      {"string length below -1", bytes({0xfe, 0xff, 0xff, 0xff}), [](Decoder& d) { d.string(); }},
      {"byte string longer than the rest", bytes({1, 0, 0, 0}),
       [](Decoder& d) { d.byte_string(); }},
      {"huge array of Int32", bytes({0x86, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4}),
       [](Decoder& d) { d.variant(); }},
      {"array of doubles beyond the rest", bytes({0x8b, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       [](Decoder& d) { d.variant(); }},
      {"array length below -1", bytes({0x86, 0xfe, 0xff, 0xff, 0xff}),
       [](Decoder& d) { d.variant(); }},
      {"array of nulls", bytes({0x80, 1, 0, 0, 0, 0}), [](Decoder& d) { d.variant(); }},
      {"unknown variant type", bytes({0x1a}), [](Decoder& d) { d.variant(); }},
      {"unknown variant type 63", bytes({0x3f}), [](Decoder& d) { d.variant(); }},
      {"dimensions on a scalar", bytes({0x46, 1, 0, 0, 0}), [](Decoder& d) { d.variant(); }},
      {"dimensions not matching the count", bytes({0xc3, 2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 3, 0, 0, 0}),
       [](Decoder& d) { d.variant(); }},
      {"negative dimension", bytes({0xc3, 0, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}),
       [](Decoder& d) { d.variant(); }},
      {"huge dimension count", bytes({0xc3, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}),
       [](Decoder& d) { d.variant(); }},
      {"unknown NodeId form", bytes({0x06, 0, 0}), [](Decoder& d) { d.node_id(); }},
      {"unknown ExpandedNodeId form", bytes({0x87, 0, 0}),
       [](Decoder& d) { d.expanded_node_id(); }},
      {"server index flag in a NodeId", bytes({0x40, 1}), [](Decoder& d) { d.node_id(); }},
      {"unknown ExtensionObject encoding", bytes({0, 0, 3}),
       [](Decoder& d) { d.extension_object(); }},
      {"ExtensionObject body beyond the rest", bytes({0, 0, 1, 9, 0, 0, 0, 1}),
       [](Decoder& d) { d.extension_object(); }},
      {"generic array beyond the rest", bytes({3, 0, 0, 0, 1, 2}), [](Decoder& d) { d.length(1); }},
      {"generic array of 8-byte elements", bytes({2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
       [](Decoder& d) { d.length(8); }},
      {"skip past the end", bytes({1, 2}), [](Decoder& d) { d.skip(3); }},
  };
  for (const Case& c : cases) {
    Decoder d(c.input);
    EXPECT_THROW(c.decode(d), DecodeError) << c.what;
  }
}

TEST(UaCodecMalformed, LengthAcceptsWhatFits) {
  const std::string in = bytes({2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff});
  Decoder d(in);
  EXPECT_EQ(d.length(4), 2);
  d.skip(8);
  EXPECT_EQ(d.length(4), 0);  // -1, the null array
}

// Variants nested as arrays of one Variant, `levels` deep, ending in an Int32.
std::string nested_variants(int levels) {
  std::string out;
  Encoder e(out);
  for (int i = 0; i < levels - 1; ++i) {
    e.u8(0x80 | static_cast<uint8_t>(BuiltinType::Variant));
    e.length(1);
  }
  e.u8(static_cast<uint8_t>(BuiltinType::Int32));
  e.i32(7);
  return out;
}

// DataValues nested through their Variant, `levels` DataValues deep.
std::string nested_data_values(int levels) {
  std::string out;
  Encoder e(out);
  for (int i = 0; i < levels; ++i) {
    e.u8(0x01);                                          // DataValue with a value
    e.u8(static_cast<uint8_t>(BuiltinType::DataValue));  // Variant holding a DataValue
  }
  e.u8(0x00);
  return out;
}

// DiagnosticInfos each holding an inner one, `levels` deep.
std::string nested_diagnostics(int levels) {
  std::string out(static_cast<size_t>(levels - 1), '\x40');
  out.push_back('\x00');
  return out;
}

TEST(UaCodecMalformed, NestingIsLimited) {
  {
    const std::string ok = nested_variants(kMaxNesting);
    Decoder d(ok);
    EXPECT_NO_THROW(d.variant());
    EXPECT_EQ(d.remaining(), 0u);
    const std::string deep = nested_variants(kMaxNesting + 1);
    Decoder d2(deep);
    EXPECT_THROW(d2.variant(), DecodeError);
  }
  {
    // Each level is a DataValue and a Variant: 2 levels of nesting apiece.
    const std::string ok = nested_data_values(kMaxNesting / 2 - 1);
    Decoder d(ok);
    EXPECT_NO_THROW(d.data_value());
    const std::string deep = nested_data_values(1000);
    Decoder d2(deep);
    EXPECT_THROW(d2.data_value(), DecodeError);
  }
  {
    const std::string ok = nested_diagnostics(kMaxNesting);
    Decoder d(ok);
    EXPECT_NO_THROW(d.diagnostic_info());
    EXPECT_EQ(d.remaining(), 0u);
    const std::string deep = nested_diagnostics(kMaxNesting + 1);
    Decoder d2(deep);
    EXPECT_THROW(d2.diagnostic_info(), DecodeError);
  }
  {
    // Inner diagnostics count on top of the Variants around them.
    std::string mixed = nested_variants(kMaxNesting - 1);
    mixed.resize(mixed.size() - 5);  // drop the Int32 ending
    mixed.push_back(static_cast<char>(BuiltinType::DiagnosticInfo));
    mixed += nested_diagnostics(2);
    Decoder d(mixed);
    EXPECT_THROW(d.variant(), DecodeError);
  }
  {
    // The depth is given back after each value: many siblings at the limit are fine.
    std::string siblings;
    Encoder e(siblings);
    for (int i = 0; i < 3 * kMaxNesting; ++i) siblings += nested_variants(kMaxNesting);
    Decoder d(siblings);
    for (int i = 0; i < 3 * kMaxNesting; ++i) d.variant();
    EXPECT_EQ(d.remaining(), 0u);
  }
}

TEST(UaCodecMalformed, HeldMemoryIsBudgetedPerDecoder) {
  // Each array alone fits the bytes and the budget, together they pass the budget.
  const size_t half = kMaxDecodedHeap / sizeof(Value) / 2 + 1;
  std::string in;
  Encoder e(in);
  for (int i = 0; i < 2; ++i) {
    e.u8(0x80 | static_cast<uint8_t>(BuiltinType::Boolean));
    e.length(static_cast<int32_t>(half));
    in.append(half, '\x01');
  }
  Decoder d(in);
  EXPECT_EQ(d.variant().array.size(), half);
  EXPECT_THROW(d.variant(), DecodeError);
}

// An array of `count` Variants, each a chain of DataValues `levels` deep: two bytes a level,
// a few hundred held bytes a level.
std::string data_value_chains(int count, int levels) {
  std::string out;
  Encoder e(out);
  e.u8(0x80 | static_cast<uint8_t>(BuiltinType::Variant));
  e.length(count);
  const std::string chain = nested_data_values(levels);
  for (int i = 0; i < count; ++i) {
    e.u8(static_cast<uint8_t>(BuiltinType::DataValue));
    out += chain;
  }
  return out;
}

TEST(UaCodecMalformed, NestedValuesCountAgainstTheBudget) {
  const std::string ok = data_value_chains(500, 10);
  Decoder d(ok);
  EXPECT_EQ(d.variant().array.size(), 500u);
  EXPECT_EQ(d.remaining(), 0u);
  // Well under a MiB of input that would hold far more than the budget.
  const std::string big = data_value_chains(20000, 10);
  ASSERT_LT(big.size(), 1u << 20);
  Decoder d2(big);
  EXPECT_THROW(d2.variant(), DecodeError);
}

}  // namespace
}  // namespace orv::ua
