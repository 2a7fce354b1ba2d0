/*
 * Text and hashing for NodeId. to_string writes ns= only for a nonzero namespace, then one prefix
 * by kind: the number, the text as stored, the 16 Guid bytes as hex, or the opaque bytes in
 * base64. NodeIdHash mixes the namespace, the kind and either the number or the text. Equality
 * compares every field, so NodeIds that compare equal always hash equal.
 */
#include "opcua/ua/codec/types.h"

#include <cstdio>
#include <functional>

namespace orv::ua {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full 3-byte group becomes four 6-bit alphabet indices, highest bits first.
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  // One leftover byte gives two characters then "==", and two give three characters then "=", so
  // the output length is always a multiple of 4.
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The 16 encoded bytes (Data1..Data3 little-endian) as 8-4-4-4-12 hex digits.
std::string guid_text(std::string_view b) {
  uint8_t g[16] = {};
  // Input shorter than 16 bytes leaves the remaining bytes zero, and bytes past 16 are ignored.
  for (size_t i = 0; i < 16 && i < b.size(); ++i) g[i] = static_cast<uint8_t>(b[i]);
  char buf[40];
  // The first three groups reverse their bytes to undo little-endian Data1..Data3, and the last
  // eight bytes print as stored.
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return buf;
}

}  // namespace

std::string NodeId::to_string() const {
  std::string out;
  // Namespace 0 is left out, so NodeId(0, 85) prints as "i=85".
  if (ns != 0) out = "ns=" + std::to_string(ns) + ";";
  switch (kind) {
    case Kind::Numeric:
      out += "i=" + std::to_string(numeric);
      break;
    case Kind::String:
      out += "s=" + text;
      break;
    case Kind::Guid:
      out += "g=" + guid_text(text);
      break;
    case Kind::Opaque:
      out += "b=" + base64(text);
      break;
  }
  return out;
}

size_t NodeIdHash::operator()(const NodeId& id) const {
  // ns fills the bits above the two low bits, which hold the kind; all four kinds fit in those 2
  // bits.
  size_t h = (static_cast<size_t>(id.ns) << 2) | static_cast<size_t>(id.kind);
  const size_t v = id.kind == NodeId::Kind::Numeric
                       ? std::hash<uint32_t>{}(id.numeric)
                       : std::hash<std::string_view>{}(std::string_view(id.text));
  // Mixes like boost::hash_combine, widened to 64 bits.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace orv::ua
