#pragma once
// Windows-1251 <-> UTF-8. The system's texts are Windows-1251 bytes in std::string.

#include <string>
#include <string_view>

namespace orv {

// Characters without a Windows-1251 code become '?'; malformed UTF-8 bytes too.
std::string cp1251_from_utf8(std::string_view utf8);
std::string cp1251_to_utf8(std::string_view cp1251);

// Source literals are UTF-8; W("Текст") gives the Windows-1251 bytes.
inline std::string W(std::string_view utf8) {
  return cp1251_from_utf8(utf8);
}

// Case folding of one Windows-1251 byte (Latin and Cyrillic letters, Ё/ё included).
char cp1251_upper(char c);
char cp1251_lower(char c);
std::string cp1251_upper(std::string_view s);
bool cp1251_iequals(std::string_view a, std::string_view b);

}  // namespace orv
