/*
 * Numbers tag rows consecutively, station by station. Each station's first numbers go into its
 * Station_Table entry, and every row that carries a signal is reported through the callback.
 * Numbered_Row_Count counts the same numbers without writing anything.
 */
#include "service/Tag_Numbering.h"

#include <algorithm>

#include "engine/Arrays_and_varibles.h"

namespace orv {

int32_t Number_Tag_Rows(const std::function<void(const Numbered_Row&)>& each) {
  // The clamp keeps Station_Table indexes in range for a negative or excessive count.
  const int32_t stations = std::clamp(Station_Count.load(), 0, Max_Devices);
  int32_t i = 0;
  for (int32_t k = 1; k <= stations; ++k) {
    T_KP& kp = Station_Table[k];
    ++i;
    // For a station with 2 indications and 1 measured value: 1st=1, indications 2-3, measured 4,
    // Connected 5; the next station starts at 6.
    kp.Nom_OPC_1st = i;
    kp.Nom_OPC_TS = i + 1;
    for (int32_t t = 1; t <= kp.Kol_TS; ++t) each({++i, k, Numbered_Kind::Indication, t});
    kp.Nom_OPC_TI = i + 1;
    for (int32_t t = 1; t <= kp.Kol_TI; ++t) each({++i, k, Numbered_Kind::Measured, t});
    ++i;
    kp.Nom_OPC_Alarm = i;
    each({i, k, Numbered_Kind::Connected, 0});
  }
  return i;
}

int64_t Numbered_Row_Count() {
  const int32_t stations = std::clamp(Station_Count.load(), 0, Max_Devices);
  int64_t rows = 0;
  for (int32_t k = 1; k <= stations; ++k)
    rows += int64_t{Station_Table[k].Kol_TS} + Station_Table[k].Kol_TI + 2;
  return rows;
}

}  // namespace orv
