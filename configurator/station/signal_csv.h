#pragma once
// Signal tables saved to and loaded from ";"-separated text files (Windows-1251).

#include <string>
#include <string_view>

#include "configurator/station/signal_grid.h"

namespace dravelin {

// Field n (1-based) of a line: leading blanks dropped; n - 1 times the text up to and
// including the next ";" dropped and leading blanks again; "0" when there are fewer
// separators; else the text before the next ";" or the rest. No quoting.
std::string Get_Csv_Field(std::string_view line, int n);

// The file name as saved: ".csv" appended unless the name contains ".csv".
std::string csv_file_name(const std::string& chosen);

// Every row, header included: cells 1..8 each followed by ";", lines ended by LF, as
// Windows-1251 bytes. False with the first cell that has no Windows-1251 form in `bad_cell`.
bool csv_text(const Grid& g, std::string& bytes, std::string& bad_cell);

// One grid row per line of the file (a final line break adds none, CR before LF dropped);
// line 0 skipped; lines longer than 6 characters fill their row's columns 1..columns-1 by
// Get_Csv_Field; shorter lines leave the row as it was.
void csv_load(std::string_view bytes, int columns, Grid& g);

}  // namespace dravelin
