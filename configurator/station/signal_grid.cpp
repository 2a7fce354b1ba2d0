/*
 * Holds the fixed texts of the station dialog's two signal tables and the edits on a Grid that do
 * not need the widgets. The row tools treat row 0 as the header and touch only rows 1..size-1. The
 * dialog copies its tables into a Grid, applies these edits and writes the Grid back, and its cell
 * editors use the input filter and numeric_column.
 */
#include "configurator/station/signal_grid.h"

#include <cstdint>

#include "platform/convert.h"

namespace dravelin {

const std::vector<std::string>& tu_type_texts() {
  // The dialog's command-type editor looks cells up by exact text, so a cell whose text differs
  // from these entries opens with no entry selected.
  static const std::vector<std::string> texts = {
      "<45> C_SC_NA Однопозиц. команда с предвыбором",
      "<45> C_SC_NA Однопозиц. команда прямое",
      "<46> C_DC_NA  Двухпозиц.  команда с предвыбором",
      "<46> C_DC_NA  Двухпозиц.  команда прямое",
  };
  return texts;
}

const std::vector<std::string>& ts_header() {
  static const std::vector<std::string> h = {"",
                                             "Имя",
                                             "Адрес ASDU",
                                             "Адрес IOA",
                                             "Комментарий",
                                             "Адр. ASDU для ТУ",
                                             "Адр. IOA для ТУ",
                                             "Тип ТУ"};
  return h;
}

// "Mах" holds a Latin M.
const std::vector<std::string>& ti_header() {
  static const std::vector<std::string> h = {"",
                                             "Имя",
                                             "Адрес ASDU",
                                             "Адрес IOA",
                                             "Комментарий",
                                             "Min физич. диапазона",
                                             "M\xD0\xB0х физич. диапазона",
                                             "Min инжен. диапазона",
                                             "M\xD0\xB0х инжен. диапазона"};
  return h;
}

void resize_grid(Grid& g, int rows, int columns) {
  // A negative row count gives an empty grid; a row count above the current one adds rows of
  // `columns` empty cells.
  g.resize(static_cast<size_t>(rows < 0 ? 0 : rows));
  for (auto& r : g) r.resize(static_cast<size_t>(columns));
}

void append_row(Grid& g, int columns) {
  // The new row has `columns` empty cells.
  g.emplace_back(static_cast<size_t>(columns));
}

void insert_row(Grid& g, int cursor, int columns) {
  // Row 0 is never a target, and a cursor equal to the size is refused too, so this inserts before
  // an existing data row only; a cursor of 0 changes nothing.
  if (cursor < 1 || cursor >= static_cast<int>(g.size())) return;
  g.insert(g.begin() + cursor, std::vector<std::string>(static_cast<size_t>(columns)));
}

void delete_row(Grid& g, int cursor) {
  if (cursor < 1 || cursor >= static_cast<int>(g.size())) return;
  g.erase(g.begin() + cursor);
}

bool cell_text_accepted(const std::string& text, bool floating) {
  // The check stops at the first character: "" and anything beginning with "-" pass unchecked,
  // which lets a minus sign be typed first.
  if (text.empty() || text[0] == '-') return true;
  if (floating) {
    double d = 0;
    // Only "." is taken as the decimal separator, whatever the locale.
    return orv::TryStrToFloat(text, '.', d);
  }
  int32_t v = 0;
  return orv::TryStrToInt(text, v);
}

bool numeric_column(bool ti_table, int column) {
  // Column 4 is the comment and column 7 of the indication table the command type, so neither
  // takes numbers; 7 and 8 are numeric only in the measured-value table.
  if (column == 2 || column == 3 || column == 5 || column == 6) return true;
  return ti_table && (column == 7 || column == 8);
}

}  // namespace dravelin
