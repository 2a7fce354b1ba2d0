/*
 * Converts between UTF-8 and Windows-1251 bytes and folds the case of Windows-1251 letters.
 * kUpperHalf, which maps bytes 0x80..0xFF to code points, drives both directions: decoding indexes
 * it directly, and encoding searches it back. The case tables are built at compile time from the
 * two contiguous letter ranges plus the kCasePairs exceptions, so folding at run time is one table
 * lookup.
 */
#include "platform/cp1251.h"

#include <array>
#include <cstdint>

namespace orv {

namespace {

// Unicode code points of the bytes 0x80..0xFF; 0 marks the one unassigned byte (0x98).
constexpr std::array<uint16_t, 128> kUpperHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// Upper/lower case pairs outside the contiguous ranges A-Z and 0xC0-0xDF.
constexpr std::array<std::array<uint8_t, 2>, 15> kCasePairs = {{
    {0x80, 0x90},  // Ђ ђ
    {0x81, 0x83},  // Ѓ ѓ
    {0x8A, 0x9A},  // Љ љ
    {0x8C, 0x9C},  // Њ њ
    {0x8D, 0x9D},  // Ќ ќ
    {0x8E, 0x9E},  // Ћ ћ
    {0x8F, 0x9F},  // Џ џ
    {0xA1, 0xA2},  // Ў ў
    {0xA3, 0xBC},  // Ј ј
    {0xA5, 0xB4},  // Ґ ґ
    {0xA8, 0xB8},  // Ё ё
    {0xAA, 0xBA},  // Є є
    {0xAF, 0xBF},  // Ї ї
    {0xB2, 0xB3},  // І і
    {0xBD, 0xBE},  // Ѕ ѕ
}};

struct CaseTables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
};

// Every byte starts mapped to itself, so digits, punctuation and caseless bytes stay unchanged.
// The ranges set both directions through the fixed 0x20 gap between a small letter and its
// capital, and the pairs go last.
constexpr CaseTables make_case_tables() {
  CaseTables t;
  for (int i = 0; i < 256; ++i) {
    t.upper[i] = static_cast<uint8_t>(i);
    t.lower[i] = static_cast<uint8_t>(i);
  }
  for (int i = 'a'; i <= 'z'; ++i) {
    t.upper[i] = static_cast<uint8_t>(i - 0x20);
    t.lower[i - 0x20] = static_cast<uint8_t>(i);
  }
  for (int i = 0xE0; i <= 0xFF; ++i) {
    t.upper[i] = static_cast<uint8_t>(i - 0x20);
    t.lower[i - 0x20] = static_cast<uint8_t>(i);
  }
  for (const auto& p : kCasePairs) {
    t.upper[p[1]] = p[0];
    t.lower[p[0]] = p[1];
  }
  return t;
}

constexpr CaseTables kCase = make_case_tables();

char encode_code_point(uint32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  // Code points 0x0410..0x044F map linearly onto bytes 0xC0..0xFF (0x0430 gives 0xE0), so the
  // search only needs the first 64 entries, bytes 0x80..0xBF.
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(0xC0 + (cp - 0x0410));
  for (size_t i = 0; i < 0x40; ++i) {
    if (kUpperHalf[i] == cp) return static_cast<char>(0x80 + i);
  }
  // Any code point with no byte, including every one above 0xFFFF, becomes '?'.
  return '?';
}

// Code points here come from the 16-bit table, so they are below 0x10000 and need at most three
// bytes.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string cp1251_from_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(utf8[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would pass U+10FFFF. min is
    // the smallest code point that needs len bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    if (len == 0) {  // stray continuation byte or an invalid lead byte
      out += '?';
      ++i;
      continue;
    }
    size_t k = 1;
    // The loop stops at the end of input or at a byte that is not 10xxxxxx. That byte is not
    // consumed, so it starts the next sequence.
    while (k < len && i + k < n && (static_cast<uint8_t>(utf8[i + k]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
      ++k;
    }
    i += k;
    // E2 82 AC builds 0x20AC, which passes and is looked up. C3 followed by 'A' consumes only C3
    // and emits one '?', then 'A' is copied.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += '?';  // truncated, overlong or not a character: one '?' for the whole sequence
      continue;
    }
    out += encode_code_point(cp);
  }
  return out;
}

std::string cp1251_to_utf8(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size() * 2);
  for (char c : cp1251) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      const uint16_t cp = kUpperHalf[b - 0x80];
      // The unassigned byte has a zero entry and becomes '?' rather than U+0000.
      if (cp == 0) {
        out += '?';
      } else {
        append_utf8(out, cp);
      }
    }
  }
  return out;
}

char cp1251_upper(char c) {
  return static_cast<char>(kCase.upper[static_cast<uint8_t>(c)]);
}

char cp1251_lower(char c) {
  return static_cast<char>(kCase.lower[static_cast<uint8_t>(c)]);
}

std::string cp1251_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = cp1251_upper(c);
  return out;
}

// Folding never changes the byte count, so different lengths can fail at once. Both sides are then
// compared folded to upper case.
bool cp1251_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (cp1251_upper(a[i]) != cp1251_upper(b[i])) return false;
  }
  return true;
}

}  // namespace orv
