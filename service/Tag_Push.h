#pragma once
// The value push (one step every loop round) and the command slot writer.
//
// One push step:
//  1. per station (Station_Table_Lock, one take): Connected := the station's polling thread
//     got an answer at the last exchange; the device counts as failed after more than 6
//     exchanges without an answer (its signals are then invalid);
//  2. with every polling thread's TagSignalList2.Lock() and then Tag_Table_Lock held (one take
//     each): each signal of a station of its own thread goes to the tag row of its signal record
//     (Arm_Row), in row order; then every station's "Connected" row. Where each tag goes is
//     worked out once and kept until a list's slots (TTagSignalList::Revision), the rows, the
//     records or a station's thread change: a step reads only the tags and the rows;
//  3. while the OPC UA server runs: the rows whose value, quality or signal time changed since
//     the last call for them (in row order), every station's "Connected" and the "lifebit" go
//     to the library (outside the table locks, under an OPC_UA_Call_Guard).
//
// Rows of the signal records: the configured position of a signal decides its row, not its
// place in a tag list (a tag refused by a list would shift every later one). Build_OPC_UA_Space
// fills the rows from the signal records (Assign_Arm_Rows_From_Records), which the start
// procedure adds per station in configured order: indications 1..Kol_TS, then measured values
// 1..Kol_TI, with sstID 1000 + station. A record without a row is not pushed.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/u_TagList.h"

// The loop step; the argument is ignored (callers pass 0). Also writes the log summaries that
// are due (flush_log_bursts).
void Push_Tag_Values(uint8_t unused = 0);

// A command for tag row Row to the row's station (through its polling thread Nomer_Th and
// station NomerKP_in_Thread): select first for Type_tu_1 0 and 2, direct execute for 1 and 3.
// Commands of one station go out in the order written (TIEC101::SetCommand). Row outside
// 1..Max_Tags, no thread or no such station: nothing. A station whose link is down (its last
// exchange got no answer) or whose queue is full: nothing, one "WRN" line, or, within a minute
// of the last such line, a count in the next summary line (Log_Burst; the polling threads'
// drops too). True when the command was taken (orv::send_tu_command tells why not). Takes
// Tag_Table_Lock: never call it with that lock held.
bool Send_TU_Command(int32_t Row, bool Value);

// Total_TS and Total_TI over stations 1..Station_Count.
void Count_Signal_Totals();

int32_t Bool_To_Int(bool b);

// Tag row of signal record rec_index (TTagSignal::FIndArm); 0 = none. Written and read on the
// start-up/main thread only (start procedure, Build_OPC_UA_Space, the push).
void Assign_Arm_Row(int32_t rec_index, int32_t row);
int32_t Arm_Row(int32_t rec_index);
void Clear_Arm_Rows();
// Every record of ArmSignals gets its row: the n-th indication record of station k (sstID
// 1000 + k) row Nom_OPC_TS + n - 1 while n <= Kol_TS, the n-th measured value Nom_OPC_TI + n - 1
// while n <= Kol_TI; rows outside 1..Max_Tags and other records none.
void Assign_Arm_Rows_From_Records();

namespace orv {

// What became of a command: taken (it goes out in its turn), or not sent at all because the
// station has no link (the state the pages show as "Нет"), its queue is full, or the row leads
// to no station.
enum class Command_Result { Taken, No_Link, Queue_Full, No_Station };
// Send_TU_Command with the reason.
Command_Result send_tu_command(int32_t Row, bool Value);

// The IEC quality byte that decides: 0x80 for a failed device; a counter (dcn_TII) keeps IV
// only (sequence number, CY and CA are no quality); a scaled value (dcn_TITscale1) loses its
// exponent bits 0x06; any other value as it is.
int32_t effective_iec_quality(int32_t iec, const TTagCategory* pdc, bool device_failed);
// Tag-row Quality: IV 0, NT 20, SB 216, BL 28 (first found in that order), else 192.
int32_t iec_to_row_quality(int32_t iec);
// OPC UA status: good (0) only for the byte 0.
uint32_t iec_to_ua_quality(int32_t iec);

// The next push step hands every row to the library again.
void reset_push_state();

// What the desktop build adds to the push; the service sets none of it.
struct Push_Hooks {
  // True: the step does nothing (a standby station while its main delivers data).
  std::function<bool()> paused;
  // Called under the tag table lock with one line per row whose value or Quality changed in
  // the step: "<row>,<value>,<Quality>,<dd.mm.yyyy hh:nn:ss.zzz>,<Name>" and CR LF.
  std::function<void(const std::string&)> change_line;
  // A station time tag counts only when, corrected, it lies within 3 hours of now and the
  // uncorrected tag is above 0; otherwise the row gets the current time.
  bool time_tag_window = false;
};
// Replaces the hooks; call it while no step runs.
void set_push_hooks(Push_Hooks hooks);

}  // namespace orv
