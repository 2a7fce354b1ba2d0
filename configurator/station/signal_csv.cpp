/*
 * Turns a signal grid into Windows-1251 ";"-separated text and reads such text back into a grid,
 * converting between UTF-8 cells and file bytes at both ends. Get_Csv_Field picks a field of one
 * line and is what csv_load uses for every cell it fills.
 */
#include "configurator/station/signal_csv.h"

#include <algorithm>
#include <vector>

#include "configurator/station/text_rules.h"
#include "platform/cp1251.h"

namespace dravelin {

namespace {

std::string_view trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

// Trailing blanks of a field are kept. Example: " a; b ;c" with n = 2 drops "a;", trims to "b ;c"
// and returns "b ". With n = 5 the loop runs out of ";" and returns "0"; n of 1 or less returns
// the first field.
std::string Get_Csv_Field(std::string_view line, int n) {
  std::string_view rest = trim_left(line);
  for (int i = 1; i < n; ++i) {
    const size_t sep = rest.find(';');
    if (sep == std::string_view::npos) return "0";
    rest = trim_left(rest.substr(sep + 1));
  }
  const size_t sep = rest.find(';');
  return std::string(sep == std::string_view::npos ? rest : rest.substr(0, sep));
}

std::string csv_file_name(const std::string& chosen) {
  if (chosen.find(".csv") != std::string::npos) return chosen;
  return chosen + ".csv";
}

bool csv_text(const Grid& g, std::string& bytes, std::string& bad_cell) {
  bytes.clear();
  for (const auto& row : g) {
    // Columns 1..8 are always written, so a row with fewer cells gets an empty field for each
    // missing column; the header row is written like a data row.
    for (int c = 1; c <= 8; ++c) {
      const std::string cell = c < static_cast<int>(row.size()) ? row[static_cast<size_t>(c)] : "";
      // The cell is tested before conversion, so a failed save returns at the first bad cell with
      // `bytes` only partly filled.
      if (!fits_cp1251(cell)) {
        bad_cell = cell;
        return false;
      }
      bytes += orv::cp1251_from_utf8(cell);
      bytes += ';';
    }
    bytes += "\n";
  }
  return true;
}

void csv_load(std::string_view bytes, int columns, Grid& g) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    // A last line without LF still counts; start = end + 1 then passes the end, so a final LF adds
    // no empty line.
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(orv::cp1251_to_utf8(line));
    start = end + 1;
  }
  // An empty file still leaves the header row.
  resize_grid(g, std::max<int>(1, static_cast<int>(lines.size())), columns);
  for (size_t r = 1; r < lines.size(); ++r) {
    // The length is taken in file bytes, one per character.
    if (orv::cp1251_from_utf8(lines[r]).size() <= 6) continue;
    for (int c = 1; c < columns; ++c) g[r][static_cast<size_t>(c)] = Get_Csv_Field(lines[r], c);
  }
}

}  // namespace dravelin
