#pragma once
// The numbering of the tag rows: one function for the OPC UA address space and the desktop
// build's redundancy link, so a row number means the same signal on both.
//
// Per station k = 1..Station_Count in order: one number without a signal (Nom_OPC_1st), the
// indications from Nom_OPC_TS, the measured values from Nom_OPC_TI, then "Connected"
// (Nom_OPC_Alarm). Numbers are not bounded here: a number above Max_Tags has no row, and each
// caller decides what to do with it.

#include <cstdint>
#include <functional>

namespace orv {

enum class Numbered_Kind { Indication, Measured, Connected };

struct Numbered_Row {
  int32_t number = 0;   // tag row, may exceed Max_Tags
  int32_t station = 0;  // 1..Station_Count
  Numbered_Kind kind = Numbered_Kind::Indication;
  int32_t n = 0;  // 1-based index of the indication or measured value; 0 for "Connected"
};

// Fills Nom_OPC_1st, Nom_OPC_TS, Nom_OPC_TI and Nom_OPC_Alarm of every station row and calls
// each(row) for every number that carries a signal, in increasing order. Returns the last
// number used (0 without stations). The caller guards the station rows.
int32_t Number_Tag_Rows(const std::function<void(const Numbered_Row&)>& each);

// Numbers the stations use: per station its signals + 2.
int64_t Numbered_Row_Count();

}  // namespace orv
