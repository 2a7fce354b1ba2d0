/*
 * Decides whether texts can go into the Windows-1251 configuration files: line breaks and
 * characters without a Windows-1251 code are refused everywhere, and names also refuse their
 * file's separators.
 */
#include "configurator/station/text_rules.h"

#include "platform/cp1251.h"

namespace dravelin {

// Converts to Windows-1251 and back; any change on the way back means a character that cannot be
// stored.
bool fits_cp1251(std::string_view utf8) {
  return orv::cp1251_to_utf8(orv::cp1251_from_utf8(utf8)) == utf8;
}

std::string text_problem(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) return "содержит перевод строки";
  if (!fits_cp1251(text)) return "содержит символы вне кодировки Windows-1251";
  return "";
}

std::string station_name_problem(const std::string& name) {
  if (name.find_first_of(",\"") != std::string::npos) return "содержит символ , или \"";
  return text_problem(name);
}

std::string signal_name_problem(const std::string& name) {
  if (name.find_first_of(";\"") != std::string::npos) return "содержит символ ; или \"";
  return text_problem(name);
}

}  // namespace dravelin
