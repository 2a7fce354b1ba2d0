#pragma once
// Which texts the configuration files can hold.

#include <string>
#include <string_view>

namespace dravelin {

// Every character has a Windows-1251 code (UTF-8 input).
bool fits_cp1251(std::string_view utf8);

// Why any text of the files cannot hold `text` (line breaks, characters outside
// Windows-1251), "" when it can.
std::string text_problem(const std::string& text);
// Why a station name cannot be stored ("," and '"' cut the station line; characters outside
// Windows-1251; line breaks), "" when it can. UTF-8 in and out.
std::string station_name_problem(const std::string& name);
// The same for a signal name ('"' ends the quoted field, ";" cuts the table files).
std::string signal_name_problem(const std::string& name);

}  // namespace dravelin
