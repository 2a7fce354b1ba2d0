// Arbitrary bytes through the decoders that read a peer's messages. The first byte picks
// where decoding starts: a Variant, a DataValue, a RequestHeader, or all three in a row.
// A DecodeError is the expected answer to garbage; a crash, a read out of bounds, a leak or a
// value that does not survive being encoded and decoded again is a finding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/numeric_range.h"

namespace {

using orv::ua::DecodeError;
using orv::ua::Decoder;
using orv::ua::Encoder;

// What decodes must encode to bytes that decode to the same encoding again.
template <typename Decode, typename Encode>
void check_stable(Decode decode, Encode encode, std::string_view consumed) {
  Decoder first(consumed);
  const auto value = decode(first);
  std::string once;
  Encoder e1(once);
  encode(e1, value);
  Decoder second(once);
  const auto again = decode(second);
  std::string twice;
  Encoder e2(twice);
  encode(e2, again);
  if (once != twice || second.remaining() != 0) std::abort();
}

// Decodes one value with `decode` and checks the bytes it took with check_stable.
template <typename Decode, typename Encode>
void decode_and_check(std::string_view in, Decoder& d, Decode decode, Encode encode) {
  const size_t start = d.position();
  decode(d);
  check_stable(decode, encode, in.substr(start, d.position() - start));
}

void variant(std::string_view in, Decoder& d) {
  decode_and_check(
      in, d, [](Decoder& x) { return x.variant(); },
      [](Encoder& e, const orv::ua::Variant& x) { e.variant(x); });
}

void data_value(std::string_view in, Decoder& d) {
  decode_and_check(
      in, d, [](Decoder& x) { return x.data_value(); },
      [](Encoder& e, const orv::ua::DataValue& x) { e.data_value(x); });
}

void request_header(std::string_view in, Decoder& d) {
  decode_and_check(
      in, d, [](Decoder& x) { return orv::ua::decode_request_header(x); },
      [](Encoder& e, const orv::ua::RequestHeader& x) { orv::ua::encode_request_header(e, x); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Decoder d(in);
  try {
    switch (data[0] & 3) {
      case 0:
        variant(in, d);
        break;
      case 1:
        data_value(in, d);
        break;
      case 2:
        request_header(in, d);
        break;
      default:
        request_header(in, d);
        variant(in, d);
        data_value(in, d);
        d.diagnostic_info();
        break;
    }
  } catch (const DecodeError&) {
  }
  (void)orv::ua::parse_numeric_range(in.substr(0, 64));
  return 0;
}
