#pragma once
// The process-wide data model: station table, tag table with its values, counters, paths
// and settings. Texts are Windows-1251 bytes.
//
// Locking: Tag_Table and TagValue are guarded by Tag_Table_Lock (taken per value-push step
// and per reader walk); the run-time fields of Station_Table rows (Connected, thread numbers)
// by Station_Table_Lock. Configuration fields are written before any thread reads them.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Capacities.
constexpr int Max_Devices = 980;           // Station_Table rows 1..980
constexpr int Max_Tags = 20000;            // Tag_Table / TagValue rows 1..20000 (row 0 exists)
constexpr int Max_Lines = 40;              // polling threads
constexpr int Max_Stations_Per_Line = 60;  // stations of one polling thread
constexpr int Max_Arm_Signals = 10000;     // signal records

// Link parameters of one station.
struct TIecDeviceVV {
  int32_t RTU_TCP = 0;  // not used: the station row's own field counts
  int32_t PortTCP = 0;  // not used: the station row's own field counts
  std::string ComPort;  // serial device, or host address for TCP
  int32_t BaudRate = 0;
  std::string Parity;
  std::string Name;
  int32_t LinkTimeOut = 0;
  int32_t Retries = 0;
  int32_t PollingCycle = 0;
  int32_t LinkAddress = 0;
  int32_t ConfirmationTimeout = 0;
  int32_t TerminationTimeout = 0;
  int32_t sz_LinkAddress = 0;
  int32_t sz_InfObjAddress = 0;
  int32_t sz_PrichinaPeredachi = 0;
  int32_t sz_ASDUAddress = 0;
  int32_t opros_na_ustr = 0;
  int32_t bit_QU = 0;
  int32_t indLst = 0;
  bool Virtual_com = false;
  int32_t Interval_opros_100 = 0;
  int32_t Interval_opros_counters_101 = 0;
  int32_t Interval_opros_address_102 = 0;
};

// One configured indication.
struct T_TS {
  int32_t NomerKP = 0;
  std::string NameKP;
  std::string NameTS;
  int32_t AdrASDU = 0;
  int32_t AdrIOA = 0;
  int32_t AdrASDU_TU = 0;
  int32_t AdrIOA_TU = 0;
  int32_t Type_Var = 0;  // 1 = int32 variable, else Boolean
  int32_t Type_TU = 0;   // 0/1 single with/without select, 2/3 double with/without select
};

// One configured measured value.
struct T_TI {
  int32_t NomerKP = 0;
  std::string NameKP;
  std::string NameTI;
  int32_t AdrASDU = 0;
  int32_t AdrIOA = 0;
  double Min_TM_Diap = 0.0;
  double Max_TM_Diap = 0.0;
  double Min_Eng_Diap = 0.0;
  double Max_Eng_Diap = 0.0;
};

// One station (row of Station_Table).
struct T_KP {
  std::string NameKP;
  std::string IP;
  int32_t Port = 0;
  int32_t Nom_OPC_Alarm = 0;
  int32_t ASDU_Adr = 0;
  int32_t Kol_TI = 0;
  int32_t Kol_TS = 0;
  std::vector<T_TI> TI_arr;  // used at 1..Kol_TI, index 0 stays empty
  std::vector<T_TS> TS_arr;  // used at 1..Kol_TS, index 0 stays empty
  int32_t Nom_OPC_1st = 0;
  int32_t Nom_OPC_TS = 0;
  int32_t Nom_OPC_TI = 0;
  bool PereschetTI = false;
  bool Time_To_OPC = false;
  int32_t Popravka_Time = 0;
  bool Connected = false;  // run-time: Station_Table_Lock
  TIecDeviceVV IecDeviceVV;
  int32_t Nomer_Thread_ = 0;
  int32_t NomerPC_in_Thread = 0;
  int32_t NomerPC = 0;
  int32_t RTU_TCP = 0;  // 1 = reached over TCP
  int32_t PortTCP = 0;
};

// One row of the tag table; the table has 20001 rows, so a row holds no field that nothing
// uses, and the small fields come last (80 bytes a row, not 128).
struct TIndent {
  std::string Name;
  double Stamp_DateTime = 0.0;
  int32_t Quality = 0;
  int32_t NomerKP_in_Thread = 0;
  int32_t Nomer_Tag = 0;
  int32_t Nomer_Tag_OPC_UA = 0;
  int32_t Asdu_Adr_TU = 0;
  int32_t Obj_addr_TU = 0;
  int32_t Type_tu_1 = 0;
  int32_t Nomer_Th = 0;  // 0 = no command possible
  uint16_t vtDataType = 0;
  uint16_t vtDataType_OPC_UA = 0;
  bool FirstOpros = false;
  bool in_work = false;
};

struct TE_fix {
  bool Fixed = false;
  double Value = 0.0;
};

extern "C" {
typedef int32_t (*TCallbackNewValuePlg)(int32_t nom_t, int32_t ival, double fval, int32_t Quality,
                                        double timestamp, uint16_t Hour, uint16_t Min, uint16_t Sec,
                                        uint16_t MSec, uint16_t Year, uint16_t Month, uint16_t Day);
}

// Tables.
extern std::array<TIndent, Max_Tags + 1> Tag_Table;
extern std::array<double, Max_Tags + 1> TagValue;
// 1-based: rows 1..Max_Devices; row 0 is never used.
extern std::array<T_KP, Max_Devices + 1> Station_Table;
extern std::mutex Tag_Table_Lock;
extern std::mutex Station_Table_Lock;

extern std::atomic<int32_t> Station_Count;
extern std::atomic<int32_t> Thread_Count;

extern std::string Program_Path;
extern double One_Hour;

// "cnf.ini" settings.
extern std::atomic<bool> Save_Obmen_v_File;  // switched at run time by the web pages
extern std::atomic<bool> UseWebServer;
extern std::atomic<int32_t> Port_WebServ;
extern std::atomic<int32_t> Timeout_Merc230;
extern std::string pwd;

// OPC UA settings of "iec101.cfg".
extern bool OPC_UA_use;
extern bool OPC_UA_writable;
extern bool OPC_UA_by_pwd;
extern int32_t OPC_UA_Port;
extern std::string OPC_UA_username;
extern std::string OPC_UA_password;
extern bool OPC_UA_Control_podkl;
extern int32_t OPC_UA_Timeout_of_control;

// Signal totals over all stations.
extern int32_t Total_TS;
extern int32_t Total_TI;

// Directory part of Program_Path with its trailing "/".
std::string Program_Dir();
// Every variable of this module back to its process-start value (for tests).
void Reset_Global_Tables();

namespace orv {

using ::Program_Dir;
using ::Reset_Global_Tables;

inline bool station_row_valid(int64_t row) {
  return row >= 1 && row <= Max_Devices;
}
inline bool tag_row_valid(int64_t row) {
  return row >= 1 && row <= Max_Tags;
}
// A station row in use: 1..Station_Count.
bool station_row_in_use(int64_t row);

// Throws std::out_of_range naming the capacity when count exceeds it, e.g.
// "Max_Tags exceeded: 20001 > 20000".
void check_capacity(const char* capacity_name, int64_t count, int64_t capacity);
// Throw std::out_of_range unless the row is valid.
void check_station_row(int64_t row);
void check_tag_row(int64_t row);

}  // namespace orv
