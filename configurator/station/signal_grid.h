#pragma once
// A signal table of the station dialog as texts: row 0 is the header, column 0 the fixed
// column; cells are UTF-8, as the user sees them.

#include <cstdint>
#include <string>
#include <vector>

namespace dravelin {

using Grid = std::vector<std::vector<std::string>>;

// Column counts including the fixed column 0.
constexpr int kTsColumns = 8;
constexpr int kTiColumns = 9;
// Rows of a fresh table, header included.
constexpr int kFreshRows = 20;

// Column of the command type in the indication table.
constexpr int kTuTypeColumn = 7;

// The four command types; the index is Type_TU.
const std::vector<std::string>& tu_type_texts();

// Header texts of the two tables (column 0 empty).
const std::vector<std::string>& ts_header();
const std::vector<std::string>& ti_header();

// Signals of a station row that its array really holds: Kol_TS / Kol_TI within 0..size - 1.
template <class Array>
int32_t signal_count(int32_t kol, const Array& arr) {
  const int32_t held = arr.empty() ? 0 : static_cast<int32_t>(arr.size()) - 1;
  return kol < 0 ? 0 : (kol > held ? held : kol);
}

// Resizes to `rows` rows of `columns` cells; new cells empty, kept ones unchanged.
void resize_grid(Grid& g, int rows, int columns);

// Row tools (the cursor row is 1-based, never the header): one empty row at the end; an empty
// row at the cursor with the rows below moved down; the cursor row removed. A cursor outside
// the data rows changes nothing but the append.
void append_row(Grid& g, int columns);
void insert_row(Grid& g, int cursor, int columns);
void delete_row(Grid& g, int cursor);

// The input filter while a cell is edited: "" and any text starting with "-" pass; otherwise
// an integer, or with `floating` a number with "." as separator.
bool cell_text_accepted(const std::string& text, bool floating);
// Columns that take numbers: indications 2, 3, 5, 6; measured values 2, 3, 5..8.
bool numeric_column(bool ti_table, int column);

}  // namespace dravelin
