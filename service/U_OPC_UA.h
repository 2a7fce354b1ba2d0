#pragma once
// Binding of the OPC UA server library "libfexlor4.so": loading, the 13 function slots, the
// client-write callback and the conversion of local time to OPC UA time.
//
// Who may call into the library, and when:
//  - the server thread (OPC_UA_Thread) runs UA_ServerNetworkLayerTCP_dll and, inside it, the
//    write callback; when that call returns it clears OPC_UA_Started and unloads the library;
//  - every other caller (the value push, the address-space builder, the stop procedure) holds
//    an OPC_UA_Call_Guard for its calls and calls only while guard.loaded() is true. The
//    unload waits for every guard to go, so no call ever runs in an unloaded library.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "opcua/fexlor4_api.h"
#include "platform/date_time.h"

// File name of the library inside the program directory.
inline constexpr const char* kOPC_UA_Library_Name = "libfexlor4.so";

// One slot per library function, named as the library names them.
struct TOPC_UA_Functions {
  fexlor4_DLL_add DLL_add = nullptr;
  fexlor4_UA_ServerNetworkLayerTCP_dll UA_ServerNetworkLayerTCP_dll = nullptr;
  fexlor4_setrunning_bool setrunning_bool = nullptr;
  fexlor4_getrunning_bool getrunning_bool = nullptr;
  fexlor4_add_new_group add_new_group = nullptr;
  fexlor4_Add_new_perem Add_new_perem = nullptr;
  fexlor4_Add_All_perem_to_serv Add_All_perem_to_serv = nullptr;
  fexlor4_Set_new_val_to_perem Set_new_val_to_perem = nullptr;
  fexlor4_get_int32_valwrite_by_index get_int32_valwrite_by_index = nullptr;
  fexlor4_get_double_valwrite_by_index get_double_valwrite_by_index = nullptr;
  fexlor4_get_bool_valwrite_by_index get_bool_valwrite_by_index = nullptr;
  fexlor4_Set_new_quality_to_perem Set_new_quality_to_perem = nullptr;
  fexlor4_create_din_arrays create_din_arrays = nullptr;
};

// Handle of the loaded library (nullptr: none) and its functions; all set or all null.
// Read only under an OPC_UA_Call_Guard (or on the server thread inside the server call).
extern void* OPC_UA_Handle;
extern TOPC_UA_Functions OPC_UA_Functions;

// The OPC UA server thread was started and its server call has not returned. Set before the
// thread starts, cleared by the thread when the server call returns and by the stop procedure.
extern std::atomic<bool> OPC_UA_Started;

// Shared hold on the library for calls from outside the server thread.
class OPC_UA_Call_Guard {
 public:
  OPC_UA_Call_Guard();
  OPC_UA_Call_Guard(const OPC_UA_Call_Guard&) = delete;
  OPC_UA_Call_Guard& operator=(const OPC_UA_Call_Guard&) = delete;
  // The library is loaded: its function slots may be called while the guard lives.
  bool loaded() const { return OPC_UA_Handle != nullptr; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Opens Dir + "libfexlor4.so" and binds the 13 functions by name. A missing file or a missing
// function: the library is closed again, OPC_UA_use := false, result false (one "WRN" line).
// A library already loaded stays as it is: true.
bool Load_OPC_UA_Library(const std::string& Dir);
// Closes the library and clears the slots; waits for every OPC_UA_Call_Guard to go.
void Unload_OPC_UA_Library();
// Counts the successful loads, so that a user of the library sees a fresh load.
uint64_t OPC_UA_Load_Generation();

// Local time to OPC UA DateTime (100 ns since 1601-01-01 UTC) through the machine's zone.
int64_t DateTime_To_UA(orv::TDateTime t);
// The same; a time before 1900-01-02 (below 3.0), or not a number, counts as now.
int64_t DateTime_To_UA_Checked(orv::TDateTime t);

// Given to UA_ServerNetworkLayerTCP_dll; runs on the server thread. The row must be a
// registered indication row (1..Max_Tags) and OPC UA writable, else the write is refused with
// an "ERR" line (BadNotWritable). Reads the written value (int32, double, Boolean, in this
// order) and routes it (Route_OPC_UA_Write); its status is the client's answer.
extern "C" uint32_t OPC_UA_Write_Callback(int32_t index);

namespace orv {

// DateTime_To_UA_Checked for the many times of one push step, with `now` standing in for an
// implausible time. The zone is read once for the batch: keep an object for one batch only, so
// that a change of the machine's zone reaches the next one.
class Ua_Time_Batch {
 public:
  explicit Ua_Time_Batch(TDateTime now) : now_(now) {}
  int64_t checked(TDateTime t);
  // A station's time tag with its SU bit (0 or 1; -1: none, as checked(t)): the bit settles a
  // local time shown twice.
  int64_t checked(TDateTime t, int summer);

 private:
  TDateTime now_;
  LocalZone zone_;
};

// The user name and password as UA_ServerNetworkLayerTCP_dll takes them: the user-name bytes,
// then the password bytes, no separator; each part cut to its first 99 bytes.
struct Credentials_Block {
  static constexpr int32_t kMaxPart = 99;
  std::string bytes;  // exactly user_len + pwd_len bytes
  int32_t user_len = 0;
  int32_t pwd_len = 0;
};
Credentials_Block make_credentials_block(const std::string& user, const std::string& pwd);

}  // namespace orv
