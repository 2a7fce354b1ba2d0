/*
 * Converts GUIDs to and from the 38-character braced form, writing uppercase hex and reading
 * either case.
 */
#include <cstdio>

#include "platform/com/com_base.h"

namespace com {

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool StringToGuid(std::string_view s, GUID& g) {
  // {8-4-4-4-12}
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  uint8_t bytes[16];
  size_t n = 0;
  // Walks the characters between the braces: dashes must sit at offsets 9, 14, 19 and 24, and
  // every other pair becomes one byte, which must give exactly 16.
  for (size_t i = 1; i + 1 < s.size();) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex_value(s[i]);
    const int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0 || n >= 16) return false;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return false;
  // The first three fields are read big-endian from the text, so "{00000001-" gives Data1 1; Data4
  // keeps text order.
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
            bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace com
