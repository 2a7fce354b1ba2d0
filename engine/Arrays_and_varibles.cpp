/*
 * Defines the shared tables and settings declared in the header, with the starting values that
 * Reset_Global_Tables restores, plus the row checks used across the engine. The locks, counters
 * and atomic flags are constinit, so they hold their values before any dynamic initialisation
 * runs.
 */
#include "engine/Arrays_and_varibles.h"

#include <stdexcept>

#include "platform/file_system.h"

namespace {
constexpr const char* kDefaultProgramPath = "/etc/orvald/Orvastel";
}

// Built before main(); no static initialiser of another module may touch them.
std::array<TIndent, Max_Tags + 1> Tag_Table{};
constinit std::array<double, Max_Tags + 1> TagValue{};
std::array<T_KP, Max_Devices + 1> Station_Table{};
constinit std::mutex Tag_Table_Lock;
constinit std::mutex Station_Table_Lock;

constinit std::atomic<int32_t> Station_Count{0};
constinit std::atomic<int32_t> Thread_Count{0};

std::string Program_Path = kDefaultProgramPath;
double One_Hour = 1.0 / 24.0;

constinit std::atomic<bool> Save_Obmen_v_File{false};
constinit std::atomic<bool> UseWebServer{false};
constinit std::atomic<int32_t> Port_WebServ{80};
constinit std::atomic<int32_t> Timeout_Merc230{10};
std::string pwd;

bool OPC_UA_use = false;
bool OPC_UA_writable = false;
bool OPC_UA_by_pwd = false;
int32_t OPC_UA_Port = 0;
std::string OPC_UA_username;
std::string OPC_UA_password;
bool OPC_UA_Control_podkl = false;
int32_t OPC_UA_Timeout_of_control = 0;

int32_t Total_TS = 0;
int32_t Total_TI = 0;

std::string Program_Dir() {
  return orv::extract_file_dir(Program_Path);
}

void Reset_Global_Tables() {
  {
    // Both locks are taken at once by scoped_lock, which avoids a lock-order deadlock. The
    // counters and settings after this block are reset without any lock.
    std::scoped_lock lock(Tag_Table_Lock, Station_Table_Lock);
    for (auto& row : Tag_Table) row = TIndent{};
    TagValue.fill(0.0);
    for (auto& row : Station_Table) row = T_KP{};
  }
  Station_Count = 0;
  Thread_Count = 0;
  Program_Path = kDefaultProgramPath;
  One_Hour = 1.0 / 24.0;
  Save_Obmen_v_File = false;
  UseWebServer = false;
  Port_WebServ = 80;
  Timeout_Merc230 = 10;
  pwd.clear();
  OPC_UA_use = false;
  OPC_UA_writable = false;
  OPC_UA_by_pwd = false;
  OPC_UA_Port = 0;
  OPC_UA_username.clear();
  OPC_UA_password.clear();
  OPC_UA_Control_podkl = false;
  OPC_UA_Timeout_of_control = 0;
  Total_TS = 0;
  Total_TI = 0;
}

namespace orv {

bool station_row_in_use(int64_t row) {
  // A row is in use only within 1..Station_Count, so with Station_Count 0 no row is in use.
  // station_row_valid, by contrast, checks only the capacity range 1..980.
  return row >= 1 && row <= Station_Count.load();
}

void check_capacity(const char* capacity_name, int64_t count, int64_t capacity) {
  // A count equal to the capacity passes; only a count above it throws.
  if (count > capacity)
    throw std::out_of_range(std::string(capacity_name) + " exceeded: " + std::to_string(count) +
                            " > " + std::to_string(capacity));
}

void check_station_row(int64_t row) {
  // Row 0 exists in the array but is rejected here, the same as row 981.
  if (!station_row_valid(row))
    throw std::out_of_range("station row " + std::to_string(row) + " outside 1.." +
                            std::to_string(Max_Devices) + " (Max_Devices)");
}

void check_tag_row(int64_t row) {
  if (!tag_row_valid(row))
    throw std::out_of_range("tag row " + std::to_string(row) + " outside 1.." +
                            std::to_string(Max_Tags) + " (Max_Tags)");
}

}  // namespace orv
