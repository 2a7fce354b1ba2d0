#pragma once
// Texts of the main window's two value grids: the layout for a station and the values that
// the refresh writes into it. Cells are UTF-8; [row][column] with the window's numbering
// (row 0 the header, column 0 the fixed column).

#include <cstdint>
#include <functional>
#include <string>

#include "configurator/station/signal_grid.h"

namespace dravelin {

constexpr int kValueTsColumns = 6;
constexpr int kValueTiColumns = 7;

// Layout for station k (ListBox_Click(k - 1)): headers, "Связь с устройством", the signals'
// names and "<AdrASDU>,<AdrIOA>", one empty row beyond them. A k outside the stations in use
// gives both grids with their header only.
void layout_value_grids(int32_t k, Grid& ts, Grid& ti);

// Grid refresh from the station's polling thread (the normal view): the link row "Есть" or
// "Нет", and with out_to_grid every signal's row. With hide_stale (a standby station) a value
// held from before its line's pause, not received since, leaves its cells as they are (empty
// after a change of side). Takes the thread's tag-list lock and Station_Table_Lock; main
// thread, while the lines exist.
void refresh_value_grids(int32_t k, bool out_to_grid, Grid& ts, Grid& ti, bool hide_stale = false);

// The standby view: values, quality names and times from the tag table rows of station k that
// a line from the main has set (`backed`); the other rows' cells are left as they are.
void refresh_standby_grids(int32_t k, Grid& ts, Grid& ti,
                           const std::function<bool(int32_t row)>& backed);

// "QUALITY_GOOD" and the others by tag-row Quality; "" for a code without a name.
std::string quality_name(int32_t quality);

// "DD.MM.YYYY hh:nn:ss.zzz".
std::string grid_time_text(double dt);
// The same for a value's time; "" for a value without one (0).
std::string value_time_text(double dt);

}  // namespace dravelin
