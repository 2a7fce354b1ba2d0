#pragma once
// OPC UA address space: node names, the numbering of the tag rows and their variables, and
// the routing of client writes to commands.
//
// Numbering (Build_OPC_UA_Space), per station k = 1..Station_Count in order: one number
// without a variable (Nom_OPC_1st), the indications from Nom_OPC_TS, the measured values from
// Nom_OPC_TI, then "Connected" (Nom_OPC_Alarm); after the last station one number without a
// variable and "lifebit" (Lifebit_Index). Variable numbers are tag rows: numbers above Max_Tags
// get no variable and no row (one "ERR" line for all of them); the station fields keep the
// numbers, so every user of them checks the row range.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One group of the address space.
struct TAll_groups_OPC_UA {
  std::string Name;
  std::string comment;  // never filled
  int32_t index1 = 0;   // group number
};

// Station count + 4 entries: entry k (1..N) is station k, entry N + 1 "lifebit". Written by
// Build_OPC_UA_Space on the start-up thread.
extern std::vector<TAll_groups_OPC_UA> OPC_UA_Groups;
// Variable number of "lifebit"; 0 before the address space is built.
extern std::atomic<int32_t> Lifebit_Index;

// Node name from a station or signal name (Windows-1251 bytes): a leading digit becomes 'n',
// Cyrillic letters become Latin ones, printable ASCII punctuation (the dot only when KeepDots
// is false) becomes '_'. The length never changes.
std::string Translit_Name(const std::string& Name, bool KeepDots);

// Unless OPC_UA_use is off or the library does not load (Load_OPC_UA_Library(Program_Dir())):
// sizes the library, registers the groups and variables, fills the station rows' Nom_OPC_*
// numbers, the tag rows' command fields and the signal records' rows (Assign_Arm_Rows_From_
// Records), sets OPC_UA_Started and starts the server thread. Call it once per polling start,
// after the polling threads and the signal records exist. Refused with an "ERR" line while a
// server thread of an earlier start still runs.
void Build_OPC_UA_Space();

// A written value v for tag row `row` as a command (Send_TU_Command), by the row's
// vtDataType_OPC_UA: 11 (Boolean indication) v > 0; 3 (Int32 indication) 2 = ON, 1 = OFF, any
// other v nothing; any other type ON when v is 1 or -1. Rows outside 1..Max_Tags: nothing.
// The OPC UA status the client's write gets: Good when the command was taken or the value is
// no command; BadNoCommunication when the station has no link, BadResourceUnavailable when
// its queue is full, BadNotWritable when the row leads to no station (nothing sent).
uint32_t Route_OPC_UA_Write(int32_t row, int32_t v, double d, bool b);

// Row `row` holds an indication with both command addresses, registered by the last
// Build_OPC_UA_Space: the only rows whose client writes become commands (and the only
// variables registered writable).
bool Is_OPC_UA_Command_Row(int32_t row);

// A test registration that nothing calls: groups "Group1" (1) and "Group2" (2), each with the
// variables "perem<g>" (Double), "perembool" (Boolean) and "peremint32" (Int32), numbered
// 3 * (g - 1) + 1 onwards. Needs the library loaded.
void Add_Test_Groups();
void Add_Test_Perems();
